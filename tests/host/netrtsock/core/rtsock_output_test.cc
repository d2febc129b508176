// The routing socket's send path: each of rts_output's ordered checks with its error and
// the statistics cell it counts in, the processor contract (reply in place, new reply,
// reply lists), contiguity of long and chained requests, the veto hook and the pending
// firewall filter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "chassis/crv_failover.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "netrtsock/core/rtsock_msg.h"
#include "nettnp/tnp_master.h"

namespace rk {
namespace {

constexpr int T_ECHO = 4;       // flag 2: not filtered on the backup engine
constexpr int T_LONG = 2;       // flags 1 and 2: may exceed 2048 bytes
constexpr int T_PLAIN = 1;      // no flags
constexpr int T_LIST = 26;
constexpr int T_FILTER = 14;
constexpr int T_NONE = 3;       // no processor

int seen_len, seen_contig, proc_calls, proc_result;

int p_echo(mbuf* req, mbuf**, rtcb*) {
    proc_calls++;
    seen_len = req->m_pkthdr.len;
    seen_contig = req->m_len;
    return proc_result != 0 ? proc_result : RTS_PROC_REPLY;
}

int p_list(mbuf* req, mbuf** reply, rtcb*) {
    proc_calls++;
    mbuf* head = nullptr;
    for (int i = 0; i < 3; i++) {
        mbuf* r = rts_getbuf(40, nullptr, M_DONTWAIT);
        memset(r->m_data, 0, 40);
        memcpy(r->m_data, req->m_data, RTS_MSG_MINLEN);
        rts_hdr(r)->rtm_len = 40;
        r->m_nextpkt = head;
        head = r;
    }
    *reply = head;
    return RTS_PROC_REPLY;
}

struct Sock {
    socket so{};
    rtcb cb{};
    std::unique_ptr<rts_reqstats> stats = std::make_unique<rts_reqstats>();
    explicit Sock(bool su) {
        cb.rtcb_socket = &so;
        cb.rtcb_flags = su ? ROUTE_F_SUPERUSER : 0;
        cb.rtcb_perms = 13;
        cb.rtcb_stats = stats.get();
        so.so_pcb = &cb;
        so.so_rcv.sb_hiwat = 32768;
        so.so_rcv.sb_mbmax = 65536;
    }
    ~Sock() { sbflush(&so.so_rcv); }
    int records() const {
        int n = 0;
        for (mbuf* m = so.so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt) n++;
        return n;
    }
    const rts_stat_cell& cell(int cat, int type, int op) const { return stats->cell[cat][type][op]; }
};

// A request of `len` bytes (header length field `field`, 0: len), in mbufs of `piece` bytes.
mbuf* request(int type, int op, int len, int field = 0, int piece = 0, int version = -1) {
    std::vector<uint8_t> bytes(static_cast<size_t>(len), 0);
    rts_msghdr h = {};
    h.rtm_len = static_cast<uint16_t>(field != 0 ? field : len);
    h.rtm_version = static_cast<uint8_t>(version >= 0 ? version : (type < RTS_N_TYPES ? rts_version(type) : 0));
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_op = static_cast<uint8_t>(op);
    memcpy(bytes.data(), &h, std::min<size_t>(sizeof h, bytes.size()));
    if (piece == 0) piece = std::min(len, MCLBYTES);
    mbuf* top = nullptr;
    mbuf** np = &top;
    for (int off = 0; off < len; off += piece) {
        mbuf* m = off == 0 ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
        int n = std::min(piece, len - off);
        if (n > MLEN - 16) m_clget(m, M_DONTWAIT);
        memcpy(m->m_data, bytes.data() + off, static_cast<size_t>(n));
        m->m_len = n;
        *np = m;
        np = &m->m_next;
    }
    top->m_pkthdr.len = len;
    return top;
}

class Output : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup_once();
        rts_msgproc[T_ECHO] = {p_echo, RTS_MP_NOFILTER, 0};
        rts_msgproc[T_LONG] = {p_echo, RTS_MP_LONG | RTS_MP_NOFILTER, 0};
        rts_msgproc[T_PLAIN] = {p_echo, 0, 0};
        rts_msgproc[T_LIST] = {p_list, 0, 0};
        rts_msgproc[T_FILTER] = {p_echo, RTS_MP_LONG, 0};
    }
    void SetUp() override {
        mbufs_ = host::mbufs_in_use();
        clusters_ = host::clusters_in_use();
        proc_calls = 0;
        proc_result = 0;
    }
    void TearDown() override {
        rts_veto = nullptr;
        rts_filter_enable = 1;
        crv_failover_state = 0;
        tnp_master_re = 0;
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
        EXPECT_EQ(host::clusters_in_use(), clusters_);
    }
    int mbufs_ = 0, clusters_ = 0;
};

