// Configuration events in the replication queue: the single system-configuration entry
// (type 23) whose flags say which system-wide settings changed, commit markers (28, placed at
// the head) and commit proposals (29, at the tail); and the daemons' messages 51 and 52, which
// are checked and change nothing here.
#include "netrtsock/repl/rtsock_sysconf.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/msg/rtsock_ntbl.h"
#include "netrtsock/msg/rtsock_rtcs.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

struct sysconf_ifs {
    ifstate head;
    ifsf flags;  // room for SYSCONF_NFLAGS client masks
    uint32_t more_flags[SYSCONF_NFLAGS - 1];
};

struct commit_ifs {
    ifstate head;
    uint32_t peer_type;
    uint32_t index;
    uint8_t flags;  // proposals: bit 0 cleared when the master deletes a queued one
};

void* sysconf_get_handle(ifstate* e, int which) {
    return which == 0 ? &reinterpret_cast<sysconf_ifs*>(e)->flags : nullptr;
}
int sysconf_info(ifstate**, ifstate_handle*, void*) { return 0; }
void sysconf_log(ifstate*, const char* tag, char* buf, int size, int) {
    snprintf(buf, static_cast<size_t>(size), "%s  SYSCONF:\n", tag);
}
const rts_ifstate_methods rts_sysconf_methods = {.ifstate_info = sysconf_info,
                                                 .get_handle = sysconf_get_handle,
                                                 .log = sysconf_log};

void commit_free(ifstate* e) { free(e, M_IFSTATE); }
int commit_info(ifstate**, ifstate_handle* h, void* buf) {
    auto* c = reinterpret_cast<commit_ifs*>(ifs_of(h));
    uint32_t id[2] = {c->peer_type, c->index};
    if (buf != nullptr) memcpy(buf, id, sizeof id);
    return sizeof id;
}
int proposal_info(ifstate**, ifstate_handle* h, void* buf) {
    auto* c = reinterpret_cast<commit_ifs*>(ifs_of(h));
    uint32_t id[3] = {c->peer_type, c->index, c->flags};
    if (buf != nullptr) memcpy(buf, id, sizeof id);
    return sizeof id;
}
// A marker is a point in the queue, not state: a replay never contains one.
void commit_retrospect(int, ifstate**, ifstate_handle* h, rts_ifs_client* c) {
    ifs_of(h)->ifs_clients[IFS_OPI_ADD] &= ~(1u << c->number);
}
void commit_log(ifstate* e, const char* tag, char* buf, int size, int) {
    auto* c = reinterpret_cast<commit_ifs*>(e);
    snprintf(buf, static_cast<size_t>(size), "%s  COMMIT: peer type %d idx %d \n", tag, c->peer_type, c->index);
}
void proposal_log(ifstate* e, const char* tag, char* buf, int size, int) {
    auto* c = reinterpret_cast<commit_ifs*>(e);
    snprintf(buf, static_cast<size_t>(size), "%s  PCOMMIT: peer type %d idx %d \n", tag, c->peer_type, c->index);
}
const rts_ifstate_methods rts_commit_methods = {.ifstate_free = commit_free,
                                                .ifstate_info = commit_info,
                                                .retrospect = commit_retrospect,
                                                .log = commit_log};
const rts_ifstate_methods rts_commit_proposal_methods = {.ifstate_free = commit_free,
                                                         .ifstate_info = proposal_info,
                                                         .log = proposal_log};

commit_ifs* commit_new(int type, rts_commit_obj* obj, int place) {
    auto* c = static_cast<commit_ifs*>(malloc(sizeof(commit_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    c->peer_type = obj->peer_type;
    c->index = obj->index;
    ifstate_handle* h;
    rts_ifstate_new(&c->head, type, &obj->ifs, &h, 0, place);
    rts_ifstate_stamp(h);
    return c;
}

[[noreturn]] void registration_failed(int line) {
    panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_sysconf", line);
}

}  // namespace

ifstate* sysconfig;

void rts_sysconf_ifstate_change(uint32_t flags) {
    if (sysconfig == nullptr) return;
    SplGuard g(splnet);
    ifstate_handle* h;
    rts_ifstate_chg(sysconfig, &h, flags);
    h->ifs_sender_pid = curproc != nullptr ? static_cast<uint32_t>(curproc->p_pid) : 0;
    h->ifs_sender_rtsid = rts_ifstate_sender_rtsid();
}

void rts_sysconf_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_SYSCONF, &rts_sysconf_methods, SYSCONF_NFLAGS) != 0) registration_failed(__LINE__);
    auto* s = static_cast<sysconf_ifs*>(malloc(sizeof(sysconf_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, IFS_KIND_SYSCONF, &sysconfig, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
    // Every setting counts as changed for a client that opens later.
    for (uint32_t f = 1; f <= 4; f <<= 1) rts_sysconf_ifstate_change(f);
}

void rts_commit_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_COMMIT, &rts_commit_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_PROPOSAL, &rts_commit_proposal_methods, 0) != 0)
        registration_failed(__LINE__);
}

// After the queue and registry start-up, beside the other types.
SYSINIT(rts_sysconf_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_sysconf_ifstate_init, nullptr);
SYSINIT(rts_commit_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_commit_ifstate_init, nullptr);

void rts_commit_ifstate_attach(rts_commit_obj* obj) { (void)commit_new(IFS_KIND_COMMIT, obj, IFS_AT_HEAD); }

void rts_commit_ifstate_detach(rts_commit_obj* obj) {
    rts_ifstate_stamp(&obj->ifs->ifs_h);
    rts_ifstate_del(obj->ifs);
}

