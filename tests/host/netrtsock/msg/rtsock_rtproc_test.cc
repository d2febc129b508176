// Route-table and route requests through the send path against the route model: the
// checks of each processor, the replies of reads, and the sender's origin on the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rt_fixture.h"
#include "ipc/socket/socketvar.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk::rtt {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sock {
    socket so{};
    rtcb cb{};
    explicit Sock(bool su, uint32_t pid = 50) {
        cb.rtcb_socket = &so;
        cb.rtcb_pid = pid;
        cb.rtcb_rtsid = 3;
        cb.rtcb_flags = su ? ROUTE_F_SUPERUSER : 0;
        cb.rtcb_perms = 13;
        so.so_pcb = &cb;
        so.so_rcv.sb_hiwat = 32768;
        so.so_rcv.sb_mbmax = 65536;
    }
    ~Sock() {
        EXPECT_EQ(rts_setflags(&cb, 0), 0);
        sbflush(&so.so_rcv);
    }
    Bytes reply() {
        mbuf* m = so.so_rcv.sb_mb;
        if (m == nullptr) return {};
        so.so_rcv.sb_mb = m->m_nextpkt;
        Bytes b(static_cast<size_t>(m->m_pkthdr.len));
        m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
        m_freem(m);
        so.so_rcv.sb_cc = so.so_rcv.sb_mbcnt = 0;
        return b;
    }
};

mbuf* packet(const Bytes& b) {
    mbuf* m = rts_getbuf(static_cast<int>(b.size()), nullptr, M_DONTWAIT);
    EXPECT_EQ(m_copyback(m, 0, static_cast<int>(b.size()), reinterpret_cast<const char*>(b.data())), 0);
    return m;
}

template <typename Msg>
Bytes message(const Msg& fixed, const Bytes& tail) {
    Bytes b(sizeof fixed);
    memcpy(b.data(), &fixed, sizeof fixed);
    b.insert(b.end(), tail.begin(), tail.end());
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    return b;
}

// A request's fixed part with its header filled for the type's current version.
template <class Msg>
Msg fixed_part(int type, int op) {
    Msg f = {};
    f.h.version = rts_version(type);
    f.h.type = static_cast<uint8_t>(type);
    f.h.fixedlen = sizeof f;
    f.h.op = static_cast<uint8_t>(op);
    return f;
}

rts_rtmsg route_fixed(int op, rtb* t, int bits) {
    rts_rtmsg r = fixed_part<rts_rtmsg>(RTS_MSG_RT, op);
    r.h.seq = 4711;
    r.tableid = t->rtb_id;
    r.af = t->rtb_af;
    r.rtype = RTTYPE_USER;
    r.nhtype = RNH_UNICAST;
    r.keybits = static_cast<uint16_t>(bits);
    return r;
}

Bytes route_tail(uint32_t key, const Bytes& gw) {
    Bytes t = key4(key);
    Bytes g = gw;
    while (g.size() % 4) g.push_back(0);
    t.insert(t.end(), g.begin(), g.end());
    return t;
}

class RouteProcs : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        static bool inited;
        if (!inited) {
            rts_init_lists();
            rts_rtproc_init();
        }
        inited = true;
        recording(false);
        t_ = test_table("proc", serial_++);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(test_table_delete(t_), 0);
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
    static inline int serial_;
    rtb* t_ = nullptr;
};

TEST_F(RouteProcs, AddGetDeleteWithReplyAndReports) {
    Sock daemon(true, 60), listener(false, 61);
    ASSERT_EQ(rts_setflags(&listener.cb, 1u << 7), 0);
    rts_rtmsg add = route_fixed(RTM_OP_ADD, t_, 24);
    add.gwlen = 8;
    EXPECT_EQ(send(daemon, message(add, route_tail(0xc0a80200, sa(0x0a000001)))), 0);
    EXPECT_TRUE(daemon.reply().empty());
    Bytes rep = listener.reply();
    ASSERT_GE(rep.size(), 72u);
    EXPECT_EQ(rep[8], 3);  // the daemon's routing-socket id
    EXPECT_EQ(rep[14], RTM_OP_ADD);
    // A get is answered in the request's buffer with the request's seq.
    EXPECT_EQ(send(daemon, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(0xc0a80200, {}))), 0);
    rep = daemon.reply();
    ASSERT_EQ(rep.size(), 80u);
    EXPECT_EQ(rep[3], RTS_MSG_RT);
    EXPECT_EQ(rep[14], RTM_OP_GET);
    uint32_t seq;
    memcpy(&seq, rep.data() + 4, 4);
    EXPECT_EQ(seq, 4711u);
    EXPECT_EQ(rep[68], 0xc0);
    EXPECT_EQ(rep[56], 8);  // the gateway travels
    // A reader that is not root may get, not delete.
    Sock user(false);
    EXPECT_EQ(send(user, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(0xc0a80200, {}))), 0);
    EXPECT_EQ(send(user, message(route_fixed(RTM_OP_DELETE, t_, 24), route_tail(0xc0a80200, {}))), EPERM);
    EXPECT_EQ(send(daemon, message(route_fixed(RTM_OP_DELETE, t_, 24), route_tail(0xc0a80200, {}))), 0);
    EXPECT_EQ(send(daemon, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(0xc0a80200, {}))), ENOENT);
}

