// DEFLATE test inputs and the peer: corpora of several kinds, zlib's raw deflate and inflate,
// and our inflate run over a byte source and a bounded sink.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kern/support/inflate.h"

namespace rk::deflate_peer {

using Bytes = std::vector<uint8_t>;

enum class Kind { Text, Random, Runs, Records, Mixed };

// Deterministic data of a kind: words (long matches), noise (stored blocks), runs of a byte
// (overlapping copies at distance 1), fixed-size records with slowly changing fields (short
// distances and literals mixed), or all of them in turn every few KiB.
// Into *buf, whose capacity is kept.
inline void corpus_into(Bytes* buf, Kind kind, size_t size, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes& out = *buf;
    out.clear();
    out.reserve(size);
    static const char* const words[] = {"route", "next", "hop", "interface", "table", "the",
                                        "of",    "and",  "a",   "kernel",    "disk",  "chunk",
                                        "block", "0x1f", "eth0", "inet",     "mtu",   "1500"};
    auto text = [&](size_t n) {
        for (size_t i = 0; i < n; i++) {
            const char* w = words[rng() % (sizeof words / sizeof words[0])];
            for (; *w != 0 && i < n; w++, i++) out.push_back(static_cast<uint8_t>(*w));
            if (i < n) out.push_back(rng() % 11 == 0 ? '\n' : ' ');
        }
    };
    auto noise = [&](size_t n) {
        for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(rng()));
    };
    auto runs = [&](size_t n) {
        while (n > 0) {
            size_t len = std::min<size_t>(n, 1 + rng() % 2000);
            out.insert(out.end(), len, static_cast<uint8_t>(rng() % 4));
            n -= len;
        }
    };
    auto records = [&](size_t n) {
        uint32_t counter = rng();
        for (size_t i = 0; i < n; i++) {
            if (i % 16 == 0) counter += rng() % 3;
            out.push_back(static_cast<uint8_t>(i % 16 < 4 ? counter >> (8 * (i % 4)) : i % 16 == 9 ? rng() : i % 16));
        }
    };
    switch (kind) {
    case Kind::Text: text(size); break;
    case Kind::Random: noise(size); break;
    case Kind::Runs: runs(size); break;
    case Kind::Records: records(size); break;
    case Kind::Mixed:
        while (out.size() < size) {
            size_t n = std::min<size_t>(size - out.size(), 1000 + rng() % 9000);
            switch (rng() % 4) {
            case 0: text(n); break;
            case 1: noise(n); break;
            case 2: runs(n); break;
            default: records(n); break;
            }
        }
        break;
    }
    out.resize(size);
}

inline Bytes corpus(Kind kind, size_t size, uint32_t seed = 1) {
    Bytes out;
    corpus_into(&out, kind, size, seed);
    return out;
}

// zlib's raw DEFLATE of in (window_bits 9-15).
// Into *out, whose capacity is kept; empty on failure.
inline void zlib_deflate_into(Bytes* out, const Bytes& in, int level, int strategy = Z_DEFAULT_STRATEGY,
                              int window_bits = 15, int mem_level = 8) {
    out->clear();
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -window_bits, mem_level, strategy) != Z_OK) return;
    out->resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    int r = deflate(&zs, Z_FINISH);
    out->resize(r == Z_STREAM_END ? zs.total_out : 0);
    deflateEnd(&zs);
}

inline Bytes zlib_deflate(const Bytes& in, int level, int strategy = Z_DEFAULT_STRATEGY,
                          int window_bits = 15, int mem_level = 8) {
    Bytes out;
    zlib_deflate_into(&out, in, level, strategy, window_bits, mem_level);
    return out;
}

// zlib's verdict on a raw stream: true when it decodes to its end; the output in *out.
inline bool zlib_inflate(const Bytes& in, Bytes* out, size_t room = 1u << 20) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    out->assign(room, 0);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(room);
    int r = ::inflate(&zs, Z_FINISH);
    out->resize(zs.total_out);
    inflateEnd(&zs);
    return r == Z_STREAM_END;
}

// The vnode disk's descriptor: input bytes left and a bounded output.
struct Chunk {
    const uint8_t* in;
    size_t in_left;
    uint8_t* out;
    size_t out_room;
};

inline int chunk_next_byte(void* priv) {
    auto* c = static_cast<Chunk*>(priv);
    if (c->in_left == 0) return GZ_EOF;
    c->in_left--;
    return *c->in++;
}

inline int chunk_store(void* priv, u_char* buf, u_long n) {
    auto* c = static_cast<Chunk*>(priv);
    if (n > c->out_room) return -1;
    std::memcpy(c->out, buf, n);
    c->out += n;
    c->out_room -= n;
    return 0;
}

}  // namespace rk::deflate_peer
