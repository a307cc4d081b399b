/* A catalog of "name = value" settings read from a stream; a later setting of a name wins. */
#ifndef CATALOG_H
#define CATALOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct catalog;

struct catalog *catalog_new(void);
/* The number of settings read, or -1 when the stream fails. */
int catalog_load(struct catalog *catalog, FILE *input);
/* The value of a name, or NULL. */
const char *catalog_get(const struct catalog *catalog, const char *name);
/* Every setting as a "name=value" line, newest first, in one text the caller frees. */
char *catalog_format(const struct catalog *catalog);
void catalog_delete(struct catalog *catalog);

#ifdef __cplusplus
}
#endif

#endif
