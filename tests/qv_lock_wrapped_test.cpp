// Every locked operation of the manager and of the list when mtx_lock fails, as a program that
// wraps mtx_lock at link time makes it fail (this program links with --wrap=mtx_lock and
// --wrap=mtx_unlock, and without the tests' seams): the lock guard's message, the operation's
// result for a lock failure, no release, nothing changed. Each operation runs alone, in a process
// of its own that execs this program again, after its set-up was made on the same thread (a
// process that never had a second thread) or on another one (the operation is then the first
// acquisition of its thread): what earlier calls settled must not decide the outcome.
//   qv_lock_wrapped_test                 every operation in both set-ups; the status says
//   qv_lock_wrapped_test OPERATION WHERE one of them (WHERE: same or other)
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <threads.h>
#include <unistd.h>
#include <vector>

#include "qv_list.h"
#include "qv_memory.h"

extern "C" {
int __real_mtx_lock(mtx_t *mutex);
int __real_mtx_unlock(mtx_t *mutex);
int __wrap_mtx_lock(mtx_t *mutex);
int __wrap_mtx_unlock(mtx_t *mutex);
}

namespace {

std::atomic<bool> locks_fail{false};
std::atomic<int> locks_asked{0};           // while locks fail
std::atomic<int> unlocks_while_failing{0}; // likewise

} // namespace

extern "C" int __wrap_mtx_lock(mtx_t *mutex) {
    if (locks_fail.load()) {
        locks_asked.fetch_add(1);
        return thrd_error;
    }
    return __real_mtx_lock(mutex);
}

extern "C" int __wrap_mtx_unlock(mtx_t *mutex) {
    if (locks_fail.load()) {
        unlocks_while_failing.fetch_add(1);
    }
    return __real_mtx_unlock(mutex);
}

namespace {

QvMemoryManager *const mm = qv_memory_manager;

// What the operations work on, made before mtx_lock fails.
struct World {
    QvArrayList *list = nullptr; // holding 1, 2, 1
    void *block = nullptr;       // a live block of 8 bytes holding "12345678"
};
World world;

int calls = 0; // of any callback an operation was handed

bool count_visit(const QvMemoryEntry *, void *) {
    ++calls;
    return true;
}
bool count_line(const char *) {
    ++calls;
    return true;
}
bool count_element(void *, int32_t, void *) {
    ++calls;
    return true;
}
int count_compare(const void *, size_t, const void *, size_t, void *) {
    ++calls;
    return 0;
}
void listener_allocate(const QvMemoryEntry *) {}

std::vector<const QvMemoryEntry *> registry() {
    std::vector<const QvMemoryEntry *> entries;
    mm->entries(
        [](const QvMemoryEntry *entry, void *user_data) {
            static_cast<std::vector<const QvMemoryEntry *> *>(user_data)->push_back(entry);
            return true;
        },
        &entries);
    return entries;
}

std::vector<int64_t> contents(QvArrayList *list) {
    std::vector<int64_t> values;
    for (int32_t i = 0; i < list->size(list); ++i) {
        values.push_back(*static_cast<int64_t *>(list->get(list, i, nullptr)));
    }
    return values;
}

// One operation: what it does with mtx_lock failing, true when its result is the one for a lock
// failure (and no callback ran).
struct Operation {
    const char *name;
    std::function<bool()> run;
};

int64_t value = 7;
int64_t out = 0;

const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = {
        // The manager's slots.
        {"manager.set_listener",
         [] {
             QvMemoryListener listener{listener_allocate, nullptr, nullptr};
             return !mm->set_listener(&listener);
         }},
        {"manager.entries", [] { return !mm->entries(count_visit, nullptr); }},
        {"manager.freeif", [] { return !mm->freeif(count_visit, nullptr); }},
        {"manager.dump",
         [] {
             mm->dump(count_line, 8, true, true, 80);
             return true;
         }},
        {"manager.add",
         [] {
             static QvMemoryEntry stray{};
             return !mm->add(&stray) && stray.next == nullptr;
         }},
        {"manager.remove",
         [] { return !mm->remove(reinterpret_cast<QvMemoryEntry *>(world.block) - 1); }},
        {"manager.malloc",
         [] {
             errno = 0;
             return mm->malloc(8, "w.c", "f", 1) == nullptr && errno == ENOMEM;
         }},
        {"manager.realloc",
         [] { return mm->realloc(world.block, 4096, "w.c", "f", 2) == nullptr; }},
        {"manager.free",
         [] {
             mm->free(world.block);
             return true;
         }},
        // The list's slots.
        {"list.size", [] { return world.list->size(world.list) == -1; }},
        {"list.is_empty", [] { return world.list->is_empty(world.list); }},
        {"list.contains", [] { return !world.list->contains(world.list, &value); }},
        {"list.add", [] { return !world.list->add(world.list, 0, &value, 8); }},
        {"list.remove", [] { return !world.list->remove(world.list, 0, &out, nullptr); }},
        {"list.sort",
         [] {
             world.list->sort(world.list, count_compare, nullptr);
             return true;
         }},
        {"list.clear",
         [] {
             world.list->clear(world.list);
             return true;
         }},
        {"list.get", [] { return world.list->get(world.list, 0, nullptr) == nullptr; }},
        {"list.set", [] { return !world.list->set(world.list, 0, &value, 8, &out, nullptr); }},
        {"list.index_of", [] { return world.list->index_of(world.list, &value) == -1; }},
        {"list.last_index_of", [] { return world.list->last_index_of(world.list, &value) == -1; }},
        // The list's functions beside its slots.
        {"list.get_copy", [] { return !QvArrayList_get_copy(world.list, 0, &out); }},
        {"list.append", [] { return !QvArrayList_append(world.list, &value); }},
        {"list.add_all", [] { return !QvArrayList_add_all(world.list, 0, &value, 1); }},
        {"list.reserve", [] { return !QvArrayList_reserve(world.list, 64); }},
        {"list.remove_if",
         [] { return QvArrayList_remove_if(world.list, count_element, nullptr) == -1; }},
        {"list.visit", [] { return !QvArrayList_visit(world.list, count_element, nullptr); }},
        {"list.lock", [] { return !QvArrayList_lock(world.list); }},
    };
    return table;
}

