// The other translation unit of the report's grouping test: a call site whose texts are equal to
// one in qv_memory_debug_test.cpp but are objects of their own, at other addresses.
#include "qv_memory.h"

namespace qv::test {

namespace {
const char kSharedFile[] = "shared/site.c";
const char kSharedFunc[] = "shared_site";
} // namespace

const char *shared_site_file_here() {
    return kSharedFile;
}

void *allocate_at_shared_site_here(size_t size) {
    return qv_memory_manager->malloc(size, kSharedFile, kSharedFunc, 77);
}

} // namespace qv::test
