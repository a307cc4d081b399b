// The report's line buffer and its writer (leaks/wording): addresses written as printf's %p
// writes them, lines cut inside their room, and whole lines per write, each at most PIPE_BUF.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "leaks/wording.hpp"

namespace {

using qv::detail::LineOf;
using qv::detail::LineWriter;

std::string printf_address(const void *address) {
    char text[64];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

TEST(Wording, AddressesReadAsPrintfWritesThem) {
    int local = 0;
    const std::vector<const void *> addresses = {
        nullptr,
        reinterpret_cast<const void *>(uintptr_t{1}),
        reinterpret_cast<const void *>(uintptr_t{0xf}),
        reinterpret_cast<const void *>(uintptr_t{0x10}),
        reinterpret_cast<const void *>(uintptr_t{0xdeadbeef}),
        reinterpret_cast<const void *>(UINTPTR_MAX),
        &local,
    };
    for (const void *address : addresses) {
        LineOf<64> line;
        EXPECT_EQ(line.address(address).finish(), printf_address(address));
    }
}

TEST(Wording, AFrameNamedUnderTheLockIsItsNumberAndAddress) {
    int local = 0;
    LineOf<64> line;
    qv::detail::misuse_bare_frame_line(line, 12, &local);
    EXPECT_EQ(line.finish(), "    #12 " + printf_address(&local));
}

TEST(Wording, ALineIsCutInsideItsRoom) {
    LineOf<8> line;
    EXPECT_EQ(std::string(line.text("abcdef").number(-123).finish()), "abcdef-");
    EXPECT_EQ(std::string(line.text("x").finish()), "x"); // empty again after finish
}

// Each write of the writer is one datagram here, so its bounds can be seen.
TEST(Wording, TheWriterSendsWholePrefixedLinesAtMostPipeBufAWrite) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const std::string text(100, 'x');
    constexpr int kLines = 100; // about three times PIPE_BUF in all
    {
        LineWriter writer(pair[0], "qv: ");
        for (int i = 0; i < kLines; ++i) {
            writer.line(text.c_str());
        }
    }
    close(pair[0]);
    std::string all;
    int writes = 0;
    std::vector<char> message(2 * PIPE_BUF);
    for (ssize_t got; (got = recv(pair[1], message.data(), message.size(), 0)) > 0; ++writes) {
        EXPECT_LE(got, PIPE_BUF);
        EXPECT_EQ(message[static_cast<size_t>(got) - 1], '\n');
        all.append(message.data(), static_cast<size_t>(got));
    }
    close(pair[1]);
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        expected += "qv: " + text + "\n";
    }
    EXPECT_EQ(all, expected);
    EXPECT_GE(writes, 3);
}

TEST(Wording, AWriteToAClosedPeerOrToNoDescriptorFailsAndNothingElse) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    close(pair[1]);
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(qv::detail::write_all(pair[0], "x", 1));
    {
        LineWriter writer(pair[0], "qv: ");
        writer.line("lost");
        writer.flush(); // fails: nobody reads; the writer gives up on its descriptor
        writer.line("never tried");
    }
    std::signal(SIGPIPE, previous);
    close(pair[0]);
    EXPECT_FALSE(qv::detail::write_all(-1, "x", 1));
    LineWriter nowhere(-1, "qv: ");
    nowhere.line("nothing");
}

} // namespace
