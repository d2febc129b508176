// Access to a filter blob's sections. Sections follow the header back to back and the
// second one has an odd record size, so every field is read and written unaligned.
#pragma once

#include "kern/systm.h"
#include "net/dfw/dfw.h"

namespace rk {

inline uint32_t dfw_ld32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void dfw_st32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline uint32_t dfw_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t dfw_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t dfw_swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Filter requests take a family outside 1-45 as IPv4.
inline int dfw_family(int family) { return family >= 1 && family < int(DFW_NFAMILIES) ? family : 2; }

// Where each section of an installed (native-order) blob lies.
struct dfw_view {
    uint8_t* blob = nullptr;
    uint32_t off[DFW_NSECTIONS] = {};
    uint32_t size[DFW_NSECTIONS] = {};

    dfw_view() = default;
    explicit dfw_view(uint8_t* b) : blob(b) {
        uint32_t o = DFW_HDRSIZE;
        for (u_int s = 0; s < DFW_NSECTIONS; s++) {
            size[s] = dfw_ld32(b + offsetof(dfw_header, dh_size) + 4 * s);
            off[s] = o;
            o += size[s];
        }
    }
    uint8_t* sec(dfw_section s) const { return blob + off[s]; }
    u_int nactions() const { return size[DFW_SEC_ACTIONS] / DFW_ACTION_SIZE; }
    u_int ncounters() const { return size[DFW_SEC_COUNTERS] / DFW_COUNTER_SIZE; }
    u_int npolicers() const { return size[DFW_SEC_POLICERS] / DFW_POLICER_SIZE; }
    u_int nentries() const { return size[DFW_SEC_ENTRIES] / DFW_WORD; }
    u_int ncode() const { return size[DFW_SEC_CODE] / DFW_WORD; }
    uint8_t* action(u_int i) const { return sec(DFW_SEC_ACTIONS) + i * DFW_ACTION_SIZE; }
    uint8_t* counter(u_int i) const { return sec(DFW_SEC_COUNTERS) + i * DFW_COUNTER_SIZE; }
    uint8_t* policer(u_int i) const { return sec(DFW_SEC_POLICERS) + i * DFW_POLICER_SIZE; }
    uint32_t code(u_int i) const { return dfw_ld32(sec(DFW_SEC_CODE) + DFW_WORD * i); }
    void set_code(u_int i, uint32_t v) const { dfw_st32(sec(DFW_SEC_CODE) + DFW_WORD * i, v); }
    // Word n (1-8) of action i.
    uint32_t aword(u_int i, u_int n) const { return dfw_ld32(action(i) + DFW_WORD * n); }
    dfw_polstate* polstate() const {
        return reinterpret_cast<dfw_polstate*>(
            static_cast<uintptr_t>(dfw_ld32(blob + offsetof(dfw_header, dh_polstate))));
    }
};

// Action record words (byte offset / 4).
enum : u_int { DFW_AWORD_FLAGS = 1, DFW_AWORD_CONTINUE = 2, DFW_AWORD_COUNTER = 3,
               DFW_AWORD_POLICER = 4, DFW_AWORD_TERMINAL = 7, DFW_AWORD_LAST = 8 };
// Field offsets inside counter and policer records.
constexpr u_int DFW_REC_NAMELEN = 3, DFW_REC_NAME = 4;
constexpr u_int DFW_CNT_PACKETS = 132, DFW_CNT_BYTES = 136, DFW_CNT_THIRD = 140;
constexpr u_int DFW_POL_MODE = 132, DFW_POL_RATE = 136, DFW_POL_BURST = 140, DFW_POL_OOP = 144;
constexpr u_int DFW_REC_NAMEMAX = 128;

// Instruction words: the low three bits are the operation.
enum : uint32_t { DFW_OP_JUMP = 0, DFW_OP_BYTE = 1, DFW_OP_HALF = 2, DFW_OP_WORD = 3,
                  DFW_OP_LOOKUP = 4, DFW_OP_MBYTE = 5, DFW_OP_MHALF = 6, DFW_OP_MWORD = 7 };
constexpr uint32_t DFW_OP_MASK = 7;
constexpr uint32_t DFW_BIT3 = 1u << 3;       // op 0: terminal; op 4: lookup
constexpr uint32_t DFW_TERM_ACTION = 8;      // low nibble of an action terminal
constexpr uint32_t DFW_TERM_QUICK = 4;       // low nibble (and value) of a quick discard
constexpr uint32_t DFW_TERM_BADBITS = 0x30;  // bits 4-5 of a terminal
constexpr uint32_t DFW_TEST_INVERT = 1u << 5;
inline uint32_t dfw_field(uint32_t w, u_int lo, u_int bits) { return (w >> lo) & ((1u << bits) - 1); }

// Trie node words.
constexpr uint32_t DFW_NODE_NOBIT = 511;
enum : uint32_t { DFW_NODE_PLAIN = 0, DFW_NODE_PREFIX = 1, DFW_NODE_LEAF = 2, DFW_NODE_TWOBIT = 3 };
inline uint32_t dfw_node_bit(uint32_t v) { return v & 511; }
inline uint32_t dfw_node_kind(uint32_t v) { return (v >> 9) & 3; }
inline uint32_t dfw_node_off(uint32_t v) { return v >> 11; }
inline u_int dfw_prefix_words(u_int bits) { return (bits + 31) / 32; }
// Result words: kind in bits 2-3.
enum : uint32_t { DFW_RES_JUMP = 0, DFW_RES_QUICK = 1, DFW_RES_ACTION = 2, DFW_RES_NEXT = 3 };

}  // namespace rk