TEST_F(RouteProcs, RouteRequestChecks) {
    Sock s(true);
    struct Case {
        const char* what;
        int want;
        void (*edit)(rts_rtmsg& f, Bytes& tail);
    } cases[] = {
        {"op 8", EOPNOTSUPP, [](rts_rtmsg& f, Bytes&) { f.h.op = 8; }},
        {"value with delete", EOPNOTSUPP, [](rts_rtmsg& f, Bytes&) { f.h.op = RTM_OP_DELETE; f.value = 1; }},
        {"value with get", ENOENT, [](rts_rtmsg& f, Bytes&) { f.h.op = RTM_OP_GET; f.value = 1; }},
        {"gateway length byte 0", EDESTADDRREQ, [](rts_rtmsg& f, Bytes& t) { f.gwlen = 8; t[4] = 0; }},
        {"gateway longer than declared", EMSGSIZE, [](rts_rtmsg& f, Bytes&) { f.gwlen = 4; }},
        {"gateway and member list", EINVAL,
         [](rts_rtmsg& f, Bytes& t) { f.gwlen = 8; f.listkind = RTINFO_UNILIST; f.nhtype = RNH_UNILIST; f.listlen = 4; t.resize(t.size() + 4); }},
        {"list length without kind", EINVAL, [](rts_rtmsg& f, Bytes& t) { f.gwlen = 0; f.listlen = 4; t.resize(8); }},
        {"unknown list kind", EINVAL, [](rts_rtmsg& f, Bytes&) { f.listkind = 9; }},
        {"unilist kind for unicast", EINVAL,
         [](rts_rtmsg& f, Bytes& t) { f.gwlen = 0; f.listkind = RTINFO_UNILIST; f.listlen = 4; t.resize(8); }},
        {"family 0", ENOPROTOOPT, [](rts_rtmsg& f, Bytes&) { f.af = 0; }},
        {"no such table", ENOPROTOOPT, [](rts_rtmsg& f, Bytes&) { f.tableid = 999; }},
        {"parts beyond the message", EMSGSIZE, [](rts_rtmsg& f, Bytes&) { f.addr2len = 40; }},
        {"fixed length 19", EINVAL, [](rts_rtmsg& f, Bytes&) { f.h.fixedlen = 19; }},
        {"current version, fixed length short", EINVAL, [](rts_rtmsg& f, Bytes&) { f.h.fixedlen = 60; }},
        {"fixed length past the end", EMSGSIZE, [](rts_rtmsg& f, Bytes&) { f.h.fixedlen = 200; }},
        {"longer than one buffer without an interface list", EMSGSIZE, [](rts_rtmsg&, Bytes& t) { t.resize(3000); }},
        {"plain add", 0, [](rts_rtmsg&, Bytes&) {}},
    };
    for (const auto& c : cases) {
        rts_rtmsg f = route_fixed(RTM_OP_ADD, t_, 24);
        f.gwlen = 8;
        Bytes tail = route_tail(0xc0a80300, sa(0x0a000002));
        c.edit(f, tail);
        EXPECT_EQ(send(s, message(f, tail)), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
    }
}

// The RPF part of adds and changes: the table's local family gives the interface-list next
// hop, shared by list and by index; a failed request keeps nothing it made.
TEST_F(RouteProcs, RouteAddsWithReversePathLists) {
    Sock s(true), user(false);
    iff* local = local_family(t_);
    ASSERT_NE(local, nullptr);
    const iff_procs* saved = local->iff_procs_;
    iflist* const* lists = &iflt[IFLT_NH_TREE].root;
    ASSERT_EQ(*lists, nullptr);
    auto add = [&](Sock& who, uint32_t dst, const Bytes& rpf, uint16_t index, void (*edit)(rts_rtmsg&) = nullptr) {
        rts_rtmsg f = route_fixed(RTM_OP_ADD, t_, 24);
        f.gwlen = 8;
        f.rpflen = static_cast<uint8_t>(rpf.size());
        f.rpf = index;
        if (edit != nullptr) edit(f);
        Bytes tail = route_tail(dst, sa(0x0a000002));
        tail.insert(tail.end(), rpf.begin(), rpf.end());
        while (tail.size() % 4) tail.push_back(0);
        return send(who, message(f, tail));
    };
    const Bytes list = {5, 0, 3, 0};  // unsorted: the list is kept sorted
    // Without a next-hop procedure on the local family nothing can make the next hop.
    EXPECT_EQ(add(s, 0xc0a80500, list, 0), EOPNOTSUPP);
    EXPECT_EQ(*lists, nullptr);
    local->iff_procs_ = &tf_procs;
    struct Bad {
        const char* what;
        int want;
        Bytes rpf;
        uint16_t index;
        void (*edit)(rts_rtmsg&);
    } bad[] = {
        {"index of no next hop", EDESTADDRREQ, {}, 4000, nullptr},
        {"repeated entry", EINVAL, {3, 0, 3, 0}, 0, nullptr},
        {"list a byte past the message", EMSGSIZE, list, 0, [](rts_rtmsg& f) { f.rpflen = 5; }},
        {"list as long as can be declared", EMSGSIZE, list, 0, [](rts_rtmsg& f) { f.rpflen = 255; }},
        {"route refused after the list", EPERM, list, 0, [](rts_rtmsg& f) { f.nhtype = RNH_HOLD; }},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(add(s, 0xc0a80500, c.rpf, c.index, c.edit), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
        EXPECT_EQ(*lists, nullptr) << c.what;
    }
    EXPECT_EQ(add(user, 0xc0a80500, list, 0), EPERM);
    EXPECT_EQ(*lists, nullptr);
    // Asked for, the add is answered with the RPF next hop's message.
    ASSERT_EQ(rts_setflags(&s.cb, ROUTE_F_IFLREPLY), 0);
    ASSERT_EQ(add(s, 0xc0a80500, list, 0), 0);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 56u);
    EXPECT_EQ(rep[3], RTS_MSG_RNH);
    EXPECT_EQ(rep[14], RTM_OP_ADD);
    EXPECT_EQ(rep[29], RNH_IFLIST);
    uint16_t nh = static_cast<uint16_t>(rep[24] | rep[25] << 8);
    ASSERT_NE(nh, 0);
    ASSERT_EQ(rts_setflags(&s.cb, 0), 0);
    // The same list, and the index alone, name the same next hop.
    EXPECT_EQ(add(s, 0xc0a80600, {3, 0, 5, 0}, 0), 0);
    EXPECT_EQ(add(s, 0xc0a80700, {}, nh), 0);
    EXPECT_TRUE(s.reply().empty());
    for (uint32_t dst : {0xc0a80500u, 0xc0a80600u, 0xc0a80700u}) {
        ASSERT_EQ(send(s, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(dst, {}))), 0);
        rep = s.reply();
        ASSERT_GE(rep.size(), 72u);
        EXPECT_EQ(rep[54] | rep[55] << 8, nh) << std::hex << dst;
        ASSERT_EQ(rep[61], 4) << std::hex << dst;
        EXPECT_EQ(Bytes(rep.end() - 4, rep.end()), (Bytes{3, 0, 5, 0})) << std::hex << dst;
    }
    // A read ignores RPF fields.
    rts_rtmsg get = route_fixed(RTM_OP_GET, t_, 24);
    get.rpf = 4000;
    EXPECT_EQ(send(s, message(get, route_tail(0xc0a80500, {}))), 0);
    s.reply();
    // The last route gone, the next hop and its list go too.
    for (uint32_t dst : {0xc0a80500u, 0xc0a80600u, 0xc0a80700u})
        EXPECT_EQ(send(s, message(route_fixed(RTM_OP_DELETE, t_, 24), route_tail(dst, {}))), 0);
    EXPECT_EQ(rnh_lookup(nh), nullptr);
    EXPECT_EQ(*lists, nullptr);
    local->iff_procs_ = saved;
}

