/* Settings kept the way C code bases keep them: allocation wrappers that never return null,
 * strdup and strndup, getline, and entry nodes from a replaceable allocator whose default holds
 * the C library's malloc and free as values. Built unedited through qv_track_allocations; it
 * leaks on purpose, twice (see set and the callers of catalog_format). */
#include "catalog.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

struct entry {
    char *name;
    char *value;
    struct entry *next;
};

struct catalog {
    struct entry *first;
    size_t count;
};

/* Where entry nodes come from; a program may plug in a pool of its own. */
struct node_allocator {
    void *(*allocate)(size_t size);
    void (*release)(void *block);
};

static struct node_allocator nodes = {malloc, free};

static void out_of_memory(void) {
    fputs("catalog: out of memory\n", stderr);
    abort();
}

static void *xmalloc(size_t size) {
    void *block = malloc(size);
    if (block == NULL) {
        out_of_memory();
    }
    return block;
}

static char *xstrdup(const char *text) {
    char *copy = strdup(text);
    if (copy == NULL) {
        out_of_memory();
    }
    return copy;
}

struct catalog *catalog_new(void) {
    struct catalog *catalog = xmalloc(sizeof *catalog);
    catalog->first = NULL;
    catalog->count = 0;
    return catalog;
}

static struct entry *find(const struct catalog *catalog, const char *name) {
    struct entry *entry;
    for (entry = catalog->first; entry != NULL; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) {
            return entry;
        }
    }
    return NULL;
}

static void set(struct catalog *catalog, const char *name, const char *value) {
    struct entry *entry = find(catalog, name);
    if (entry != NULL) {
        entry->value = xstrdup(value); /* the old value is never released */
        return;
    }
    entry = nodes.allocate(sizeof *entry);
    if (entry == NULL) {
        out_of_memory();
    }
    entry->name = xstrdup(name);
    entry->value = xstrdup(value);
    entry->next = catalog->first;
    catalog->first = entry;
    catalog->count++;
}

static char *trim(char *text) {
    char *end = text + strlen(text);
    while (isspace((unsigned char)*text)) {
        text++;
    }
    while (end > text && isspace((unsigned char)end[-1])) {
        *--end = '\0';
    }
    return text;
}

int catalog_load(struct catalog *catalog, FILE *input) {
    char *line = NULL;
    size_t capacity = 0;
    int settings = 0;
    while (getline(&line, &capacity, input) != -1) {
        char *equals = strchr(line, '=');
        char *name;
        if (equals == NULL) {
            continue;
        }
        name = strndup(line, (size_t)(equals - line));
        if (name == NULL) {
            out_of_memory();
        }
        set(catalog, trim(name), trim(equals + 1));
        free(name);
        settings++;
    }
    free(line); /* getline's buffer, from the C library's own allocator */
    return ferror(input) ? -1 : settings;
}

const char *catalog_get(const struct catalog *catalog, const char *name) {
    const struct entry *entry = find(catalog, name);
    return entry != NULL ? entry->value : NULL;
}

char *catalog_format(const struct catalog *catalog) {
    const struct entry *entry;
    size_t length = 0;
    char *text = xmalloc(1);
    text[0] = '\0';
    for (entry = catalog->first; entry != NULL; entry = entry->next) {
        size_t more = strlen(entry->name) + strlen(entry->value) + 2;
        char *longer = realloc(text, length + more + 1);
        if (longer == NULL) {
            free(text);
            return NULL;
        }
        text = longer;
        sprintf(text + length, "%s=%s\n", entry->name, entry->value);
        length += more;
    }
    return text;
}

void catalog_delete(struct catalog *catalog) {
    struct entry *entry = catalog->first;
    while (entry != NULL) {
        struct entry *next = entry->next;
        free(entry->name);
        free(entry->value);
        nodes.release(entry);
        entry = next;
    }
    free(catalog);
}
