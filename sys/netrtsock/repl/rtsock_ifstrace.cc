// A look inside the replication engine: message 50 returns the raw state of one queued entry
// (asked for by sequence, or following every replication message to a tracing socket), the
// producer and consumer steps can be logged, and net.ifstate_clients lists the clients.
#include <stdarg.h>

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk {

int rts_ifstate_log_level = 0;
int rts_ifstate_log_producer_id = -1;
int rts_ifstate_log_consumer_id = -1;
int rts_ifstate_log_suppress_type = 0;
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_level, CTLFLAG_RW, &rts_ifstate_log_level, 0);
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_producer_id, CTLFLAG_RW, &rts_ifstate_log_producer_id, 0);
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_consumer_id, CTLFLAG_RW, &rts_ifstate_log_consumer_id, 0);
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_suppress_type, CTLFLAG_RW, &rts_ifstate_log_suppress_type, 0);

// Room for the largest identity block of any type; a route table's, with its two names,
// is the largest.
constexpr int IFS_INFO_MAX = 512;
static_assert(sizeof(rtb_snapshot) <= IFS_INFO_MAX);

int rts_ifsmlen(ifstate* e) { return IFSTRACE_MSG_LEN + rts_round4(rts_ifstate_info(e, nullptr)); }

int rts_ifsmput(int op, uint32_t seq, ifstate* e, mbuf* m) {
    uint8_t info[IFS_INFO_MAX] = {};
    int infolen = rts_ifstate_info(e, nullptr);
    if (infolen > IFS_INFO_MAX) panic("rts_ifsmput: identity of %d bytes", infolen);
    // An identity that fills other than it announced is not passed on: zeros of the
    // announced size keep the message as long as its length function said.
    int wrote = rts_ifstate_info(e, info);
    if (wrote != infolen) {
        log(LOG_ERR, "rts_ifsmput: type %d identity wrote %d bytes, announced %d\n", ifs_type(e), wrote, infolen);
        memset(info, 0, sizeof info);
    }
    rts_ifsmsg b = {};
    b.h.len = static_cast<uint16_t>(IFSTRACE_MSG_LEN + rts_round4(infolen));
    b.h.version = rts_version(RTS_MSG_IFSTRACE);
    b.h.type = RTS_MSG_IFSTRACE;
    b.h.seq = seq;
    b.h.fixedlen = IFSTRACE_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.priv = rts_ifstate_is_private(&e->ifs_h) ? 1 : 0;
    b.type = e->ifs_h.ifs_type;
    b.seq_lo = static_cast<uint32_t>(e->ifs_h.ifs_seq);
    b.seq_hi = static_cast<uint32_t>(e->ifs_h.ifs_seq >> 32);
    for (int i = 0; i < 3; i++) b.clients[i] = e->ifs_clients[i];
    b.client_refs = e->ifs_client_refs;
    b.sender_rtsid = e->ifs_h.ifs_sender_rtsid;
    b.sender_pid = e->ifs_h.ifs_sender_pid;
    b.infolen = static_cast<uint16_t>(infolen);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    if (infolen != 0) rts_wput(&w, info, infolen);
    return w.total;
}

int rts_ifstate_request(int op, uint32_t seq_lo, uint32_t seq_hi, ifstate** out) {
    uint64_t want = static_cast<uint64_t>(seq_hi) << 32 | seq_lo;
    *out = nullptr;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EINVAL;
    ifstate* e = rts_ifstate_queue.first();
    while (e != nullptr && e->ifs_h.ifs_seq < want) e = ifstate_queue::next(e);
    if (e == nullptr) return ENOENT;
    if (op == RTM_OP_GETNEXT && e->ifs_h.ifs_seq == want) e = ifstate_queue::next(e);
    if (e == nullptr) return ENOENT;
    *out = e;
    return 0;
}

