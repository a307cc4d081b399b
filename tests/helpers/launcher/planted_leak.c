/* A program that loses one block on purpose, for the launcher's tests: prints its arguments one a
 * line, then drops the only pointer to a 40-byte block. Built with debug information so that the
 * report names the line of the malloc below. "keep" frees the block; "twice" frees it twice;
 * "lost-and-twice" loses it and frees another block twice. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *make_note(const char *text) {
    char *note = malloc(40); /* the planted leak */
    if (note != NULL) {
        strncpy(note, text, 39);
        note[39] = '\0';
    }
    return note;
}

int main(int argc, char **argv) {
    char *note = make_note("lost");
    int i;
    for (i = 1; i < argc; ++i) {
        puts(argv[i]);
    }
    if (argc > 1 && strcmp(argv[1], "keep") == 0) {
        free(note);
    }
    if (argc > 1 && strcmp(argv[1], "twice") == 0) {
        char *volatile again = note;
        free(note);  /* the first release */
        free(again); /* the planted double free */
    }
    if (argc > 1 && strcmp(argv[1], "lost-and-twice") == 0) {
        char *other = malloc(24);
        char *volatile again = other;
        free(other);
        free(again); /* the other double free */
    }
    note = NULL;
    return 0;
}