// A family that makes a multicast-route next hop for the interface list a route request
// hands it, and remembers the list as it saw it.
struct MrouteSeen {
    int calls;
    uint32_t kind;
    std::vector<uint16_t> entries;
    uint32_t refs;
};
MrouteSeen mroute_seen;

int mroute_nhrequest(rtb* t, iff* f, int type, uint32_t linkarg, const uint8_t* addr, u_int nhindex, u_int nhifl,
                     uint32_t extra, const void* member, const uint8_t* rewrite, rnh** out) {
    if (type != RNH_MROUTE)
        return tf_nhrequest(t, f, type, linkarg, addr, nhindex, nhifl, extra, member, rewrite, out);
    mroute_seen.calls++;
    mroute_seen.kind = extra;
    if (const auto* l = static_cast<const iflist*>(member)) {
        mroute_seen.entries.assign(l->il_entries, l->il_entries + l->il_count);
        mroute_seen.refs = l->il_refcnt;
    }
    rnh* nh = rnh_alloc2(sizeof(rnh), nhindex, 0);
    nh->rnh_iff = f;
    nh->rnh_type = RNH_MROUTE;
    nh->rnh_output = discard_output;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(nh);
    *out = nh;
    return 0;
}
const iff_procs mroute_procs = {tf_nhresolve, mroute_nhrequest, nullptr, nullptr, nullptr, tf_nhfree,
                                nullptr, nullptr, nullptr};

Bytes u16s(const std::vector<uint16_t>& v) {
    Bytes b;
    for (uint16_t x : v) {
        b.push_back(static_cast<uint8_t>(x));
        b.push_back(static_cast<uint8_t>(x >> 8));
    }
    return b;
}

// Routes with an interface list (multicast routes): the list, read from the end of the
// request and from the whole chain when the request is long, is built sorted and handed to
// the family; the request's own reference goes at its end, on every path.
TEST_F(RouteProcs, InterfaceListRoutes) {
    Sock s(true), user(false);
    iflist* const* lists = &iflt[0].root;  // the tree of family 2's lists
    ASSERT_EQ(*lists, nullptr);
    const iff_procs* saved = fams[0]->iff_procs_;
    fams[0]->iff_procs_ = &mroute_procs;
    mroute_seen = {};
    auto req = [&](int op, uint32_t dst, const Bytes& list, void (*edit)(rts_rtmsg&, Bytes&) = nullptr) {
        rts_rtmsg f = route_fixed(op, t_, 24);
        f.nhtype = RNH_MROUTE;
        f.index2 = static_cast<uint16_t>(units[0]->ifl_index);
        f.listkind = RTINFO_IFLIST;
        f.listlen = static_cast<uint16_t>(list.size());
        Bytes tail = key4(dst);
        tail.insert(tail.end(), list.begin(), list.end());
        while (tail.size() % 4) tail.push_back(0);
        if (edit != nullptr) edit(f, tail);
        return message(f, tail);
    };
    const Bytes list = u16s({9, 3, 5});
    struct Bad {
        const char* what;
        int want;
        Bytes list;
        void (*edit)(rts_rtmsg&, Bytes&);
    } bad[] = {
        {"odd length", EINVAL, list, [](rts_rtmsg& f, Bytes&) { f.listlen = 5; }},
        {"empty list", EINVAL, {}, nullptr},
        {"not a multicast-route next hop", EINVAL, list, [](rts_rtmsg& f, Bytes&) { f.nhtype = RNH_UNICAST; }},
        {"repeated entry", EINVAL, u16s({4, 7, 4}), nullptr},
        {"list past the message", EMSGSIZE, list, [](rts_rtmsg& f, Bytes&) { f.listlen = 10; }},
        {"longest declarable list", EMSGSIZE, list, [](rts_rtmsg& f, Bytes&) { f.listlen = 0xfffe; }},
        {"list starting past the contiguous bytes", EMSGSIZE, list,
         [](rts_rtmsg& f, Bytes& t) {
             f.addi_len = 1000;
             t.insert(t.begin() + 4, 1000, 0);
         }},
        {"RPF list past the message", EMSGSIZE, list, [](rts_rtmsg& f, Bytes&) { f.rpflen = 4; }},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(send(s, req(RTM_OP_ADD, 0xe0000100, c.list, c.edit)), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
        EXPECT_EQ(*lists, nullptr) << c.what;
    }
    EXPECT_EQ(mroute_seen.calls, 0);
    EXPECT_EQ(send(user, req(RTM_OP_ADD, 0xe0000100, list)), EPERM);

    // The family sees the sorted list with the request's reference, and answers with its next
    // hop when the socket asks for it.
    ASSERT_EQ(rts_setflags(&s.cb, ROUTE_F_IFLREPLY), 0);
    ASSERT_EQ(send(s, req(RTM_OP_ADD, 0xe0000100, list)), 0);
    EXPECT_EQ(mroute_seen.calls, 1);
    EXPECT_EQ(mroute_seen.kind, RTINFO_IFLIST);
    EXPECT_EQ(mroute_seen.entries, (std::vector<uint16_t>{3, 5, 9}));
    EXPECT_EQ(mroute_seen.refs, 1u);
    EXPECT_EQ(*lists, nullptr);  // nothing else took the list
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 56u);
    EXPECT_EQ(rep[3], RTS_MSG_RNH);
    EXPECT_EQ(rep[14], RTM_OP_ADD);
    EXPECT_EQ(rep[29], RNH_MROUTE);
    ASSERT_EQ(rts_setflags(&s.cb, 0), 0);

    // A long request: 1500 interfaces, past the bytes the send path makes contiguous.
    std::vector<uint16_t> many;
    for (uint16_t i = 1500; i > 0; i--) many.push_back(i);
    ASSERT_EQ(send(s, req(RTM_OP_CHANGE, 0xe0000100, u16s(many))), 0);
    ASSERT_EQ(mroute_seen.entries.size(), 1500u);
    EXPECT_TRUE(std::is_sorted(mroute_seen.entries.begin(), mroute_seen.entries.end()));
    EXPECT_EQ(mroute_seen.entries.back(), 1500);
    EXPECT_EQ(*lists, nullptr);
    // A long request of another list kind is still refused.
    Bytes longreq = req(RTM_OP_ADD, 0xe0000200, u16s(many), [](rts_rtmsg& f, Bytes&) { f.listkind = RTINFO_NONE; });
    EXPECT_EQ(send(s, longreq), EMSGSIZE);

    // Reads ignore the list (any reader may send one) and answer with the route.
    int calls = mroute_seen.calls;
    EXPECT_EQ(send(user, req(RTM_OP_GET, 0xe0000100, list)), 0);
    rep = user.reply();
    ASSERT_GE(rep.size(), 72u);
    EXPECT_EQ(rep[29], RNH_MROUTE);
    EXPECT_EQ(send(user, req(RTM_OP_GET, 0xe0000100, list, [](rts_rtmsg& f, Bytes&) { f.listlen = 3; })), EINVAL);
    EXPECT_EQ(mroute_seen.calls, calls);
    EXPECT_EQ(*lists, nullptr);
    EXPECT_EQ(send(s, req(RTM_OP_DELETE, 0xe0000100, list)), 0);
    fams[0]->iff_procs_ = saved;
}

