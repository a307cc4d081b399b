/* Tracking code that was not written for qv: qv_track_allocations redirects its calls. */
#include <stdio.h>
#include <stdlib.h>

#include <qv/qv_memory_debug.h>

char **split_words(const char *text, size_t *count);

static bool print_line(const char *line) {
    return puts(line) >= 0;
}

int main(void) {
    size_t count = 0;
    char **words = split_words("every block says who asked", &count);
    free(words[0]); /* the other four words are forgotten */
    free(words);
    qv_memory_report(print_line, 0);
    return 0;
}