void set_up() {
    world.list = QvArrayList_new_ArrayList(sizeof(int64_t), 4);
    for (int64_t element : {1, 2, 1}) {
        QvArrayList_append(world.list, &element);
    }
    world.block = mm->malloc(8, "w.c", "set_up", 1);
    std::memcpy(world.block, "12345678", 8);
}

// Runs one operation with mtx_lock failing and says what went wrong; 0 when nothing did.
int run_alone(const Operation &operation, bool set_up_elsewhere) {
    if (set_up_elsewhere) {
        std::thread(set_up).join();
    } else {
        set_up();
    }
    std::vector<const QvMemoryEntry *> registry_before = registry();
    QvMemoryListener listener_before = mm->listener;
    std::vector<int64_t> contents_before = contents(world.list);

    std::fflush(stderr);
    FILE *said_file = std::tmpfile();
    int saved_stderr = dup(STDERR_FILENO);
    dup2(fileno(said_file), STDERR_FILENO);
    locks_fail.store(true);
    bool result_as_for_a_lock_failure = operation.run();
    locks_fail.store(false);
    std::fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    std::string said(4096, '\0');
    std::rewind(said_file);
    said.resize(std::fread(said.data(), 1, said.size(), said_file));
    std::fclose(said_file);

    int faults = 0;
    auto fault = [&](bool failed, const char *what) {
        if (failed) {
            std::printf("%s: %s\n", operation.name, what);
            ++faults;
        }
    };
    fault(!result_as_for_a_lock_failure, "its result is not the one for a lock failure");
    fault(locks_asked.load() == 0, "it never called mtx_lock");
    fault(unlocks_while_failing.load() != 0, "it released a lock it could not take");
    fault(said.find("qv_lock_guard : mtx_lock error: ") == std::string::npos,
          ("the lock guard said nothing (standard error: \"" + said + "\")").c_str());
    fault(calls != 0, "a callback ran");
    fault(registry() != registry_before, "the registry changed");
    fault(std::memcmp(&mm->listener, &listener_before, sizeof listener_before) != 0,
          "the listener changed");
    fault(contents(world.list) != contents_before, "the list changed");
    fault(std::memcmp(world.block, "12345678", 8) != 0, "the live block changed");
    return faults;
}

// Each operation in each set-up, in a process of its own.
int run_all() {
    int failed = 0;
    for (const Operation &operation : operations()) {
        for (const char *where : {"same", "other"}) {
            std::fflush(stdout);
            pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", "qv_lock_wrapped_test", operation.name, where,
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::printf("%-24s set up on the %s thread: %s", operation.name,
                        std::strcmp(where, "same") == 0 ? "same" : "other",
                        passed ? "ok\n" : "FAILED");
            if (!passed) {
                std::printf(" (status %d)\n", status);
                ++failed;
            }
        }
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

// No setting of the caller's reaches the manager: its first use comes after this.
void clear_settings() {
    std::vector<std::string> names;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "QV_", 3) == 0) {
            names.emplace_back(*variable, std::strcspn(*variable, "="));
        }
    }
    for (const std::string &name : names) {
        unsetenv(name.c_str());
    }
}

int main(int argc, char **argv) {
    clear_settings();
    if (argc == 1) {
        return run_all();
    }
    if (argc == 3) {
        for (const Operation &operation : operations()) {
            if (std::strcmp(operation.name, argv[1]) == 0) {
                return run_alone(operation, std::strcmp(argv[2], "other") == 0) == 0 ? 0 : 1;
            }
        }
    }
    std::fprintf(stderr, "usage: %s [OPERATION same|other]\n", argv[0]);
    return 2;
}
