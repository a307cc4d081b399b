/* Built without qv: leaks one block, two calls below main, for the preload to report. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static char *make_greeting(const char *name) {
    char *text = malloc(48);
    snprintf(text, 48, "hello, %s", name);
    return text;
}

__attribute__((noinline)) static void greet(const char *name) {
    char *text = make_greeting(name);
    puts(text);
}

int main(void) {
    greet("world");
    return 0;
}
