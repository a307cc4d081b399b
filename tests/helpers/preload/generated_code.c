/* A block allocated from generated code: an anonymous executable page, placed as a code
 * generator's pages often lie, in the first free pages behind the C library, calls the function
 * that allocates and drops the block. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

void *kept;

__attribute__((noinline)) void allocate(void) {
    kept = malloc(24);
    __asm__ volatile("" : : "r"(kept) : "memory");
    kept = NULL;
}

int main(void) {
    uintptr_t libc_end = 0;
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, "/libc.so.6") != NULL) {
            libc_end = (uintptr_t)strtoull(strchr(line, '-') + 1, NULL, 16);
        }
    }
    if (maps == NULL || libc_end == 0) {
        return 1;
    }
    fclose(maps);
    unsigned char *code = MAP_FAILED;
    for (uintptr_t at = libc_end; code == MAP_FAILED && at - libc_end < ((uintptr_t)1 << 32);
         at += 4096) {
        code = mmap((void *)at, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (code == MAP_FAILED) {
        return 1;
    }
    /* push rbx; movabs rax, allocate; call rax; pop rbx; ret */
    unsigned char body[] = {0x53, 0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xd0, 0x5b, 0xc3};
    void (*target)(void) = allocate;
    memcpy(body + 3, &target, sizeof target);
    memcpy(code, body, sizeof body);
    void (*generated)(void) = NULL;
    memcpy(&generated, &code, sizeof generated);
    generated();
    return 0;
}
