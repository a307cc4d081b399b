// Call stacks through the replaced operator new: the operators are an object of the program's
// own, not of qv's libraries, and their frames must still be left out when a stack is recorded.
#include <gtest/gtest.h>

#include "qv_memory.hpp"
#include "qv_memory_debug.h"

namespace {

struct Widget {
    int values[4];
};

struct Made {
    Widget *widget;
    void *return_address;
};

[[gnu::noinline]] Made new_here() {
    Made made{new Widget{}, __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made new_here_with_site() {
    Made made{QV_NEW Widget{}, __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

TEST(StacksThroughNew, BeginInTheFunctionThatSaidNew) {
    qv_memory_set_stacks(2);
    for (Made (*make)() : {new_here, new_here_with_site}) {
        Made made = make();
        void *frames[2] = {};
        const auto *entry = reinterpret_cast<const QvMemoryEntry *>(made.widget) - 1;
        EXPECT_EQ(qv_memory_stack(entry, frames, 2), 2);
        EXPECT_EQ(frames[1], made.return_address) << "the operators' own frames are qv's";
        delete made.widget;
    }
    qv_memory_set_stacks(0);
}

} // namespace
