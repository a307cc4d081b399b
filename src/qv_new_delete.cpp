// Global operator new and delete, every standard form, replaced by tracked blocks: the
// single-object forms make QV_MEMORY_MARK_NEW blocks and release with that mark expected, the array
// forms the same with QV_MEMORY_MARK_NEW_ARRAY, all through the manager's allocate and deallocate
// slots, so a replaced slot sees every new and a wrong family is reported by the manager itself.
// Linking this object replaces the operators for the whole process; nothing else depends on it. No
// lock of its own: the manager locks around each link and unlink, and the new_handler runs with no
// lock held. Nothing here is initialised at run time, so new works before main and after exit.
#include <cstddef>
#include <cstdint>
#include <new>

#include "qv_memory.h"
#include "qv_memory.hpp"

namespace {

// What a block records when its caller did not name a site.
constexpr const char *kNewFunc = "operator new";
constexpr const char *kNewArrayFunc = "operator new[]";

// The standard's loop for the throwing forms: every refusal has already been reported by the
// manager; the installed new_handler is called and the request retried until it succeeds, or
// std::bad_alloc once no handler is installed. A handler may throw bad_alloc itself.
void *allocate_or_throw(std::size_t size, std::size_t alignment, QvMemoryMark mark,
                        const char *file, const char *func, int32_t line) {
    for (;;) {
        void *block = qv_memory_manager->allocate(alignment, size, mark, file, func, line);
        if (block != nullptr) {
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// The nothrow forms behave as the throwing ones, new_handler included, and answer null where
// those would throw.
void *allocate_or_null(std::size_t size, std::size_t alignment, QvMemoryMark mark,
                       const char *func) noexcept {
    try {
        return allocate_or_throw(size, alignment, mark, nullptr, func, 0);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *allocate_unlocated(std::size_t size, std::size_t alignment, QvMemoryMark mark,
                         const char *func) {
    return allocate_or_throw(size, alignment, mark, nullptr, func, 0);
}

// Never fails: a block of another family is reported and released all the same, null is ignored.
void release(void *block, QvMemoryMark expected) noexcept {
    qv_memory_manager->deallocate(block, expected);
}

std::size_t alignment_of(std::align_val_t alignment) {
    return static_cast<std::size_t>(alignment);
}

} // namespace

// Alignment 0 asks the manager for its ordinary alignment, which is at least
// __STDCPP_DEFAULT_NEW_ALIGNMENT__; the aligned forms ask for exactly what they were given.

void *operator new(std::size_t size) {
    return allocate_unlocated(size, 0, QV_MEMORY_MARK_NEW, kNewFunc);
}

void *operator new[](std::size_t size) {
    return allocate_unlocated(size, 0, QV_MEMORY_MARK_NEW_ARRAY, kNewArrayFunc);
}

void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_unlocated(size, alignment_of(alignment), QV_MEMORY_MARK_NEW, kNewFunc);
}

void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_unlocated(size, alignment_of(alignment), QV_MEMORY_MARK_NEW_ARRAY,
                              kNewArrayFunc);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, 0, QV_MEMORY_MARK_NEW, kNewFunc);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, 0, QV_MEMORY_MARK_NEW_ARRAY, kNewArrayFunc);
}

void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, alignment_of(alignment), QV_MEMORY_MARK_NEW, kNewFunc);
}

void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
    return allocate_or_null(size, alignment_of(alignment), QV_MEMORY_MARK_NEW_ARRAY, kNewArrayFunc);
}

// The size and alignment a delete form is given are the caller's promise about the block; the
// header knows both, so they are not needed to release it.

void operator delete(void *block) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, std::size_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, std::size_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, std::align_val_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, std::align_val_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, std::size_t, std::align_val_t) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, const std::nothrow_t &) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

// The located forms record the site the caller named; their blocks are of the same two families.

void *operator new(std::size_t size, qv::site where) {
    return allocate_or_throw(size, 0, QV_MEMORY_MARK_NEW, where.file, where.func, where.line);
}

void *operator new[](std::size_t size, qv::site where) {
    return allocate_or_throw(size, 0, QV_MEMORY_MARK_NEW_ARRAY, where.file, where.func, where.line);
}

void *operator new(std::size_t size, std::align_val_t alignment, qv::site where) {
    return allocate_or_throw(size, alignment_of(alignment), QV_MEMORY_MARK_NEW, where.file,
                             where.func, where.line);
}

void *operator new[](std::size_t size, std::align_val_t alignment, qv::site where) {
    return allocate_or_throw(size, alignment_of(alignment), QV_MEMORY_MARK_NEW_ARRAY, where.file,
                             where.func, where.line);
}

void operator delete(void *block, qv::site) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, qv::site) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}

void operator delete(void *block, std::align_val_t, qv::site) noexcept {
    release(block, QV_MEMORY_MARK_NEW);
}

void operator delete[](void *block, std::align_val_t, qv::site) noexcept {
    release(block, QV_MEMORY_MARK_NEW_ARRAY);
}
