// Protocol domains: the start-up records register the five domains in the order tnp, route,
// local, inet, rawif (so the list reads the other way round), protocol lookup with its
// wildcards, absent protocols refused, and the header-size limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "mbuf_host.h"
#include "netinet/ip/in_rttable.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_usrreq.h"
#include "vm/vm_zone.h"

SET_DECLARE(sysinit_set);
SET_DECLARE(sysctl_set);

namespace rk {

extern domain tnpdomain, routedomain, localdomain, inetdomain, rawifdomain;

namespace {

std::vector<std::string> ran;
void log_maxsockets(void*) { ran.push_back("init_maxsockets"); }
void log_domaininit(void*) { ran.push_back("domaininit"); }
void log_ip_init(void*) { ran.push_back("ip_init"); }
void add_domain(void* d) {
    auto* dp = static_cast<domain*>(d);
    ran.push_back(dp->dom_name);
    net_add_domain(dp);
}

// Runs the kernel's own records of the domain stage, in the set's order, through the
// start-up sort; the zone and timers of domaininit are left out.
void register_domains_once() {
    static bool done;
    if (done) return;
    done = true;
    host::mbuf_setup_once();
    static std::vector<sysinit> recs;
    for (auto** p = reinterpret_cast<sysinit**>(SET_BEGIN(sysinit_set));
         p < reinterpret_cast<sysinit**>(SET_LIMIT(sysinit_set)); p++) {
        sysinit r = **p;
        if (r.subsystem != STARTUP_DOMAINS) continue;
        if (r.func == reinterpret_cast<sysinit_cfunc_t>(net_add_domain)) r.func = add_domain;
        else if (r.func == reinterpret_cast<sysinit_cfunc_t>(domaininit)) r.func = log_domaininit;
        else if (r.func == reinterpret_cast<sysinit_cfunc_t>(init_maxsockets)) r.func = log_maxsockets;
        else if (r.func == reinterpret_cast<sysinit_cfunc_t>(ip_init_startup)) r.func = log_ip_init;
        recs.push_back(r);
    }
    auto** list = static_cast<sysinit**>(malloc((recs.size() + 1) * sizeof(sysinit*), M_TEMP, M_WAITOK));
    for (size_t i = 0; i < recs.size(); i++) list[i] = &recs[i];
    list[recs.size()] = nullptr;
    sysinit_list = list;
    int frame;
    EXPECT_PANIC(mi_startup(&frame), "Shouldn't get here!");
    free(sysinit_list, M_TEMP);
    sysinit_list = nullptr;
}

class Domains : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_domains_once(); }
};

TEST_F(Domains, RegisterInStartupOrderAndListNewestFirst) {
    EXPECT_EQ(ran, (std::vector<std::string>{"init_maxsockets", "domaininit", "tnp", "route",
                                             "local", "internet", "rawif", "ip_init"}));
    std::vector<std::string> list;
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next) list.push_back(dp->dom_name);
    EXPECT_EQ(list, (std::vector<std::string>{"rawif", "internet", "local", "route", "tnp"}));
    EXPECT_EQ(max_linkhdr, 0);  // domaininit's raise did not run here
    EXPECT_EQ(max_datalen, MHLEN - max_hdr);
}

