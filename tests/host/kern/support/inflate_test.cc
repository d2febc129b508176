// The DEFLATE decoder on zlib's streams: every level and strategy, sizes up to several MiB,
// truncations, sink errors and the pieces the sink receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inflate_fixture.h"

namespace rk {
namespace {

using namespace deflate_peer;

TEST_F(Inflate, EveryLevelAndStrategyOfZlib) {
    const Bytes data = corpus(Kind::Mixed, 200000, 7);
    const struct { int strategy; const char* name; } strategies[] = {
        {Z_DEFAULT_STRATEGY, "default"}, {Z_FILTERED, "filtered"}, {Z_HUFFMAN_ONLY, "huffman-only"},
        {Z_RLE, "rle"}, {Z_FIXED, "fixed"},
    };
    Bytes stream;
    for (const auto& s : strategies) {
        for (int level = 0; level <= 9; level++) {
            zlib_deflate_into(&stream, data, level, s.strategy);
            round_trip(data, stream, std::string(s.name) + " level " + std::to_string(level));
        }
    }
}

// Sizes around the window for each kind of data, and smaller windows and memory levels of the
// encoder. Streams of several MiB: inflate_large_test.
TEST_F(Inflate, SizesAndKindsOfZlib) {
    const size_t sizes[] = {0, 1, 2, 258, 32767, 32768, 32769, 65535, 65536, 65537, 100000};
    const Kind kinds[] = {Kind::Text, Kind::Random, Kind::Runs, Kind::Records};
    for (Kind kind : kinds) {
        for (size_t size : sizes) {
            Bytes data = corpus(kind, size, static_cast<uint32_t>(size));
            std::string what = "kind " + std::to_string(static_cast<int>(kind)) + " size " + std::to_string(size);
            round_trip(data, zlib_deflate(data, 6), what);
            round_trip(data, zlib_deflate(data, 9, Z_DEFAULT_STRATEGY, 9, 1), what + " window 512");
        }
    }
}

// The vnode disk's use: one 64 KiB chunk into a buffer of exactly that size.
TEST_F(Inflate, ChunkIntoExactBuffer) {
    Bytes data = corpus(Kind::Mixed, 65536, 11);
    Bytes stream = zlib_deflate(data, 6);
    std::vector<uint8_t> in(stream);
    std::vector<uint8_t> out(65536);
    Chunk c{in.data(), in.size(), out.data(), out.size()};
    inflate_state st{};
    st.gz_private = &c;
    st.gz_input = chunk_next_byte;
    st.gz_output = chunk_store;
    ASSERT_EQ(inflate(&st), 0);
    EXPECT_EQ(c.out_room, 0u);
    EXPECT_EQ(c.in_left, 0u);
    EXPECT_TRUE(out == data);
}

// A window that fills exactly is delivered at once, and the end still delivers its (empty)
// rest; an empty stream delivers one empty piece.
TEST_F(Inflate, PiecesAtTheWindowBoundary) {
    const Bytes empty_stored = {0x01, 0x00, 0x00, 0xff, 0xff};
    Decoded d = decode(empty_stored);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.pieces, std::vector<size_t>{0});
    d = decode(zlib_deflate({}, 6));
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.pieces, std::vector<size_t>{0});
    for (int level : {0, 1, 9}) {
        Bytes data = corpus(Kind::Text, GZ_WSIZE, 5);
        d = decode(zlib_deflate(data, level));
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.pieces, (std::vector<size_t>{GZ_WSIZE, 0})) << "level " << level;
    }
}