// Resolve routes: added with the resolver's parameter word by a socket of the table's
// family, they belong to that socket, which is asked for each host and forgets the route
// when a request deletes or replaces it; closing the socket deletes its routes.
TEST_F(RouteProcs, ResolveRoutesBelongToTheSocket) {
    Sock s(true), user(false);
    s.cb.rtcb_family = AF;
    user.cb.rtcb_family = AF;
    auto word_bytes = [](uint32_t word) {
        Bytes b(4);
        memcpy(b.data(), &word, 4);
        return b;
    };
    auto req = [&](int op, uint32_t dst, uint32_t word, void (*edit)(rts_rtmsg&, Bytes&) = nullptr) {
        rts_rtmsg f = route_fixed(op, t_, 24);
        f.nhtype = RNH_RESOLVE;
        f.listkind = RTINFO_RESOLVE;
        f.listlen = 4;
        Bytes tail = key4(dst);
        Bytes w = word_bytes(word);
        tail.insert(tail.end(), w.begin(), w.end());
        if (edit != nullptr) edit(f, tail);
        return message(f, tail);
    };
    const uint32_t word = rtr_params(32, 3, 5);
    struct Bad {
        const char* what;
        int want;
        uint32_t word;
        void (*edit)(rts_rtmsg&, Bytes&);
    } bad[] = {
        {"resolve next hop without the word", EINVAL, word,
         [](rts_rtmsg& f, Bytes&) { f.listkind = RTINFO_NONE; f.listlen = 0; }},
        {"word of 8 bytes", EINVAL, word, [](rts_rtmsg& f, Bytes& t) { f.listlen = 8; t.resize(t.size() + 4); }},
        {"word for a unicast next hop", EINVAL, word, [](rts_rtmsg& f, Bytes&) { f.nhtype = RNH_UNICAST; }},
        {"hosts no longer than the route", EINVAL, rtr_params(24, 3, 5), nullptr},
        {"hosts longer than a clone key can be", EINVAL, rtr_params(300, 3, 5), nullptr},
        {"word past the message", EMSGSIZE, word, [](rts_rtmsg& f, Bytes&) { f.keybits = 64; }},
        {"longest declarable word", EMSGSIZE, word, [](rts_rtmsg& f, Bytes&) { f.listlen = 0xffff; }},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(send(s, req(RTM_OP_ADD, 0xc0a80900, c.word, c.edit)), c.want) << c.what;
        EXPECT_EQ(s.cb.rtcb_routes, nullptr) << c.what;
    }
    Sock other(true);  // a socket of no family: whose hosts would it resolve?
    EXPECT_EQ(send(other, req(RTM_OP_ADD, 0xc0a80900, word)), EPROTOTYPE);
    EXPECT_EQ(send(user, req(RTM_OP_ADD, 0xc0a80900, word)), EPERM);

    ASSERT_EQ(send(s, req(RTM_OP_ADD, 0xc0a80900, word)), 0);
    ASSERT_NE(s.cb.rtcb_routes, nullptr);
    rt* r = s.cb.rtcb_routes->route;
    ASSERT_EQ(r->rt_nh->rnh_type, RNH_RESOLVE);
    EXPECT_EQ(r->rt_nh->rnh_rt, r);
    EXPECT_EQ(reinterpret_cast<rnh_resolve*>(r->rt_nh)->rnhr_params, word);
    // A route get shows the word as the route's list.
    ASSERT_EQ(send(user, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(0xc0a80900, {}))), 0);
    Bytes rep = user.reply();
    ASSERT_EQ(rep.size(), 76u);
    EXPECT_EQ(rep[31], RTINFO_RESOLVE);
    EXPECT_EQ(Bytes(rep.begin() + 72, rep.end()), word_bytes(word));

    // A host the next hop cannot place: the socket gets a type-11 request, numbered from its
    // own counter, with the address cut to its bits.
    s.cb.rtcb_seq = 41;
    const uint8_t host[4] = {0xc0, 0xa8, 0x09, 0xff};
    rt* found = r;
    EXPECT_EQ(rts_resolve(&s.cb, r->rt_nh, 3, 25, host, &found), 0);
    EXPECT_EQ(found, nullptr);
    rep = s.reply();
    ASSERT_EQ(rep.size(), 32u);
    EXPECT_EQ(rep[3], RTS_MSG_RESOLVE);
    EXPECT_EQ(rep[4], 42);
    EXPECT_EQ(rep[8], 1);  // origin: the kernel
    EXPECT_EQ(rep[12], 28);
    EXPECT_EQ(rep[14], RTM_OP_ADD);
    EXPECT_EQ(rep[18], AF);
    EXPECT_EQ(rep[20] | rep[21] << 8, r->rt_nh->rnh_index);
    EXPECT_EQ(rep[22], 3);
    EXPECT_EQ(rep[26], 25);
    EXPECT_EQ(Bytes(rep.begin() + 28, rep.end()), (Bytes{0xc0, 0xa8, 0x09, 0x80}));
    // No room: the request is refused, and nothing is counted as delivered.
    s.so.so_rcv.sb_hiwat = 16;
    EXPECT_EQ(rts_resolve(&s.cb, r->rt_nh, 3, 32, host, nullptr), ENOBUFS);
    EXPECT_EQ(rts_resolve(&s.cb, r->rt_nh, 3, 300, host, nullptr), EINVAL);
    s.so.so_rcv.sb_hiwat = 32768;
    EXPECT_EQ(s.cb.rtcb_seq, 42u);
    EXPECT_TRUE(s.reply().empty());

    // Replaced by a change, the old route is forgotten and the new one kept.
    ASSERT_EQ(send(s, req(RTM_OP_CHANGE, 0xc0a80900, rtr_params(30, 1, 1))), 0);
    ASSERT_NE(s.cb.rtcb_routes, nullptr);
    EXPECT_EQ(s.cb.rtcb_routes->next, nullptr);
    r = s.cb.rtcb_routes->route;
    EXPECT_EQ(reinterpret_cast<rnh_resolve*>(r->rt_nh)->rnhr_params, rtr_params(30, 1, 1));
    // Deleted by any privileged socket's request, it is forgotten too.
    EXPECT_EQ(send(other, message(route_fixed(RTM_OP_DELETE, t_, 24), route_tail(0xc0a80900, {}))), 0);
    EXPECT_EQ(s.cb.rtcb_routes, nullptr);
    // Closing the socket deletes the routes it still holds.
    ASSERT_EQ(send(s, req(RTM_OP_ADD, 0xc0a80900, word)), 0);
    ASSERT_EQ(send(s, req(RTM_OP_ADD, 0xc0a80a00, word)), 0);
    rtcb_delete_allroutes(&s.cb);
    EXPECT_EQ(s.cb.rtcb_routes, nullptr);
    for (uint32_t dst : {0xc0a80900u, 0xc0a80a00u})
        EXPECT_EQ(send(s, message(route_fixed(RTM_OP_GET, t_, 24), route_tail(dst, {}))), ENOENT);
}

