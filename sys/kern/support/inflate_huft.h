// Decoding tables of the DEFLATE decoder: multi-level lookup tables of canonical Huffman codes.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr unsigned HUFT_BMAX = 16;       // longest code length the builder accepts
constexpr unsigned HUFT_NMAX = 288;      // most codes in one table
constexpr unsigned INFLATE_NLENGTHS = 288 + 32;  // literal/length plus distance code lengths

// Operations of a table entry (huft::e).
constexpr uint8_t HUFT_EXTRA_MAX = 13;  // 0-13: a length or distance base with that many extra bits
constexpr uint8_t HUFT_EOB = 15;        // end of block
constexpr uint8_t HUFT_LITERAL = 16;    // a literal; above: a sub-table of (e - 16) more bits
constexpr uint8_t HUFT_INVALID = 99;    // no code ends here

struct huft {
    uint8_t e;  // operation, above
    uint8_t b;  // bits of this code, or of the table level for a sub-table link
    union {
        uint16_t n;  // literal, or base of a length or distance
        huft* t;     // sub-table
    } v;
};
static_assert(sizeof(huft) == 2 * sizeof(void*));

// Scratch of one decode, allocated per call so that decodes share nothing.
struct inflate_work {
    uint8_t lengths[INFLATE_NLENGTHS];  // code lengths of the block being set up
    uint16_t values[HUFT_NMAX];         // symbols in order of code length
};

// Builds the table of the code with lengths b[0..n) (each at most 15): symbols below s are
// literals (256 the end of block), the others take base d[sym - s] and extra bits e[sym - s].
// *m is the wanted lookup width in, the width used out. Returns 0, 1 for an incomplete code
// (table built: the caller frees it), INFLATE_BADBLOCK for an over-subscribed code or
// INFLATE_NOTABLE; with no table *t is null. All lengths zero: no table, 0.
[[nodiscard]] int huft_build(const uint8_t* b, unsigned n, unsigned s, const uint16_t* d,
                             const uint8_t* e, huft** t, int* m, inflate_work* work,
                             uint32_t* hufts);
// Frees a table and its sub-tables; null is allowed.
void huft_free(huft* t);

}  // namespace rk
