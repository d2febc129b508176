// DEFLATE decoder: blocks of stored bytes, fixed or dynamic Huffman codes decoded into a
// 32 KiB sliding window that the sink receives each time it fills. Everything a call needs is
// its own (request, window, work arrays), so calls need no lock between them.
#include "kern/support/inflate.h"

#include "kern/support/inflate_huft.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// The code-length code's lengths arrive in this order.
constexpr uint8_t border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Length codes 257-287: base and extra bits; 286 and 287 never occur.
constexpr uint16_t cplens[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint8_t cplext[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, HUFT_INVALID, HUFT_INVALID};
// Distance codes 0-31: base and extra bits; 30 and 31 may have lengths but never occur.
constexpr uint16_t cpdist[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,  33,
                                 49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint8_t cpdext[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, HUFT_INVALID, HUFT_INVALID};

constexpr int LBITS = 9;        // lookup bits of a dynamic literal/length table
constexpr int DBITS = 6;        // of a dynamic distance table
constexpr int FIXED_LBITS = 7;
constexpr int FIXED_DBITS = 5;
constexpr int CLBITS = 7;       // of the code-length code

constexpr uint32_t mask_bits(unsigned n) { return (1u << n) - 1; }

// One decode: the request, its scratch, and the window's state kept in registers.
struct Inflater {
    inflate_state* st;
    inflate_work* work;
    u_char* slide;
    uint32_t b;       // bit buffer
    unsigned k;       // bits in it
    unsigned w;       // window position
    bool wrapped;     // the window has been filled once: every distance is in reach

    // Exactly n (at most 24) bits; false at the end of input.
    bool need(unsigned n) {
        while (k < n) {
            int c = st->gz_input(st->gz_private);
            if (c < 0) return false;
            b |= static_cast<uint32_t>(c & 0xff) << k;
            k += 8;
        }
        return true;
    }
    // Up to n bits for a table lookup: a code may end the input with fewer bits than the table
    // looks at, the bits missing read as zeros.
    void peek(unsigned n) {
        while (k < n) {
            int c = st->gz_input(st->gz_private);
            if (c < 0) return;
            b |= static_cast<uint32_t>(c & 0xff) << k;
            k += 8;
        }
    }
    // Drops n bits; false when fewer are there (the code ran past the input's end).
    bool drop(unsigned n) {
        if (n > k) return false;
        b >>= n;
        k -= n;
        return true;
    }
    unsigned take(unsigned n) {
        unsigned v = b & mask_bits(n);
        b >>= n;
        k -= n;
        return v;
    }

    // The entry of the next code in table t of bl lookup bits, its bits used; null for an
    // invalid or truncated code or a missing table.
    const huft* decode(const huft* t, unsigned bl) {
        if (t == nullptr) return nullptr;
        peek(bl);
        const huft* h = t + (b & mask_bits(bl));
        unsigned e = h->e;
        while (e > HUFT_LITERAL) {
            if (e == HUFT_INVALID || !drop(h->b)) return nullptr;
            e -= HUFT_LITERAL;
            peek(e);
            h = h->v.t + (b & mask_bits(e));
            e = h->e;
        }
        return drop(h->b) ? h : nullptr;
    }

    // Hands the full window to the sink.
    int flush() {
        int error = st->gz_output(st->gz_private, slide, w);
        w = 0;
        wrapped = true;
        return error;
    }

    int stored();
    int codes(const huft* tl, const huft* td, unsigned bl, unsigned bd);
    int fixed();
    int read_lengths(unsigned* nl, unsigned* nd);
    int dynamic();
    int block(bool* last);
};

int Inflater::stored() {
    take(k & 7);  // to a byte boundary
    if (!need(16)) return INFLATE_CORRUPT;
    unsigned n = take(16);
    if (!need(16)) return INFLATE_CORRUPT;
    if (n != (~take(16) & 0xffff)) return INFLATE_CORRUPT;
    while (n-- > 0) {
        if (!need(8)) return INFLATE_CORRUPT;
        slide[w++] = static_cast<u_char>(take(8));
        if (w == GZ_WSIZE) {
            int error = flush();
            if (error != 0) return error;
        }
    }
    return 0;
}

// Literals and length/distance pairs up to the end of the block. Every failure here, a sink
// error included, is INFLATE_CORRUPT.
int Inflater::codes(const huft* tl, const huft* td, unsigned bl, unsigned bd) {
    for (;;) {
        const huft* h = decode(tl, bl);
        if (h == nullptr) return INFLATE_CORRUPT;
        unsigned e = h->e;
        if (e == HUFT_LITERAL) {
            slide[w++] = static_cast<u_char>(h->v.n);
            if (w == GZ_WSIZE && flush() != 0) return INFLATE_CORRUPT;
            continue;
        }
        if (e == HUFT_EOB) return 0;
        if (!need(e)) return INFLATE_CORRUPT;
        unsigned n = h->v.n + take(e);
        h = decode(td, bd);
        if (h == nullptr) return INFLATE_CORRUPT;
        e = h->e;
        if (!need(e)) return INFLATE_CORRUPT;
        unsigned dist = h->v.n + take(e);
        // Nothing is there before the stream's first byte: the window would hand out what an
        // earlier use left in it.
        if (!wrapped && dist > w) return INFLATE_CORRUPT;
        unsigned d = (w - dist) & (GZ_WSIZE - 1);
        while (n > 0) {
            // Up to the window's end on either side.
            unsigned run = GZ_WSIZE - (d > w ? d : w);
            if (run > n) run = n;
            n -= run;
            if (run <= (d < w ? w - d : d - w)) {
                memcpy(slide + w, slide + d, run);
                w += run;
                d += run;
            } else {
                // Overlapping: byte by byte repeats the bytes just written.
                do slide[w++] = slide[d++];
                while (--run > 0);
            }
            d &= GZ_WSIZE - 1;
            if (w == GZ_WSIZE && flush() != 0) return INFLATE_CORRUPT;
        }
    }
}

int Inflater::fixed() {
    if (st->gz_fixed_tl == nullptr) {
        uint8_t* l = work->lengths;
        unsigned i = 0;
        for (; i < 144; i++) l[i] = 8;
        for (; i < 256; i++) l[i] = 9;
        for (; i < 280; i++) l[i] = 7;
        for (; i < 288; i++) l[i] = 8;  // 286 and 287 complete the code; they decode as invalid
        st->gz_fixed_bl = FIXED_LBITS;
        int error = huft_build(l, 288, 257, cplens, cplext, &st->gz_fixed_tl, &st->gz_fixed_bl,
                               work, &st->gz_hufts);
        if (error != 0) {
            huft_free(st->gz_fixed_tl);
            st->gz_fixed_tl = nullptr;
            return error;
        }
        for (i = 0; i < 30; i++) l[i] = 5;
        st->gz_fixed_bd = FIXED_DBITS;
        // 30 codes of 5 bits leave two patterns unused: incomplete on purpose.
        error = huft_build(l, 30, 0, cpdist, cpdext, &st->gz_fixed_td, &st->gz_fixed_bd, work,
                           &st->gz_hufts);
        if (error > 1) {
            huft_free(st->gz_fixed_tl);
            st->gz_fixed_tl = nullptr;
            return error;
        }
    }
    return codes(st->gz_fixed_tl, st->gz_fixed_td, static_cast<unsigned>(st->gz_fixed_bl),
                 static_cast<unsigned>(st->gz_fixed_bd));
}

// The block header's code lengths into work->lengths: *nl literal/length, then *nd distance.
int Inflater::read_lengths(unsigned* nl, unsigned* nd) {
    if (!need(14)) return INFLATE_CORRUPT;
    *nl = 257 + take(5);  // up to 288: the two unused codes may be announced
    *nd = 1 + take(5);    // up to 32
    unsigned nb = 4 + take(4);
    uint8_t* ll = work->lengths;
    for (unsigned j = 0; j < 19; j++) {
        if (j < nb && !need(3)) return INFLATE_CORRUPT;
        ll[border[j]] = j < nb ? static_cast<uint8_t>(take(3)) : 0;
    }
    huft* tl = nullptr;
    int bl = CLBITS;
    int error = huft_build(ll, 19, 19, nullptr, nullptr, &tl, &bl, work, &st->gz_hufts);
    if (error != 0) {
        huft_free(tl);
        return error;
    }
    unsigned n = *nl + *nd;
    uint8_t last = 0;
    for (unsigned i = 0; i < n;) {
        const huft* h = decode(tl, static_cast<unsigned>(bl));
        if (h == nullptr) {
            huft_free(tl);
            return INFLATE_CORRUPT;
        }
        unsigned sym = h->v.n;
        if (sym < 16) {
            ll[i++] = last = static_cast<uint8_t>(sym);
            continue;
        }
        // 16 repeats the last length 3-6 times, 17 zero 3-10 times, 18 zero 11-138 times.
        unsigned bits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        unsigned base = sym == 18 ? 11 : 3;
        if (!need(bits)) {
            huft_free(tl);
            return INFLATE_CORRUPT;
        }
        unsigned rep = base + take(bits);
        if (sym != 16) last = 0;
        if (i + rep > n) {
            huft_free(tl);
            return INFLATE_CORRUPT;
        }
        while (rep-- > 0) ll[i++] = last;
    }
    huft_free(tl);
    return 0;
}

int Inflater::dynamic() {
    unsigned nl = 0, nd = 0;
    int error = read_lengths(&nl, &nd);
    if (error != 0) return error;
    huft* tl = nullptr;
    int bl = LBITS;
    error = huft_build(work->lengths, nl, 257, cplens, cplext, &tl, &bl, work, &st->gz_hufts);
    if (error != 0) {
        if (error == 1) printf("(incomplete l-tree)  ");
        huft_free(tl);
        return error == 1 ? INFLATE_CORRUPT : error;
    }
    huft* td = nullptr;
    int bd = DBITS;
    error = huft_build(work->lengths + nl, nd, 0, cpdist, cpdext, &td, &bd, work, &st->gz_hufts);
    if (error == 1) {
        // Old encoders wrote incomplete distance codes: go on; unused patterns decode as invalid.
        printf("(incomplete d-tree)  ");
        error = 0;
    }
    if (error == 0) error = codes(tl, td, static_cast<unsigned>(bl), static_cast<unsigned>(bd));
    huft_free(tl);
    huft_free(td);
    return error;
}

int Inflater::block(bool* last) {
    if (!need(3)) return INFLATE_CORRUPT;
    *last = take(1) != 0;
    switch (take(2)) {
    case 0: return stored();
    case 1: return fixed();
    case 2: return dynamic();
    default: return INFLATE_BADBLOCK;
    }
}

}  // namespace

int inflate(inflate_state* st) {
    bool own_window = st->gz_slide == nullptr;
    if (own_window) {
        st->gz_slide = static_cast<u_char*>(malloc(GZ_WSIZE, M_GZIP, M_NOWAIT));
        if (st->gz_slide == nullptr) return ENOMEM;
    }
    auto* work = static_cast<inflate_work*>(malloc(sizeof(inflate_work), M_GZIP, M_NOWAIT));
    int error = ENOMEM;
    if (work != nullptr) {
        st->gz_fixed_tl = nullptr;
        st->gz_fixed_td = nullptr;
        Inflater in{st, work, st->gz_slide, 0, 0, 0, false};
        bool last = false;
        do {
            st->gz_hufts = 0;
            error = in.block(&last);
        } while (error == 0 && !last);
        if (error == 0) error = in.flush();
        st->gz_bitbuf = in.b;
        st->gz_bitcnt = in.k;
        st->gz_wp = in.w;
        huft_free(st->gz_fixed_tl);
        huft_free(st->gz_fixed_td);
        st->gz_fixed_tl = nullptr;
        st->gz_fixed_td = nullptr;
        free(work, M_GZIP);
    }
    if (own_window) {
        free(st->gz_slide, M_GZIP);
        st->gz_slide = nullptr;
    }
    return error;
}

}  // namespace rk
