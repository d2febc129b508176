// Request processors of devices, units, families, addresses and of the MAC database and
// counters: each checks its message, picks out the variable parts, serves the request with
// the sender's control block current, and answers reads with the object's message in the
// request's buffer.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

// The request's name: (characters, pointer), (0, null) when absent; false when it is longer
// than any device name.
bool parse_name(const char* p, uint8_t declared, if_ident* id) {
    id->namelen = 0;
    id->name = nullptr;
    if (declared == 0) return true;
    u_int n = 0;
    while (n + 1 < declared && p[n] != '\0') n++;
    if (n > static_cast<u_int>(RTS_IFD_NAMELEN_MAX)) return false;
    id->namelen = n;
    id->name = n != 0 ? p : nullptr;
    return true;
}

// A present self-describing record starts with its own length, within what was declared.
bool record_ok(const char* p, uint8_t declared) {
    return declared == 0 || (static_cast<uint8_t>(p[0]) != 0 && static_cast<uint8_t>(p[0]) <= declared);
}
const uint8_t* part(const char* base, int off, int len) {
    return len != 0 ? reinterpret_cast<const uint8_t*>(base + off) : nullptr;
}

// The info area of a request with the descriptor in front that the services read.
class InfoCopy {
public:
    InfoCopy(const char* p, int len, int type) {
        if (len == 0) return;
        info_ = static_cast<if_info*>(malloc(static_cast<u_long>(sizeof(if_info)) + len, M_TEMP, M_NOWAIT));
        if (info_ == nullptr) return;
        info_->ifi_kind = static_cast<uint8_t>(type);
        info_->ifi_pad = 0;
        info_->ifi_len = static_cast<uint16_t>(len);
        memcpy(info_->ifi_tlvs, p, static_cast<size_t>(len));
    }
    ~InfoCopy() {
        if (info_ != nullptr) free(info_, M_TEMP);
    }
    InfoCopy(const InfoCopy&) = delete;
    InfoCopy& operator=(const InfoCopy&) = delete;
    const if_info* get() const { return info_; }

private:
    if_info* info_ = nullptr;
};

// Ops 8 and 9 are an add and a change answered like a get.
int service_op(int op) { return op == RTM_OP_ADD_GET ? RTM_OP_ADD : op == RTM_OP_CHANGE_GET ? RTM_OP_CHANGE : op; }
bool replies(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET; }
int reply_op(int op) { return op == RTM_OP_GETNEXT ? RTM_OP_GETNEXT : RTM_OP_GET; }

}  // namespace

// ---------------------------------------------------------------- devices

int rts_ifdmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFD), sizeof(rts_ifdmsg))) return err;
    rts_ifdmsg b;
    int fixed = read_fixed(m, &b);
    enum { NAME, LL, BROAD, THIRD, MEDIA, INFO, N };
    const int sizes[N] = {b.namelen, b.lladdrlen, b.broadlen, b.thirdlen, b.medialen, b.infolen};
    int off[N + 1];
    rts_parts_layout(fixed, sizes, N, off);
    if (m->m_pkthdr.len < off[N]) return EMSGSIZE;
    const char* base = m->m_data;
    if (!record_ok(base + off[LL], b.lladdrlen) || !record_ok(base + off[THIRD], b.thirdlen)) return EMSGSIZE;
    if (b.medialen != 0 && b.medialen != RTS_IFD_MEDIA_LEN) return EMSGSIZE;
    if_ident id = {b.index, 0, nullptr, 0, 0};
    if (!parse_name(base + off[NAME], b.namelen, &id)) return EINVAL;
    bool info = b.infolen != 0 && b.infotype != 0 && b.infotype != 255;
    InfoCopy copy(base + off[INFO], info ? b.infolen : 0, b.infotype);
    if (info && copy.get() == nullptr) return ENOBUFS;
    if_dev_msg q = {};
    q.dm_index = b.index;
    q.dm_state = b.dstate;
    q.dm_parent = b.parent;
    q.dm_snmp = b.snmp;
    q.dm_drvinfo = copy.get();
    q.dm_media = part(base, off[MEDIA], b.medialen);
    q.dm_lladdr = part(base, off[LL], b.lladdrlen);
    q.dm_lladdr2 = part(base, off[THIRD], b.thirdlen);
    int op = b.h.op;
    RtsRequestFrame frame(cb, RTS_MSG_IFD, service_op(op), nullptr);
    ifd* d = nullptr;
    int err = ifd_request(service_op(op), id, &q, &d);
    if (err != 0) return err == RTS_PROC_REPLY ? RTS_PROC_DONE : err;
    if (!replies(op)) return 0;
    if (d == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_ifdmproc", rts_ifdmlen(d, RTS_IFD_FLAGS_REPLY),
                  [&](mbuf* r) { return rts_ifdmput(reply_op(op), seq, d, RTS_IFD_FLAGS_REPLY, r); });
}

