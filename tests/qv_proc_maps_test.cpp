// The reader of the process's mappings: every mapping in address order, with its permissions,
// offset, inode and name as the kernel lists them.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/proc_maps.hpp"

namespace {

using qv::detail::MapsEntry;
using qv::detail::MapsReader;

// The tests compare `name`, a copy of its own, because the reader is gone by the time find_mapping
// returns.
struct Seen {
    bool found = false;
    MapsEntry entry{};
    std::string name;
};

// The entry that begins at `address`, and whether the whole list ascended without overlaps.
Seen find_mapping(const void *address, bool *ordered) {
    Seen seen;
    MapsReader reader;
    EXPECT_TRUE(reader.open());
    MapsEntry entry{};
    // Starting at 0 lets the first entry pass. An entry may begin exactly where the last one
    // ended, since neighbouring mappings touch.
    uintptr_t last_end = 0;
    *ordered = true;
    while (reader.next(&entry)) {
        *ordered = *ordered && entry.begin >= last_end && entry.begin < entry.end &&
                   std::strlen(entry.name) == entry.name_length;
        last_end = entry.end;
        if (entry.begin == reinterpret_cast<uintptr_t>(address)) {
            seen.found = true;
            seen.entry = entry;
            seen.name.assign(entry.name, entry.name_length);
        }
    }
    // next() ends the loop both at the end of the list and on an error; only failed() tells a full
    // list from one cut off.
    EXPECT_FALSE(reader.failed());
    return seen;
}

TEST(ProcMaps, ListsAMemfdMappingWithItsPermissionsOffsetInodeAndName) {
    int fd = memfd_create("qv_maps_test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3 * 4096), 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    // Maps the second of the file's three pages, so the listed offset must be 4096 and not a zero
    // that a reader could give by default.
    void *shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
    ASSERT_NE(shared, MAP_FAILED);
    // The mapping keeps the file alive without the descriptor.
    close(fd);
    bool ordered = false;
    Seen seen = find_mapping(shared, &ordered);
    munmap(shared, 4096);
    EXPECT_TRUE(ordered);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.entry.end - seen.entry.begin, 4096u);
    EXPECT_TRUE(seen.entry.readable);
    EXPECT_TRUE(seen.entry.writable);
    EXPECT_FALSE(seen.entry.executable);
    EXPECT_TRUE(seen.entry.shared);
    EXPECT_EQ(seen.entry.offset, 4096u);
    EXPECT_EQ(seen.entry.inode, static_cast<uint64_t>(status.st_ino));
    // The kernel appends " (deleted)" because a memfd has no link in any directory.
    EXPECT_EQ(seen.name, "/memfd:qv_maps_test (deleted)");
}

TEST(ProcMaps, ListsAnonymousMemoryWithNoName) {
    void *memory = mmap(nullptr, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    bool ordered = false;
    Seen seen = find_mapping(memory, &ordered);
    munmap(memory, 2 * 4096);
    EXPECT_TRUE(ordered);
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.entry.readable);
    EXPECT_FALSE(seen.entry.writable);
    EXPECT_FALSE(seen.entry.shared);
    EXPECT_EQ(seen.entry.inode, 0u);
    EXPECT_EQ(seen.name, "");
}

// A path as long as the kernel lets a file's be, listed whole.
TEST(ProcMaps, ReadsTheLongestNameWhole) {
    std::string path = testing::TempDir();
    // Each component stays under the 255-byte limit on a name. From "/tmp/", twenty rounds of 201
    // give 4025 characters, and "file" makes 4029, within PATH_MAX's 4096.
    while (path.size() < 4000) {
        path += std::string(200, 'd') + "/";
        // The result goes unchecked: a directory may remain from an earlier run, and a real
        // failure shows at open().
        mkdir(path.c_str(), 0700);
    }
    path += "file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path.size();
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void *memory = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(memory, MAP_FAILED);
    bool ordered = false;
    Seen seen = find_mapping(memory, &ordered);
    munmap(memory, 4096);
    // Unlinked only after the list is read, or the name would end in " (deleted)".
    unlink(path.c_str());
    // Goes from the innermost directory outwards, as rmdir takes only empty ones, and stops before
    // TempDir itself.
    for (std::string dir = path.substr(0, path.rfind('/')); dir.size() > testing::TempDir().size();
         dir = dir.substr(0, dir.rfind('/'))) {
        rmdir(dir.c_str());
    }
    EXPECT_TRUE(ordered);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.name, path);
}

} // namespace
