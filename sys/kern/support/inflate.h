// DEFLATE decoder (RFC 1951, raw: no zlib or gzip wrapper, no checksum) driven by a byte
// source and an output sink. Each call keeps its work arrays to itself, so decodes may run
// side by side (even one inside another's callback).
#pragma once

#include "kern/types.h"

namespace rk {

struct huft;

// End of input, from the next-byte function.
constexpr int GZ_EOF = -1;
// The sliding window: the sink receives it each time it fills and once more at the end.
constexpr uint32_t GZ_WSIZE = 32768;

// Results of inflate besides 0 and ENOMEM (no window) and the sink's own errors.
enum : int {
    INFLATE_CORRUPT = 1,   // malformed or truncated stream, invalid code, incomplete literal code
    INFLATE_BADBLOCK = 2,  // block type 3 or an over-subscribed code
    INFLATE_NOTABLE = 3,   // a decoding table could not be allocated
};

// The request: the caller zeroes it and fills the first three words.
struct inflate_state {
    void* gz_private;                                     // passed to both callbacks
    int (*gz_input)(void* priv);                          // next byte 0-255, or GZ_EOF
    int (*gz_output)(void* priv, u_char* buf, u_long n);  // 0 to go on, else an error
    uint32_t gz_bitbuf;   // input bits not yet used, least significant first
    uint32_t gz_bitcnt;   // valid bits in gz_bitbuf
    uint32_t gz_hufts;    // table entries allocated for the current block (a statistic)
    huft* gz_fixed_tl;    // fixed literal/length table, built on the first fixed block
    huft* gz_fixed_td;    // fixed distance table
    int gz_fixed_bl;      // their lookup bits
    int gz_fixed_bd;
    u_char* gz_slide;     // GZ_WSIZE bytes; null: inflate allocates one for the call
    uint32_t gz_wp;       // window position
};
static_assert(sizeof(inflate_state) == 48, "the request is a 48-byte record");

// Decodes the whole stream: 0, ENOMEM, INFLATE_* or an error of gz_output (as it stands when
// it came from a flush inside a stored block or from the final flush; INFLATE_CORRUPT inside
// a Huffman block). The fixed tables and a window allocated here are gone after the call.
[[nodiscard]] int inflate(inflate_state* st);

}  // namespace rk
