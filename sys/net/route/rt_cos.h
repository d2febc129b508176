// Route class-of-service data: small sets of byte values given with route requests, shared
// by content and numbered by a 16-bit index.
#pragma once

#include "kern/types.h"
#include "net/if/ift.h"
#include "net/route/patricia.h"

namespace rk {

struct rt;
struct ifstate;

constexpr u_int RT_COS_KEYLEN = 10;
constexpr u_int RT_COS_ROWS = 4;
constexpr u_int RT_COS_COLS = 2;
constexpr uint8_t RT_COS_UNSET = 255;

// CoS information as requests and route messages carry it (host byte order).
struct rt_cos_entry {
    uint16_t rce_row;
    uint8_t rce_col;
    uint8_t rce_value;
};
struct rt_cos_info {
    uint16_t rci_lead;
    uint16_t rci_count;
    uint16_t rci_index;   // request: 0 = assign one; message: the record's index
    rt_cos_entry rci_entries[];
};
static_assert(sizeof(rt_cos_entry) == 4 && sizeof(rt_cos_info) == 6);
constexpr u_int rt_cos_info_len(u_int n) { return 6 + 4 * n; }

struct rt_cos_data {
    patricia_node rcd_node;
    uint8_t rcd_key[RT_COS_KEYLEN];  // inline key: lead value, eight value bytes
    uint32_t rcd_refs;
    uint16_t rcd_index;
    ifstate* rcd_ifstate;
    uint8_t rcd_ifstate_flags;
};

extern patricia_root rt_cos_data_root;
extern int rt_cos_initialized;
extern ift rt_cos_data_iftable;

[[nodiscard]] int rt_cos_add_rtdata(rt* r, const rt_cos_info* info);
void rt_cos_delete_rtdata(rt* r);
[[nodiscard]] int rt_cos_fillin_cinfo(const rt_cos_data* d, rt_cos_info* buf);
rt_cos_data* rt_cos_data_find_by_index(u_int index);
u_int rt_cos_data_getnext_index(u_int index);
void rt_cos_init();
[[nodiscard]] int rt_cos_fillin_kdata(const rt_cos_info* info, uint8_t* key);

}  // namespace rk
