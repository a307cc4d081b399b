// Runs one case of tests/helpers/reachability_cases.hpp and ends with its blocks still live,
// threads still running. Built twice: on qv's tracked blocks it prints what qv's reachability
// check finds ("direct N indirect M"), on the platform's allocator it leaves the verdict to
// memcheck's leak check at exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef QV_CASE_TRACKED
#include "fixtures/live_blocks.hpp"
#include "qv_memory.h"
#define CASE_ALLOC(size) QV_MALLOC(size)
#define CASE_FREE(block) QV_FREE(block)
#else
#define CASE_ALLOC(size) std::malloc(size)
#define CASE_FREE(block) std::free(block)
#endif

#include "helpers/reachability_cases.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    for (const reach_cases::Case &one : reach_cases::kCases) {
        if (std::strcmp(one.name, argv[1]) != 0) {
            continue;
        }
        one.make();
#ifdef QV_CASE_TRACKED
        qv::test::Classified found = qv::test::classify_live_blocks();
        if (!found.ok) {
            std::fprintf(stderr, "the check could not run\n");
            return 1;
        }
        std::printf("direct %zu indirect %zu\n", found.count(qv::detail::Reach::direct),
                    found.count(qv::detail::Reach::indirect));
#endif
        std::fflush(stdout);
        std::exit(0); // the keeper thread, if any, still runs
    }
    std::fprintf(stderr, "%s: no case %s\n", argv[0], argv[1]);
    return 2;
}
