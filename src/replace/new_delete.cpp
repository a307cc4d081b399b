// C++'s global operator new and delete, every form, replaced in libqv_preload.so: the single-object
// forms make blocks of the new family and release expecting it, the array forms the same with the
// new[] family, so that a release of the wrong form (new[] and delete, new and free, malloc and
// delete) is reported by the manager, and then carried out, as in a program that links
// qv::new_delete. Each form notes where the program called it, so that a stack starts there.
//
// The library needs nothing of the C++ runtime: where the manager refuses a block, the runtime's
// own form of the same operator (the definition this one interposes) is called instead. It runs
// the installed new_handler and throws std::bad_alloc as the standard says, asking this
// library's malloc for the memory; the block it hands out is given the operator's family.
//
// Locking: none of its own.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "manager/block.hpp"
#include "manager/internal.hpp"
#include "replace/preload.hpp"

namespace {

constexpr const char *kNewFunc = "operator new";
constexpr const char *kNewArrayFunc = "operator new[]";

template <class... Arguments>
void *by_the_runtime(const char *symbol, QvMemoryMark mark, Arguments... arguments) {
    void *next = qv::detail::preload_lookup(symbol);
    if (next == nullptr) {
        return nullptr;
    }
    using Form = void *(*)(Arguments...);
    void *block = reinterpret_cast<Form>(next)(arguments...);
    if (block != nullptr && qv::detail::block_size(block) >= 0) {
        qv::detail::header_of(block)->mark = mark;
    }
    return block;
}

// The throwing forms never answer null: without a runtime to throw for them the process ends.
void *never_null(void *block) {
    if (block == nullptr) {
        std::abort();
    }
    return block;
}

std::size_t alignment_of(std::align_val_t alignment) {
    return static_cast<std::size_t>(alignment);
}

} // namespace

using qv::detail::preload_delete;
using qv::detail::preload_new;

void *operator new(std::size_t size) {
    void *block = preload_new(size, 0, QV_MEMORY_MARK_NEW, kNewFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block : never_null(by_the_runtime("_Znwm", QV_MEMORY_MARK_NEW, size));
}

void *operator new[](std::size_t size) {
    void *block =
        preload_new(size, 0, QV_MEMORY_MARK_NEW_ARRAY, kNewArrayFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : never_null(by_the_runtime("_Znam", QV_MEMORY_MARK_NEW_ARRAY, size));
}

void *operator new(std::size_t size, std::align_val_t alignment) {
    void *block = preload_new(size, alignment_of(alignment), QV_MEMORY_MARK_NEW, kNewFunc,
                              QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : never_null(by_the_runtime("_ZnwmSt11align_val_t", QV_MEMORY_MARK_NEW,
                                                        size, alignment));
}

void *operator new[](std::size_t size, std::align_val_t alignment) {
    void *block = preload_new(size, alignment_of(alignment), QV_MEMORY_MARK_NEW_ARRAY,
                              kNewArrayFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : never_null(by_the_runtime("_ZnamSt11align_val_t",
                                                        QV_MEMORY_MARK_NEW_ARRAY, size, alignment));
}

void *operator new(std::size_t size, const std::nothrow_t &nothrow) noexcept {
    void *block = preload_new(size, 0, QV_MEMORY_MARK_NEW, kNewFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : by_the_runtime<std::size_t, const std::nothrow_t &>(
                                  "_ZnwmRKSt9nothrow_t", QV_MEMORY_MARK_NEW, size, nothrow);
}

void *operator new[](std::size_t size, const std::nothrow_t &nothrow) noexcept {
    void *block =
        preload_new(size, 0, QV_MEMORY_MARK_NEW_ARRAY, kNewArrayFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : by_the_runtime<std::size_t, const std::nothrow_t &>(
                                  "_ZnamRKSt9nothrow_t", QV_MEMORY_MARK_NEW_ARRAY, size, nothrow);
}

void *operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t &nothrow) noexcept {
    void *block = preload_new(size, alignment_of(alignment), QV_MEMORY_MARK_NEW, kNewFunc,
                              QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : by_the_runtime<std::size_t, std::align_val_t, const std::nothrow_t &>(
                                  "_ZnwmSt11align_val_tRKSt9nothrow_t", QV_MEMORY_MARK_NEW, size,
                                  alignment, nothrow);
}

void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &nothrow) noexcept {
    void *block = preload_new(size, alignment_of(alignment), QV_MEMORY_MARK_NEW_ARRAY,
                              kNewArrayFunc, QV_INTERNAL_CALLER_STATE());
    return block != nullptr ? block
                            : by_the_runtime<std::size_t, std::align_val_t, const std::nothrow_t &>(
                                  "_ZnamSt11align_val_tRKSt9nothrow_t", QV_MEMORY_MARK_NEW_ARRAY,
                                  size, alignment, nothrow);
}

// The size and alignment a delete form is given are the caller's promise about the block; the
// header knows both.

void operator delete(void *block) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}

void operator delete(void *block, std::size_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block, std::size_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}

void operator delete(void *block, std::align_val_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block, std::align_val_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}

void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block, std::size_t, std::align_val_t) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}

void operator delete(void *block, const std::nothrow_t &) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block, const std::nothrow_t &) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}

void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW, QV_INTERNAL_CALLER_STATE());
}

void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept {
    preload_delete(block, QV_MEMORY_MARK_NEW_ARRAY, QV_INTERNAL_CALLER_STATE());
}
