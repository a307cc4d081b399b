// Every test binary starts without the caller's QV_* settings: a user's own QV_STACKS or a CI
// job's QV_LEAKS would otherwise change what the manager records, or fail the process at exit,
// and the tests set what they need themselves (in process through the setters, for a child in
// the child's environment). qv reads its settings in a constructor of the default priority or
// at first use, both after this one; nothing here allocates, so that a replaced operator new
// cannot make that first use come sooner.
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

[[gnu::constructor(101)]] void clear_qv_settings() {
    char name[256];
    for (char **entry = environ; *entry != nullptr;) {
        const char *equals = std::strchr(*entry, '=');
        size_t length = equals == nullptr ? std::strlen(*entry) : size_t(equals - *entry);
        if (std::strncmp(*entry, "QV_", 3) != 0 || length >= sizeof name) {
            ++entry;
            continue;
        }
        std::memcpy(name, *entry, length);
        name[length] = '\0';
        unsetenv(name);
        entry = environ; // unsetenv may have moved or shrunk the array
    }
}

} // namespace
