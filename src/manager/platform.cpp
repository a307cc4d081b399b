// The platform layer's failure window (see platform.hpp) and the untracked memory other modules
// reach through manager/internal.hpp. Locking: none; the window and the options word are updated
// with atomics.
#include "manager/platform.hpp"

#include <algorithm>

#include "manager/internal.hpp"

namespace qv::detail {

constinit std::atomic<uint32_t> slow_options{kUnsetOption};
constinit AllocationFunction allocation_function = c_library::malloc;
constinit std::atomic<int64_t> requests_to_pass{0};
constinit std::atomic<int64_t> requests_to_fail{0};

bool injected_failure_slow() {
    int64_t pass = requests_to_pass.load();
    while (pass > 0) {
        if (requests_to_pass.compare_exchange_weak(pass, pass - 1)) {
            return false;
        }
    }
    int64_t fail = requests_to_fail.load();
    while (fail != 0) {
        if (fail < 0 || requests_to_fail.compare_exchange_weak(fail, fail - 1)) {
            return true;
        }
    }
    return false;
}

void set_failure_window(int64_t after, int64_t count) {
    // Failing nothing disarms the window, whatever `after` says.
    requests_to_fail.store(0);
    requests_to_pass.store(count == 0 ? 0 : std::max<int64_t>(after, 0));
    requests_to_fail.store(count);
    // Left set once the window has run out; the armed path then finds nothing to fail.
    set_slow_option(kInjectionOption, count != 0);
}

void *untracked_resize(void *block, size_t size) {
    return c_library::realloc(block, size);
}

void untracked_release(void *block) {
    c_library::free(block);
}

} // namespace qv::detail