TEST_F(Output, OrderedChecksTable) {
    struct Case {
        const char* what;
        int type, op, len, field, piece;
        bool su;
        int want;
        int cat;     // category counted (-1: none)
        bool reached;
    } cases[] = {
        {"19 bytes", T_ECHO, 4, 19, 0, 0, true, ENOBUFS, -1, false},
        {"20-byte header only", T_ECHO, 4, 20, 0, 0, true, 0, RTS_STAT_OK, true},
        {"length field differs", T_ECHO, 4, 20, 24, 0, true, EINVAL, RTS_STAT_ERROR, false},
        {"type 56", 56, 4, 20, 0, 0, true, EOPNOTSUPP, -1, false},
        {"op 0", T_ECHO, 0, 20, 0, 0, true, EOPNOTSUPP, RTS_STAT_ERROR, false},
        {"op 10", T_ECHO, 10, 20, 0, 0, true, EOPNOTSUPP, -1, false},
        {"no processor", T_NONE, 4, 20, 0, 0, true, EOPNOTSUPP, RTS_STAT_ERROR, false},
        {"3000 bytes, long type", T_LONG, 4, 3000, 0, 100, true, 0, RTS_STAT_OK, true},
        {"3000 bytes, other type", T_ECHO, 4, 3000, 0, 0, true, EMSGSIZE, RTS_STAT_ERROR, false},
        {"chained 600 bytes", T_ECHO, 4, 600, 0, 50, true, 0, RTS_STAT_OK, true},
        {"user get", T_ECHO, 4, 20, 0, 0, false, 0, RTS_STAT_OK, true},
        {"user getnext", T_ECHO, 5, 20, 0, 0, false, 0, RTS_STAT_OK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sock s(c.su);
        proc_calls = 0;
        seen_contig = 0;
        mbuf* m = request(c.type, c.op, c.len, c.field, c.piece);
        EXPECT_EQ(rts_output(m, &s.so), c.want) << c.what;
        EXPECT_EQ(proc_calls, c.reached ? 1 : 0) << c.what;
        if (c.reached) EXPECT_GE(seen_contig, std::min(c.len, c.len > 2048 ? 1024 : c.len)) << c.what;
        if (c.cat >= 0 && c.type < RTS_N_TYPES && c.op < RTM_N_OPS)
            EXPECT_EQ(s.cell(c.cat, c.type, c.op).requests, 1u) << c.what;
        if (c.cat == RTS_STAT_ERROR && c.type < RTS_N_TYPES && c.op < RTM_N_OPS)
            EXPECT_EQ(s.cell(RTS_STAT_ERROR, c.type, c.op).request_bytes, uint64_t(c.field ? c.field : c.len)) << c.what;
        EXPECT_EQ(s.records(), c.want == 0 ? 1 : 0) << c.what;
    }
}

TEST_F(Output, EveryStateChangingOpNeedsTheSuperuser) {
    for (int op = 1; op < RTM_N_OPS; op++) {
        Sock user(false), root(true);
        int want = (op == 4 || op == 5) ? 0 : EPERM;
        EXPECT_EQ(rts_output(request(T_ECHO, op, 20), &user.so), want) << op;
        EXPECT_EQ(rts_output(request(T_ECHO, op, 20), &root.so), 0) << op;
    }
}

TEST_F(Output, LockedTypeRefusesChangesOnly) {
    Sock s(true);
    rts_msg_lock(T_ECHO);
    EXPECT_EQ(rts_msg_locked(T_ECHO), 1);
    EXPECT_EQ(rts_output(request(T_ECHO, 1, 20), &s.so), ENOBUFS);
    EXPECT_EQ(s.cell(RTS_STAT_LOCKED, T_ECHO, 1).requests, 1u);
    EXPECT_EQ(rts_output(request(T_ECHO, 4, 20), &s.so), 0);
    rts_msg_unlock(T_ECHO);
    rts_msg_unlock(T_ECHO);
    EXPECT_EQ(rts_msg_locked(T_ECHO), 0);
    EXPECT_EQ(rts_msg_locked(56), 255);
}

TEST_F(Output, BackupEngineFilter) {
    rts_filter_enable = 1;
    tnp_master_re = 0;
    crv_failover_state = 1;
    Sock s(true);  // slave mode 13: may read public objects, not change them
    EXPECT_EQ(rts_output(request(T_PLAIN, 1, 20), &s.so), ENOENT);
    EXPECT_EQ(rts_output(request(T_PLAIN, 4, 20), &s.so), 0);
    EXPECT_EQ(rts_output(request(T_ECHO, 1, 20), &s.so), 0);  // left to the object code
}

TEST_F(Output, VetoAndProcessorErrors) {
    Sock s(true);
    rts_veto = [](mbuf*, rtcb*) -> int { return EACCES; };
    EXPECT_EQ(rts_output(request(T_ECHO, 4, 20), &s.so), EACCES);
    EXPECT_EQ(s.cell(RTS_STAT_VETO, T_ECHO, 4).requests, 1u);
    EXPECT_EQ(proc_calls, 0);
    rts_veto = nullptr;
    proc_result = EEXIST;
    EXPECT_EQ(rts_output(request(T_ECHO, 1, 20), &s.so), EEXIST);
    EXPECT_EQ(s.cell(RTS_STAT_ERROR, T_ECHO, 1).requests, 1u);
    EXPECT_EQ(s.records(), 0);
}

// A reply list is queued only as far as the buffer has room; each reply left out is a gap in
// the delivery counter. A single reply that does not fit fails the request.
TEST_F(Output, RepliesNeverOverfillTheReceiveBuffer) {
    Sock s(true);
    s.so.so_rcv.sb_hiwat = 100;  // room for two 40-byte replies
    s.cb.rtcb_seq = 7;
    EXPECT_EQ(rts_output(request(T_LIST, 4, 20), &s.so), 0);
    EXPECT_EQ(s.records(), 2);
    EXPECT_EQ(s.cell(RTS_STAT_OK, T_LIST, 4).replies, 2u);
    EXPECT_EQ(s.cb.rtcb_seq, 8u);
    EXPECT_EQ(rts_output(request(T_ECHO, 4, 24), &s.so), ENOBUFS);
    EXPECT_EQ(s.records(), 2);
    EXPECT_EQ(s.cb.rtcb_seq, 8u);
}

TEST_F(Output, PendingFilterSurvivesOnlyFilterRequestsAndMemoryErrors) {
    Sock s(true);
    auto pending = [] { return malloc(16, M_IPFW, M_WAITOK); };
    s.cb.rtcb_pending_filter = pending();
    proc_result = ENOMEM;
    EXPECT_EQ(rts_output(request(T_FILTER, 1, 20), &s.so), ENOMEM);
    EXPECT_NE(s.cb.rtcb_pending_filter, nullptr);
    proc_result = EINVAL;
    EXPECT_EQ(rts_output(request(T_FILTER, 1, 20), &s.so), EINVAL);
    EXPECT_EQ(s.cb.rtcb_pending_filter, nullptr);
    s.cb.rtcb_pending_filter = pending();
    proc_result = 0;
    EXPECT_EQ(rts_output(request(T_ECHO, 4, 20), &s.so), 0);
    EXPECT_EQ(s.cb.rtcb_pending_filter, nullptr);
}

TEST_F(Output, VersionMismatchIsOnlyAWarning) {
    Sock s(true);
    for (int i = 0; i < 20; i++) EXPECT_EQ(rts_output(request(T_ECHO, 4, 20, 0, 0, 0), &s.so), 0);
    EXPECT_EQ(proc_calls, 20);
}

}  // namespace
}  // namespace rk
