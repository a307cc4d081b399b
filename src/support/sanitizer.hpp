// Private header of qv, not installed.
// What the sanitizers and valgrind must be told or spared, and the one place that tells whether
// qv runs under them: QV_INTERNAL_ASAN and QV_INTERNAL_TSAN in a build for AddressSanitizer or
// ThreadSanitizer (by GCC's or Clang's spelling), QV_INTERNAL_HAVE_VALGRIND where valgrind's
// client requests can be compiled in, and running_on_valgrind() for the run itself.
//
// ThreadSanitizer does not see the C11 mtx_lock/mtx_unlock of this platform, so the lock guard
// reports each acquisition and release to it; in every other build these calls compile to nothing.
// QV_INTERNAL_NO_SANITIZE_MEMORY marks the one function that reads in front of an address on
// purpose.
#ifndef QV_INTERNAL_SUPPORT_SANITIZER_HPP
#define QV_INTERNAL_SUPPORT_SANITIZER_HPP

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define QV_INTERNAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_INTERNAL_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QV_INTERNAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_INTERNAL_ASAN 1
#endif
#endif

#ifdef QV_INTERNAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#ifdef QV_INTERNAL_ASAN
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <sanitizer/common_interface_defs.h>
#endif
#include <ucontext.h>

#if __has_include(<valgrind/valgrind.h>) && __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#include <valgrind/valgrind.h>
#define QV_INTERNAL_HAVE_VALGRIND 1
#endif

#define QV_INTERNAL_NO_SANITIZE_MEMORY __attribute__((no_sanitize("address", "thread")))

// A function exempted so must stay a function of its own under a sanitizer: inlined into an
// instrumented caller it would be instrumented with it. So it does in a build with assertions
// (no NDEBUG), where memcheck runs the tests and its suppressions name the function. Elsewhere
// it is inlined.
#if defined(QV_INTERNAL_TSAN) || defined(QV_INTERNAL_ASAN) || !defined(NDEBUG)
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::noinline
#else
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::always_inline
#endif

namespace qv::detail {

// Built for a sanitizer whose allocator stands in for the C library's (its chunks are of its own
// making, its anonymous mappings hold blocks and stale pointers).
#if defined(QV_INTERNAL_ASAN) || defined(QV_INTERNAL_TSAN)
inline constexpr bool kBuiltForSanitizer = true;
#else
inline constexpr bool kBuiltForSanitizer = false;
#endif

// Whether this run is under valgrind; false where its header was not at hand when qv was built.
inline bool running_on_valgrind() {
#ifdef QV_INTERNAL_HAVE_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A switch of the calling thread to a stack of qv's own and back (swapcontext), told to whatever
// follows the stack pointer: AddressSanitizer (the bounds of the stack it checks, its fake frames),
// ThreadSanitizer (a fiber of its own for the other stack) and valgrind (the stack registered, so
// that its tools take the move for a switch of stacks, not a frame of millions of bytes). The calls
// in their order: `begin` right before the switch, `entered` first on the new stack, `leaving` last
// there, `back` right after the switch back. Where a sanitizer is not built in, its calls compile
// to nothing; valgrind's are ignored outside valgrind.
class StackSwitch {
  public:
    StackSwitch(void *bottom, size_t size) noexcept : bottom_(bottom), size_(size) {}

    void begin() noexcept {
#ifdef QV_INTERNAL_HAVE_VALGRIND
        valgrind_stack_ = VALGRIND_STACK_REGISTER(bottom_, static_cast<char *>(bottom_) + size_);
#endif
#ifdef QV_INTERNAL_TSAN
        caller_fiber_ = __tsan_get_current_fiber();
        fiber_ = __tsan_create_fiber(0);
        __tsan_switch_to_fiber(fiber_, 0);
#endif
#ifdef QV_INTERNAL_ASAN
        __sanitizer_start_switch_fiber(&caller_fake_stack_, bottom_, size_);
#endif
    }

    void entered() noexcept {
#ifdef QV_INTERNAL_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &caller_bottom_, &caller_size_);
#endif
    }

    void leaving() noexcept {
#ifdef QV_INTERNAL_ASAN
        // Null: this stack's fake frames are done with, it is not entered again.
        __sanitizer_start_switch_fiber(nullptr, caller_bottom_, caller_size_);
#endif
#ifdef QV_INTERNAL_TSAN
        __tsan_switch_to_fiber(caller_fiber_, 0);
#endif
    }

    void back() noexcept {
#ifdef QV_INTERNAL_ASAN
        __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
#ifdef QV_INTERNAL_TSAN
        __tsan_destroy_fiber(fiber_);
#endif
#ifdef QV_INTERNAL_HAVE_VALGRIND
        VALGRIND_STACK_DEREGISTER(valgrind_stack_);
#endif
    }

    // The swapcontext to switch with: under AddressSanitizer the C library's own, as the
    // runtime's stand-in only adds a warning that it does not fully support the switch it is
    // told of here (at its first call, on the program's standard error); the one linked
    // elsewhere, and where the C library's cannot be found.
    using Swap = int (*)(ucontext_t *, const ucontext_t *);
    static Swap swap_function() noexcept {
#ifdef QV_INTERNAL_ASAN
        void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
        void *own = libc != nullptr ? dlsym(libc, "swapcontext") : nullptr;
        if (libc != nullptr) {
            dlclose(libc);
        }
        if (own != nullptr) {
            return reinterpret_cast<Swap>(own);
        }
#endif
        return &swapcontext;
    }

  private:
    void *bottom_;
    size_t size_;
#ifdef QV_INTERNAL_HAVE_VALGRIND
    unsigned valgrind_stack_ = 0;
#endif
#ifdef QV_INTERNAL_TSAN
    void *caller_fiber_ = nullptr;
    void *fiber_ = nullptr;
#endif
#ifdef QV_INTERNAL_ASAN
    void *caller_fake_stack_ = nullptr;
    const void *caller_bottom_ = nullptr;
    size_t caller_size_ = 0;
#endif
};

// Whether this run is under valgrind's DRD, which answers its own client requests (every other
// tool answers them with 0).
inline bool running_under_drd() {
#ifdef QV_INTERNAL_HAVE_VALGRIND
    return DRD_GET_DRD_THREADID != 0;
#else
    return false;
#endif
}

#ifdef QV_INTERNAL_TSAN
inline void tsan_pre_lock(void *mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
}
inline void tsan_post_lock(void *mutex) {
    __tsan_mutex_post_lock(mutex, 0, 0);
}
inline void tsan_lock_failed(void *mutex) {
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
}
inline void tsan_pre_unlock(void *mutex) {
    __tsan_mutex_pre_unlock(mutex, 0);
}
inline void tsan_post_unlock(void *mutex) {
    __tsan_mutex_post_unlock(mutex, 0);
}
#else
inline void tsan_pre_lock(void *) {}
inline void tsan_post_lock(void *) {}
inline void tsan_lock_failed(void *) {}
inline void tsan_pre_unlock(void *) {}
inline void tsan_post_unlock(void *) {}
#endif

} // namespace qv::detail

#endif
