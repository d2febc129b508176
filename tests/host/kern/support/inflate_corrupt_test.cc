// The DEFLATE decoder on hand-made streams: corrupt headers, codes and distances are refused
// cleanly (zlib refuses each as well), and the few streams the decoder accepts on purpose
// where zlib does not are pinned down beside zlib's verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inflate_fixture.h"

namespace rk {
namespace {

using namespace deflate_peer;

// Bits least significant first, Huffman codes most significant bit first (RFC 1951 3.1.1).
struct BitWriter {
    Bytes out;
    uint32_t acc = 0;
    unsigned n = 0;
    void bits(uint32_t v, unsigned count) {
        for (unsigned i = 0; i < count; i++) {
            acc |= (i < 32 ? (v >> i) & 1u : 0u) << n;
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    void align() {
        if (n != 0) bits(0, 8 - n);
    }
    Bytes done() {
        align();
        return out;
    }
};

// A canonical Huffman code from its lengths (RFC 1951 3.2.2).
struct Code {
    std::vector<uint8_t> len;
    std::vector<uint32_t> code;
    explicit Code(std::vector<uint8_t> lengths) : len(std::move(lengths)), code(len.size()) {
        unsigned count[16] = {};
        for (uint8_t l : len) count[l]++;
        count[0] = 0;
        uint32_t next[16] = {}, c = 0;
        for (unsigned b = 1; b < 16; b++) next[b] = c = (c + count[b - 1]) << 1;
        for (size_t i = 0; i < len.size(); i++)
            if (len[i] != 0) code[i] = next[len[i]]++;
    }
    void put(BitWriter& w, unsigned sym) const {
        for (unsigned i = len[sym]; i-- > 0;) w.bits(code[sym] >> i, 1);
    }
};

// Lengths of the listed symbols, zero for the others.
std::vector<uint8_t> lengths(size_t n, std::initializer_list<std::pair<unsigned, uint8_t>> set) {
    std::vector<uint8_t> l(n, 0);
    for (auto [sym, bits] : set) l[sym] = bits;
    return l;
}

const Code& fixed_lit() {
    static const Code c([] {
        std::vector<uint8_t> l(288, 8);
        for (unsigned i = 144; i < 256; i++) l[i] = 9;
        for (unsigned i = 256; i < 280; i++) l[i] = 7;
        return l;
    }());
    return c;
}
const Code& fixed_dist() {
    static const Code c(std::vector<uint8_t>(32, 5));
    return c;
}

constexpr uint16_t LBASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LEXT[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DBASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DEXT[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void put_match(BitWriter& w, const Code& lit, const Code& dist, unsigned len, unsigned d) {
    unsigned li = 28;
    while (LBASE[li] > len) li--;
    lit.put(w, 257 + li);
    w.bits(len - LBASE[li], LEXT[li]);
    unsigned di = 29;
    while (DBASE[di] > d) di--;
    dist.put(w, di);
    w.bits(d - DBASE[di], DEXT[di]);
}

void put_text(BitWriter& w, const Code& lit, const std::string& s) {
    for (char ch : s) lit.put(w, static_cast<uint8_t>(ch));
}

void block_header(BitWriter& w, bool last, unsigned type) {
    w.bits(last ? 1 : 0, 1);
    w.bits(type, 2);
}

// One item of the code-length sequence: a symbol 0-18 and its repeat bits.
struct ClItem {
    unsigned sym;
    unsigned extra = 0;
};
constexpr unsigned BORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header as given: counts, code-length code and the sequence coded with it.
void dynamic_raw(BitWriter& w, bool last, unsigned nl, unsigned nd, const std::vector<uint8_t>& cl,
                 const std::vector<ClItem>& items) {
    block_header(w, last, 2);
    w.bits(nl - 257, 5);
    w.bits(nd - 1, 5);
    w.bits(19 - 4, 4);
    for (unsigned sym : BORDER) w.bits(cl[sym], 3);
    Code clc(cl);
    for (const ClItem& it : items) {
        clc.put(w, it.sym);
        if (it.sym >= 16) w.bits(it.extra, it.sym == 16 ? 2 : it.sym == 17 ? 3 : 7);
    }
}

// A dynamic block header for these codes, each length sent as itself.
void dynamic_header(BitWriter& w, bool last, const Code& lit, const Code& dist) {
    std::vector<ClItem> items;
    for (uint8_t l : lit.len) items.push_back({l});
    for (uint8_t l : dist.len) items.push_back({l});
    dynamic_raw(w, last, static_cast<unsigned>(lit.len.size()), static_cast<unsigned>(dist.len.size()),
                lengths(19, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4},
                             {9, 4}, {10, 4}, {11, 4}, {12, 4}, {13, 4}, {14, 4}, {15, 4}}),
                items);
}

// A small complete code-length code with the repeat symbols.
const std::vector<uint8_t>& cl_with_repeats() {
    static const std::vector<uint8_t> cl = lengths(19, {{0, 2}, {1, 2}, {18, 2}, {16, 3}, {17, 3}});
    return cl;
}

struct Case {
    const char* name;
    Bytes stream;
    int ours;            // inflate's result
    bool peer_accepts;   // zlib's verdict
    std::string output;  // when accepted
    const char* printed = "";
};

// Literal/length codes with 'a', end of block and length code 257 (length 3), complete.
Code lit_a() { return Code(lengths(257 + 1, {{'a', 1}, {256, 2}, {257, 2}})); }

std::vector<Case> cases() {
    std::vector<Case> v;
    auto add = [&](const char* name, int ours, bool peer, std::string out, auto&& build, const char* printed = "") {
        BitWriter w;
        build(w);
        v.push_back({name, w.done(), ours, peer, std::move(out), printed});
    };
    const Code& fl = fixed_lit();
    const Code& fd = fixed_dist();

    add("block type 3", INFLATE_BADBLOCK, false, "", [](BitWriter& w) { block_header(w, true, 3); });
    add("stored length without its complement", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        block_header(w, true, 0);
        w.align();
        w.bits(5, 16);
        w.bits((~5u & 0xffff) ^ 1, 16);
        w.bits(0, 40);
    });
    add("last block never comes", INFLATE_CORRUPT, false, "", [&](BitWriter& w) {
        block_header(w, false, 1);
        put_text(w, fl, "a");
        fl.put(w, 256);
    });
    add("distance too far back at the start", INFLATE_CORRUPT, false, "", [&](BitWriter& w) {
        block_header(w, true, 1);
        put_match(w, fl, fd, 3, 1);
        fl.put(w, 256);
    });
    add("distance too far back", INFLATE_CORRUPT, false, "", [&](BitWriter& w) {
        block_header(w, true, 1);
        put_text(w, fl, "ab");
        put_match(w, fl, fd, 3, 3);
        fl.put(w, 256);
    });
    add("distance as far back as the output goes", 0, true, "abababa", [&](BitWriter& w) {
        block_header(w, true, 1);
        put_text(w, fl, "ab");
        put_match(w, fl, fd, 5, 2);
        fl.put(w, 256);
    });
    for (unsigned sym : {286u, 287u})
        add(sym == 286 ? "length code 286" : "length code 287", INFLATE_CORRUPT, false, "", [&, sym](BitWriter& w) {
            block_header(w, true, 1);
            put_text(w, fl, "ab");
            fl.put(w, sym);
            fd.put(w, 0);
            fl.put(w, 256);
        });
    for (unsigned sym : {30u, 31u})
        add(sym == 30 ? "distance code 30" : "distance code 31", INFLATE_CORRUPT, false, "", [&, sym](BitWriter& w) {
            block_header(w, true, 1);
            put_text(w, fl, "ab");
            fl.put(w, 257);
            fd.put(w, sym);
            fl.put(w, 256);
        });

    add("code-length code over-subscribed", INFLATE_BADBLOCK, false, "", [](BitWriter& w) {
        dynamic_raw(w, true, 257, 1, std::vector<uint8_t>(19, 1), {});
    });
    add("code-length code incomplete", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        dynamic_raw(w, true, 257, 1, lengths(19, {{0, 2}, {8, 2}}), {});
    });
    add("code-length code with no codes", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        dynamic_raw(w, true, 257, 1, std::vector<uint8_t>(19, 0), {});
        w.bits(0, 16);
    });
    add("repeat past the lengths announced", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        dynamic_raw(w, true, 257, 1, cl_with_repeats(), {{18, 127}, {18, 127}});
    });
    add("literal/length code over-subscribed", INFLATE_BADBLOCK, false, "", [](BitWriter& w) {
        dynamic_header(w, true, Code(lengths(257, {{'a', 1}, {'b', 1}, {256, 1}})), Code(lengths(1, {{0, 1}})));
    });
    add("literal/length code incomplete", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        dynamic_header(w, true, Code(lengths(257, {{'a', 2}, {256, 2}})), Code(lengths(1, {{0, 1}})));
        w.bits(0, 16);
    }, "(incomplete l-tree)");
    add("literal/length code with no codes", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        dynamic_header(w, true, Code(std::vector<uint8_t>(257, 0)), Code(lengths(1, {{0, 1}})));
        w.bits(0, 16);
    });
    add("no end-of-block code", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        Code lit(lengths(257, {{'a', 1}, {'b', 1}}));
        dynamic_header(w, true, lit, Code(lengths(1, {{0, 1}})));
        put_text(w, lit, "abba");
    });
    add("distance code over-subscribed", INFLATE_BADBLOCK, false, "", [](BitWriter& w) {
        dynamic_header(w, true, lit_a(), Code(lengths(3, {{0, 1}, {1, 1}, {2, 1}})));
    });
    add("no distance code, literals only", 0, true, "aa", [](BitWriter& w) {
        Code lit = lit_a();
        dynamic_header(w, true, lit, Code(lengths(1, {})));
        put_text(w, lit, "aa");
        lit.put(w, 256);
    });
    add("no distance code, a match", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        Code lit = lit_a();
        dynamic_header(w, true, lit, Code(lengths(1, {})));
        put_text(w, lit, "a");
        lit.put(w, 257);
        w.bits(0, 16);
    });
    // The decoder takes what old encoders wrote; zlib is strict.
    add("incomplete distance code, unused part not met", 0, false, "aaaa", [](BitWriter& w) {
        Code lit = lit_a(), dist(lengths(2, {{0, 2}, {1, 2}}));
        dynamic_header(w, true, lit, dist);
        put_text(w, lit, "a");
        put_match(w, lit, dist, 3, 1);
        lit.put(w, 256);
    }, "(incomplete d-tree)");
    add("incomplete distance code, unused part met", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        Code lit = lit_a(), dist(lengths(2, {{0, 2}, {1, 2}}));
        dynamic_header(w, true, lit, dist);
        put_text(w, lit, "a");
        lit.put(w, 257);
        w.bits(3, 2);  // a pattern of no code
        lit.put(w, 256);
    }, "(incomplete d-tree)");
    add("288 and 32 codes announced", 0, false, "aaaa", [](BitWriter& w) {
        Code lit(lengths(288, {{'a', 1}, {256, 2}, {257, 3}, {287, 3}}));
        Code dist(std::vector<uint8_t>(32, 5));
        dynamic_header(w, true, lit, dist);
        put_text(w, lit, "a");
        put_match(w, lit, dist, 3, 1);
        lit.put(w, 256);
    });
    add("distance code 30 given a length", INFLATE_CORRUPT, false, "", [](BitWriter& w) {
        Code lit = lit_a(), dist(std::vector<uint8_t>(32, 5));
        dynamic_header(w, true, lit, dist);
        put_text(w, lit, "a");
        lit.put(w, 257);
        dist.put(w, 30);
        lit.put(w, 256);
    });
    add("one literal/length code of one bit", 0, true, "", [](BitWriter& w) {
        Code lit(lengths(257, {{256, 1}}));
        dynamic_header(w, true, lit, Code(lengths(1, {})));
        lit.put(w, 256);
    });
    return v;
}

