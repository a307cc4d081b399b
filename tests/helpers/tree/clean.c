/* A program that frees all it allocates, for the process-tree tests: prints "clean". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    char *text = malloc(32);
    if (text == NULL) {
        return 1;
    }
    strcpy(text, "clean");
    puts(text);
    free(text);
    return 0;
}
