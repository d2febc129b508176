// The 802 MAC filter of an Ethernet device: the link-layer prefixes it must receive, with owner
// flags and reference counts, and the summary counters the driver programs its hardware from.
// Changes run at process level and link or unlink at splimp, because the driver reads the set
// from its interrupt and configuration code.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

constexpr u_int MAC_PLEN_MAX = 48;
constexpr uint16_t MAC_HWSLOT_NONE = 0xffff;  // negative as a signed slot: none

// Entry flags; the four owner flags hold an entry without a count.
enum : uint8_t {
    MACF_BROADCAST = 0x01, MACF_GROUP_PREFIX = 0x02, MACF_OWNER_04 = 0x04, MACF_STATION = 0x20,
    MACF_OWNER_40 = 0x40, MACF_OWNER_80 = 0x80,
};
constexpr uint8_t MACF_OWNERS = MACF_OWNER_04 | MACF_STATION | MACF_OWNER_40 | MACF_OWNER_80;

struct mac_entry {
    ListEntry<mac_entry> me_link;
    uint16_t me_refs;      // adds without owner flags
    uint16_t me_hwslot;    // driver-owned
    uint8_t me_flags;
    uint8_t me_plen;       // 0-48
    uint8_t me_bytes;      // whole bytes of the prefix
    uint8_t me_lastmask;   // mask of the partial last byte (byte 0 includes the group bit)
    uint8_t me_addr[6];    // bits beyond the prefix are zero
    void* me_cookie;       // driver-owned
};

// Summary flags.
enum : uint16_t { MACF_SUM_ALL = 0x1, MACF_SUM_ALLGROUP = 0x2, MACF_SUM_UNIPREFIX = 0x4 };
// Counter cells.
enum : u_int { MACF_CNT_UNI48, MACF_CNT_UNIPFX, MACF_CNT_GRP48, MACF_CNT_GRPPFX, MACF_CNT_STATION,
               MACF_CNT_N };

struct mac_filter {
    ListHead<mac_entry, &mac_entry::me_link> mf_entries;
    bool mf_root;          // false before init and after free: no filter
    uint16_t mf_count[MACF_CNT_N];
    uint16_t mf_summary;
};

// What a device's mfilter procedure is told: a prefix to add or drop in the hardware.
enum : int { MFILTER_ADD = 1, MFILTER_DELETE = 3 };
struct mfilter_req {
    int mr_op;
    u_int mr_plen;
    uint8_t mr_addr[6];
    int16_t mr_slot;       // -1: none
    void* mr_cookie;
};

// Adds a prefix (length clipped to 48). *uncovered is set when no shorter prefix covers it, so
// the hardware must add it. 0, EINVAL, EADDRNOTAVAIL, EEXIST or ENOMEM.
[[nodiscard]] int i802_filter_add(mac_filter* f, u_int plen, const uint8_t* addr, uint8_t flags, int wait,
                                  int* uncovered, mac_entry** out);
// Takes an owner flag or a count off a prefix; a prefix left with neither goes, and *uncovered
// says whether the hardware must drop it. 0 or ENOENT.
[[nodiscard]] int i802_filter_remove(mac_filter* f, u_int plen, const uint8_t* addr, uint8_t flags,
                                     int* uncovered, int16_t* hwslot, void** cookie);
void i802_filter_free(mac_filter* f);
// The entry of exactly this prefix, or null.
mac_entry* i802_filter_lookup(const mac_filter* f, u_int plen, const uint8_t* addr);

}  // namespace rk