TEST_F(Inflate, HandMadeStreamsAgainstZlib) {
    for (const Case& c : cases()) {
        for (bool own_window : {false, true}) {
            Decoded d = decode(c.stream, {.own_window = own_window});
            EXPECT_EQ(d.error, c.ours) << c.name;
            if (c.ours == 0) EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.output) << c.name;
            else EXPECT_TRUE(d.out.empty()) << c.name << ": the failed window was delivered";
            std::string printed = host::console_take();
            EXPECT_NE(printed.find(c.printed), std::string::npos) << c.name << ": " << printed;
        }
        Bytes peer_out;
        EXPECT_EQ(zlib_inflate(c.stream, &peer_out), c.peer_accepts) << c.name << " (zlib)";
        if (c.peer_accepts && c.ours == 0)
            EXPECT_EQ(std::string(peer_out.begin(), peer_out.end()), c.output) << c.name << " (zlib)";
    }
}

// A window left full of earlier data: a distance reaching before the stream's start must not
// hand it out, while one reaching back exactly a whole window after it has filled is good.
TEST_F(Inflate, DistanceReachesOnlyWhatWasWritten) {
    Bytes data = corpus(Kind::Random, GZ_WSIZE, 21);
    BitWriter w;
    block_header(w, false, 0);
    w.align();
    w.bits(GZ_WSIZE, 16);
    w.bits(~GZ_WSIZE & 0xffff, 16);
    for (uint8_t b : data) w.bits(b, 8);
    block_header(w, true, 1);
    put_match(w, fixed_lit(), fixed_dist(), 258, GZ_WSIZE);
    put_match(w, fixed_lit(), fixed_dist(), 3, GZ_WSIZE);
    fixed_lit().put(w, 256);
    Bytes stream = w.done();
    Bytes want = data;
    for (size_t i = 0; i < 261; i++) want.push_back(want[want.size() - GZ_WSIZE]);
    Decoded d = decode(stream);
    ASSERT_EQ(d.error, 0);
    EXPECT_TRUE(d.out == want);
    Bytes peer_out;
    ASSERT_TRUE(zlib_inflate(stream, &peer_out));
    EXPECT_TRUE(peer_out == want);
}

}  // namespace
}  // namespace rk