void rts_commit_proposal_ifstate_attach(rts_commit_obj* obj) { (void)commit_new(IFS_KIND_PROPOSAL, obj, IFS_AT_TAIL); }

void rts_commit_proposal_ifstate_detach(rts_commit_obj* obj) {
    ifstate* e = obj->ifs;
    rts_ifstate_stamp(&e->ifs_h);
    SplGuard g(splnet);
    bool queued = ifstate_queue::linked(e);
    if (queued && !rts_replicating_backup()) reinterpret_cast<commit_ifs*>(e)->flags &= ~1u;
    if (!queued) rts_ifstate_enqueue(e, IFS_OPI_ADD, IFS_AT_TAIL, nullptr);
    rts_ifstate_del(e);
}

// ---------------------------------------------------------------- messages 51 and 52

int rts_sysconf_mlen() { return SYSCONF_MSG_LEN + 16; }

int rts_sysconf_mput(int op, uint32_t seq, mbuf* m) {
    rts_sysconfmsg b = {};
    b.h.len = static_cast<uint16_t>(rts_sysconf_mlen());
    b.h.version = rts_version(RTS_MSG_SYSCONF);
    b.h.type = RTS_MSG_SYSCONF;
    b.h.seq = seq;
    b.h.fixedlen = SYSCONF_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.tlvlen = 16;
    // One TLV listing the three settings.
    uint16_t tlv[8] = {SYSCONF_TLV_ITEMS, 16, 0, 0, 1, 0, 2, 0};
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, tlv, sizeof tlv);
    return w.total;
}

int rts_commit_proposalmlen() { return PROPOSAL_MSG_LEN; }

int rts_commit_proposaldelmput(mbuf* m, uint32_t peer_type, uint32_t index) {
    rts_proposalmsg b = {};
    b.h.len = PROPOSAL_MSG_LEN;
    b.h.version = rts_version(RTS_MSG_PROPOSAL);
    b.h.type = RTS_MSG_PROPOSAL;
    b.h.fixedlen = PROPOSAL_MSG_LEN;
    b.h.op = RTM_OP_DELETE;
    b.peer_type = peer_type;
    b.index = index;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

// The fixed-size checks of 51 and 52: older versions may be shorter, never below the header.
static int cfg_check(const mbuf* m, int type, int fixed) {
    const rts_msghdr* h = rts_hdr(const_cast<mbuf*>(m));
    int total = m->m_pkthdr.len;
    if ((h->rtm_version >= rts_version(type) && total < fixed) || total < h->rtm_fixedlen) return EMSGSIZE;
    if (h->rtm_fixedlen < 20) return EINVAL;
    return 0;
}

int rts_sysconfmproc(mbuf* m, mbuf**, rtcb* cb) {
    if (int err = cfg_check(m, RTS_MSG_SYSCONF, SYSCONF_MSG_LEN)) return err;
    rts_sysconfmsg b;
    int fixed = read_fixed(m, &b);
    int left = static_cast<int>(b.tlvlen);
    if (b.tlvlen > static_cast<uint32_t>(m->m_pkthdr.len - fixed)) return EMSGSIZE;
    RtsRequestFrame frame(cb, RTS_MSG_SYSCONF, b.h.op, nullptr);
    if (b.h.op != RTM_OP_ADD && b.h.op != RTM_OP_CHANGE) return EOPNOTSUPP;
    const auto* p = reinterpret_cast<const uint8_t*>(m->m_data + fixed);
    while (left > 0) {
        uint16_t type = 0, len = 0;
        if (left >= 4) {
            memcpy(&type, p, 2);
            memcpy(&len, p + 2, 2);
        }
        // A TLV shorter than its own head would never move the walk forward.
        if (left < 4 || len < 4 || len > left) {
            log(LOG_WARNING, "%s : Invalid length TLV\n", "rts_sysconfmproc");
            return EINVAL;
        }
        if (type != SYSCONF_TLV_ITEMS) {
            log(LOG_WARNING, "%s : Invalid type TLV (%d)\n", "rts_sysconfmproc", type);
            return EINVAL;
        }
        for (int off = 4; off + 4 <= len; off += 4) {
            uint16_t code;
            memcpy(&code, p + off, 2);
            if (code > 2) {
                log(LOG_WARNING, "%s: Invalid opcode %d ", "rts_sysconfmproc", code);
                return EINVAL;
            }
        }
        int step = rts_round4(len);
        p += step;
        left -= step;
    }
    return 0;
}

int rts_commit_proposalmproc(mbuf* m, mbuf**, rtcb*) {
    if (int err = cfg_check(m, RTS_MSG_PROPOSAL, PROPOSAL_MSG_LEN)) return err;
    int op = rts_hdr(m)->rtm_op;
    return op == RTM_OP_ADD || op == RTM_OP_CHANGE || op == RTM_OP_DELETE || op == RTM_OP_TYPE7 ? 0 : EOPNOTSUPP;
}

void rts_cfgproc_init() {
    rts_msgproc[RTS_MSG_NTBL] = {rts_ntblmproc, 0, 0};
    rts_msgproc[RTS_MSG_RTCS] = {rts_rtcsmproc, 0, 0};
    rts_msgproc[RTS_MSG_IFSTRACE] = {rts_ifsmproc, 0, 0};
    rts_msgproc[RTS_MSG_SYSCONF] = {rts_sysconfmproc, 0, 0};
    rts_msgproc[RTS_MSG_PROPOSAL] = {rts_commit_proposalmproc, 0, 0};
}

}  // namespace rk