TEST_F(Domains, LookupFindsExactMatchesThenWildcards) {
    protosw* tcp = &inetdomain.dom_protosw[2];
    protosw* raw_any = inetdomain.dom_protoswNPROTOSW - 1;
    struct Case {
        int family, protocol, type;
        protosw* want;
    } cases[] = {
        {AF_ROUTE, 99, SOCK_SEQPACKET, routedomain.dom_protosw},  // any protocol number
        {AF_ROUTE, 99, SOCK_DGRAM, routedomain.dom_protosw},      // any type: socreate checks
        {AF_INET, 99, SOCK_RAW, raw_any},  // the placeholder (type 0) is no fallback
        {AF_INET, 6, SOCK_STREAM, tcp},
        {AF_INET, 99, SOCK_DGRAM, nullptr},
        {AF_UNSPEC, 0, SOCK_STREAM, nullptr},
        {AF_MAX + 5, 0, SOCK_STREAM, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pffindproto(c.family, c.protocol, c.type), c.want) << c.family << "/" << c.protocol << "/" << c.type;
    EXPECT_EQ(pffindtype(AF_INET, SOCK_STREAM), tcp);
    EXPECT_EQ(pffindtype(AF_INET, 0), nullptr);  // the placeholder is never a type match
    EXPECT_EQ(pffindtype(AF_LOCAL, SOCK_DGRAM), &localdomain.dom_protosw[1]);
}

TEST_F(Domains, AbsentProtocolsAndWrongTypesAreRefused) {
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_SEQPACKET, 0, nullptr), EPROTONOSUPPORT);  // no such entry
    EXPECT_EQ(socreate(AF_LOCAL, &so, SOCK_RAW, 0, nullptr), EPROTONOSUPPORT);  // the raw entry is of type 0
    EXPECT_EQ(socreate(AF_TNP, &so, SOCK_DGRAM, 3, nullptr), EPROTONOSUPPORT);  // RDP is no datagram
    EXPECT_EQ(socreate(AF_RAWIF, &so, SOCK_RAW, 0, nullptr), EACCES);  // no credential, no superuser
    EXPECT_EQ(socreate(AF_RAWIF, &so, SOCK_DGRAM, 0, nullptr), EPROTONOSUPPORT);
    EXPECT_EQ(socreate(12, &so, SOCK_STREAM, 0, nullptr), EPROTONOSUPPORT);
    EXPECT_EQ(socreate(AF_ROUTE, &so, SOCK_DGRAM, 99, nullptr), EPROTOTYPE);
    EXPECT_EQ(so, nullptr);
}

TEST_F(Domains, HeaderLimitsKeepRoomForData) {
    int saved_link = max_linkhdr, saved_proto = max_protohdr, old = -1;
    int v = 100;
    ASSERT_EQ(sysctl_kern_ipc_max_protohdr(&old, &v), 0);
    EXPECT_EQ(old, saved_proto);
    struct Case {
        int value;
        int want;
    } cases[] = {{124, 0}, {125, EINVAL}, {-1, EINVAL}, {16, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(sysctl_kern_ipc_max_linkhdr(nullptr, &c.value), c.want) << c.value;
        EXPECT_GE(max_datalen, 0);
        EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
    }
    EXPECT_EQ(max_linkhdr, 16);
    v = 209;
    EXPECT_EQ(sysctl_kern_ipc_max_protohdr(nullptr, &v), EINVAL);  // 16 + 209 > 224
    EXPECT_EQ(sysctl_kern_ipc_max_linkhdr(&old, nullptr), 0);    // a read changes nothing
    EXPECT_EQ(old, 16);
    ASSERT_EQ(sysctl_kern_ipc_max_protohdr(nullptr, &saved_proto), 0);
    ASSERT_EQ(sysctl_kern_ipc_max_linkhdr(nullptr, &saved_link), 0);
}

// The same limits through the tree, by name as a user program finds them.
TEST_F(Domains, HeaderLimitSysctlsRefuseThroughTheTree) {
    static bool registered;
    if (!registered) sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    registered = true;
    const char* text = "kern.ipc.max_linkhdr";
    int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
    size_t len = sizeof oid;
    ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, text, strlen(text), &len), 0);
    u_int n = static_cast<u_int>(len / sizeof(int));
    int saved = max_linkhdr, v = MHLEN - max_protohdr + 1, old = -1;
    size_t oldlen = sizeof old;
    EXPECT_EQ(kernel_sysctl(nullptr, oid, n, &old, &oldlen, &v, sizeof v, nullptr), EINVAL);
    EXPECT_EQ(max_linkhdr, saved);
    v = 20;
    EXPECT_EQ(kernel_sysctl(nullptr, oid, n, nullptr, nullptr, &v, sizeof v, nullptr), 0);
    EXPECT_EQ(max_datalen, MHLEN - 20 - max_protohdr);
    ASSERT_EQ(sysctl_kern_ipc_max_linkhdr(nullptr, &saved), 0);
}

