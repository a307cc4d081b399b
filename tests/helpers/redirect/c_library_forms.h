/* The C library's allocation calls as an unedited C source makes them, compiled with the
 * redirect: each function is one call. */
#ifndef C_LIBRARY_FORMS_H
#define C_LIBRARY_FORMS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *forms_malloc(size_t size);
void *forms_realloc(void *block, size_t size);
void *forms_reallocarray(void *block, size_t count, size_t size);
size_t forms_usable_size(void *block);
void forms_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
