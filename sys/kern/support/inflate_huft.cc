// Huffman decoding tables: a first-level table indexed by the first *m bits of a code, with
// sub-tables for longer codes. Each table is one allocation whose first entry links it to the
// next, so that the whole set is freed by walking the links.
#include "kern/support/inflate_huft.h"

#include "kern/support/inflate.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Counts the codes of each length; INFLATE_BADBLOCK if the code is over-subscribed, else the
// number of unused patterns at the longest length, which are then counted as codes there (as
// invalid entries), so that the tables come out complete.
int count_lengths(const uint8_t* b, unsigned n, unsigned c[HUFT_BMAX + 1], unsigned* minlen,
                  unsigned* maxlen, int* dummies) {
    for (unsigned i = 0; i <= HUFT_BMAX; i++) c[i] = 0;
    for (unsigned i = 0; i < n; i++) c[b[i]]++;
    unsigned j = 1;
    while (j <= HUFT_BMAX && c[j] == 0) j++;
    unsigned i = HUFT_BMAX;
    while (i > 0 && c[i] == 0) i--;
    *minlen = j;
    *maxlen = i;
    int y = 1 << j;  // patterns left at length j
    for (; j < i; j++, y <<= 1)
        if ((y -= static_cast<int>(c[j])) < 0) return INFLATE_BADBLOCK;
    if ((y -= static_cast<int>(c[i])) < 0) return INFLATE_BADBLOCK;
    c[i] += static_cast<unsigned>(y);
    *dummies = y;
    return 0;
}

}  // namespace

void huft_free(huft* t) {
    while (t != nullptr) {
        huft* link = t - 1;
        huft* next = link->v.t;
        free(link, M_GZIP);
        t = next;
    }
}

int huft_build(const uint8_t* b, unsigned n, unsigned s, const uint16_t* d, const uint8_t* e,
               huft** t, int* m, inflate_work* work, uint32_t* hufts) {
    *t = nullptr;
    unsigned c[HUFT_BMAX + 1];  // codes of each length
    unsigned x[HUFT_BMAX + 1];  // offsets into values by length, then the code of each level
    huft* u[HUFT_BMAX];         // table of each level
    unsigned kmin = 0, g = 0;
    int y = 0;
    int error = count_lengths(b, n, c, &kmin, &g, &y);
    if (error != 0) return error;
    if (g == 0) {  // no codes at all
        *m = 0;
        return 0;
    }
    int l = *m;  // bits per table level
    if (static_cast<unsigned>(l) < kmin) l = static_cast<int>(kmin);
    if (static_cast<unsigned>(l) > g) l = static_cast<int>(g);
    *m = l;

    // Symbols in order of code length, then of value.
    x[1] = 0;
    for (unsigned j = 1, sum = 0; j < g; j++) x[j + 1] = (sum += c[j]);
    uint16_t* v = work->values;
    for (unsigned i = 0; i < n; i++)
        if (b[i] != 0) v[x[b[i]]++] = static_cast<uint16_t>(i);
    unsigned nv = x[g];  // symbols with a code; the dummies follow

    huft** link = t;  // where the next allocated table is linked
    unsigned i = 0;   // the current code, bit-reversed
    const uint16_t* p = v;
    int h = -1;       // level of the current table
    int w = -l;       // bits decoded before the current table
    huft* q = nullptr;
    unsigned z = 0;   // entries of the current table
    x[0] = 0;
    for (unsigned k = kmin; k <= g; k++) {
        for (unsigned a = c[k]; a-- > 0;) {
            // Make the tables down to the level where a code of k bits ends.
            while (static_cast<int>(k) > w + l) {
                h++;
                w += l;
                // The smallest table of at most l bits that the remaining codes fill.
                z = g - static_cast<unsigned>(w);
                if (z > static_cast<unsigned>(l)) z = static_cast<unsigned>(l);
                unsigned j = k - static_cast<unsigned>(w);
                unsigned f = 1u << j;
                if (f > a + 1) {
                    f -= a + 1;
                    const unsigned* xp = c + k;
                    if (j < z) {
                        while (++j < z) {
                            if ((f <<= 1) <= *++xp) break;
                            f -= *xp;
                        }
                    }
                }
                z = 1u << j;
                q = static_cast<huft*>(malloc((z + 1) * sizeof(huft), M_GZIP, M_WAITOK));
                if (q == nullptr) {
                    huft_free(*t);
                    *t = nullptr;
                    return INFLATE_NOTABLE;
                }
                *hufts += z + 1;
                *link = q + 1;
                link = &q->v.t;
                *link = nullptr;
                u[h] = ++q;
                if (h > 0) {  // hang it below the previous level
                    x[h] = i;
                    huft r;
                    r.b = static_cast<uint8_t>(l);
                    r.e = static_cast<uint8_t>(HUFT_LITERAL + j);
                    r.v.t = q;
                    u[h - 1][i >> (w - l)] = r;
                }
            }

            huft r;
            r.b = static_cast<uint8_t>(k - static_cast<unsigned>(w));
            r.v.n = 0;
            if (p >= v + nv) {
                r.e = HUFT_INVALID;
            } else if (*p < s) {
                r.e = *p < 256 ? HUFT_LITERAL : HUFT_EOB;
                r.v.n = *p++;
            } else {
                r.e = e[*p - s];
                r.v.n = d[*p - s];
                p++;
            }
            // The entry repeats wherever the table's remaining bits vary.
            unsigned f = 1u << (k - static_cast<unsigned>(w));
            for (unsigned j = i >> w; j < z; j += f) q[j] = r;

            // Next code of k bits, counting in bit-reversed order.
            unsigned j = 1u << (k - 1);
            for (; (i & j) != 0; j >>= 1) i ^= j;
            i ^= j;
            // Back up to the level whose table the next code falls in.
            while ((i & ((1u << w) - 1)) != x[h]) {
                h--;
                w -= l;
            }
        }
    }
    // A single code of one bit is taken as complete.
    return y != 0 && g != 1 ? 1 : 0;
}

}  // namespace rk