TEST_F(RouteProcs, RouteStatistics) {
    Sock s(false);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80400, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001, nullptr, RTF_COUNT), 0);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80500, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    auto req = [&](int op, int kind, uint32_t key) {
        rts_rtsmsg f = fixed_part<rts_rtsmsg>(RTS_MSG_RTSTATS, op);
        f.kind = static_cast<uint8_t>(kind);
        f.tableid = t_->rtb_id;
        f.af = AF;
        f.rtype = RTTYPE_USER;
        f.keybits = 24;
        return message(f, key4(key));
    };
    // Kind 0 fills nothing: the counter block travels zeroed.
    ASSERT_EQ(send(s, req(RTM_OP_GET, 0, 0xc0a80400)), 0);
    Bytes rep = s.reply();
    ASSERT_EQ(rep.size(), 36u + 4 + 20);
    EXPECT_EQ(rep[32], 20);
    EXPECT_EQ(Bytes(rep.begin() + 40, rep.end()), Bytes(20, 0));
    ASSERT_EQ(send(s, req(RTM_OP_GET, 1, 0xc0a80400)), 0);
    rep = s.reply();
    EXPECT_EQ(rep[56], 1);  // the counter block's marker bytes
    EXPECT_EQ(rep[57], 3);
    EXPECT_EQ(send(s, req(RTM_OP_GET, 1, 0xc0a80600)), ENOENT);
    EXPECT_EQ(send(s, req(RTM_OP_GET, 1, 0xc0a80500)), EPROTONOSUPPORT);  // not a counting route
    EXPECT_EQ(send(s, req(RTM_OP_TYPE7, 1, 0xc0a80400)), EPERM);
    Sock root(true);
    EXPECT_EQ(send(root, req(RTM_OP_TYPE7, 1, 0xc0a80400)), EOPNOTSUPP);
    EXPECT_TRUE(s.reply().empty());
}

TEST_F(RouteProcs, NextHopRequests) {
    Sock s(true);
    rnh* nh = t_->rtb_perm[RTB_PERM_DISCARD];
    ASSERT_NE(nh, nullptr);
    auto req = [&](int op, u_int index) {
        rts_rnhmsg f = fixed_part<rts_rnhmsg>(RTS_MSG_RNH, op);
        f.h.seq = 9;
        f.index = static_cast<uint16_t>(index);
        f.af = AF;
        f.type = nh->rnh_type;
        return f;
    };
    ASSERT_EQ(send(s, message(req(RTM_OP_GET, nh->rnh_index), {})), 0);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 56u);
    EXPECT_EQ(rep[3], RTS_MSG_RNH);
    EXPECT_EQ(rep[14], RTM_OP_GET);
    EXPECT_EQ(rep[24] | rep[25] << 8, nh->rnh_index);
    EXPECT_EQ(rep[29], nh->rnh_type);
    struct Case {
        const char* what;
        int want;
        void (*edit)(rts_rnhmsg& f, Bytes& tail);
    } cases[] = {
        {"list length without kind", EINVAL, [](rts_rnhmsg& f, Bytes& t) { f.listlen = 4; t.resize(4); }},
        {"unknown kind on a change", EINVAL, [](rts_rnhmsg& f, Bytes&) { f.h.op = RTM_OP_CHANGE; f.listkind = 7; }},
        {"gateway length byte 0", EMSGSIZE, [](rts_rnhmsg& f, Bytes& t) { f.gwlen = 8; t.assign(8, 0); }},
        {"gateway past the message", EMSGSIZE, [](rts_rnhmsg& f, Bytes&) { f.gwlen = 8; }},
        {"add of a plain kind", EOPNOTSUPP, [](rts_rnhmsg& f, Bytes&) { f.h.op = RTM_OP_ADD_GET; f.index = 0; }},
        {"service list on another type", EINVAL, [](rts_rnhmsg& f, Bytes& t) { f.listkind = 5; f.listlen = 4; t.resize(4); }},
    };
    for (const auto& c : cases) {
        rts_rnhmsg f = req(RTM_OP_GET, nh->rnh_index);
        Bytes tail;
        c.edit(f, tail);
        EXPECT_EQ(send(s, message(f, tail)), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
    }
}