// ---------------------------------------------------------------- units

int rts_iflmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFL), sizeof(rts_iflmsg))) return err;
    rts_iflmsg b;
    int fixed = read_fixed(m, &b);
    enum { NAME, ADDR, LINK, INFO, N };
    const int sizes[N] = {b.namelen, b.addrlen, b.linklen, b.infolen};
    int off[N + 1];
    rts_parts_layout(fixed, sizes, N, off);
    if (m->m_pkthdr.len < off[N]) return EMSGSIZE;
    const char* base = m->m_data;
    if (!record_ok(base + off[ADDR], b.addrlen)) return EMSGSIZE;
    // The driver reads all eight bytes of link parameters it is handed.
    if (b.linklen != 0 && b.linklen != RTS_IFL_LINK_LEN) return EMSGSIZE;
    if_ident id = {b.dev, 0, nullptr, b.index, b.unit};
    if (!parse_name(base + off[NAME], b.namelen, &id)) return EINVAL;
    bool info = b.infolen != 0 && b.infotype != 0 && b.infotype != 255;
    InfoCopy copy(base + off[INFO], info ? b.infolen : 0, b.infotype);
    if (info && copy.get() == nullptr) return ENOBUFS;
    if_unit_msg q = {};
    q.um_unit = b.unit;
    q.um_flags = b.lflags;
    q.um_snmp = b.snmp;
    q.um_index = b.index;
    q.um_linkp1 = b.linkp1;
    q.um_linkp2 = b.linkp2;
    q.um_byte = b.byte;
    q.um_link = part(base, off[LINK], b.linklen);
    q.um_vlan = part(base, off[ADDR], b.addrlen);
    q.um_info = copy.get();
    int op = b.h.op;
    RtsRequestFrame frame(cb, RTS_MSG_IFL, service_op(op), nullptr);
    cb->rtcb_master_indexes = info;
    ifl* l = nullptr;
    int err = ifl_request(service_op(op), id, &q, &l);
    if (err != 0) return err == RTS_PROC_REPLY ? RTS_PROC_DONE : err;
    if (!replies(op)) return 0;
    if (l == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_iflmproc", rts_iflmlen(reply_op(op), l, RTS_IFL_FLAGS_REPLY),
                  [&](mbuf* r) { return rts_iflmput(reply_op(op), seq, l, RTS_IFL_FLAGS_REPLY, r); });
}

// ---------------------------------------------------------------- families

