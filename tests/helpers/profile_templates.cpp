// A C++ program for the profile's picture: its blocks are made in instances of a function
// template whose names ("keep<const Box<int>&>") hold the characters XML reserves.
#include "qv_memory.h"

template <typename T>
struct Box {
    T value;
};

void *volatile profile_templates_sink;

template <typename Held>
[[gnu::noinline]] void keep(Held held) {
    profile_templates_sink = QV_MALLOC(sizeof held.value * 1000 + static_cast<size_t>(held.value));
}

int main() {
    Box<int> number{1};
    Box<char> letter{2};
    keep<const Box<int> &>(number);
    keep<const Box<char> &>(letter);
    for (int round = 0; round < 1000; ++round) { // a timeline of many samples
        QV_FREE(QV_MALLOC(16));
    }
    return 0;
}