// A sample next hop made through the socket takes the sample part as its parameters and
// answers with them; a sample part that is not whole words, too long, or past the message is
// refused before anything is made.
TEST_F(RouteProcs, SampleNextHopThroughTheSocket) {
    Sock s(true);
    dev.ifd_attr[IFDA_KIND + 1] = 6;  // a device kind that takes sampled copies
    rt *r1 = nullptr, *r2 = nullptr;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x0c000000, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r1), 0);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x0d000000, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000002, &r2), 0);
    Bytes members;
    for (rt* r : {r1, r2}) {
        Bytes e(RNHS_ELEM_LEN, 0);
        e[0] = RNHS_ELEM_LEN;
        e[6] = static_cast<uint8_t>(r->rt_nh->rnh_index);
        e[7] = static_cast<uint8_t>(r->rt_nh->rnh_index >> 8);
        members.insert(members.end(), e.begin(), e.end());
    }
    auto req = [&](int op, const Bytes& sample, int declared) {
        rts_rnhmsg f = fixed_part<rts_rnhmsg>(RTS_MSG_RNH, op);
        f.af = AF;
        f.type = RNH_SAMPLE;
        f.tableid = t_->rtb_id;
        f.listkind = RTS_LIST_MEMBERS;
        f.listlen = static_cast<uint16_t>(members.size());
        f.samplelen = static_cast<uint8_t>(declared);
        Bytes tail = sample;
        while (tail.size() % 4) tail.push_back(0);
        tail.insert(tail.end(), members.begin(), members.end());
        return message(f, tail);
    };
    uint32_t before = M_RTNEXTHOP->ks_inuse;
    struct Case {
        const char* what;
        Bytes sample;
        int declared;
        int want;
    } cases[] = {
        {"part of a word", Bytes(6, 1), 6, EINVAL},
        {"more words than a sample holds", Bytes(4 * (RNHS_MAX_WORDS + 1), 1), 4 * (RNHS_MAX_WORDS + 1), EINVAL},
        {"declared past the message", Bytes(8, 1), 252, EMSGSIZE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(s, req(RTM_OP_ADD_GET, c.sample, c.declared)), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
        EXPECT_EQ(M_RTNEXTHOP->ks_inuse, before) << c.what;
    }
    Bytes words = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(send(s, req(RTM_OP_ADD_GET, words, 8)), 0);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 56u + 8);
    EXPECT_EQ(rep[29], RNH_SAMPLE);
    EXPECT_EQ(rep[49], 8);
    u_int index = rep[24] | rep[25] << 8;
    auto* sample = reinterpret_cast<rnh_sample*>(rnh_lookup(index));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->rnhs_nwords, 2);
    EXPECT_EQ(Bytes(sample->rnhs_params, sample->rnhs_params + 8), words);
    size_t at = 56u + rts_round4(rep[37]) + rts_round4(rep[38]) + rep[48];
    EXPECT_EQ(Bytes(rep.begin() + static_cast<long>(at), rep.begin() + static_cast<long>(at) + 8), words);
    EXPECT_EQ(rep[44], RTS_LIST_MEMBERS);
    // Deleted through the socket too: the delete names the unit whose family frees it.
    rts_rnhmsg d = fixed_part<rts_rnhmsg>(RTS_MSG_RNH, RTM_OP_DELETE);
    d.af = AF;
    d.type = RNH_SAMPLE;
    d.index = static_cast<uint16_t>(index);
    d.ifl = static_cast<uint16_t>(units[0]->ifl_index);
    EXPECT_EQ(send(s, message(d, {})), 0);
    EXPECT_EQ(rnh_lookup(index), nullptr);
    dev.ifd_attr[IFDA_KIND + 1] = 0;
}

