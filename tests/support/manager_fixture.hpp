// What every test of the manager shares: a recorder of listener calls, a direct reading of the
// registry, and a fixture that leaves the manager as it found it (slots, listener and registry).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv_list.h"
#include "qv_memory.h"

namespace qv::test {

enum class Heard { allocate, free, error };

struct ListenerCall {
    Heard kind;
    const QvMemoryEntry *address; // where the listener was shown the entry
    QvMemoryEntry entry;          // the entry as it was during the call
    std::string message;          // error calls only
};

// The blocks of the registry from head.next to tail, read without the lock (tests are
// single-threaded where they use it).
std::vector<QvMemoryEntry *> registry();

// True when every link of the registry is mutual and every header's data lies right after it.
bool registry_consistent();

QvMemoryEntry *header_of(void *block);

// What `run` writes to standard output (the lists' resize trace lines, for instance).
std::string captured_stdout(const std::function<void()> &run);

// How many times `part` stands in `text`.
size_t occurrences(const std::string &text, const std::string &part);

// The elements of a list of 8-byte elements, read as signed integers.
std::vector<int64_t> contents(QvArrayList *list);

// Installs a listener recording every call, and puts back the one it replaced when it ends.
class ListenerRecorder {
  public:
    ListenerRecorder();
    ~ListenerRecorder();
    ListenerRecorder(const ListenerRecorder &) = delete;
    ListenerRecorder &operator=(const ListenerRecorder &) = delete;

    const std::vector<ListenerCall> &calls() const;
    std::vector<Heard> kinds() const;
    void clear();

  private:
    QvMemoryListener previous_;
};

// Saves the manager's slots and the registry at set-up; at tear-down restores the slots and
// checks that the test released every block it made.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Blocks linked since set-up, in registry order.
    std::vector<QvMemoryEntry *> new_blocks() const;

    // The storage block of a list made since set-up: its block other than the object block.
    QvMemoryEntry *storage_of(const QvArrayList *list) const;

    QvMemoryManager *const mm = qv_memory_manager;
    ListenerRecorder recorder;

  private:
    unsigned char slots_[offsetof(QvMemoryManager, listener)]{};
    std::vector<QvMemoryEntry *> registry_at_start_;
};

} // namespace qv::test