// The routing socket through the socket layer: attach by the creator's privilege, its own
// options beside the socket level, and nothing left after the close.
TEST_F(Domains, RoutingSocketsLiveOnTheSocketLayer) {
    host::callouts_once();
    if (socket_zone == nullptr) {
        init_maxsockets(nullptr);
        socket_zone = zinit("socket", sizeof(socket), maxsockets, ZONE_INTERRUPT, 1);
    }
    host::User root(0), user(100);
    int pcbs = M_PCB->ks_inuse;
    socket *r = nullptr, *u = nullptr;
    ASSERT_EQ(socreate(AF_ROUTE, &r, SOCK_SEQPACKET, 0, &root.p), 0);
    ASSERT_EQ(socreate(AF_ROUTE, &u, SOCK_SEQPACKET, 2, &user.p), 0);
    auto* rcb = static_cast<rtcb*>(r->so_pcb);
    auto* ucb = static_cast<rtcb*>(u->so_pcb);
    EXPECT_EQ(rcb->rtcb_flags & ROUTE_F_SUPERUSER, ROUTE_F_SUPERUSER);
    EXPECT_EQ(ucb->rtcb_flags & ROUTE_F_SUPERUSER, 0u);
    EXPECT_EQ(ucb->rtcb_family, 2);
    EXPECT_EQ(ucb->rtcb_pid, 1100u);
    EXPECT_EQ(user.charged(), 2 * 32768);
    uint32_t seq = 50;
    sockopt s = {SOPT_SET, RTS_SOL_ROUTE, ROUTE_SEQ, &seq, sizeof seq, nullptr};
    EXPECT_EQ(sosetopt(u, &s), 0);
    EXPECT_EQ(ucb->rtcb_seq, 49u);
    int cls = 1;
    sockopt c = {SOPT_SET, SOL_SOCKET, SO_CLASS, &cls, sizeof cls, nullptr};
    EXPECT_EQ(sosetopt(u, &c), 0);  // the protocol sees it too and ignores it
    EXPECT_EQ(u->so_class, 1);
    EXPECT_EQ(soclose(r), 0);
    EXPECT_EQ(soclose(u), 0);
    EXPECT_EQ(M_PCB->ks_inuse, pcbs);
    EXPECT_EQ(user.charged(), 0);
    EXPECT_EQ(routecb_list, nullptr);
}

int slow_calls, ctl_calls;
void count_slow() { slow_calls++; }
void count_ctl(int, sockaddr*, void*) { ctl_calls++; }

TEST(DomainInit, EntryWithoutUsrreqsPanicsAndTimersVisitEveryEntry) {
    host::callouts_once();
    slow_calls = ctl_calls = 0;
    domain* saved = domains;
    protosw sw[2] = {};
    domain d = {99, "broken", nullptr, nullptr, nullptr, sw, sw + 2, nullptr, nullptr, 0, 0};
    sw[0].pr_usrreqs = &nousrreqs;
    sw[0].pr_slowtimo = count_slow;
    sw[0].pr_ctlinput = count_ctl;
    EXPECT_PANIC(net_add_domain(&d), "domaininit: brokensw[1] has no usrreqs!");
    sw[1] = sw[0];
    domains = &d;
    d.dom_next = nullptr;
    pfslowtimo(nullptr);
    pfctlinput(1, nullptr);
    EXPECT_EQ(slow_calls, 2);
    EXPECT_EQ(ctl_calls, 2);
    domains = saved;
}

}  // namespace
}  // namespace rk
