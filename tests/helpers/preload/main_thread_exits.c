/* The first thread ends with pthread_exit while a second one goes on: it keeps a block in a
 * static, has the C library make its own (time zone data, the buffer of stdout) and returns, so
 * that the process exits as its last thread ends. Nothing is lost. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void *volatile kept;

static void *keep_in_static(void *unused) {
    char text[64];
    time_t now = time(NULL);
    (void)unused;
    usleep(100000); /* until the first thread has ended */
    kept = malloc(90);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M", localtime(&now));
    printf("%s\n", text[0] != '\0' ? "worker done" : "no time");
    return NULL;
}

int main(void) {
    pthread_t thread;
    setvbuf(stdout, NULL, _IOFBF, 0);
    if (pthread_create(&thread, NULL, keep_in_static, NULL) != 0) {
        return 1;
    }
    pthread_exit(NULL);
}
