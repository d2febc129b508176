// Filter tables: one index table of installed filters per family. Requests come from the
// routing socket at process level; dfw_match may run between any two statements at packet
// level, so an entry's blob is swapped at splimp and the old one freed only afterwards.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/dfw/dfw_blob.h"
#include "net/net_notify.h"

namespace rk {

ift dfw_tables[DFW_NFAMILIES];
uint32_t dfw_generation_number;

namespace {

void free_blob(uint8_t* blob) {
    if (blob == nullptr) return;
    void* st = dfw_view(blob).polstate();
    if (st != nullptr) free(st, M_IPFW);
    free(blob, M_IPFW);
}

dfw_filter* lookup(int family, u_int index) {
    return static_cast<dfw_filter*>(ift_lookup(&dfw_tables[family], index));
}

}  // namespace

const char* dfw_filter_name(const dfw_filter* f) {
    return reinterpret_cast<const char*>(f->df_blob + offsetof(dfw_header, dh_name));
}

void dfw_free(dfw_filter* f) {
    free_blob(f->df_blob);
    free(f, M_IPFW);
}

void dfw_update(int op, int family, u_int index, uint32_t size, dfw_filter* f) {
    net_replicate(&net_replication_ops::dfw_report, op, family, index, size);
    switch (op) {
    case RTM_OP_ADD: net_replicate(&net_replication_ops::dfw_attach, f); break;
    case RTM_OP_CHANGE: net_replicate(&net_replication_ops::dfw_change, f); break;
    case RTM_OP_DELETE: net_replicate(&net_replication_ops::dfw_detach, f); break;
    default: break;
    }
}

static int install(int family, u_int index, uint8_t* blob, uint32_t size) {
    if (index == 0 || index >= IFT_MAXINDEX || blob == nullptr) return EINVAL;
    dfw_filter* f = lookup(family, index);
    int op = RTM_OP_CHANGE;
    uint8_t* old = nullptr;
    if (f == nullptr) {
        f = static_cast<dfw_filter*>(malloc(sizeof *f, M_IPFW, M_WAITOK | M_ZERO));
        if (f == nullptr) return ENOMEM;
        op = RTM_OP_ADD;
    }
    {
        SplGuard guard(splimp);
        old = f->df_blob;
        f->df_blob = blob;
        f->df_size = size;
        f->df_generation = ++dfw_generation_number;
        f->df_family = static_cast<uint8_t>(family);
        f->df_index = static_cast<uint16_t>(index);
    }
    free_blob(old);
    if (op == RTM_OP_ADD) {
        int err = ift_insert(&dfw_tables[family], f, index);
        if (err != 0) {
            f->df_blob = nullptr;  // the caller still owns the blob after a failure
            free(f, M_IPFW);
            return err;
        }
    }
    dfw_update(op, family, index, size, f);
    return 0;
}

int dfw_request(int op, int family, u_int index, uint8_t* blob, uint32_t blobsize, u_int* index_out,
                uint32_t* size_out, uint8_t** blob_out) {
    family = dfw_family(family);
    dfw_filter* f = nullptr;
    int err = 0;
    *blob_out = nullptr;
    *size_out = 0;
    switch (op) {
    case RTM_OP_GETNEXT:
        index = ift_getnext_index(&dfw_tables[family], index);
        if (index == 0) return ENOENT;
        *index_out = index;
        return 0;
    case RTM_OP_ADD:
    case RTM_OP_CHANGE:
        err = install(family, index, blob, blobsize);
        if (err != 0) return err;
        f = lookup(family, index);
        break;
    case RTM_OP_DELETE:
        f = lookup(family, index);
        if (f == nullptr) return ENOENT;
        dfw_update(RTM_OP_DELETE, family, index, f->df_size, f);
        {
            SplGuard guard(splimp);
            ift_remove(&dfw_tables[family], index);
        }
        dfw_free(f);
        *index_out = index;
        return 0;
    case RTM_OP_GET:
        f = lookup(family, index);
        if (f == nullptr) return ENOENT;
        break;
    default:
        return EOPNOTSUPP;
    }
    *index_out = index;
    *blob_out = f->df_blob;
    *size_out = f->df_size;
    return 0;
}

void dfw_get_filter_name(int family, u_int index, char* buf, size_t buflen) {
    if (buflen == 0) return;
    dfw_filter* f = lookup(dfw_family(family), index);
    if (f == nullptr) {
        strlcpy(buf, "Unknown", buflen);
        return;
    }
    // The daemon's name length bounds the copy: the name need not be terminated in the blob.
    size_t len = f->df_blob[offsetof(dfw_header, dh_namelen)];
    if (len >= sizeof(dfw_header::dh_name)) len = sizeof(dfw_header::dh_name) - 1;
    if (len >= buflen) len = buflen - 1;
    memcpy(buf, dfw_filter_name(f), len);
    buf[len] = '\0';
}

dfw_filter* dfw_get_by_name(int family, u_int namelen, const char* name) {
    const ift* t = &dfw_tables[dfw_family(family)];
    for (u_int i = ift_getnext_index(t, 0); i != 0; i = ift_getnext_index(t, i)) {
        dfw_filter* f = static_cast<dfw_filter*>(ift_lookup(t, i));
        if (f->df_blob[offsetof(dfw_header, dh_namelen)] == namelen && memcmp(dfw_filter_name(f), name, namelen) == 0)
            return f;
    }
    return nullptr;
}

}  // namespace rk
