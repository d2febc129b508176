// Jails: entering one, the refusals, and the address rules of jailed sockets.
#include "cred_fixture.h"
#include "kern/fd/filedesc.h"
#include "memtree_fixture.h"

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

class Jail : public credt::CredFixture {};

// A jail's path is a directory a process reaches through its descriptor table.
struct Files {
    proc* p;
    explicit Files(TestProc& t) : p(&t.p) {
        static char keep[1];
        static bool made;
        if (!made) {
            for (const char* f : {"/jail/keep", "/jail/cell/keep"}) EXPECT_NE(memtree_add(f, keep, 0, 0, 0444), nullptr);
            made = true;
        }
        p->p_fd = fdinit(p);
    }
    ~Files() { fdfree(p); }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
};

constexpr uint32_t IP = 0x0a000005;  // 10.0.0.5
constexpr uint32_t net(uint32_t host) { return __builtin_bswap32(host); }

TEST_F(Jail, EnterAndRefuseNesting) {
    TestProc t({0, 0, 0}, {0, 0, 0});
    Files files(t);
    jail_record j = {JAIL_VERSION, "/jail/cell", "cell.example", IP};
    jail_args a = {&j};
    ASSERT_EQ(jail(&t.p, &a), 0);
    ASSERT_NE(t.p.p_prison, nullptr);
    EXPECT_NE(t.p.p_flag & P_INJAIL, 0u);
    EXPECT_STREQ(t.p.p_prison->pr_host, "cell.example");
    EXPECT_EQ(t.p.p_prison->pr_ip, IP);
    EXPECT_EQ(t.p.p_prison->pr_ref, 1);
    EXPECT_EQ(jail(&t.p, &a), EPERM) << "a jailed superuser cannot jail again";
}

TEST_F(Jail, Refusals) {
    TestProc user({100, 100, 100}, {0, 0, 0}), root({0, 0, 0}, {0, 0, 0});
    Files files(root);
    jail_record j = {JAIL_VERSION, "/jail", "h", IP};
    jail_args a = {&j};
    EXPECT_EQ(jail(&user.p, &a), EPERM);
    j.version = 1;
    EXPECT_EQ(jail(&root.p, &a), EINVAL);
    j.version = JAIL_VERSION;

    // A bad host name or path frees the prison (the fixture counts prisons).
    char host[] = "h";
    char path[] = "/jail";
    j = {JAIL_VERSION, path, host, IP};
    host::copy_hook = credt::fail_bad_addr;
    for (const void* bad : {static_cast<const void*>(host), static_cast<const void*>(path)}) {
        credt::bad_user_addr = bad;
        EXPECT_EQ(jail(&root.p, &a), EFAULT);
        EXPECT_EQ(root.p.p_prison, nullptr);
    }
    std::string longname(MAXHOSTNAMELEN, 'n');
    j.hostname = longname.c_str();
    host::copy_hook = nullptr;
    EXPECT_EQ(jail(&root.p, &a), ENAMETOOLONG);
    EXPECT_EQ(root.p.p_flag & P_INJAIL, 0u);
}

TEST_F(Jail, LocalAddressRules) {
    TestProc free_proc({0, 0, 0}, {}), jailed({0, 0, 0}, {});
    prison* pr = credt::test_prison("cell", IP);
    credt::put_in(jailed, pr);
    struct Row {
        TestProc* t;
        int host_order;
        uint32_t in, out;
        int want;
    } rows[] = {
        {&free_proc, 1, 0x01020304, 0x01020304, 0},
        {&jailed, 1, 0, IP, 0},
        {&jailed, 0, 0, net(IP), 0},
        {&jailed, 1, IP, IP, 0},
        {&jailed, 0, net(IP), net(IP), 0},
        {&jailed, 1, 0x0a000006, 0x0a000006, 1},
        {&jailed, 0, net(0x0a000006), net(0x0a000006), 1},
    };
    for (const Row& r : rows) {
        uint32_t ip = r.in;
        EXPECT_EQ(prison_ip(&r.t->p, r.host_order, &ip), r.want) << std::hex << r.in;
        EXPECT_EQ(ip, r.out) << std::hex << r.in;
    }
    uint32_t lo = net(0x7f000001);
    prison_remote_ip(&jailed.p, 0, &lo);
    EXPECT_EQ(lo, net(IP)) << "loopback is the prison's own address";
    lo = 0x7f000001;
    prison_remote_ip(&free_proc.p, 1, &lo);
    EXPECT_EQ(lo, 0x7f000001u);
    prison_free(pr);
}

TEST_F(Jail, InterfaceAddressesHidden) {
    TestProc jailed({0, 0, 0}, {});
    prison* pr = credt::test_prison("cell", IP);
    credt::put_in(jailed, pr);
    struct Sin {
        uint8_t len, family;
        uint16_t port;
        uint32_t addr;
        char zero[8];
    };
    Sin own = {16, 2, 0, net(IP), {}}, other = {16, 2, 0, net(IP + 1), {}}, link = {16, 18, 0, 0, {}};
    auto sa = [](const Sin& s) { return reinterpret_cast<const sockaddr*>(&s); };
    EXPECT_EQ(prison_if(&jailed.p, sa(own)), 0);
    EXPECT_EQ(prison_if(&jailed.p, sa(other)), 1);
    EXPECT_EQ(prison_if(&jailed.p, sa(link)), 1);
    jail_socket_unixiproute_only = 0;
    EXPECT_EQ(prison_if(&jailed.p, sa(link)), 0);
    jail_socket_unixiproute_only = 1;
    prison_free(pr);
}

}  // namespace
}  // namespace rk
