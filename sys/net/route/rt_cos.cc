// Route class-of-service records: one per distinct set of values, shared and counted.
#include "net/route/rt_cos.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/route.h"

namespace rk {

patricia_root rt_cos_data_root;
int rt_cos_initialized;
ift rt_cos_data_iftable;

void rt_cos_init() {
    patricia_root_init(&rt_cos_data_root, false, RT_COS_KEYLEN, 0);
    rt_cos_initialized = 1;
}

int rt_cos_fillin_kdata(const rt_cos_info* info, uint8_t* key) {
    memset(key, 0, RT_COS_KEYLEN);
    memcpy(key, &info->rci_lead, 2);
    memset(key + 2, RT_COS_UNSET, 8);
    for (u_int i = 0; i < info->rci_count; i++) {
        const rt_cos_entry& e = info->rci_entries[i];
        if (e.rce_row >= RT_COS_ROWS || e.rce_col >= RT_COS_COLS) return EINVAL;
        key[2 + 2 * e.rce_row + e.rce_col] = e.rce_value;
    }
    return 0;
}

static rt_cos_data* node_to_data(patricia_node* n) {
    return PATRICIA_RECORD(n, rt_cos_data, rcd_node);
}

static void rt_cos_data_unref(rt_cos_data* d);

int rt_cos_add_rtdata(rt* r, const rt_cos_info* info) {
    if (!ift_index_ok(info->rci_index)) return EINVAL;
    uint8_t key[RT_COS_KEYLEN];
    int err = rt_cos_fillin_kdata(info, key);
    if (err != 0) return err;
    if (!rt_cos_initialized) rt_cos_init();
    if (rt_ext_make(r) != 0) return ENOMEM;
    rt_cos_data* d = nullptr;
    if (patricia_node* n = patricia_get(&rt_cos_data_root, RT_COS_KEYLEN, key)) d = node_to_data(n);
    if (d == nullptr) {
        d = static_cast<rt_cos_data*>(malloc(sizeof(rt_cos_data), M_RTDATA, M_NOWAIT | M_ZERO));
        if (d == nullptr) {
            rt_ext_trim(r);
            return ENOMEM;
        }
        memcpy(d->rcd_key, key, RT_COS_KEYLEN);
        patricia_node_init_length(&d->rcd_node, RT_COS_KEYLEN);
        if (info->rci_index != 0) {
            if (ift_lookup(&rt_cos_data_iftable, info->rci_index) != nullptr) err = EEXIST;
            else err = ift_insert(&rt_cos_data_iftable, d, info->rci_index);
            if (err == 0) d->rcd_index = info->rci_index;
        } else {
            uint16_t idx;
            err = ift_alloc(&rt_cos_data_iftable, d, nullptr, &idx, false);
            if (err == 0) d->rcd_index = idx;
        }
        if (err != 0) {
            free(d, M_RTDATA);
            rt_ext_trim(r);
            return err;
        }
        if (!patricia_add(&rt_cos_data_root, &d->rcd_node)) panic("COS rtdata already in tree");
    }
    if (rtx_cos(r) == d) return 0;
    d->rcd_refs++;
    rt_cos_data* prev = rtx_cos(r);
    rt_ext_of(r)->rt_cos = d;
    if (prev != nullptr) rt_cos_data_unref(prev);
    return 0;
}

void rt_cos_delete_rtdata(rt* r) {
    rt_cos_data* d = rtx_cos(r);
    if (d == nullptr) return;
    rtx_set_cos(r, nullptr);
    rt_cos_data_unref(d);
}

static void rt_cos_data_unref(rt_cos_data* d) {
    if (--d->rcd_refs != 0) return;
    if (!patricia_delete(&rt_cos_data_root, &d->rcd_node)) panic("COS rtdata not in tree");
    // No replication entry will ever release the index: give it back now.
    ift_invalidate(&rt_cos_data_iftable, d->rcd_index);
    if (d->rcd_ifstate == nullptr) ift_remove(&rt_cos_data_iftable, d->rcd_index);
    free(d, M_RTDATA);
}

int rt_cos_fillin_cinfo(const rt_cos_data* d, rt_cos_info* buf) {
    u_int count = 0;
    if (buf != nullptr) {
        memset(buf, 0, sizeof(rt_cos_info));
        memcpy(&buf->rci_lead, d->rcd_key, 2);
        buf->rci_index = d->rcd_index;
    }
    for (u_int row = 0; row < RT_COS_ROWS; row++) {
        for (u_int col = 0; col < RT_COS_COLS; col++) {
            uint8_t v = d->rcd_key[2 + 2 * row + col];
            if (v == RT_COS_UNSET) continue;
            if (buf != nullptr) {
                buf->rci_entries[count] = {static_cast<uint16_t>(row), static_cast<uint8_t>(col), v};
                buf->rci_count = static_cast<uint16_t>(count + 1);
            }
            count++;
        }
    }
    return static_cast<int>(rt_cos_info_len(count));
}

rt_cos_data* rt_cos_data_find_by_index(u_int index) {
    return static_cast<rt_cos_data*>(ift_lookup(&rt_cos_data_iftable, index));
}

u_int rt_cos_data_getnext_index(u_int index) { return ift_getnext_index(&rt_cos_data_iftable, index); }

}  // namespace rk