int rts_iffmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFF), sizeof(rts_iffmsg))) return err;
    rts_iffmsg b;
    int fixed = read_fixed(m, &b);
    enum { NAME, FILTER, ADDR, INFO, N };
    const int sizes[N] = {b.namelen, b.filterlen, b.addrlen, b.infolen};
    int off[N + 1];
    rts_parts_layout(fixed, sizes, N, off);
    if (m->m_pkthdr.len < off[N]) return EMSGSIZE;
    const char* base = m->m_data;
    if (!record_ok(base + off[ADDR], b.addrlen)) return EMSGSIZE;
    if (b.filterlen != 0 && b.filterlen != RTS_IFF_FILTER_LEN) return EMSGSIZE;
    if_ident id = {b.dev, 0, nullptr, b.index, b.unit};
    if (!parse_name(base + off[NAME], b.namelen, &id)) return EINVAL;
    InfoCopy copy(base + off[INFO], b.infolen, b.infotype);
    if (b.infolen != 0 && copy.get() == nullptr) return ENOBUFS;
    iff_filter_info fi = {};
    if (b.filterlen != 0) memcpy(&fi, base + off[FILTER], sizeof fi);
    static_assert(sizeof fi == RTS_IFF_FILTER_LEN);
    if_fam_msg q = {};
    q.fm_af = b.af;
    q.fm_rtbid = b.rtbid;
    q.fm_flags = b.fflags;
    q.fm_mtu = b.mtu;
    q.fm_info = copy.get();
    q.fm_record = part(base, off[ADDR], b.addrlen);
    int op = b.h.op;
    RtsRequestFrame frame(cb, RTS_MSG_IFF, service_op(op), nullptr);
    cb->rtcb_master_indexes = b.infolen != 0;
    iff* f = nullptr;
    int err = iff_request(service_op(op), id, b.af, b.filterlen != 0 ? &fi : nullptr, &q, &f);
    if (err != 0) return err == RTS_PROC_REPLY ? RTS_PROC_DONE : err;
    if (!replies(op)) return 0;
    if (f == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_iffmproc", rts_iffmlen(reply_op(op), f, 1),
                  [&](mbuf* r) { return rts_iffmput(reply_op(op), seq, f, 1, r); });
}

// ---------------------------------------------------------------- addresses

int rts_ifamproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFA), sizeof(rts_ifamsg))) return err;
    rts_ifamsg b;
    int fixed = read_fixed(m, &b);
    const uint16_t bits[IFA_NKEYS] = {b.dstbits, b.localbits, b.broadbits, b.tunbits};
    enum { NAME, KEYS, INFO = KEYS + IFA_NKEYS, N };
    const int sizes[N] = {b.namelen,
                          rts_keybytes(bits[0]),
                          rts_keybytes(bits[1]),
                          rts_keybytes(bits[2]),
                          rts_keybytes(bits[3]),
                          b.infolen};
    int off[N + 1];
    rts_parts_layout(fixed, sizes, N, off);
    if (m->m_pkthdr.len < off[N]) return EMSGSIZE;
    const char* base = m->m_data;
    if_ident id = {b.dev, 0, nullptr, b.index, b.unit};
    if (!parse_name(base + off[NAME], b.namelen, &id)) return EINVAL;
    InfoCopy copy(base + off[INFO], b.infolen, b.infotype);
    if (b.infolen != 0 && copy.get() == nullptr) return ENOBUFS;
    ifa_fields q = {};
    q.af_flags = static_cast<uint8_t>(b.aflags);
    q.af_plen = b.plen;
    for (int i = 0; i < IFA_NKEYS; i++) {
        q.af_key[i].bits = bits[i];
        q.af_key[i].key = part(base, off[KEYS + i], bits[i]);
    }
    q.af_infolen = b.infolen;
    int op = b.h.op;
    RtsRequestFrame frame(cb, RTS_MSG_IFA, service_op(op), nullptr);
    cb->rtcb_master_indexes = b.infolen != 0;
    ifa* a = nullptr;
    int err = ifa_request(service_op(op), id, b.af, &q, copy.get(), &a);
    if (err != 0) return err == RTS_PROC_REPLY ? RTS_PROC_DONE : err;
    if (!replies(op)) return 0;
    if (a == nullptr) panic("rts_ifamproc: ifa_request returned NULL ifa\n");
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_ifamproc", rts_ifamlen(a, 0),
                  [&](mbuf* r) { return rts_ifamput(reply_op(op), seq, a, r, 0); });
}

