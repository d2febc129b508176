// Interface reporters of listener groups 0-5 and the interface part of net.routetable:
// devices in walk order, each followed by its units, their families and addresses, as the
// selector bits ask. Called at splnet or above.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/sysctl/sysctl.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_sysctl.h"

namespace rk {

namespace {

const ifd* dev_of_family(const iff* f) { return f->iff_ifl != nullptr ? f->iff_ifl->ifl_dev : nullptr; }
int af_of(const ifa* a) { return a->ifa_iff != nullptr ? a->ifa_iff->iff_af : 0; }

}  // namespace

int rts_ifdreporter(void* cookie, int op, ifd* d, uint32_t kind) {
    int flags = static_cast<int>(kind);
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_IFD, "rts_ifdmput", rts_ifdmlen(d, flags),
                          [&](mbuf* m) { return rts_ifdmput(op, 0, d, flags, m); });
}

int rts_iflreporter(void* cookie, int op, ifl* l, uint32_t kind) {
    int flags = static_cast<int>(kind);
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_IFL, "rts_iflreporter",
                          rts_iflmlen(op, l, flags), [&](mbuf* m) { return rts_iflmput(op, 0, l, flags, m); });
}

// Families of the local device are left out, and so are those no primary is chosen for.
int rts_iffreporter(void* cookie, int op, iff* f) {
    if (iff_ignore(f->iff_af) || dev_of_family(f) == &ifd_local) return 0;
    return rts_report_out(static_cast<rts_group*>(cookie), f->iff_af, RTS_MSG_IFF, "rts_iffreporter",
                          rts_iffmlen(op, f, 1), [&](mbuf* m) { return rts_iffmput(op, 0, f, 1, m); });
}

int rts_ifareporter(void* cookie, int op, ifa* a) {
    return rts_report_out(static_cast<rts_group*>(cookie), af_of(a), RTS_MSG_IFA, "rts_ifareporter",
                          rts_ifamlen(a, 0), [&](mbuf* m) { return rts_ifamput(op, 0, a, m, 0); });
}

int rts_group_ifd(int rm, void* ck) { return rts_ifdregister(rm, rts_ifdreporter, ck); }
int rts_group_ifl(int rm, void* ck) { return rts_iflregister(rm, rts_iflreporter, ck); }
int rts_group_iff(int rm, void* ck) { return rts_iffregister(rm, rts_iffreporter, ck); }
int rts_group_ifa(int rm, void* ck) { return rts_ifaregister(rm, rts_ifareporter, ck); }
int rts_group_iffl(int rm, void* ck) { return rts_ifflocalregister(rm, rts_iffreporter, ck); }
int rts_group_ifal(int rm, void* ck) { return rts_ifalocalregister(rm, rts_ifareporter, ck); }

// ---------------------------------------------------------------- net.routetable, selector 3

namespace {

enum : uint32_t {
    DUMP_IFD = 0x01, DUMP_IFL = 0x02, DUMP_IFF = 0x04, DUMP_IFA = 0x08, DUMP_LOCAL_IFF = 0x10, DUMP_LOCAL_IFA = 0x20,
    DUMP_LOCAL = DUMP_LOCAL_IFF | DUMP_LOCAL_IFA,
};

// One message through the working buffer to the reader; nonzero stops the walk.
template <typename Put>
int out(rts_walkarg* w, const char* writer, int len, Put put) {
    if (w->w_size < len && sysctl_grow_tmem(w, len) != 0) return w->w_error;
    mbuf* m = rts_build(writer, len, nullptr, put);
    if (m == nullptr) return w->w_error = ENOBUFS;
    m_copydata(m, 0, len, w->w_buf);
    m_freem(m);
    return w->w_error = SYSCTL_OUT(w->w_req, w->w_buf, static_cast<size_t>(len));
}

int dump_ifl(rts_walkarg* w, ifl* l) {
    if (w->w_error != 0) return w->w_error;
    uint32_t sel = w->w_flags;
    bool ordinary = l->ifl_index != 0;
    if ((sel & DUMP_IFL) && (ordinary || (sel & DUMP_LOCAL))) {
        uint32_t seq = ++w->w_count;
        if (out(w, "sysctl_dumpifl", rts_iflmlen(RTM_OP_GET, l, RTS_IFL_FLAGS_DUMP),
                [&](mbuf* m) { return rts_iflmput(RTM_OP_GET, seq, l, RTS_IFL_FLAGS_DUMP, m); }) != 0)
            return w->w_error;
    }
    if (!(ordinary ? (sel & (DUMP_IFF | DUMP_IFA)) : (sel & DUMP_LOCAL))) return 0;
    bool fams = ordinary ? (sel & DUMP_IFF) : (sel & DUMP_LOCAL_IFF);
    bool addrs = ordinary ? (sel & DUMP_IFA) : (sel & DUMP_LOCAL_IFA);
    for (iff* f = l->ifl_families.first(); f != nullptr; f = l->ifl_families.next(f)) {
        if (fams) {
            uint32_t seq = ++w->w_count;
            if (out(w, "sysctl_dumpifl", rts_iffmlen(RTM_OP_GET, f, 1),
                    [&](mbuf* m) { return rts_iffmput(RTM_OP_GET, seq, f, 1, m); }) != 0)
                return w->w_error;
        }
        if (!addrs) continue;
        for (ifa* a = f->iff_addrs.first(); a != nullptr; a = f->iff_addrs.next(a)) {
            uint32_t seq = ++w->w_count;
            if (out(w, "sysctl_dumpifl", rts_ifamlen(a, 0), [&](mbuf* m) { return rts_ifamput(RTM_OP_GET, seq, a, m, 0); }) != 0)
                return w->w_error;
        }
    }
    return 0;
}

int dump_ifd(rts_walkarg* w, ifd* d) {
    if (w->w_error != 0) return w->w_error;
    uint32_t sel = w->w_flags;
    bool ordinary = d->ifd_index != 0;
    if ((sel & DUMP_IFD) && (ordinary || (sel & DUMP_LOCAL))) {
        uint32_t seq = ++w->w_count;
        if (out(w, "sysctl_dumpifd", rts_ifdmlen(d, RTS_IFD_FLAGS_DUMP),
                [&](mbuf* m) { return rts_ifdmput(RTM_OP_GET, seq, d, RTS_IFD_FLAGS_DUMP, m); }) != 0)
            return w->w_error;
    }
    if (ordinary ? !(sel & (DUMP_IFD | DUMP_IFL | DUMP_IFF | DUMP_IFA)) : !(sel & DUMP_LOCAL)) return 0;
    for (ifl* l = ifl_findnext(d, nullptr); l != nullptr && w->w_error == 0; l = ifl_findnext(d, l)) (void)dump_ifl(w, l);
    return w->w_error;
}

}  // namespace

int sysctl_dumpifs(rts_walkarg* w) {
    for (ifd* d = ifd_findnext(nullptr); d != nullptr && w->w_error == 0; d = ifd_findnext(d)) (void)dump_ifd(w, d);
    return w->w_error;
}

}  // namespace rk
