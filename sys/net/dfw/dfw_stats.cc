// Counter, policer and log retrieval for the routing socket, and counter resets. Replies are
// chains of clusters holding whole records; the first is filled from the caller's offset,
// which leaves room for its message header.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/dfw/dfw_blob.h"
#include "net/net_notify.h"

namespace rk {

namespace {

// Builds a chain of cluster mbufs of whole records.
struct reply_chain {
    mbuf* head = nullptr;
    mbuf* tail = nullptr;

    bool grow(u_int offset) {
        mbuf* m = head == nullptr ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
        if (m == nullptr) return false;
        if (!m_clget(m, M_DONTWAIT)) {
            m_free(m);
            return false;
        }
        m->m_len = static_cast<int32_t>(offset);
        if (head == nullptr) {
            head = m;
            m->m_pkthdr.len = m->m_len;
        } else {
            tail->m_next = m;
        }
        tail = m;
        return true;
    }
    // Room for a record of len bytes, or null without buffers.
    uint8_t* room(u_int len) {
        if (tail == nullptr || tail->m_len + len > u_int(MCLBYTES)) {
            if (!grow(0)) return nullptr;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>(tail->m_data) + tail->m_len;
        tail->m_len += len;
        head->m_pkthdr.len += len;
        return p;
    }
    int fail() {
        m_freem(head);
        head = tail = nullptr;
        return ENOBUFS;
    }
};

void put_u64(uint32_t* dst, uint64_t v) { memcpy(dst, &v, sizeof v); }

void copy_name(char* dst, const uint8_t* rec) {
    u_int len = rec[DFW_REC_NAMELEN];
    if (len >= DFW_REC_NAMEMAX) len = DFW_REC_NAMEMAX - 1;
    memcpy(dst, rec + DFW_REC_NAME, len);
    dst[len] = '\0';
}

}  // namespace

int dfw_counter_get(const uint8_t* blob, u_int offset, u_int first, u_int kind, mbuf** reply) {
    *reply = nullptr;
    dfw_view v(const_cast<uint8_t*>(blob));
    if (kind != DFW_CR_COUNTER && kind != DFW_CR_POLICER) {
        log(LOG_ERR, "%s: Unknown counter type. ", "dfw_counter_get");
        return 0;
    }
    if (v.ncounters() == 0 && v.npolicers() == 0) return 0;
    if (offset + sizeof(dfw_counter_reply) > MCLBYTES) return EINVAL;
    u_int total = kind == DFW_CR_COUNTER ? v.ncounters() : v.npolicers();
    reply_chain chain;
    if (!chain.grow(offset)) return chain.fail();
    const dfw_polstate* st = v.polstate();
    for (u_int i = first; i < total && i < first + DFW_COUNTERS_PER_CALL; i++) {
        dfw_counter_reply r = {};
        r.cr_kind = kind;
        if (kind == DFW_CR_COUNTER) {
            const uint8_t* c = v.counter(i);
            copy_name(r.cr_name, c);
            put_u64(r.cr_packets, dfw_ld32(c + DFW_CNT_PACKETS));
            put_u64(r.cr_bytes, dfw_ld32(c + DFW_CNT_BYTES));
        } else {
            copy_name(r.cr_name, v.policer(i));
            put_u64(r.cr_packets, st != nullptr ? st[i].ps_oop : 0);
        }
        uint8_t* p = chain.room(sizeof r);
        if (p == nullptr) return chain.fail();
        memcpy(p, &r, sizeof r);
    }
    *reply = chain.head;
    return 0;
}

static dfw_filter* filter_after(int family, u_int index) {
    u_int next = ift_getnext_index(&dfw_tables[family], index);
    return next == 0 ? nullptr : static_cast<dfw_filter*>(ift_lookup(&dfw_tables[family], next));
}

int dfwstats_request(int op, int kind, int family, u_int ctype, u_int first, u_int offset, u_int* index,
                     u_int* namelen, char* name, mbuf** reply) {
    *reply = nullptr;
    family = dfw_family(family);
    dfw_filter* f = nullptr;
    bool by_name = *index == 0 && *namelen != 0;
    dfw_filter* named = by_name ? dfw_get_by_name(family, *namelen, name) : nullptr;
    switch (op) {
    case RTM_OP_GET:
        f = by_name ? named : static_cast<dfw_filter*>(ift_lookup(&dfw_tables[family], *index));
        break;
    case RTM_OP_GETNEXT:
        if (by_name && named == nullptr) return EINVAL;
        f = filter_after(family, by_name ? named->df_index : *index);
        break;
    default:
        return EOPNOTSUPP;
    }
    if (kind == 2) return ENOENT;
    if (kind != 1) return EOPNOTSUPP;
    if (f == nullptr) return ENOENT;
    *index = f->df_index;
    u_int len = f->df_blob[offsetof(dfw_header, dh_namelen)];
    if (len >= sizeof(dfw_header::dh_name)) len = sizeof(dfw_header::dh_name) - 1;
    *namelen = len;
    memcpy(name, dfw_filter_name(f), len);
    name[len] = '\0';
    return dfw_counter_get(f->df_blob, offset, first, ctype, reply);
}

// Clears one filter's counters and policer counts, or with a counter name only the first
// counter or policer whose name begins with it. False when that name matched nothing.
static bool reset_filter(dfw_filter* f, u_int cnamelen, const char* cname, bool clear) {
    dfw_view v(f->df_blob);
    dfw_polstate* st = v.polstate();
    auto matches = [&](const uint8_t* rec) {
        return rec[DFW_REC_NAMELEN] >= cnamelen && memcmp(rec + DFW_REC_NAME, cname, cnamelen) == 0;
    };
    for (u_int i = 0; i < v.ncounters(); i++) {
        uint8_t* c = v.counter(i);
        if (cnamelen != 0 && !matches(c)) continue;
        if (clear) memset(c + DFW_CNT_PACKETS, 0, 2 * DFW_WORD);
        if (cnamelen != 0) return true;
    }
    for (u_int i = 0; i < v.npolicers(); i++) {
        uint8_t* p = v.policer(i);
        if (cnamelen != 0 && !matches(p)) continue;
        if (clear) {
            dfw_st32(p + DFW_POL_OOP, 0);
            if (st != nullptr) st[i].ps_oop = 0;
        }
        if (cnamelen != 0) return true;
    }
    return cnamelen == 0;
}

int dfwstats_reset(int op, int family, u_int namelen, u_int cnamelen, const char* name, const char* cname) {
    family = dfw_family(family);
    bool clear = op != 2;
    const ift* t = &dfw_tables[family];
    for (u_int i = ift_getnext_index(t, 0); i != 0; i = ift_getnext_index(t, i)) {
        dfw_filter* f = static_cast<dfw_filter*>(ift_lookup(t, i));
        if (namelen != 0) {
            u_int have = f->df_blob[offsetof(dfw_header, dh_namelen)];
            if (have < namelen || memcmp(dfw_filter_name(f), name, namelen) != 0) continue;
            return reset_filter(f, cnamelen, cname, clear) ? 0 : ENOENT;
        }
        if (reset_filter(f, cnamelen, cname, clear) && cnamelen != 0) return 0;
    }
    return namelen != 0 || cnamelen != 0 ? ENOENT : 0;
}

static uint64_t wall_ms_of(uint64_t uptime_ms) {
    return uptime_ms + uint64_t(boottime.tv_sec) * 1000 + uint64_t(boottime.tv_usec) / 1000;
}

int dfw_log_get(u_int filter, u_int unit, const uint64_t* newer_ms, mbuf** reply, u_int* count, uint64_t* now_ms) {
    *reply = nullptr;
    *count = 0;
    timeval now;
    getmicrotime(&now);
    *now_ms = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
    reply_chain chain;
    SplGuard guard(splimp);
    u_int at = dfw_log_last_entry == 0 ? DFW_LOG_ENTRIES : dfw_log_last_entry;
    for (u_int k = 0; k < dfw_log_n_entries; k++, at++) {
        if (at >= DFW_LOG_ENTRIES) at = 0;
        dfw_log_entry e = dfw_log_entries[at];
        u_int fidx = dfw_be16(e.le_filter);
        u_int uidx = dfw_be16(e.le_key + DFW_KEY_UNIT_OFF);
        if ((filter != 0 && fidx != filter) || (unit != 0 && uidx != unit)) continue;
        uint64_t ms;
        memcpy(&ms, e.le_time, sizeof ms);
        ms = wall_ms_of(ms);
        if (newer_ms != nullptr && ms <= *newer_ms) continue;
        uint16_t f16 = static_cast<uint16_t>(fidx), u16 = static_cast<uint16_t>(uidx);
        memcpy(e.le_filter, &f16, 2);
        memcpy(e.le_key + DFW_KEY_UNIT_OFF, &u16, 2);
        memcpy(e.le_time, &ms, sizeof ms);
        uint8_t* p = chain.room(sizeof e);
        if (p == nullptr) return chain.fail();
        memcpy(p, &e, sizeof e);
        ++*count;
    }
    *reply = chain.head;
    return 0;
}

int dfwlog_request(int op, int kind, int family, u_int* filter, u_int unit, const uint64_t* newer_ms, mbuf** reply,
                   u_int* count, uint64_t* now_ms) {
    *reply = nullptr;
    family = dfw_family(family);
    switch (op) {
    case RTM_OP_GET:
        break;
    case RTM_OP_GETNEXT: {
        u_int next = ift_getnext_index(&dfw_tables[family], *filter);
        if (next == 0) return ENOENT;
        *filter = next;
        break;
    }
    default:
        return EOPNOTSUPP;
    }
    if (kind == 2) return ENOENT;
    if (kind != 1) return EOPNOTSUPP;
    return dfw_log_get(*filter, unit, newer_ms, reply, count, now_ms);
}

}  // namespace rk