int rts_ifsmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFSTRACE), IFSTRACE_MSG_LEN)) return err;
    rts_ifsmsg b;
    (void)read_fixed(m, &b);
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    SplGuard g(splnet);
    ifstate* e;
    if (int err = rts_ifstate_request(op, b.seq_lo, b.seq_hi, &e); err != 0) return err;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_ifsmproc", rts_ifsmlen(e), [&](mbuf* r) { return rts_ifsmput(op, seq, e, r); });
}

int rts_ifstrace(int op, ifstate_handle* h, mbuf** mp) {
    ifstate* e = ifs_of(h);
    int len = rts_ifsmlen(e);
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    int put = rts_ifsmput(op, 0, e, m);
    if (put != len) panic("rts_ifstrace length mismatch");
    *mp = m;
    return -1;
}

// ---------------------------------------------------------------- logs

static void rts_ifstate_log(int id, const char* tag, ifstate_handle* h, const char* fmt, va_list ap) {
    ifstate* e = ifs_of(h);
    int type = h->ifs_type;
    if (type < 32 && (static_cast<uint32_t>(rts_ifstate_log_suppress_type) & (1u << type))) return;
    char text[101];
    vsnprintf(text, sizeof text, fmt, ap);
    log(LOG_DEBUG, "%s:%d:%s\n", tag, id, text);
    const rts_ifstate_methods* m = rts_ifs_methods(type);
    if (m != nullptr && m->log != nullptr) {
        char obj[200] = {};
        m->log(e, tag, obj, sizeof obj, 0);
        log(LOG_DEBUG, "%s", obj);
    }
    char line[200];
    int n = snprintf(line, sizeof line, "%s %p seq %lld ", tag, static_cast<void*>(e),
                     static_cast<long long>(h->ifs_seq));
    const char* names[3] = {"add %#x ", "chg %#x ", "del %#x"};
    for (int i = 0; i < 3; i++)
        if (e->ifs_clients[i] != 0 && n < static_cast<int>(sizeof line))
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), names[i], e->ifs_clients[i]);
    log(LOG_DEBUG, "%.198s\n", line);
}

void rts_ifstate_log_producer(ifstate_handle* h, const char* fmt, ...) {
    if (!(rts_ifstate_log_level & 1)) return;
    int id = static_cast<int>(rts_ifstate_sender_pid());
    if (rts_ifstate_log_producer_id != -1 && rts_ifstate_log_producer_id != id) return;
    va_list ap;
    va_start(ap, fmt);
    rts_ifstate_log(id, "IFS_P", h, fmt, ap);
    va_end(ap);
}

void rts_ifstate_log_consumer(int id, ifstate_handle* h, const char* fmt, ...) {
    if (!(rts_ifstate_log_level & 2)) return;
    if (rts_ifstate_log_consumer_id != -1 && rts_ifstate_log_consumer_id != id) return;
    va_list ap;
    va_start(ap, fmt);
    rts_ifstate_log(id, "IFS_C", h, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- net.ifstate_clients

static int sysctl_ifcl_dump(SYSCTL_HANDLER_ARGS) {
    SplGuard g(splnet);
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next) {
        char line[128];
        char name[IFS_NAMELEN + 1] = {};
        memcpy(name, c->name, IFS_NAMELEN);
        long long seq = c->position != nullptr ? static_cast<long long>(c->position->ifs_h.ifs_seq) : -1;
        int n = snprintf(line, sizeof line, "client num %d type %d name %s del %d resync %d interests 0x%x seq %lld\n",
                         c->number, c->type, name, c->suppress_del, c->resync, c->interests, seq);
        if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
        if (int err = SYSCTL_OUT(req, line, static_cast<size_t>(n)); err != 0) return err;
    }
    // A string: the reader always gets its terminating zero.
    return SYSCTL_OUT(req, "", 1);
}
SYSCTL_PROC(_net, OID_AUTO, ifstate_clients, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_ifcl_dump, "A");

}  // namespace rk
