// The dump formatter with any header fields and arguments: nothing may be written past the
// buffer, a refusal writes nothing at all, and a successful line is exactly as wide as the
// smaller of the width and the buffer's room before its NUL.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_memory_dump.h"

namespace {
constexpr size_t kGuardSize = 64;
constexpr char kGuard = '\x5A';
// Previews read at most min(size, bytes) bytes, and only when 3 * bytes fits in the line.
constexpr size_t kDataSize = 5000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    const int32_t buffer_size = in.ConsumeIntegralInRange<int32_t>(-8, 5000);
    const int32_t bytes = in.ConsumeIntegral<int32_t>();
    const int32_t width = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-8, 5008)
                                           : in.ConsumeIntegral<int32_t>();
    const bool hex = in.ConsumeBool();
    const bool ascii = in.ConsumeBool();
    const bool null_file = in.ConsumeBool();
    const bool null_func = in.ConsumeBool();
    QvMemoryEntry entry{};
    entry.size = in.ConsumeIntegral<int32_t>();
    entry.mark = in.ConsumeIntegral<uint32_t>();
    entry.line = in.ConsumeIntegral<int32_t>();
    std::string file = in.ConsumeRandomLengthString(300);
    std::string func = in.ConsumeRandomLengthString(300);
    std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(kDataSize);
    data.resize(kDataSize);
    entry.file = null_file ? nullptr : file.c_str();
    entry.func = null_func ? nullptr : func.c_str();
    entry.data = data.data();

    const size_t room = static_cast<size_t>(std::max(buffer_size, 0));
    std::vector<char> buffer(room + kGuardSize, kGuard);
    bool result = qv_memory_dump(buffer.data(), buffer_size, &entry, bytes, hex, ascii, width);

    for (size_t i = room; i < buffer.size(); ++i) {
        if (buffer[i] != kGuard) {
            std::abort(); // written past the buffer
        }
    }
    if (!result) {
        if (buffer_size >= width) {
            std::abort(); // refused although the width fits
        }
        for (size_t i = 0; i < room; ++i) {
            if (buffer[i] != kGuard) {
                std::abort(); // a refusal must leave the buffer untouched
            }
        }
        return 0;
    }
    if (buffer_size >= 1 && width >= 0) {
        const void *nul = std::memchr(buffer.data(), '\0', room);
        if (nul == nullptr) {
            std::abort(); // no terminating NUL inside the buffer
        }
        size_t line = static_cast<size_t>(static_cast<const char *>(nul) - buffer.data());
        if (line != static_cast<size_t>(std::min(width, buffer_size - 1))) {
            std::abort(); // the line is not exactly as wide as asked
        }
    }
    return 0;
}
