/*
 * Lets tests watch the manager through its listener and by walking its block list directly, and
 * checks that each test leaves that list as it found it. The listener callbacks append to one
 * shared log, which the recorder empties when it starts and ends, so two recorders can't keep
 * separate logs. The fixture notes the slots and block addresses before a test, then restores the
 * slots and compares the addresses after it. Helpers that look for a test's own blocks compare
 * against that same starting list.
 */
#include "manager_fixture.hpp"

#include <algorithm>

namespace qv::test {

namespace {

std::vector<ListenerCall> heard;

void on_allocate(const QvMemoryEntry *entry) {
    // The entry is copied because its block may be gone by the time a test looks; the stored
    // address then serves only for comparison.
    heard.push_back({Heard::allocate, entry, *entry, {}});
}
void on_free(const QvMemoryEntry *entry) {
    heard.push_back({Heard::free, entry, *entry, {}});
}
void on_error(const QvMemoryEntry *entry, const char *message) {
    heard.push_back({Heard::error, entry, *entry, message});
}

} // namespace

std::vector<QvMemoryEntry *> registry() {
    std::vector<QvMemoryEntry *> blocks;
    for (QvMemoryEntry *e = qv_memory_manager->head.next; e != &qv_memory_manager->tail;
         e = e->next) {
        blocks.push_back(e);
    }
    return blocks;
}

bool registry_consistent() {
    QvMemoryEntry *head = &qv_memory_manager->head;
    QvMemoryEntry *tail = &qv_memory_manager->tail;
    for (QvMemoryEntry *e = head->next; e != tail; e = e->next) {
        if (e->prev->next != e || e->next->prev != e ||
            e->data != reinterpret_cast<uint8_t *>(e + 1)) {
            return false;
        }
    }
    // The loop never runs on an empty registry, so this check alone covers the two end nodes
    // pointing at each other.
    return head->next->prev == head && tail->prev->next == tail;
}

QvMemoryEntry *header_of(void *block) {
    return static_cast<QvMemoryEntry *>(block) - 1;
}

std::string captured_stdout(const std::function<void()> &run) {
    // GoogleTest allows one stdout capture at a time, so run must not start another.
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    // Advancing by one counts overlapping matches: "aa" stands twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<int64_t> contents(QvArrayList *list) {
    std::vector<int64_t> values;
    for (int32_t i = 0; i < list->size(list); ++i) {
        int64_t value = 0;
        std::memcpy(&value, list->get(list, i, nullptr), sizeof value);
        values.push_back(value);
    }
    return values;
}

ListenerRecorder::ListenerRecorder() : previous_(qv_memory_manager->listener) {
    heard.clear();
    QvMemoryListener recording{on_allocate, on_free, on_error};
    EXPECT_TRUE(qv_memory_manager->set_listener(&recording));
}

ListenerRecorder::~ListenerRecorder() {
    EXPECT_TRUE(qv_memory_manager->set_listener(&previous_));
    heard.clear();
}

const std::vector<ListenerCall> &ListenerRecorder::calls() const {
    return heard;
}

std::vector<Heard> ListenerRecorder::kinds() const {
    std::vector<Heard> kinds;
    for (const ListenerCall &call : heard) {
        kinds.push_back(call.kind);
    }
    return kinds;
}

void ListenerRecorder::clear() {
    heard.clear();
}

void ManagerTest::SetUp() {
    std::memcpy(slots_, qv_memory_manager, sizeof slots_);
    registry_at_start_ = registry();
    recorder.clear();
}

void ManagerTest::TearDown() {
    // The copy stops short of the listener, which the recorder member puts back when the fixture
    // is destroyed, after this method.
    std::memcpy(static_cast<void *>(qv_memory_manager), slots_, sizeof slots_);
    EXPECT_EQ(registry(), registry_at_start_) << "a test left blocks behind or lost some";
    EXPECT_TRUE(registry_consistent());
}

std::vector<QvMemoryEntry *> ManagerTest::new_blocks() const {
    std::vector<QvMemoryEntry *> blocks;
    for (QvMemoryEntry *e : registry()) {
        // Blocks are matched by address, so a new block reusing a starting block's address is not
        // reported.
        if (std::find(registry_at_start_.begin(), registry_at_start_.end(), e) ==
            registry_at_start_.end()) {
            blocks.push_back(e);
        }
    }
    return blocks;
}

QvMemoryEntry *ManagerTest::storage_of(const QvArrayList *list) const {
    for (QvMemoryEntry *e : new_blocks()) {
        // The first match wins, so the answer is certain only while the test has a single list
        // alive.
        if (e->data != reinterpret_cast<const uint8_t *>(list) && e->file != nullptr &&
            std::strcmp(e->file, "src/qv_list.cpp") == 0) {
            return e;
        }
    }
    return nullptr;
}

} // namespace qv::test