// ---------------------------------------------------------------- MAC database and counters

namespace {

bool mac_op(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == IF_OP_CLEAR; }

}  // namespace

int rts_mac_dbmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_MACDB), sizeof(rts_macdbmsg))) return err;
    rts_macdbmsg b;
    int fixed = read_fixed(m, &b);
    if (m->m_pkthdr.len < fixed + rts_round4(b.namelen) + rts_round4(b.entbytes)) return EMSGSIZE;
    if (!mac_op(b.h.op)) return EOPNOTSUPP;
    if_ident id = {b.index, 0, nullptr, 0, 0};
    if (!parse_name(m->m_data + fixed, b.namelen, &id)) return EINVAL;
    auto* rec = static_cast<rts_macdb_rec*>(malloc(sizeof(rts_macdb_rec), M_TEMP, M_NOWAIT | M_ZERO));
    if (rec == nullptr) return ENOBUFS;
    if (b.h.op == RTM_OP_GETNEXT) rec->cursor = b.cursor;
    int op = b.h.op;
    ifd* d = nullptr;
    int err;
    {
        RtsRequestFrame frame(cb, RTS_MSG_MACDB, op, nullptr);
        err = ifd_getmacdb(op, id, b.kind, rec, &d);
    }
    // Nothing was built for a clear: the request must not come back as if it were the answer.
    if (err == RTS_PROC_REPLY) err = RTS_PROC_DONE;
    if (err == 0 && op != IF_OP_CLEAR) {
        uint32_t seq = b.h.seq;
        err = answer(m, reply, "rts_mac_dbmproc", rts_mac_dbmlen(d, rec),
                     [&](mbuf* r) { return rts_mac_dbmput(op, seq, b.kind, d, 0, rec, r); });
    }
    free(rec, M_TEMP);
    return err;
}

int rts_mac_statsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_MACSTATS), sizeof(rts_macstatsmsg))) return err;
    rts_macstatsmsg b;
    int fixed = read_fixed(m, &b);
    if (m->m_pkthdr.len < fixed + rts_round4(b.namelen)) return EMSGSIZE;
    if (!mac_op(b.h.op)) return EOPNOTSUPP;
    if_ident id = {b.index, 0, nullptr, 0, 0};
    if (!parse_name(m->m_data + fixed, b.namelen, &id)) return EINVAL;
    alignas(4) uint8_t counters[RTS_MACSTATS_LEN] = {};
    int op = b.h.op;
    ifd* d = nullptr;
    int err;
    {
        RtsRequestFrame frame(cb, RTS_MSG_MACSTATS, op, nullptr);
        err = ifd_getmacstats(op, id, b.kind, counters, &d);
    }
    if (err == RTS_PROC_REPLY) err = RTS_PROC_DONE;
    if (err != 0 || op == IF_OP_CLEAR) return err;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_mac_statsmproc", rts_mac_statsmlen(d, counters),
                  [&](mbuf* r) { return rts_mac_statsmput(op, seq, b.kind, d, 0, counters, r); });
}

void rts_ifproc_init() {
    rts_msgproc[RTS_MSG_IFD] = {rts_ifdmproc, 0, 0};
    rts_msgproc[RTS_MSG_IFL] = {rts_iflmproc, 0, 0};
    rts_msgproc[RTS_MSG_IFF] = {rts_iffmproc, 0, 0};
    rts_msgproc[RTS_MSG_IFA] = {rts_ifamproc, 0, 0};
    rts_msgproc[RTS_MSG_MACDB] = {rts_mac_dbmproc, 0, 0};
    rts_msgproc[RTS_MSG_MACSTATS] = {rts_mac_statsmproc, 0, 0};
}

}  // namespace rk