// Next-hop statistics over unicast next hops of the default table, found by index or by
// their members' gateways.
TEST_F(RouteProcs, NextHopStatistics) {
    Sock s(false);
    rt* sub = ifroute_add(dflt(), 0x0b000000, 24, RTTYPE_IFDEST, 1);
    ASSERT_NE(sub, nullptr);
    rnh* nhs[3];
    for (int i = 0; i < 3; i++) {
        rt* r = nullptr;
        ASSERT_EQ(route_req(dflt(), RTM_OP_ADD, 0x0c000000 + (uint32_t(i) << 8), 24, RTTYPE_USER, RNH_UNICAST,
                            0x0b000001 + uint32_t(i), &r), 0);
        nhs[i] = r->rt_nh;
        nhs[i]->rnh_bytes = 1000u * (i + 1);
        nhs[i]->rnh_packets = 10u * (i + 1);
        nhs[i]->rnh_statflags = 0;
    }
    auto req = [&](int mode, int index, int kind, const Bytes& list, int type = RNH_UNICAST) {
        rts_rnhsmsg f = fixed_part<rts_rnhsmsg>(RTS_MSG_RNHSTATS, RTM_OP_GET);
        f.index = static_cast<uint16_t>(index);
        f.af = AF;
        f.type = static_cast<uint8_t>(type);
        f.mode = static_cast<uint8_t>(mode);
        f.listkind = static_cast<uint8_t>(kind);
        f.listlen = static_cast<uint16_t>(list.size());
        return message(f, list);
    };
    auto totals = [&](const Bytes& rep, uint64_t* bytes, uint64_t* pkts) {
        memcpy(bytes, rep.data() + 24, 8);
        memcpy(pkts, rep.data() + 32, 8);
        return rep[18] | rep[19] << 8;
    };
    uint64_t bytes = 0, pkts = 0;
    ASSERT_EQ(send(s, req(1, nhs[1]->rnh_index, 0, {})), 0);
    Bytes rep = s.reply();
    ASSERT_EQ(rep.size(), 52u);
    EXPECT_EQ(totals(rep, &bytes, &pkts), nhs[1]->rnh_index);
    EXPECT_EQ(bytes, 2000u);
    EXPECT_EQ(pkts, 20u);
    EXPECT_EQ(nhs[1]->rnh_statflags, 0);  // a read changes no mode
    ASSERT_EQ(send(s, req(0, nhs[1]->rnh_index, 0, {})), 0);
    totals(s.reply(), &bytes, &pkts);
    EXPECT_EQ(bytes, 0u);
    // Three members by gateway: the sum, under the first one's index.
    Bytes list;
    for (int i = 0; i < 3; i++) {
        Bytes e(44, 0);
        e[0] = 44;
        e[2] = RNH_UNICAST;
        Bytes g = sa(0x0b000001 + uint32_t(i));
        std::copy(g.begin(), g.end(), e.begin() + 36);
        list.insert(list.end(), e.begin(), e.end());
    }
    ASSERT_EQ(send(s, req(1, 0, 3, list, RNH_UNILIST)), 0);
    EXPECT_EQ(totals(s.reply(), &bytes, &pkts), nhs[0]->rnh_index);
    EXPECT_EQ(bytes, 6000u);
    EXPECT_EQ(pkts, 60u);
    struct Case {
        const char* what;
        Bytes msg;
        int want;
    } cases[] = {
        {"no such next hop", req(1, 0xfff0, 0, {}), ENOENT},
        {"mode bit 3", req(8, nhs[0]->rnh_index, 0, {}), EINVAL},
        {"mode 2 on a plain PC", req(2, nhs[0]->rnh_index, 0, {}), EOPNOTSUPP},
        {"indexed list", req(1, 0, 4, Bytes(44, 0), RNH_INDEXED), EINVAL},
        {"list without kind", req(1, 0, 0, Bytes(4, 0)), EINVAL},
        {"entry longer than the list", req(1, 0, 3, Bytes{200, 0, RNH_UNICAST, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RNH_UNILIST), EINVAL},
        {"member naming nothing", req(1, 0, 3, [] { Bytes e(44, 0); e[0] = 44; e[2] = RNH_UNICAST; Bytes g = sa(0x0b0000f0);
                                                 std::copy(g.begin(), g.end(), e.begin() + 36); return e; }(), RNH_UNILIST), ENOENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(s, c.msg), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(route_req(dflt(), RTM_OP_DELETE, 0x0c000000 + (uint32_t(i) << 8), 24), 0);
    rt_delete(dflt(), sub);
}

// The flags byte of a next-hop request reaches the family that makes the target.
uint32_t seen_linkarg;
int recording_nhrequest(rtb* t, iff*, int type, uint32_t linkarg, const uint8_t*, u_int, u_int, uint32_t,
                        const void*, const uint8_t*, rnh** out) {
    seen_linkarg = linkarg;
    return rt_table_getnh(t, type, out);
}

TEST_F(RouteProcs, NextHopFlagsReachTheFamily) {
    Sock s(true);
    static const iff_procs procs = {nullptr, recording_nhrequest, nullptr, nullptr, nullptr, tf_nhfree,
                                    nullptr, nullptr, nullptr};
    const iff_procs* saved = fams[3]->iff_procs_;
    fams[3]->iff_procs_ = &procs;
    rts_rnhmsg f = fixed_part<rts_rnhmsg>(RTS_MSG_RNH, RTM_OP_ADD_GET);
    f.af = AF;
    f.type = RNH_INDIRECT;
    f.target_type = RNH_DISCARD;
    f.ifl = static_cast<uint16_t>(units[3]->ifl_index);
    f.tableid = t_->rtb_id;
    f.nhflags = 0x5a;
    seen_linkarg = 0;
    ASSERT_EQ(send(s, message(f, {})), 0);
    EXPECT_EQ(seen_linkarg, 0x5au);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 56u);
    rts_rnhmsg d = fixed_part<rts_rnhmsg>(RTS_MSG_RNH, RTM_OP_DELETE);
    d.af = AF;
    d.type = RNH_INDIRECT;
    d.index = static_cast<uint16_t>(rep[24] | rep[25] << 8);
    EXPECT_EQ(send(s, message(d, {})), 0);
    fams[3]->iff_procs_ = saved;
}

// Statistics queued for loadable code: the counters' halves joined, the caller's seq; a
// message the receive buffer has no room for is dropped.
TEST_F(RouteProcs, NextHopStatisticsQueuedOnASocket) {
    Sock s(false);
    rnh* nh = t_->rtb_perm[RTB_PERM_DISCARD];
    int mbufs = host::mbufs_in_use();
    rts_rnhsm_reply(&s.so, nh, 1, 2, 3, 4, 77);
    Bytes rep = s.reply();
    ASSERT_EQ(rep.size(), sizeof(rts_rnhsmsg));
    EXPECT_EQ(rep[3], RTS_MSG_RNHSTATS);
    uint32_t seq;
    uint64_t bytes, packets;
    memcpy(&seq, rep.data() + 4, 4);
    memcpy(&bytes, rep.data() + 24, 8);
    memcpy(&packets, rep.data() + 32, 8);
    EXPECT_EQ(seq, 77u);
    EXPECT_EQ(packets, uint64_t{2} << 32 | 1);
    EXPECT_EQ(bytes, uint64_t{4} << 32 | 3);
    EXPECT_EQ(rep[18] | rep[19] << 8, nh->rnh_index);
    s.so.so_rcv.sb_hiwat = sizeof(rts_rnhsmsg) - 1;
    rts_rnhsm_reply(&s.so, nh, 1, 0, 1, 0, 78);
    EXPECT_TRUE(s.reply().empty());
    EXPECT_EQ(host::mbufs_in_use(), mbufs);
}

TEST_F(RouteProcs, RouteMatch) {
    Sock s(false);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80800, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    auto req = [&](int op, int mode, uint32_t key, int bits) {
        rts_rtmmsg f = fixed_part<rts_rtmmsg>(RTS_MSG_RTMATCH, op);
        f.tableid = t_->rtb_id;
        f.af = AF;
        f.mode = static_cast<uint8_t>(mode);
        f.keybits = static_cast<uint16_t>(bits);
        return message(f, key4(key));
    };
    ASSERT_EQ(send(s, req(RTM_OP_GET, 0, 0xc0a80805, 32)), 0);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 72u);
    EXPECT_EQ(rep[3], RTS_MSG_RT);
    EXPECT_EQ(rep[14], RTM_OP_GET);
    EXPECT_EQ(rep[42], 24);
    EXPECT_EQ(send(s, req(RTM_OP_GETNEXT, 0, 0xc0a80805, 32)), EOPNOTSUPP);
    EXPECT_EQ(send(s, req(RTM_OP_GET, 6, 0xc0a80805, 32)), EOPNOTSUPP);
    Bytes shortkey = req(RTM_OP_GET, 0, 0xc0a80805, 64);  // key words beyond the message
    EXPECT_EQ(send(s, shortkey), EMSGSIZE);
}

// A family's group lookup: the group is the /32 route of the key in the table, and "next"
// the first /32 route after it.
int test_getgroup(rtb* t, int op, u_int keybits, const uint8_t* key, rt** out) {
    if (keybits != 32) return EINVAL;
    rt* r = rn_find(t, 32, key, RTTYPE_USER, 0, 0, 0);
    if (op == RTM_OP_GETNEXT) return EOPNOTSUPP;  // the processor passes the lookup's error on
    *out = r;
    return 0;
}

TEST_F(RouteProcs, MulticastGroups) {
    Sock s(false);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xe0000105, 32, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    auto req = [&](int op, uint32_t key, int bits, int af) {
        rts_mgrmsg f = fixed_part<rts_mgrmsg>(RTS_MSG_MGR, op);
        f.h.seq = 77;
        f.tableid = t_->rtb_id;
        f.af = static_cast<uint8_t>(af);
        f.keybits = static_cast<uint16_t>(bits);
        return message(f, key4(key));
    };
    EXPECT_EQ(send(s, req(RTM_OP_GET, 0xe0000105, 32, AF)), ENOPROTOOPT) << "no group lookup";
    route_procs procs = *t_->rtb_procs;
    const route_procs* saved = t_->rtb_procs;
    procs.rp_getgroup = test_getgroup;
    t_->rtb_procs = &procs;
    ASSERT_EQ(send(s, req(RTM_OP_GET, 0xe0000105, 32, AF)), 0);
    Bytes rep = s.reply();
    ASSERT_EQ(rep.size(), 32u);
    EXPECT_EQ(rep[3], RTS_MSG_MGR);
    EXPECT_EQ(rep[14], RTM_OP_GET);
    EXPECT_EQ(rep[4] | rep[5] << 8 | rep[6] << 16 | rep[7] << 24, 77);
    EXPECT_EQ(rep[18], AF);
    EXPECT_EQ(rep[20] | rep[21] << 8, t_->rtb_id);
    EXPECT_EQ(rep[24], 32);
    EXPECT_EQ(Bytes(rep.begin() + 28, rep.end()), key4(0xe0000105));
    struct Case {
        const char* what;
        Bytes msg;
        int want;
    };
    const Case cases[] = {
        {"no such group", req(RTM_OP_GET, 0xe0000106, 32, AF), ENOENT},
        {"the lookup's error", req(RTM_OP_GETNEXT, 0xe0000105, 32, AF), EOPNOTSUPP},
        {"bad key length", req(RTM_OP_GET, 0xe0000105, 24, AF), EINVAL},
        {"an add from a reader's socket", req(RTM_OP_ADD, 0xe0000105, 32, AF), EPERM},
        {"family above 45", req(RTM_OP_GET, 0xe0000105, 32, 46), ENOPROTOOPT},
        {"key past the message", req(RTM_OP_GET, 0xe0000105, 64, AF), EMSGSIZE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(s, c.msg), c.want) << c.what;
        EXPECT_TRUE(s.reply().empty()) << c.what;
    }
    Sock root(true);
    EXPECT_EQ(send(root, req(RTM_OP_ADD, 0xe0000105, 32, AF)), EOPNOTSUPP) << "groups are only read";
    t_->rtb_procs = saved;
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0xe0000105, 32), 0);
}

