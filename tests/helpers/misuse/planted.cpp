// Misuse of C++'s operators planted one kind at a time, named by the first argument: run under the
// preload, or linked with qv and qv::new_delete (QV_TEST_LINKED, where malloc and free are the
// manager's QV_MALLOC and QV_FREE). Each case ends with "done" on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef QV_TEST_LINKED
#include "qv_memory.h"
#define PLANTED_MALLOC(size) QV_MALLOC(size)
#define PLANTED_FREE(block) QV_FREE(block)
#else
#define PLANTED_MALLOC(size) std::malloc(size)
#define PLANTED_FREE(block) std::free(block)
#endif

namespace {

// Kept out of the compiler's sight, so that it neither warns of nor removes what is planted.
void *volatile opaque;

template <class T>
T *hide(T *block) {
    opaque = block;
    return static_cast<T *>(opaque);
}

} // namespace

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (std::strcmp(what, "array_by_delete") == 0) {
        int *array = new int[10];
        delete hide(array);
    } else if (std::strcmp(what, "new_by_free") == 0) {
        int *object = new int(3);
        PLANTED_FREE(hide(object));
    } else if (std::strcmp(what, "malloc_by_delete") == 0) {
        int *object = static_cast<int *>(PLANTED_MALLOC(sizeof(int)));
        delete hide(object);
    } else if (std::strcmp(what, "double_delete") == 0) {
        int *object = new int(3);
        delete object;
        delete hide(object);
    } else if (std::strcmp(what, "past_end") == 0) {
        char *array = hide(new char[10]);
        std::memset(array, 0, 12);
        delete[] array;
    } else if (std::strcmp(what, "after_free") == 0) {
        int *array = hide(new int[4]);
        delete[] array;
        array[1] = 7;
    } else if (std::strcmp(what, "clean") == 0) {
        int *array = new int[100];
        delete[] array;
        delete new int(1);
    } else {
        return 2;
    }
    std::puts("done");
    return 0;
}
