// Host-test fixture of the DEFLATE decoder: a decode over an exact-size input and window
// (so AddressSanitizer sees any access outside them), what the sink received, and a leak check
// of the decoder's allocations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deflate_peer.h"
#include "host.h"
#include "kern/support/inflate.h"
#include "kern/support/malloc.h"

// Under qemu-i386 this binary has well under 100 MiB of address space beside the kernel map,
// and memory that large blocks once took is not reused: freed blocks are not held back for
// long (zlib's state is allocated anew for every stream), and large buffers are reused. The
// decoder's own tables are kernel allocations, poisoned by the allocator when freed.
// (Defined here: each test binary has one file that includes this header.)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }

namespace rk::deflate_peer {

// What one decode did: the result, the output, and the size of each piece the sink received.
struct Decoded {
    int error = 0;
    Bytes out;
    std::vector<size_t> pieces;
};

struct Run {
    const uint8_t* in;
    size_t in_left;
    size_t eof_calls = 0;
    const u_char* window = nullptr;
    Decoded* d;
    size_t room;
    int fail_piece = -1;  // the piece whose delivery fails with fail_error
    int fail_error = 0;
};

inline int run_next_byte(void* priv) {
    auto* r = static_cast<Run*>(priv);
    if (r->in_left == 0) {
        // A decoder that asks on and on after the end would wedge its caller.
        if (++r->eof_calls > 64) ADD_FAILURE() << "input asked for long after its end";
        return GZ_EOF;
    }
    r->in_left--;
    return *r->in++;
}

inline int run_output(void* priv, u_char* buf, u_long n) {
    auto* r = static_cast<Run*>(priv);
    EXPECT_LE(n, GZ_WSIZE);
    if (r->window != nullptr) EXPECT_EQ(buf, r->window);
    r->d->pieces.push_back(n);
    if (static_cast<int>(r->d->pieces.size()) - 1 == r->fail_piece) return r->fail_error;
    if (n > r->room) return -1;
    r->room -= n;
    r->d->out.insert(r->d->out.end(), buf, buf + n);
    return 0;
}

struct Options {
    bool own_window = false;  // inflate allocates the window
    size_t room = SIZE_MAX;
    size_t expect = 0;  // output size, reserved up front
    int fail_piece = -1;
    int fail_error = 0;
};

// Into *d, whose output capacity is kept.
inline void decode_into(Decoded* dp, const Bytes& stream, Options o = {}) {
    // A window of exactly GZ_WSIZE bytes: ASan sees any overrun. The input is the source's
    // alone to read.
    std::vector<u_char> window(o.own_window ? 0 : GZ_WSIZE, 0xa5);
    Decoded& d = *dp;
    d.error = 0;
    d.out.clear();
    d.pieces.clear();
    d.out.reserve(o.expect);
    Run r{stream.data(), stream.size(), 0, o.own_window ? nullptr : window.data(), &d, o.room,
          o.fail_piece, o.fail_error};
    inflate_state st{};
    st.gz_private = &r;
    st.gz_input = run_next_byte;
    st.gz_output = run_output;
    st.gz_slide = o.own_window ? nullptr : window.data();
    d.error = inflate(&st);
    EXPECT_EQ(st.gz_fixed_tl, nullptr);
    EXPECT_EQ(st.gz_fixed_td, nullptr);
    if (o.own_window) EXPECT_EQ(st.gz_slide, nullptr);
}

inline Decoded decode(const Bytes& stream, Options o = {}) {
    Decoded d;
    decode_into(&d, stream, o);
    return d;
}

// The pieces a sink receives for n bytes: full windows, then the rest (0 bytes included).
inline std::vector<size_t> pieces_of(size_t n) {
    std::vector<size_t> p(n / GZ_WSIZE, GZ_WSIZE);
    p.push_back(n % GZ_WSIZE);
    return p;
}

class Inflate : public ::testing::Test {
protected:
    void SetUp() override {
        free(malloc(16, M_GZIP, M_WAITOK), M_GZIP);  // initialises the type
        memuse_ = M_GZIP->ks_memuse;
        host::console_take();
    }
    void TearDown() override { EXPECT_EQ(M_GZIP->ks_memuse, memuse_) << "tables or window leaked"; }

    // Decodes zlib's stream of data and checks the output and how it was handed over.
    void round_trip(const Bytes& data, const Bytes& stream, const std::string& what, Options o = {}) {
        ASSERT_FALSE(stream.empty()) << what << ": zlib made no stream";
        o.expect = data.size();
        decode_into(&reused_, stream, o);
        ASSERT_EQ(reused_.error, 0) << what;
        ASSERT_EQ(reused_.out.size(), data.size()) << what;
        EXPECT_TRUE(reused_.out == data) << what;
        EXPECT_EQ(reused_.pieces, pieces_of(data.size())) << what;
    }

    int32_t memuse_ = 0;
    Decoded reused_;  // kept from one round trip to the next (see above)
};

}  // namespace rk::deflate_peer