TEST_F(RouteProcs, TableAddAndGetByName) {
    Sock s(true);
    rts_rtbmsg f = fixed_part<rts_rtbmsg>(RTS_MSG_RTB, RTM_OP_ADD);
    f.tableid = RTB_ID_BYNAME;
    f.af = AF;
    f.attr = 1;
    f.namelen = 20;  // "tb" and its zero, within 20 declared bytes
    Bytes name(20, 0);
    name[0] = 't';
    name[1] = 'b';
    name[2] = static_cast<uint8_t>(serial_);
    f.namelen = 20;
    ASSERT_EQ(send(s, message(f, name)), 0);
    f.h.op = RTM_OP_GET;
    ASSERT_EQ(send(s, message(f, name)), 0);
    Bytes rep = s.reply();
    ASSERT_GE(rep.size(), 60u);
    EXPECT_EQ(rep[3], RTS_MSG_RTB);
    EXPECT_EQ(rep[44], 4);  // "tb", the serial byte, the zero
    rtb* t = rt_table_lookup(AF, static_cast<u_int>(rep[24] | rep[25] << 8));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table_delete(t), 0);
    // A name longer than 128 characters cannot be named.
    Bytes big(132, 'x');
    f.namelen = 130;
    EXPECT_EQ(send(s, message(f, big)), EINVAL);
}

}  // namespace
}  // namespace rk::rtt
