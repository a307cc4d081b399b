// A program that never names qv, linked with qv::new_delete as any program would be. Nothing in
// this file calls operator new, so nothing here would pull the replaced operators out of an
// archive; the only allocation is the C++ runtime's own, inside its shared library. The test runs
// it under the dynamic linker's binding trace and expects the runtime's operator new to be bound
// to this program's definition.
#include <cstdio>
#include <stdexcept>

int main() {
    // The message is copied into a block that the shared C++ runtime allocates.
    const std::runtime_error error("a message long enough to need a heap block of its own");
    return std::puts(error.what()) >= 0 ? 0 : 1;
}
