// The DEFLATE decoder on zlib's streams of several MiB (a binary of its own: under qemu-i386
// the address space left beside the kernel map holds only a few such buffers).
#include <gtest/gtest.h>

#include "inflate_fixture.h"

namespace rk {
namespace {

using namespace deflate_peer;

TEST_F(Inflate, StreamsOfSeveralMiB) {
    const struct { Kind kind; size_t size; int level; bool own_window; const char* name; } cases[] = {
        {Kind::Mixed, (3u << 20) + 12345, 1, false, "3 MiB mixed, level 1"},
        {Kind::Mixed, (3u << 20) + 12345, 9, true, "3 MiB mixed, level 9, inflate's own window"},
        {Kind::Text, 4u << 20, 6, false, "4 MiB text, level 6"},
    };
    // Made once and reused (see the fixture).
    constexpr size_t MOST = 5u << 20;
    Bytes data, stream;
    data.reserve(MOST);
    stream.reserve(MOST);
    reused_.out.reserve(MOST);
    for (const auto& c : cases) {
        corpus_into(&data, c.kind, c.size, 3);
        zlib_deflate_into(&stream, data, c.level);
        round_trip(data, stream, c.name, {.own_window = c.own_window});
    }
}

}  // namespace
}  // namespace rk
