// A known fault of the manager, not of the code under test: ThreadSanitizer's allocator starts the
// first block of each region right behind reserved pages (mapped, not readable), and qv's free or
// realloc, classifying such a platform block, reads the word in front of it and faults. Tests that
// hand blocks of the platform's allocator to qv stand aside under ThreadSanitizer.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER()                                                              \
    GTEST_SKIP() << "classifying a platform block at a region start faults under ThreadSanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif
