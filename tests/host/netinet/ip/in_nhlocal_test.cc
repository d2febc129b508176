// Local next hops shared by the addresses of a table, the loopback unit's address requests,
// the lookups of the ".local." units, and the outputs of the permanent next hops, on IPv4
// tables made by the family's own table operation.
#include <gtest/gtest.h>

#include <cstring>

#include "net_world.h"
#include "ipc/mbuf/mbuf.h"
#include "net/if/if_request.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_var.h"
#include "rt_fixture.h"

namespace rk {
namespace {

rtb* table0;
ifd dev;
ifl* units[2];
iff* fams[2];

void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();
    ASSERT_EQ(ip_init_table0(&table0), 0);
    strlcpy(dev.ifd_name, "lt0", sizeof dev.ifd_name);
    ASSERT_EQ(ifd_attach(&dev), 0);
    for (int i = 0; i < 2; i++) {
        units[i] = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        units[i]->ifl_unit = static_cast<uint16_t>(i);
        ASSERT_EQ(ifl_attach(&dev, units[i]), 0);
        fams[i] = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        fams[i]->iff_af = AF_INET;
        fams[i]->iff_procs_ = &in_loop_procs;
        ASSERT_EQ(iff_attach(units[i], fams[i]), 0);
    }
}

const uint8_t* bytes(uint32_t host_order) {
    static uint8_t b[8][4];
    static int next;
    uint8_t* p = b[next++ % 8];
    uint32_t n = htonl(host_order);
    memcpy(p, &n, 4);
    return p;
}

struct Req {
    uint32_t addr = 0, sub = 0, brd = 0;
    u_int addrlen = 32, sublen = 0, brdlen = 0;
    uint8_t flags = 0;
    bool no_addr = false;
};

int request(iff* f, int op, const Req& r, ifa** out = nullptr) {
    ifa_fields q = {};
    q.af_plen = 32;
    q.af_flags = r.flags;
    if (!r.no_addr) q.af_key[IFA_KEY_LOCAL] = {r.addrlen, bytes(r.addr)};
    if (r.sublen != 0) q.af_key[IFA_KEY_DEST] = {r.sublen, bytes(r.sub)};
    if (r.brdlen != 0) q.af_key[IFA_KEY_BROAD] = {r.brdlen, bytes(r.brd)};
    int err = f->iff_procs_->ifarequest(f, op, &q);
    if (out != nullptr) *out = q.af_out;
    return err;
}

class InNhLocal : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        routes_ = table0->rtb_routes;
        mbufs_ = mbstat.m_mtypes[MT_DATA];
    }
    void TearDown() override {
        EXPECT_EQ(table0->rtb_routes, routes_);
        EXPECT_EQ(mbstat.m_mtypes[MT_DATA], mbufs_);
        EXPECT_EQ(in_system_default_address.sin_addr.s_addr, 0u);
    }
    static rnh* nh_at(uint32_t dst) {
        rnh* nh = nullptr;
        rtt::lookup(table0, dst, &nh);
        return nh;
    }
    int routes_ = 0;
    uint32_t mbufs_ = 0;
};

TEST_F(InNhLocal, OneLocalNextHopPerAddressAndTableSharedByUnits) {
    ifa *a = nullptr, *b = nullptr;
    ASSERT_EQ(request(fams[0], RTM_OP_ADD, {.addr = 0x7f000001}, &a), 0);
    ASSERT_NE(a, nullptr);
    rnh* nh = a->ifa_local;
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, RNH_LOCAL);
    EXPECT_EQ(nh->rnh_output, &ip_input);
    EXPECT_EQ(nh_at(0x7f000001), nh);
    EXPECT_EQ(nh_at(0x7f000002), table0->rtb_perm[RTB_PERM_REJECT]);
    EXPECT_EQ(table0->rtb_routes, routes_ + 1);
    // Its gateway is the address; its record sits on the table's local family and, as the
    // only address, became the table primary there (a 127/8 address on lo0 would not).
    ASSERT_NE(nh->rnh_gateway, nullptr);
    EXPECT_EQ(nh->rnh_gateway[1], AF_INET);
    EXPECT_EQ(memcmp(nh->rnh_gateway + 4, bytes(0x7f000001), 4), 0);
    ASSERT_NE(nh->rnh_ifa, nullptr);
    EXPECT_EQ(nh->rnh_ifa->ifa_iff->iff_ifl->ifl_dev, &ifd_local);
    EXPECT_EQ(in_system_default_address.sin_addr.s_addr, htonl(0x7f000001));
    EXPECT_EQ(in_rtb_blockp(table0)->irb_primary, htonl(0x7f000001));

    // The same address on the second unit shares it; the second release frees it.
    ASSERT_EQ(request(fams[1], RTM_OP_ADD, {.addr = 0x7f000001}, &b), 0);
    EXPECT_EQ(b->ifa_local, nh);
    EXPECT_EQ(table0->rtb_routes, routes_ + 1);
    u_int index = nh->rnh_index;
    EXPECT_EQ(request(fams[0], RTM_OP_DELETE, {.addr = 0x7f000001}), 0);
    EXPECT_EQ(nh_at(0x7f000001), nh);
    EXPECT_EQ(request(fams[1], RTM_OP_DELETE, {.addr = 0x7f000001}), 0);
    EXPECT_EQ(nh_at(0x7f000001), table0->rtb_perm[RTB_PERM_REJECT]);
    EXPECT_EQ(ift_lookup(&rnhtable, index), nullptr);
    EXPECT_EQ(in_rtb_blockp(table0)->irb_primary, 0u);

    // Taken and released directly, with the errors of missing arguments.
    rnh* got = nullptr;
    EXPECT_EQ(in_nhlocal(bytes(0x0a000001), fams[0], nullptr), EINVAL);
    EXPECT_EQ(in_nhlocal(bytes(0x0a000001), nullptr, &got), ENOENT);
    fams[1]->iff_rtbid = 0x7000;  // a table that does not exist
    EXPECT_EQ(in_nhlocal(bytes(0x0a000001), fams[1], &got), ENOENT);
    fams[1]->iff_rtbid = 0;
    EXPECT_EQ(got, nullptr);
}

TEST_F(InNhLocal, LoopbackRequestsCheckTheirObjects) {
    struct {
        const char* what;
        int op;
        Req r;
        int err;
    } const cases[] = {
        {"no address", RTM_OP_ADD, {.no_addr = true}, EINVAL},
        {"a broadcast", RTM_OP_ADD, {.addr = 0x7f000001, .brd = 0x7fffffff, .brdlen = 32}, EINVAL},
        {"a subnet of another length", RTM_OP_ADD, {.addr = 0x7f000001, .sub = 0x7f000000, .sublen = 8}, EINVAL},
        {"address 0.0.0.1", RTM_OP_ADD, {.addr = 0x00000001}, EADDRNOTAVAIL},
        {"a group address", RTM_OP_ADD, {.addr = 0xe0000001}, EADDRNOTAVAIL},
        {"a short address", RTM_OP_ADD, {.addr = 0x7f000001, .addrlen = 24}, EADDRNOTAVAIL},
        {"a different subnet", RTM_OP_ADD, {.addr = 0x7f000001, .sub = 0x7f000002, .sublen = 32}, EADDRNOTAVAIL},
        {"delete of nothing", RTM_OP_DELETE, {.addr = 0x7f000001}, ENOENT},
        {"change of nothing", RTM_OP_CHANGE, {.addr = 0x7f000001}, ENOENT},
        {"get of nothing", RTM_OP_GET, {.addr = 0x7f000001}, ENOENT},
        {"an unknown operation", 77, {.addr = 0x7f000001}, EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        ifa* out = reinterpret_cast<ifa*>(1);
        EXPECT_EQ(request(fams[0], c.op, c.r, &out), c.err) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_TRUE(fams[0]->iff_addrs.empty());
    EXPECT_EQ(table0->rtb_routes, routes_);

    // Family 28 on the loopback finds nothing and adds nothing.
    iff six = {};
    six.iff_af = 28;
    six.iff_procs_ = &in_loop_procs;
    EXPECT_EQ(request(&six, RTM_OP_ADD, {.addr = 0x7f000001}), ENOENT);
    EXPECT_EQ(request(&six, RTM_OP_GETNEXT, {.no_addr = true}), ENOENT);
}

TEST_F(InNhLocal, LoopbackAddChangeGetDelete) {
    ifa *a = nullptr, *b = nullptr, *got = nullptr;
    ASSERT_EQ(request(fams[0], RTM_OP_ADD, {.addr = 0x7f000002, .sub = 0x7f000002, .sublen = 32}, &b), 0);
    ASSERT_EQ(request(fams[0], RTM_OP_ADD, {.addr = 0x7f000001, .flags = 0x13}, &a), 0);
    EXPECT_EQ(a->ifa_flags & IN_IFA_REQFLAGS, 0x3) << "only the request's flag bits 0-1 are kept";
    EXPECT_EQ(request(fams[0], RTM_OP_ADD, {.addr = 0x7f000001}), EADDRINUSE);
    EXPECT_EQ(request(fams[0], RTM_OP_GET, {.addr = 0x7f000002}, &got), 0);
    EXPECT_EQ(got, b);
    EXPECT_EQ(request(fams[0], RTM_OP_GETNEXT, {.no_addr = true}, &got), 0);
    EXPECT_EQ(got, a) << "list order: the lower address first";
    EXPECT_EQ(request(fams[0], RTM_OP_GETNEXT, {.addr = 0x7f000001}, &got), 0);
    EXPECT_EQ(got, b);
    EXPECT_EQ(request(fams[0], RTM_OP_CHANGE, {.addr = 0x7f000001, .flags = 0}, &got), 0);
    EXPECT_EQ(got, a);
    EXPECT_EQ(a->ifa_flags & IN_IFA_REQFLAGS, 0);
    EXPECT_EQ(table0->rtb_routes, routes_ + 2);

    // The ".local." family answers lookups only.
    iff* local = iff_find(ifl_find(&ifd_local, 0), AF_INET);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(request(local, RTM_OP_GET, {.addr = 0x7f000001}, &got), 0);
    EXPECT_EQ(got, a->ifa_local->rnh_ifa);
    EXPECT_EQ(request(local, RTM_OP_ADD, {.addr = 0x0a000001}), EOPNOTSUPP);
    EXPECT_EQ(request(local, RTM_OP_GET, {.addr = 0x0a000001}), ENOENT);

    EXPECT_EQ(request(fams[0], RTM_OP_DELETE, {.addr = 0x7f000001}), 0);
    EXPECT_EQ(request(fams[0], RTM_OP_DELETE, {.addr = 0x7f000002, .sub = 0x7f000002, .sublen = 32}), 0);
    EXPECT_TRUE(fams[0]->iff_addrs.empty());
    EXPECT_TRUE(local->iff_addrs.empty());
}

mbuf* packet(uint8_t ttl) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 28;
    m->m_pkthdr.rcv_ifl = m->m_pkthdr.nh_index = 0;
    memset(m->m_data, 0, 28);
    auto* h = mtod<ip*>(m);
    h->ip_vhl = ip_mkvhl(IP_HDRMIN);
    h->ip_len = htons(28);
    h->ip_ttl = ttl;
    h->ip_p = IPPROTO_UDP;
    h->ip_src.s_addr = htonl(0x0a000002);
    h->ip_dst.s_addr = htonl(0x0a000009);
    return m;
}

TEST_F(InNhLocal, PermanentOutputsConsumeWhatTheyRefuse) {
    rnh* recv = table0->rtb_perm[RTB_PERM_RECEIVE];
    rnh* bcast = table0->rtb_perm[RTB_PERM_BROADCAST];
    rnh* mdisc = table0->rtb_perm[RTB_PERM_MDISCARD];
    rnh* reject = table0->rtb_perm[RTB_PERM_REJECT];
    struct {
        const char* what;
        rnh* nh;
        int flags;
        u_int unit;
        int err;
    } const cases[] = {
        {"a local send to a receive next hop", recv, RNH_OUT_LOCAL, 0, EADDRNOTAVAIL},
        {"a local send to a reject next hop", reject, RNH_OUT_LOCAL, 0, EHOSTUNREACH},
        {"a forwarded packet to multicast discard", mdisc, RNH_OUT_FORWARD, 0, EHOSTUNREACH},
        {"a local multicast without a unit", mdisc, RNH_OUT_LOCAL, 0, EHOSTUNREACH},
        {"a local multicast on a unit that cannot send it", mdisc, RNH_OUT_LOCAL, 1, EHOSTUNREACH},
        {"a broadcast through a primary family that cannot send it", bcast, RNH_OUT_LOCAL, 0, EHOSTUNREACH},
        {"a broadcast on a unit that cannot send it", bcast, RNH_OUT_LOCAL, 1, EHOSTUNREACH},
    };
    for (const auto& c : cases) {
        mbuf* m = packet(64);
        m->m_pkthdr.nh_index = static_cast<uint16_t>(c.unit != 0 ? units[c.unit]->ifl_index : 0);
        EXPECT_EQ(c.nh->rnh_output(c.nh, m, c.flags), c.err) << c.what;
    }
    // Without a primary family a broadcast has nowhere to go.
    iff* primary = table0->rtb_primary;
    table0->rtb_primary = nullptr;
    EXPECT_EQ(bcast->rnh_output(bcast, packet(64), RNH_OUT_LOCAL), EDESTADDRREQ);
    table0->rtb_primary = primary;
    // A forwarded packet carrying the link's multicast mark is dropped without an answer.
    mbuf* m = packet(64);
    m->m_flags |= M_BMCAST;
    uint32_t sent = icmpstat.icps_error;
    EXPECT_EQ(reject->rnh_output(reject, m, RNH_OUT_FORWARD), EHOSTUNREACH);
    EXPECT_EQ(icmpstat.icps_error, sent);
}

}  // namespace
}  // namespace rk
