/* A chain of calls that ends in a capture, compiled twice: with frame pointers (CHAIN_PREFIX fp_)
 * and without (nofp_). Every level records its own return address, which is what a correct
 * capture must find. */
#include <stdint.h>

#define CHAIN_CAT2(a, b) a##b
#define CHAIN_CAT(a, b) CHAIN_CAT2(a, b)
#define CHAIN(name) CHAIN_CAT(CHAIN_PREFIX, name)

typedef int (*chain_capture)(void **frames, int depth);

void *CHAIN(expected)[64];

int CHAIN(chain)(int level, chain_capture capture, void **frames, int depth)
    __attribute__((noinline));

int CHAIN(chain)(int level, chain_capture capture, void **frames, int depth) {
    CHAIN(expected)[level] = __builtin_return_address(0);
    int found =
        level == 0 ? capture(frames, depth) : CHAIN(chain)(level - 1, capture, frames, depth);
    __asm__ volatile("" ::: "memory"); /* keeps the call from becoming a jump */
    return found;
}
