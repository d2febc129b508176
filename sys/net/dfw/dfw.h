// Distributed firewall programs: filter blobs compiled by the daemon, validated and relocated
// once at installation, interpreted for every packet that reaches a filter. Installation runs
// at process level; dfw_match runs at packet-input level and reads a blob without locks, so a
// blob is only ever replaced by swapping the table pointer at splimp before the old is freed.
#pragma once

#include "kern/types.h"
#include "net/if/ift.h"

namespace rk {

struct mbuf;
struct ifstate;
struct timeval;

constexpr uint32_t DFW_MAGIC = 0xfed2beef;
constexpr uint32_t DFW_MAGIC_SWAPPED = 0xefbed2fe;
constexpr u_int DFW_FORMAT_VERSION = 2;

// The eight sections, in blob order.
enum dfw_section : u_int {
    DFW_SEC_ACTIONS, DFW_SEC_SECOND, DFW_SEC_COUNTERS, DFW_SEC_POLICERS,
    DFW_SEC_FIFTH, DFW_SEC_ENTRIES, DFW_SEC_CODE, DFW_SEC_LAST, DFW_NSECTIONS
};

struct dfw_header {
    uint32_t dh_magic;
    uint8_t dh_versions;   // low nibble format version, high nibble chip version
    uint8_t dh_pad5;
    uint8_t dh_namelen;
    uint8_t dh_pad7;
    uint8_t dh_family;     // family code 2, 3 or 4
    char dh_name[275];     // NUL-terminated
    uint32_t dh_size[DFW_NSECTIONS];
    uint32_t dh_pad316;
    uint32_t dh_polstate;  // address of the policer state array, set by the installer
};
static_assert(sizeof(dfw_header) == 324);
static_assert(offsetof(dfw_header, dh_name) == 9);
static_assert(offsetof(dfw_header, dh_size) == 284);
static_assert(offsetof(dfw_header, dh_polstate) == 320);

constexpr uint32_t DFW_HDRSIZE = sizeof(dfw_header);
// Section record sizes; 0 where a section is carried without a record size.
constexpr uint32_t DFW_ACTION_SIZE = 36;
constexpr uint32_t DFW_SECOND_SIZE = 133;
constexpr uint32_t DFW_COUNTER_SIZE = 144;
constexpr uint32_t DFW_POLICER_SIZE = 148;
constexpr uint32_t DFW_WORD = 4;

// Action codes and flags.
enum : uint8_t { DFW_ACCEPT = 0, DFW_DISCARD = 1, DFW_REJECT = 2, DFW_DISCARD2 = 3, DFW_CONTINUE = 4 };
constexpr uint8_t DFW_ACT_MAX = DFW_CONTINUE;
enum : uint8_t { DFW_F_COUNT = 0x01, DFW_F_LOG = 0x02, DFW_F_SAMPLE = 0x08, DFW_F_POLICE = 0x10 };
constexpr uint8_t DFW_RESULT_TCP_RESET = 255;

struct dfw_action {
    uint8_t da_code;
    uint8_t da_pad1;
    uint8_t da_result;    // reject: ICMP unreachable code, 255 a TCP reset
    uint8_t da_pad3;
    uint32_t da_word[8];  // [0] low byte: flags; then words 2..8 of the record
};
static_assert(sizeof(dfw_action) == DFW_ACTION_SIZE);
// Indexes into da_word (record word n is da_word[n - 1]).
enum : u_int { DFW_AW_FLAGS = 0, DFW_AW_CONTINUE = 1, DFW_AW_COUNTER = 2, DFW_AW_POLICER = 3,
               DFW_AW_TERMINAL = 6 };
inline uint8_t dfw_action_flags(const dfw_action* a) { return static_cast<uint8_t>(a->da_word[DFW_AW_FLAGS]); }

struct dfw_counter {
    uint8_t dc_pad[3];
    uint8_t dc_namelen;
    char dc_name[128];
    uint32_t dc_packets;
    uint32_t dc_bytes;
    uint32_t dc_cleared;
};
static_assert(sizeof(dfw_counter) == DFW_COUNTER_SIZE);
static_assert(offsetof(dfw_counter, dc_packets) == 132);

struct dfw_policer {
    uint8_t dp_pad[3];
    uint8_t dp_namelen;
    char dp_name[128];
    uint8_t dp_mode;      // out-of-profile mode: 0 discards the packet
    uint8_t dp_pad133[3];
    uint32_t dp_rate;
    uint32_t dp_burst;    // the largest credit
    uint32_t dp_cleared;
};
static_assert(sizeof(dfw_policer) == DFW_POLICER_SIZE);
static_assert(offsetof(dfw_policer, dp_rate) == 136);

struct dfw_polstate {
    uint32_t ps_sec;      // last call; {0, 0} before the first
    uint32_t ps_usec;
    uint32_t ps_credit;
    uint32_t ps_oop;      // out-of-profile events
};
static_assert(sizeof(dfw_polstate) == 16);

// Key limits and layout.
constexpr u_int DFW_KEY_MAX = 64;
constexpr u_int DFW_KEY_LEN_OFF = 2;   // IPv4 key: packet length (u16)
constexpr u_int DFW_KEY_UNIT_OFF = 6;  // IPv4 key: input unit index (u16)
enum : uint8_t { DFW_FAMCODE_INET = 2, DFW_FAMCODE_3 = 3, DFW_FAMCODE_4 = 4 };

// Diagnostic counters.
constexpr u_int DFW_NSTATS = 32;
enum : u_int {
    DFW_ST_QUICK_DISCARD = 1, DFW_ST_TERMINALS = 4, DFW_ST_WORDS = 5,
    DFW_ST_BAD_VERSION = 6, DFW_ST_BAD_MAGIC = 7, DFW_ST_BAD_SIZE = 8, DFW_ST_BAD_MULTIPLE = 9,
    DFW_ST_NO_CODE = 10, DFW_ST_BAD_ACTION = 11, DFW_ST_BAD_COUNTER = 12, DFW_ST_BAD_POLICER = 13,
    DFW_ST_TERM_OUTSIDE = 14, DFW_ST_NOT_TERMINAL = 15, DFW_ST_TERM_SHARED = 16,
    DFW_ST_UNREACHED = 17, DFW_ST_INTO_TRIE = 18, DFW_ST_PAST_CODE = 19, DFW_ST_EXTRA_START = 20,
    DFW_ST_KEY_LIMIT = 21, DFW_ST_TARGET_OUTSIDE = 22, DFW_ST_CLAIM_CLASH = 23,
    DFW_ST_BAD_TERMINAL = 24, DFW_ST_TRIE_BIT = 25, DFW_ST_NO_NEXT_BIT = 26,
    DFW_ST_CLAIMED_TWICE = 28, DFW_ST_TRIE_ORDER = 29, DFW_ST_BAD_RESULT = 30,
    DFW_ST_CONTINUE_LIMIT = 31,
};
extern uint32_t dfw_stats[DFW_NSTATS];

// Continues allowed in one run; the next one stops it.
constexpr u_int DFW_MAX_CONTINUES = 256;
// Prefix candidates stacked along one trie descent.
constexpr u_int DFW_TRIE_DEPTH = 64;

// Log ring.
constexpr u_int DFW_LOG_ENTRIES = 400;
constexpr u_int DFW_LOG_KEYLEN = 48;
struct dfw_log_entry {
    uint8_t le_proto;
    uint8_t le_action;
    uint8_t le_filter[2];  // big-endian in the ring, host order in replies
    uint8_t le_time[8];    // u64 milliseconds: uptime in the ring, wall clock in replies
    uint8_t le_key[DFW_LOG_KEYLEN];
};
static_assert(sizeof(dfw_log_entry) == 60);
extern dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
extern u_int dfw_log_last_entry, dfw_log_n_entries;

// Counter reply record.
enum : uint32_t { DFW_CR_COUNTER = 0, DFW_CR_POLICER = 1 };
struct dfw_counter_reply {
    char cr_name[132];
    uint32_t cr_kind;
    uint32_t cr_packets[2];  // u64 packets or out-of-profile events, 4-byte aligned
    uint32_t cr_bytes[2];    // u64 bytes (0 for policers)
};
static_assert(sizeof(dfw_counter_reply) == 152);
constexpr u_int DFW_COUNTERS_PER_CALL = 10;

// Filter table entry.
struct dfw_filter {
    uint8_t* df_blob;
    uint32_t df_size;
    ifstate* df_ifstate;
    uint32_t df_generation;
    uint16_t df_index;
    uint8_t df_family;
    uint8_t df_ifs_flags;
};

constexpr u_int DFW_NFAMILIES = 46;
extern ift dfw_tables[DFW_NFAMILIES];
extern uint32_t dfw_generation_number;

// Key limit for a family code and chip version, 0 when either is unknown.
u_int dfw_key_limit(u_int famcode, u_int chip);

// Validation and relocation in place. scratch: one u16 per code word.
[[nodiscard]] int dfw_check_filter(uint32_t size, uint8_t* blob, uint16_t* scratch);
[[nodiscard]] int dfw_sanitize(uint32_t size, uint8_t* blob, u_int keylimit, uint16_t* scratch);

using dfw_police_fn = int (*)(dfw_policer* p, dfw_polstate* s, void* ctx);
using dfw_sample_fn = void (*)(void* ctx, int action);

// Runs filter `blob` over `key`: the terminal action's code, 1 for a quick discard, a
// discarding policer or a run stopped by the continue limit.
int dfw_match(u_int filter, uint8_t* blob, u_int len, const uint8_t* key, u_int keylen,
              void* pkt, dfw_police_fn police, dfw_sample_fn sample, uint8_t* result, void* ctx);

// Token bucket: true when out of profile.
bool dfw_police(dfw_policer* p, dfw_polstate* s, u_int len);
bool dfw_police_at(dfw_policer* p, dfw_polstate* s, u_int len, const timeval& now);

void dfw_log(u_int filter, const uint8_t* blob, u_int keylen, const uint8_t* key, const dfw_action* a);
uint8_t dfw_proto_to_proto(u_int famcode);

// Requests of the routing socket.
[[nodiscard]] int dfw_request(int op, int family, u_int index, uint8_t* blob, uint32_t blobsize,
                              u_int* index_out, uint32_t* size_out, uint8_t** blob_out);
[[nodiscard]] int dfw_counter_get(const uint8_t* blob, u_int offset, u_int first, u_int kind, mbuf** reply);
// Counters (ctype 0) or policers (ctype 1) of the filter found by index or name.
[[nodiscard]] int dfwstats_request(int op, int kind, int family, u_int ctype, u_int first, u_int offset,
                                   u_int* index, u_int* namelen, char* name, mbuf** reply);
[[nodiscard]] int dfw_log_get(u_int filter, u_int unit, const uint64_t* newer_ms, mbuf** reply,
                              u_int* count, uint64_t* now_ms);
[[nodiscard]] int dfwlog_request(int op, int kind, int family, u_int* filter, u_int unit,
                                 const uint64_t* newer_ms, mbuf** reply, u_int* count, uint64_t* now_ms);
[[nodiscard]] int dfwstats_reset(int op, int family, u_int namelen, u_int cnamelen, const char* name,
                                 const char* cname);
void dfw_free(dfw_filter* f);
void dfw_get_filter_name(int family, u_int index, char* buf, size_t buflen);
const char* dfw_filter_name(const dfw_filter* f);
dfw_filter* dfw_get_by_name(int family, u_int namelen, const char* name);
void dfw_update(int op, int family, u_int index, uint32_t size, dfw_filter* f);

// Byte access helpers shared by the validator and the interpreter.
inline const uint32_t* dfw_section_words(const uint8_t* blob, dfw_section s) {
    const dfw_header* h = reinterpret_cast<const dfw_header*>(blob);
    uint32_t off = DFW_HDRSIZE;
    for (u_int i = 0; i < s; i++) off += h->dh_size[i];
    return reinterpret_cast<const uint32_t*>(blob + off);
}

}  // namespace rk
