/* Counts the SIGINTs it is given: says "ready", then waits until a second has passed without a
 * new one after the first (at most 30 s), says "SIGINT N" and exits 0. */
#include <signal.h>
#include <stdio.h>
#include <time.h>

static volatile sig_atomic_t received = 0;

static void count(int signal_number) {
    (void)signal_number;
    ++received;
}

int main(void) {
    struct sigaction counting = {0};
    counting.sa_handler = count;
    sigemptyset(&counting.sa_mask);
    sigaction(SIGINT, &counting, NULL);
    puts("ready");
    fflush(stdout);
    int quiet = 0;
    for (int step = 0; step < 600 && quiet < 20; ++step) {
        sig_atomic_t before = received;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
        quiet = received > 0 && received == before ? quiet + 1 : 0;
    }
    printf("SIGINT %d\n", (int)received);
    return 0;
}