// A sink error ends decoding: passed on as it stands from a stored block's flush and from the
// final flush, turned into INFLATE_CORRUPT inside a Huffman block.
TEST_F(Inflate, SinkErrorEndsDecoding) {
    Bytes data = corpus(Kind::Text, 40000, 9);
    const struct { const char* name; Bytes stream; int piece; int result; } cases[] = {
        {"final flush", zlib_deflate(data, 6), 1, 5},
        {"stored block", zlib_deflate(data, 0), 0, 5},
        {"fixed block", zlib_deflate(data, 6, Z_FIXED), 0, INFLATE_CORRUPT},
        {"dynamic block", zlib_deflate(data, 6), 0, INFLATE_CORRUPT},
    };
    for (const auto& c : cases) {
        Decoded d = decode(c.stream, {.fail_piece = c.piece, .fail_error = 5});
        EXPECT_EQ(d.error, c.result) << c.name;
        EXPECT_EQ(d.pieces.size(), static_cast<size_t>(c.piece) + 1) << c.name << ": decoding went on";
    }
}

// An output buffer one byte too small: the sink refuses (-1, as the vnode disk's does).
TEST_F(Inflate, OutputBufferTooSmall) {
    Bytes data = corpus(Kind::Text, 40000, 10);
    Decoded d = decode(zlib_deflate(data, 6), {.room = data.size() - 1});
    EXPECT_EQ(d.error, -1);  // the final flush
    d = decode(zlib_deflate(data, 6), {.room = GZ_WSIZE - 1});
    EXPECT_EQ(d.error, INFLATE_CORRUPT);  // inside the block
    d = decode(zlib_deflate(data, 0), {.room = GZ_WSIZE - 1});
    EXPECT_EQ(d.error, -1);  // inside a stored block
}

// Input ending anywhere before the last block's end is refused, whatever the block type.
TEST_F(Inflate, EveryTruncationIsRefused) {
    Bytes data = corpus(Kind::Mixed, 3000, 12);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        for (int level : {0, 6}) {
            Bytes stream = zlib_deflate(data, level, strategy);
            for (size_t n = 0; n < stream.size(); n++) {
                Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
                ASSERT_EQ(decode(cut).error, INFLATE_CORRUPT)
                    << "level " << level << " strategy " << strategy << ", " << n << " bytes";
            }
        }
    }
}

TEST_F(Inflate, WindowCannotBeHad) {
    Bytes stream = zlib_deflate(corpus(Kind::Text, 1000), 6);
    // The type at its limit (a limit of 0 would mean "not set up yet").
    void* held = malloc(16, M_GZIP, M_WAITOK);
    int32_t limit = M_GZIP->ks_limit;
    M_GZIP->ks_limit = M_GZIP->ks_memuse;
    EXPECT_EQ(decode(stream, {.own_window = true}).error, ENOMEM);
    EXPECT_EQ(decode(stream).error, ENOMEM);  // nor the work arrays
    M_GZIP->ks_limit = limit;
    free(held, M_GZIP);
}

// Decodes share nothing: one run entirely inside another's sink gives both their output.
struct Nested {
    Run outer;
    Bytes inner_stream;
    Decoded inner;
};

int nested_output(void* priv, u_char* buf, u_long n) {
    auto* nest = static_cast<Nested*>(priv);
    if (nest->inner.pieces.empty()) nest->inner = decode(nest->inner_stream);
    return run_output(&nest->outer, buf, n);
}

int nested_next_byte(void* priv) { return run_next_byte(&static_cast<Nested*>(priv)->outer); }

TEST_F(Inflate, DecodesInsideADecode) {
    Bytes a = corpus(Kind::Text, 100000, 1), b = corpus(Kind::Records, 70000, 2);
    Bytes sa = zlib_deflate(a, 6), sb = zlib_deflate(b, 9, Z_FIXED);
    Decoded outer;
    Nested nest{{sa.data(), sa.size(), 0, nullptr, &outer, SIZE_MAX}, sb, {}};
    inflate_state st{};
    st.gz_private = &nest;
    st.gz_input = nested_next_byte;
    st.gz_output = nested_output;
    ASSERT_EQ(inflate(&st), 0);
    EXPECT_TRUE(outer.out == a);
    EXPECT_EQ(nest.inner.error, 0);
    EXPECT_TRUE(nest.inner.out == b);
}

}  // namespace
}  // namespace rk
