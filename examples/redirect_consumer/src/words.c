/* Code of the usual kind, not written for qv: plain malloc, strdup and free. */
#include <stdlib.h>
#include <string.h>

char **split_words(const char *text, size_t *count) {
    char **words = malloc(8 * sizeof *words);
    char *copy = strdup(text);
    char *word = strtok(copy, " ");
    *count = 0;
    while (word != NULL && *count < 8) {
        words[(*count)++] = strdup(word);
        word = strtok(NULL, " ");
    }
    free(copy);
    return words;
}
