/* One call of each of the C library's allocation functions, compiled with the redirect as any C
 * source of a tracked target is (see c_library_forms.h). */
#include "c_library_forms.h"

#include <malloc.h>
#include <stdlib.h>

void *forms_malloc(size_t size) {
    return malloc(size);
}

void *forms_realloc(void *block, size_t size) {
    return realloc(block, size);
}

void *forms_reallocarray(void *block, size_t count, size_t size) {
    return reallocarray(block, count, size);
}

size_t forms_usable_size(void *block) {
    return malloc_usable_size(block);
}

void forms_free(void *block) {
    free(block);
}
