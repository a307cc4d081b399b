// Global new and delete replaced by tracked blocks: this program links qv::new_delete, so every
// new in it, GoogleTest's own included, makes a block of the manager. What the tests keep while
// they look (registry snapshots, listener calls) therefore lives in the platform's allocator:
// storage of tracked blocks would change what it records, and a listener that allocated with new
// would hear itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qv_memory.h"
#include "qv_memory.hpp"
#include "qv_memory_debug.h"

namespace {

// Minimal allocator for standard containers that takes storage straight from malloc and free, so a
// container using it makes no tracked block and calls no listener. It has no state, which is why
// the converting constructor copies nothing.
template <class T>
struct Untracked {
    using value_type = T;
    Untracked() = default;
    template <class U>
    Untracked(const Untracked<U> &) {} // NOLINT(google-explicit-constructor): rebinding
    T *allocate(std::size_t n) {
        void *storage = std::malloc(n * sizeof(T));
        // Containers do not test the result of allocate for null, so a failure has to leave as an
        // exception.
        if (storage == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(storage);
    }
    void deallocate(T *storage, std::size_t) { std::free(storage); }
    // Any instance may free what another one allocated, so two allocators count as equal and a
    // container can take over another's storage when moved or swapped.
    friend bool operator==(const Untracked &, const Untracked &) { return true; }
};

using Blocks = std::vector<const QvMemoryEntry *, Untracked<const QvMemoryEntry *>>;

// The manager's header lies directly in front of the block, one entry back. The pointer must be
// the start of the block: behind an array cookie this would land in the wrong place. It is pure
// address arithmetic and reads nothing, so it also works for a block already released.
QvMemoryEntry *header_of(const void *block) {
    return static_cast<QvMemoryEntry *>(const_cast<void *>(block)) - 1;
}

// The alignment must not be zero, as the remainder would be undefined. Callers whose table says 0
// for the ordinary alignment replace it first.
bool aligned_to(const void *block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// The live blocks in registry order, read under the manager's lock.
Blocks live_blocks() {
    Blocks blocks;
    // Room taken before the walk keeps push_back from calling malloc inside the callback for
    // registries of up to 4096 blocks; a longer one still works and just grows.
    blocks.reserve(4096);
    // A lambda without captures converts to a plain function pointer, so the vector has to travel
    // through user_data. Returning true for each entry keeps the walk going to the end.
    EXPECT_TRUE(qv_memory_manager->entries(
        [](const QvMemoryEntry *entry, void *user_data) {
            static_cast<Blocks *>(user_data)->push_back(entry);
            return true;
        },
        &blocks));
    return blocks;
}

// Looks for the header's address in a fresh snapshot without reading through it, so it may be
// asked about a released block. The answer for such a block holds until a new one takes the same
// address, so ask before allocating again.
bool is_live(const void *block) {
    Blocks blocks = live_blocks();
    return std::find(blocks.begin(), blocks.end(), header_of(block)) != blocks.end();
}

enum class Kind { allocate, free, error };

// One listener call. The entry is copied while the callback runs, because the tests read mark and
// size later, when the block behind the address may be gone. The address is then good for
// comparing, not for reading.
struct Heard {
    Kind kind;
    const QvMemoryEntry *address;
    QvMemoryEntry entry;
    const char *message; // the manager's fixed texts, which outlive every call
};

using Calls = std::vector<Heard, Untracked<Heard>>;

// Global because the listener's functions receive no user data and so cannot find a particular
// Recorder. Two recorders at a time would share this list and clear each other's calls.
Calls heard;

// Installs a listener recording every call and puts back the one it replaced when it ends.
class Recorder {
  public:
    // The old listener is copied in the initialiser list, before set_listener below replaces it;
    // later there would be nothing left to restore.
    Recorder() : previous_(qv_memory_manager->listener) {
        // Reserved before the listener goes in, so the first 256 calls are stored without growing.
        // A test that hears more, such as the container test with over 400 calls, grows the list
        // through malloc and stays unheard.
        heard.reserve(256);
        heard.clear();
        // Allocate and free calls carry an empty text rather than null, so a test can stream the
        // message of any recorded call.
        QvMemoryListener recording{[](const QvMemoryEntry *entry) {
                                       heard.push_back({Kind::allocate, entry, *entry, ""});
                                   },
                                   [](const QvMemoryEntry *entry) {
                                       heard.push_back({Kind::free, entry, *entry, ""});
                                   },
                                   [](const QvMemoryEntry *entry, const char *message) {
                                       heard.push_back({Kind::error, entry, *entry, message});
                                   }};
        EXPECT_TRUE(qv_memory_manager->set_listener(&recording));
    }
    // Puts the old listener back before clearing the list, so nothing is recorded after the clear.
    ~Recorder() {
        EXPECT_TRUE(qv_memory_manager->set_listener(&previous_));
        heard.clear();
    }
    // A copy would hold the same previous listener and install it a second time from its own
    // destructor.
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // What was heard since the last take, and forget it.
    Calls take() {
        // Copied rather than moved, so that the global list keeps its reserved storage for the
        // calls still to come.
        Calls calls = heard;
        heard.clear();
        return calls;
    }

  private:
    QvMemoryListener previous_;
};

// What the operators ask of the manager's private slots, recorded on the way through.
struct AllocateCall {
    // Zero stands for the manager's ordinary alignment, which is what the operators without an
    // align_val_t pass.
    std::size_t alignment;
    std::size_t size;
    QvMemoryMark mark;
    const char *file;
    const char *func;
    int32_t line;
};

struct DeallocateCall {
    void *block;
    QvMemoryMark expected;
};

// The slots' own functions, to which the spies pass each call on. They are null until spy_on_slots
// fills them, so a spy must not be installed by any other route.
decltype(QvMemoryManager::allocate) real_allocate;
decltype(QvMemoryManager::deallocate) real_deallocate;
// Just the latest call is kept. Any tracked new or delete in between overwrites it, so tests
// compare these right after the expression they look at.
AllocateCall last_allocate;
DeallocateCall last_deallocate;

// Notes the arguments first and then hands them on unchanged, so the block, its header and the
// listener calls are those of the real manager.
void *spy_allocate(std::size_t alignment, std::size_t size, QvMemoryMark mark, const char *file,
                   const char *func, int32_t line) {
    last_allocate = {alignment, size, mark, file, func, line};
    return real_allocate(alignment, size, mark, file, func, line);
}

// The pointer is noted before the release and is afterwards a plain address to compare with.
void spy_deallocate(void *block, QvMemoryMark expected) {
    last_deallocate = {block, expected};
    real_deallocate(block, expected);
}

// Leaves the manager as it found it: slots, listener, registry, no failure armed, no new_handler.
class NewDelete : public ::testing::Test {
  protected:
    // Runs after recorder_ is built, so the listener is already in place. The snapshot becomes the
    // baseline for TearDown, and the last line drops whatever was heard up to here, so a test
    // starts with an empty list.
    void SetUp() override {
        std::memcpy(slots_, qv_memory_manager, sizeof slots_);
        previous_handler_ = std::set_new_handler(nullptr);
        at_start_ = live_blocks();
        recorder_.take();
    }

    void TearDown() override {
        // Refusals are disarmed first, because a test that returned early from an ASSERT may have
        // left them armed, and a failing check below needs new for its own message.
        qv_memory_fail(0, 0);
        std::set_new_handler(previous_handler_);
        // Copies back just the bytes in front of the listener member. The recorder's listener
        // therefore stays installed here and is replaced later, by the recorder's own destructor.
        std::memcpy(static_cast<void *>(qv_memory_manager), slots_, sizeof slots_);
        // Compares addresses and order, so a leaked block, a lost one and a changed order in the
        // registry would all show.
        EXPECT_EQ(live_blocks(), at_start_) << "a test left blocks behind or lost some";
    }

    // Call it at most once per test. A second call would store the spies themselves as the real
    // functions, and the next allocation would recurse without end. The real pointers are saved
    // before the slots are overwritten for the same reason.
    void spy_on_slots() {
        real_allocate = qv_memory_manager->allocate;
        real_deallocate = qv_memory_manager->deallocate;
        qv_memory_manager->allocate = spy_allocate;
        qv_memory_manager->deallocate = spy_deallocate;
        last_allocate = {};
        last_deallocate = {};
    }

    // Built before SetUp and destroyed after TearDown, so the listener covers both of them as well
    // as the test body.
    Recorder recorder_;
    Blocks at_start_;

  private:
    unsigned char slots_[offsetof(QvMemoryManager, listener)]{};
    std::new_handler previous_handler_ = nullptr;
};

constexpr QvMemoryMark kNew = QV_MEMORY_MARK_NEW;
constexpr QvMemoryMark kNewArray = QV_MEMORY_MARK_NEW_ARRAY;
constexpr QvMemoryMark kAlloc = QV_MEMORY_MARK_ALLOC;
// The strongest alignment plain operator new promises. For a type that needs more, the compiler
// picks the align_val_t forms instead.
constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Each of the eight allocation forms with the delete form that matches it.
struct NewForm {
    const char *name;
    void *(*make)(std::size_t size);
    void (*release)(void *block);
    std::size_t alignment; // asked of the manager; 0 for its ordinary one
    QvMemoryMark mark;
    const char *func;
};

// The order matters: the nothrow test picks entries 4 to 7 by index. The aligned forms use four
// different values, 64, 128, 256 and 32, so an operator passing on a fixed alignment could not
// match them all.
const NewForm kNewForms[] = {
    {"new", [](std::size_t n) { return ::operator new(n); }, [](void *p) { ::operator delete(p); },
     0, kNew, "operator new"},
    {"new[]", [](std::size_t n) { return ::operator new[](n); },
     [](void *p) { ::operator delete[](p); }, 0, kNewArray, "operator new[]"},
    {"new aligned", [](std::size_t n) { return ::operator new (n, std::align_val_t{64}); },
     [](void *p) { ::operator delete (p, std::align_val_t{64}); }, 64, kNew, "operator new"},
    {"new[] aligned", [](std::size_t n) { return ::operator new[](n, std::align_val_t{128}); },
     [](void *p) { ::operator delete[](p, std::align_val_t{128}); }, 128, kNewArray,
     "operator new[]"},
    {"new nothrow", [](std::size_t n) { return ::operator new(n, std::nothrow); },
     [](void *p) { ::operator delete(p, std::nothrow); }, 0, kNew, "operator new"},
    {"new[] nothrow", [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     [](void *p) { ::operator delete[](p, std::nothrow); }, 0, kNewArray, "operator new[]"},
    {"new aligned nothrow",
     [](std::size_t n) { return ::operator new (n, std::align_val_t{256}, std::nothrow); },
     [](void *p) { ::operator delete (p, std::align_val_t{256}, std::nothrow); }, 256, kNew,
     "operator new"},
    {"new[] aligned nothrow",
     [](std::size_t n) { return ::operator new[](n, std::align_val_t{32}, std::nothrow); },
     [](void *p) { ::operator delete[](p, std::align_val_t{32}, std::nothrow); }, 32, kNewArray,
     "operator new[]"},
};

// Takes each form through one life: the arguments reaching the slot, the header written, the
// single allocate call, and then the same for its release. The calls are taken straight after the
// form runs, so nothing else can be among them.
TEST_F(NewDelete, EveryNewFormMakesABlockOfItsFamilyThroughTheAllocateSlot) {
    spy_on_slots();
    for (const NewForm &form : kNewForms) {
        recorder_.take();
        void *block = form.make(40);
        Calls calls = recorder_.take();
        ASSERT_NE(block, nullptr) << form.name;
        EXPECT_EQ(last_allocate.alignment, form.alignment) << form.name;
        EXPECT_EQ(last_allocate.size, 40u) << form.name;
        EXPECT_EQ(last_allocate.mark, form.mark) << form.name;
        // The plain operators know no call site, so file is null and line is 0, while func carries
        // the operator's name in place of a caller.
        EXPECT_EQ(last_allocate.file, nullptr) << form.name;
        EXPECT_STREQ(last_allocate.func, form.func) << form.name;
        EXPECT_EQ(last_allocate.line, 0) << form.name;
        // A form with alignment 0 is checked against the default one, which also keeps zero out of
        // the remainder; the form asking for 64 is checked against 64.
        EXPECT_TRUE(aligned_to(block, std::max(form.alignment, kDefaultAlignment))) << form.name;
        const QvMemoryEntry *entry = header_of(block);
        EXPECT_EQ(entry->mark, form.mark) << form.name;
        EXPECT_EQ(entry->size, 40) << form.name;
        EXPECT_EQ(entry->file, nullptr) << form.name;
        EXPECT_STREQ(entry->func, form.func) << form.name;
        EXPECT_EQ(entry->line, 0) << form.name;
        ASSERT_EQ(calls.size(), 1u) << form.name;
        EXPECT_EQ(calls[0].kind, Kind::allocate) << form.name;
        EXPECT_EQ(calls[0].address, entry) << form.name;
        EXPECT_TRUE(is_live(block)) << form.name;

        form.release(block);
        calls = recorder_.take();
        EXPECT_EQ(last_deallocate.block, block) << form.name;
        EXPECT_EQ(last_deallocate.expected, form.mark) << form.name;
        ASSERT_EQ(calls.size(), 1u) << form.name;
        EXPECT_EQ(calls[0].kind, Kind::free) << form.name;
        EXPECT_EQ(calls[0].address, entry) << form.name;
        EXPECT_FALSE(is_live(block)) << form.name;

        // Zero bytes is a block of its own, as the standard asks of every operator new.
        void *first = form.make(0);
        // Both empty blocks are alive when compared. Were the first released earlier, its address
        // could be handed out again and the two would rightly be equal.
        void *second = form.make(0);
        ASSERT_NE(first, nullptr) << form.name;
        EXPECT_NE(first, second) << form.name;
        EXPECT_EQ(header_of(first)->size, 0) << form.name;
        form.release(first);
        form.release(second);
    }
}

// Each release form with the mark it expects; qv's free among them.
struct ReleaseForm {
    const char *name;
    void (*release)(void *block);
    QvMemoryMark expected;
};

// The size 24 and the alignment 64 repeat what kFamilies asks for. Change one table and the other
// has to follow, as sized and aligned deletes must be told the values the block was made with.
const ReleaseForm kReleaseForms[] = {
    {"delete", [](void *p) { ::operator delete(p); }, kNew},
    {"delete[]", [](void *p) { ::operator delete[](p); }, kNewArray},
    {"delete sized", [](void *p) { ::operator delete(p, 24); }, kNew},
    {"delete[] sized", [](void *p) { ::operator delete[](p, 24); }, kNewArray},
    {"delete aligned", [](void *p) { ::operator delete (p, std::align_val_t{64}); }, kNew},
    {"delete[] aligned", [](void *p) { ::operator delete[](p, std::align_val_t{64}); }, kNewArray},
    {"delete sized aligned", [](void *p) { ::operator delete (p, 24, std::align_val_t{64}); },
     kNew},
    {"delete[] sized aligned", [](void *p) { ::operator delete[](p, 24, std::align_val_t{64}); },
     kNewArray},
    {"delete nothrow", [](void *p) { ::operator delete(p, std::nothrow); }, kNew},
    {"delete[] nothrow", [](void *p) { ::operator delete[](p, std::nothrow); }, kNewArray},
    {"delete aligned nothrow",
     [](void *p) { ::operator delete (p, std::align_val_t{64}, std::nothrow); }, kNew},
    {"delete[] aligned nothrow",
     [](void *p) { ::operator delete[](p, std::align_val_t{64}, std::nothrow); }, kNewArray},
    {"qv free", [](void *p) { qv::free(p); }, kAlloc},
};

// A block of each family, made as the aligned release forms require of it.
struct Family {
    QvMemoryMark mark;
    void *(*make)();
    // The text names the release that belongs to the block, not the one that was called: a block
    // from new given to delete[] is reported with "please use delete".
    const char *message; // what a release expecting another family reports
};

const Family kFamilies[] = {
    {kNew, [] { return ::operator new (24, std::align_val_t{64}); },
     "invalid free memory (please use delete)"},
    {kNewArray, [] { return ::operator new[](24, std::align_val_t{64}); },
     "invalid free memory (please use delete[])"},
    {kAlloc, [] { return qv::aligned_alloc(64, 24); }, "invalid free memory (please use free)"},
};

// Crosses 13 release forms with 3 families. A matching pair gives one free call. A mismatch, such
// as delete[] on a block from new, gives an error call and then the free call: the manager reports
// it and still releases the block.
TEST_F(NewDelete, EveryReleaseFormReleasesItsFamilyQuietlyAndReportsTheOthers) {
    spy_on_slots();
    for (const ReleaseForm &form : kReleaseForms) {
        for (const Family &family : kFamilies) {
            void *block = family.make();
            ASSERT_NE(block, nullptr) << form.name << " of " << QvMemoryMark_to_string(family.mark);
            const QvMemoryEntry *entry = header_of(block);
            // Drops the allocate call of the block just made, so the counts below cover the
            // release alone.
            recorder_.take();
            form.release(block);
            Calls calls = recorder_.take();
            EXPECT_EQ(last_deallocate.block, block)
                << form.name << " of " << QvMemoryMark_to_string(family.mark);
            EXPECT_EQ(last_deallocate.expected, form.expected)
                << form.name << " of " << QvMemoryMark_to_string(family.mark);
            EXPECT_FALSE(is_live(block))
                << form.name << " of " << QvMemoryMark_to_string(family.mark);
            if (family.mark == form.expected) {
                ASSERT_EQ(calls.size(), 1u)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
            } else {
                ASSERT_EQ(calls.size(), 2u)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
                EXPECT_EQ(calls[0].kind, Kind::error)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
                EXPECT_EQ(calls[0].address, entry)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
                // Read from the copy made during the callback; the block itself has been released
                // by now.
                EXPECT_EQ(calls[0].entry.mark, family.mark)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
                EXPECT_STREQ(calls[0].message, family.message)
                    << form.name << " of " << QvMemoryMark_to_string(family.mark);
            }
            EXPECT_EQ(calls.back().kind, Kind::free)
                << form.name << " of " << QvMemoryMark_to_string(family.mark);
            EXPECT_EQ(calls.back().address, entry)
                << form.name << " of " << QvMemoryMark_to_string(family.mark);
        }
    }
}

TEST_F(NewDelete, NullIsReleasedByEveryFormWithoutAWord) {
    for (const ReleaseForm &form : kReleaseForms) {
        form.release(nullptr);
        EXPECT_TRUE(recorder_.take().empty()) << form.name;
    }
}

// Blocks of new and new[] may not be resized by qv::realloc. It answers null with EINVAL and one
// error call, and the block keeps its address, its place in the registry and its bytes.
TEST_F(NewDelete, ReallocOfANewBlockIsRefusedAndLeavesItIntact) {
    void *const blocks[] = {::operator new(16), ::operator new[](16)};
    for (void *block : blocks) {
        std::memset(block, 0x5A, 16);
        recorder_.take();
        // Cleared first because a successful call does not reset errno; the EINVAL below can then
        // only come from this realloc.
        errno = 0;
        EXPECT_EQ(qv::realloc(block, 64), nullptr);
        EXPECT_EQ(errno, EINVAL);
        Calls calls = recorder_.take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_STREQ(calls[0].message, "can't reallocate (invalid pointer)");
        EXPECT_TRUE(is_live(block));
        // Byte 15 is the last of the 16 filled above, so the old contents are checked up to their
        // end.
        EXPECT_EQ(static_cast<unsigned char *>(block)[15], 0x5A);
        // The refused block is still live, so its header can be read to choose the matching
        // delete. The wrong one would add an error call and make two below.
        if (header_of(block)->mark == kNew) {
            ::operator delete(block);
        } else {
            ::operator delete[](block);
        }
        EXPECT_EQ(recorder_.take().size(), 1u) << "only the free listener";
    }
}

// The alignment also rounds the size up, so the 24 bytes become an object of 64 and the elements
// of an array stay aligned.
struct alignas(64) Aligned64 {
    unsigned char bytes[24];
};

// The destructor is what matters here: because of it, delete[] must know the number of elements,
// which the compiler keeps in a cookie in front of them.
struct Counted {
    Counted() : value(++made) {}
    ~Counted() { ++destroyed; }
    int value;
    static inline int made = 0;
    static inline int destroyed = 0;
};

// The compiler chooses the operator from the expression: sized deletes for complete types, the
// aligned forms for an over-aligned type, a cookie in front of an array whose elements have a
// destructor. Whatever it picks must release quietly.
TEST_F(NewDelete, ExpressionsPickTheirFormsAndReleaseQuietly) {
    spy_on_slots();
    struct Case {
        const char *name;
        void *(*make)();
        void (*release)(void *object);
        QvMemoryMark mark;
        std::size_t alignment;
    };
    const Case cases[] = {
        {"new int", []() -> void * { return new int(7); },
         [](void *p) { delete static_cast<int *>(p); }, kNew, kDefaultAlignment},
        {"new int[5]", []() -> void * { return new int[5](); },
         [](void *p) { delete[] static_cast<int *>(p); }, kNewArray, kDefaultAlignment},
        // The elements stand behind the cookie, aligned as their type needs and no more.
        {"new Counted[3]", []() -> void * { return new Counted[3]; },
         [](void *p) { delete[] static_cast<Counted *>(p); }, kNewArray, alignof(Counted)},
        {"new Aligned64", []() -> void * { return new Aligned64(); },
         [](void *p) { delete static_cast<Aligned64 *>(p); }, kNew, 64},
        {"new Aligned64[3]", []() -> void * { return new Aligned64[3](); },
         [](void *p) { delete[] static_cast<Aligned64 *>(p); }, kNewArray, 64},
        {"new (nothrow) int", []() -> void * { return new (std::nothrow) int(7); },
         [](void *p) { delete static_cast<int *>(p); }, kNew, kDefaultAlignment},
        {"new (nothrow) Aligned64[2]", []() -> void * { return new (std::nothrow) Aligned64[2](); },
         [](void *p) { delete[] static_cast<Aligned64 *>(p); }, kNewArray, 64},
    };
    Counted::destroyed = 0;
    for (const Case &c : cases) {
        recorder_.take();
        void *object = c.make();
        ASSERT_NE(object, nullptr) << c.name;
        EXPECT_TRUE(aligned_to(object, c.alignment)) << c.name;
        EXPECT_EQ(last_allocate.mark, c.mark) << c.name;
        // The aligned operators pass the type's alignment on, and the plain ones pass 0. Aligned64
        // gives 64; an int, listed with exactly the default alignment, gives 0.
        EXPECT_EQ(last_allocate.alignment, c.alignment > kDefaultAlignment ? c.alignment : 0u)
            << c.name;
        c.release(object);
        EXPECT_EQ(last_deallocate.expected, c.mark) << c.name;
        Calls calls = recorder_.take();
        ASSERT_EQ(calls.size(), 2u) << c.name;
        EXPECT_EQ(calls[0].kind, Kind::allocate) << c.name;
        EXPECT_EQ(calls[1].kind, Kind::free) << c.name;
        // Compared by the addresses the listener heard, not by header_of(object): for Counted[3]
        // the object pointer lies behind the cookie and is not the start of the block.
        EXPECT_EQ(calls[0].address, calls[1].address) << c.name;
    }
    // Three elements from the one Counted case, so delete[] found the right count in the cookie.
    EXPECT_EQ(Counted::destroyed, 3);
}

// The throwing forms, plain and located.
struct ThrowingForm {
    const char *name;
    void *(*make)(std::size_t size);
    void (*release)(void *block);
    QvMemoryMark mark;
};

// Located blocks carry the same marks as plain ones, so the ordinary delete forms release them
// without a report.
const ThrowingForm kThrowingForms[] = {
    {"new", [](std::size_t n) { return ::operator new(n); }, [](void *p) { ::operator delete(p); },
     kNew},
    {"new[]", [](std::size_t n) { return ::operator new[](n); },
     [](void *p) { ::operator delete[](p); }, kNewArray},
    {"new aligned", [](std::size_t n) { return ::operator new (n, std::align_val_t{64}); },
     [](void *p) { ::operator delete (p, std::align_val_t{64}); }, kNew},
    {"new[] aligned", [](std::size_t n) { return ::operator new[](n, std::align_val_t{64}); },
     [](void *p) { ::operator delete[](p, std::align_val_t{64}); }, kNewArray},
    {"new located", [](std::size_t n) { return ::operator new(n, qv::here()); },
     [](void *p) { ::operator delete(p); }, kNew},
    {"new[] located aligned",
     [](std::size_t n) { return ::operator new[](n, std::align_val_t{64}, qv::here()); },
     [](void *p) { ::operator delete[](p, std::align_val_t{64}); }, kNewArray},
};

// Global because a new_handler takes no arguments. Each part of a test sets it to zero before
// installing its handler.
int handler_calls = 0;

// Makes room on its third call: the injected refusals end there.
void handler_that_frees_memory_on_third_call() {
    // The operator calls the handler after each refusal and then tries again. Refusals one, two
    // and three bring three calls, the third disarms the failure, and the fourth attempt succeeds.
    if (++handler_calls == 3) {
        qv_memory_fail(0, 0);
    }
}

// The exception leaves operator new from inside its retry loop, so there is no second attempt. The
// nothrow forms turn it into null.
void handler_that_gives_up() {
    ++handler_calls;
    throw std::bad_alloc();
}

// Returns normally, so the operator tries once more, is refused again, finds no handler and throws
// bad_alloc. That is why one call is counted.
void handler_that_uninstalls_itself() {
    ++handler_calls;
    std::set_new_handler(nullptr);
}

TEST_F(NewDelete, ThrowingFormsRetryThroughTheNewHandlerThenThrowBadAlloc) {
    for (const ThrowingForm &form : kThrowingForms) {

        // No handler: one refusal, reported as the manager reports any, then bad_alloc.
        qv_memory_fail(0, -1);
        EXPECT_THROW(static_cast<void>(form.make(48)), std::bad_alloc) << form.name;
        // Disarmed before the checks, since GoogleTest uses the same operators and a failing check
        // would need memory for its message.
        qv_memory_fail(0, 0);
        Calls calls = recorder_.take();
        ASSERT_EQ(calls.size(), 1u) << form.name;
        EXPECT_EQ(calls[0].kind, Kind::error) << form.name;
        EXPECT_STREQ(calls[0].message, "can't allocate") << form.name;
        // There is no block to point at, so the listener gets the manager's own error entry, whose
        // size and mark describe the refused request.
        EXPECT_EQ(calls[0].address, &qv_memory_manager->error) << form.name;
        EXPECT_EQ(calls[0].entry.size, 48) << form.name;
        EXPECT_EQ(calls[0].entry.mark, form.mark) << form.name;

        // A handler that makes room: called once per refusal, then the request succeeds.
        handler_calls = 0;
        std::set_new_handler(handler_that_frees_memory_on_third_call);
        qv_memory_fail(0, -1);
        void *block = form.make(48);
        EXPECT_EQ(handler_calls, 3) << form.name;
        calls = recorder_.take();
        // Three refusals and the success: entries 0 to 2 are errors and entry 3 is the allocation.
        ASSERT_EQ(calls.size(), 4u) << form.name;
        EXPECT_EQ(calls[2].kind, Kind::error) << form.name;
        EXPECT_EQ(calls[3].kind, Kind::allocate) << form.name;
        EXPECT_EQ(header_of(block)->mark, form.mark) << form.name;
        form.release(block);

        // A handler may give up by throwing, or by uninstalling itself.
        for (std::new_handler handler : {handler_that_gives_up, handler_that_uninstalls_itself}) {
            handler_calls = 0;
            std::set_new_handler(handler);
            qv_memory_fail(0, -1);
            EXPECT_THROW(static_cast<void>(form.make(48)), std::bad_alloc) << form.name;
            qv_memory_fail(0, 0);
            EXPECT_EQ(handler_calls, 1) << form.name;
        }
        std::set_new_handler(nullptr);
        // Drops the errors from the handlers above, so the next form's first part starts with an
        // empty list and can expect exactly one call.
        recorder_.take();
    }
}

TEST_F(NewDelete, NothrowFormsAnswerNullWhereTheThrowingFormsThrow) {
    // Chosen by position, so these indexes must follow any change in the order of kNewForms.
    const NewForm *nothrow_forms[] = {&kNewForms[4], &kNewForms[5], &kNewForms[6], &kNewForms[7]};
    for (const NewForm *form : nothrow_forms) {
        qv_memory_fail(0, -1);
        EXPECT_EQ(form->make(48), nullptr) << form->name;
        qv_memory_fail(0, 0);
        Calls calls = recorder_.take();
        // Returning null does not make the refusal silent: the listener hears the same error as
        // with the throwing forms.
        ASSERT_EQ(calls.size(), 1u) << form->name;
        EXPECT_STREQ(calls[0].message, "can't allocate") << form->name;
        EXPECT_EQ(calls[0].entry.mark, form->mark) << form->name;
        EXPECT_STREQ(calls[0].entry.func, form->func) << form->name;
        EXPECT_EQ(calls[0].entry.file, nullptr) << form->name;
        EXPECT_EQ(calls[0].entry.line, 0) << form->name;

        // The new_handler is theirs as well; a handler that gives up makes null, not a throw.
        handler_calls = 0;
        std::set_new_handler(handler_that_frees_memory_on_third_call);
        qv_memory_fail(0, -1);
        void *block = form->make(48);
        ASSERT_NE(block, nullptr) << form->name;
        EXPECT_EQ(handler_calls, 3) << form->name;
        form->release(block);

        handler_calls = 0;
        std::set_new_handler(handler_that_gives_up);
        qv_memory_fail(0, -1);
        EXPECT_EQ(form->make(48), nullptr) << form->name;
        qv_memory_fail(0, 0);
        EXPECT_EQ(handler_calls, 1) << form->name;
        std::set_new_handler(nullptr);
        recorder_.take();
    }
}

// A request too large for any header is refused without asking the platform, like any other.
TEST_F(NewDelete, ARequestNoBlockCanHoldThrowsBadAlloc) {
    EXPECT_THROW(static_cast<void>(::operator new (std::size_t{1} << 40)), std::bad_alloc);
    // The largest size_t: adding a header's size to it would wrap around to a small number. The
    // request must be refused, here with null, while the one above throws.
    EXPECT_EQ(::operator new[](SIZE_MAX, std::nothrow), nullptr);
    Calls calls = recorder_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_STREQ(calls[0].message, "can't allocate");
    EXPECT_STREQ(calls[1].message, "can't allocate");
}

TEST_F(NewDelete, AStandardContainerLeavesTheRegistryAsItFoundIt) {
    {
        std::vector<std::string> words;
        for (int i = 0; i < 200; ++i) {
            // Forty characters are too long for a string's internal buffer, so each string owns a
            // block of its own. The temporary is moved in and hands its block over.
            words.push_back(std::string(40, static_cast<char>('a' + i % 26)));
        }
        Blocks blocks = live_blocks();
        // 200 string blocks and the vector's one array make 201. It is a lower bound, as a library
        // may allocate more.
        ASSERT_GE(blocks.size(), at_start_.size() + 201);
        // New blocks are added at the end of the registry, so skipping as many as there were at
        // the start leaves the container's own.
        for (auto it = blocks.begin() + static_cast<std::ptrdiff_t>(at_start_.size());
             it != blocks.end(); ++it) {
            EXPECT_EQ((*it)->mark, kNew) << "std::allocator asks for single objects";
            EXPECT_STREQ((*it)->func, "operator new");
        }
    }
    // The number of calls depends on how the vector grows, so the test looks for errors and does
    // not count.
    for (const Heard &call : recorder_.take()) {
        EXPECT_NE(call.kind, Kind::error) << call.message;
    }
}

// With no destructor of its own to run, an array of it needs no cookie, so the pointer from new
// Widget[8] is the start of the block and header_of works on it.
struct Widget {
    Widget() = default;
    Widget(int a, int b) : sum(a + b) {}
    int sum = 0;
};

TEST_F(NewDelete, LocatedFormsRecordTheCallSite) {
    struct Case {
        void *block;
        int line;
        QvMemoryMark mark;
        std::size_t alignment;
    };
    // The expression must stay on the very next line of code; anything put between the two shifts
    // the recorded line and breaks the check. The same goes for the other pairs like this one.
    const int widget_line = __LINE__ + 1;
    Widget *widget = new (qv::here()) Widget(1, 2);
    const int widgets_line = __LINE__ + 1;
    Widget *widgets = new (qv::here()) Widget[8];
    const int short_line = __LINE__ + 1;
    Widget *short_form = QV_NEW Widget(3, 4);
    const int aligned_line = __LINE__ + 1;
    auto *aligned = new (qv::here()) Aligned64[2];
    const Case cases[] = {{widget, widget_line, kNew, kDefaultAlignment},
                          {widgets, widgets_line, kNewArray, kDefaultAlignment},
                          {short_form, short_line, kNew, kDefaultAlignment},
                          {aligned, aligned_line, kNewArray, 64}};
    for (const Case &c : cases) {
        const QvMemoryEntry *entry = header_of(c.block);
        EXPECT_EQ(entry->mark, c.mark) << c.line;
        // Compared as a whole, so moving or renaming the file means changing this text too.
        EXPECT_STREQ(entry->file, "tests/qv_new_delete_test.cpp") << c.line;
        EXPECT_EQ(entry->line, c.line) << c.line;
        // The compiler's text for a function may hold more than its name, so this searches it for
        // TestBody, the member function into which TEST_F puts the code.
        EXPECT_NE(std::strstr(entry->func, "TestBody"), nullptr) << entry->func << ", " << c.line;
        EXPECT_TRUE(aligned_to(c.block, c.alignment)) << c.line;
    }
    EXPECT_EQ(widget->sum, 3);
    EXPECT_EQ(short_form->sum, 7);
    recorder_.take();
    delete widget;
    delete[] widgets;
    delete short_form;
    delete[] aligned;
    Calls calls = recorder_.take();
    EXPECT_EQ(calls.size(), 4u);
    for (const Heard &call : calls) {
        EXPECT_EQ(call.kind, Kind::free);
    }
}

// Thrown by a constructor; it allocates nothing, so the listener hears only the object's block.
struct Refusal {};

// Throws from the construction whose number equals when, counted since built was last set to zero.
// An object whose constructor throws is not destroyed, but array elements finished before it are.
struct Refuses {
    explicit Refuses(int when) {
        if (++built == when) {
            throw Refusal{};
        }
    }
    ~Refuses() { ++destroyed; }
    static inline int built = 0;
    static inline int destroyed = 0;
};

// Where a plain new's result goes, so that the optimiser cannot leave the allocation out.
void *volatile escaped = nullptr;

// A constructor that throws gives its block back through the matching placement delete.
TEST_F(NewDelete, AThrowingConstructorGivesItsBlockBack) {
    struct Case {
        const char *name;
        void (*make)();
    };
    const Case cases[] = {
        {"located", [] { static_cast<void>(new (qv::here()) Refuses(1)); }},
        {"located array",
         [] {
             // The first element makes built 1 and passes, the second makes it 2 and throws, and
             // the third is not constructed. The first is then destroyed and the array's block
             // goes back.
             static_cast<void>(new (qv::here()) Refuses[3]{Refuses(2), Refuses(2), Refuses(2)});
         }},
        {"located aligned",
         [] {
             // The member's initialiser throws on the first construction, and the alignment of 64
             // leads the compiler to the aligned located new and the delete that matches it.
             struct alignas(64) AlignedRefuses {
                 Refuses inner{1};
             };
             static_cast<void>(new (qv::here()) AlignedRefuses);
         }},
        {"plain", [] { escaped = new Refuses(1); }},
    };
    for (const Case &c : cases) {
        // The numbers given to Refuses count from one within each case, so the count must start
        // again or the constructors would not throw.
        Refuses::built = 0;
        recorder_.take();
        EXPECT_THROW(c.make(), Refusal) << c.name;
        Calls calls = recorder_.take();
        // If a located new had no delete with matching parameters, the language would release
        // nothing and the free call would be missing here.
        ASSERT_EQ(calls.size(), 2u) << c.name;
        EXPECT_EQ(calls[0].kind, Kind::allocate) << c.name;
        EXPECT_EQ(calls[1].kind, Kind::free) << c.name;
        EXPECT_EQ(calls[0].address, calls[1].address) << c.name;
    }
}

TEST_F(NewDelete, MakeUniqueRecordsTheCaller) {
    const int single_line = __LINE__ + 1;
    std::unique_ptr<Widget> widget = qv::make_unique<Widget>(2, 5);
    const int array_line = __LINE__ + 1;
    std::unique_ptr<int[]> numbers = qv::make_unique<int[]>(6);
    const int aligned_line = __LINE__ + 1;
    std::unique_ptr<Aligned64> aligned = qv::make_unique<Aligned64>();
    // A site passed as the last argument takes the place of the caller's, so this block must name
    // elsewhere.cpp and 77 and not the line below.
    const qv::site elsewhere{"elsewhere.cpp", "named", 77};
    std::unique_ptr<Widget> named = qv::make_unique<Widget>(1, 1, elsewhere);

    EXPECT_EQ(widget->sum, 7);
    EXPECT_EQ(named->sum, 2);
    // The array form value-initialises its elements, so all six ints are zero.
    EXPECT_TRUE(std::all_of(numbers.get(), numbers.get() + 6, [](int n) { return n == 0; }));
    EXPECT_TRUE(aligned_to(aligned.get(), 64));
    const struct {
        const void *block;
        QvMemoryMark mark;
        const char *file;
        int line;
    } expected[] = {{widget.get(), kNew, "tests/qv_new_delete_test.cpp", single_line},
                    {numbers.get(), kNewArray, "tests/qv_new_delete_test.cpp", array_line},
                    {aligned.get(), kNew, "tests/qv_new_delete_test.cpp", aligned_line},
                    {named.get(), kNew, "elsewhere.cpp", 77}};
    for (const auto &e : expected) {
        EXPECT_EQ(header_of(e.block)->mark, e.mark) << e.line;
        EXPECT_STREQ(header_of(e.block)->file, e.file) << e.line;
        EXPECT_EQ(header_of(e.block)->line, e.line) << e.line;
    }
    recorder_.take();
    // The default deleters use plain delete, and delete[] for the array, so the marks must be
    // those of new and new[]. A wrong mark would add an error call to the four frees.
    widget.reset();
    numbers.reset();
    aligned.reset();
    named.reset();
    Calls calls = recorder_.take();
    EXPECT_EQ(calls.size(), 4u);
    for (const Heard &call : calls) {
        EXPECT_EQ(call.kind, Kind::free);
    }
}

// Made during static initialisation, before main: the manager needs no code run to serve it.
const int *const made_before_main = new int(42);

// The block is not released by any test, so it belongs to the baseline snapshot of each one and
// does not count as left behind.
TEST_F(NewDelete, NewBeforeMainMakesATrackedBlock) {
    EXPECT_EQ(*made_before_main, 42);
    EXPECT_EQ(header_of(made_before_main)->mark, kNew);
    EXPECT_TRUE(is_live(made_before_main));
}

// With new tracked, each line leaks() stores is a new block behind the scope's marker: the walk
// must stop at the entry that was last when it began, and not count its own lines.
TEST_F(NewDelete, LeakScopeNamesALeakedObjectByItsSite) {
    Widget *leaked = nullptr;
    int line = 0;
    // Declared outside the scope so that the report can still be read once the scope has ended.
    std::vector<std::string> leaks;
    {
        qv::LeakScope scope;
        line = __LINE__ + 1;
        leaked = new (qv::here()) Widget(1, 1);
        // Counted before leaks() stores its strings, when the Widget is the one block made since
        // the scope began.
        EXPECT_EQ(scope.count(), 1u);
        leaks = scope.leaks(0, false, false, 80);
    }
    // The strings in this vector are longer than a small buffer and so are tracked blocks too; a
    // walk that ran on into them would report more than one line.
    ASSERT_EQ(leaks.size(), 1u);
    const std::string site = "tests/qv_new_delete_test.cpp:" + std::to_string(line) + " (";
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the line begins with the site.
    EXPECT_EQ(leaks[0].rfind(site, 0), 0u) << leaks[0];
    // Released after the report has been checked, so that TearDown finds the registry as it was.
    delete leaked;
}

} // namespace
