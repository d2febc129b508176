// Listener groups a daemon joins and the events that reach it, from user mode: lo0's unit
// (configured here) bound to a route table (type 32, group 14) and the hostile or unprivileged requests that
// change and report nothing; a multicast join and leave (type 13, group 10); and the module
// /boot/ipsec_demo.ko, loaded in the place of an IPsec module, whose security association an
// asynchronous socket reads as it is made, rekeyed and removed (type 44) and whose
// certificate reply reaches group 17 (type 48).
#include "rtsock_ifs.h"
#include "rk_inet.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EINVAL = 22, EDESTADDRREQ = 39, EMSGSIZE = 40, ENOPROTOOPT = 42 };
enum : int { T_MGR = 13, T_IFRTB = 32, T_SADB = 44, T_PKCS = 48, OP_ADD_GET = 8 };
enum : int { AF_INET = 2, SOCK_DGRAM = 2, IPPROTO_IP = 0, IP_ADD_MEMBERSHIP_IFL = 23 };
constexpr uint32_t OWN_REPORTS = 1u << 30;
constexpr uint32_t DEMO_SPI = 0x5a5a0001, DEMO_SPI2 = 0x5a5a0002, DEMO_CERT = 0xc0ffee;

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

uint8_t buf[8192];
constexpr unsigned LO_INDEX = 6;

// lo0 brought up with unit 0 carrying IPv4 in table 0, as the routing daemon does it; the
// unit's logical-interface index, or 0.
void lo0_msg(uint8_t* m, int type, int op, unsigned unit_index) {
    int len = type == T_IFD || type == T_IFL ? 72 : 60;
    header(m, len, type == T_IFL ? 39 : 37, type, len, op, 2);
    put16(m, 26, unit_index);
    put16(m, 28, LO_INDEX);
    if (type == T_IFD) put16(m, 24, LO_INDEX);
    if (type == T_IFF) m[52] = AF_INET_;
}
unsigned lo0_unit(int s) {
    uint8_t m[72];
    lo0_msg(m, T_IFD, OP_CHANGE, 0);
    if (send(s, m) != 0) return 0;
    lo0_msg(m, T_IFL, OP_ADD_GET, 0);
    if (send(s, m) != 0 || take(s, buf, sizeof buf) <= 0 || buf[3] != T_IFL) return 0;
    unsigned unit = u16(buf, 26);
    lo0_msg(m, T_IFF, OP_ADD, unit);
    return send(s, m) == 0 ? unit : 0;
}
void lo0_down(int s, unsigned unit) {
    uint8_t m[72];
    lo0_msg(m, T_IFF, OP_DELETE, unit);
    int f = send(s, m);
    lo0_msg(m, T_IFL, OP_DELETE, unit);
    ut_check(f == 0 && send(s, m) == 0, "lo0's unit taken down again");
}

// A binding request: 56 bytes as the current version wants, the fields in its first 23.
int bind_req(int s, int op, unsigned ifl, unsigned table, int af = AF_INET_, int len = 56, int version = 35) {
    uint8_t m[56];
    header(m, len, uint8_t(version), T_IFRTB, len < 56 ? 20 : 56, op, 7);
    put16(m, 18, ifl);
    put16(m, 20, table);
    m[22] = uint8_t(af);
    return send(s, m);
}

// Messages of `type` waiting on s, the last one copied to buf; others are skipped.
int count(int s, int type, uint8_t* last) {
    static uint8_t m[8192];
    int n = 0, got;
    while ((got = take(s, m, sizeof m)) > 0)
        if (m[3] == type) {
            n++;
            memcpy(last, m, size_t(got));
        }
    return n;
}

void bindings(int daemon, int listener, unsigned ifl) {
    ut_check(bind_req(daemon, OP_ADD, ifl, 0) == 0, "lo0's unit bound to table 0");
    int n = count(listener, T_IFRTB, buf);
    ut_check(n == 1 && u16(buf, 0) == 28 && buf[2] == 35 && buf[14] == OP_ADD && u16(buf, 18) == ifl &&
                 u16(buf, 20) == 0 && buf[22] == AF_INET_,
             "group 14 hears the binding: type 32, 28 bytes, the unit and table 0");
    ut_check(bind_req(daemon, OP_GET, ifl, 0) == 0 && take(daemon, buf, sizeof buf) == 28 && u32(buf, 4) == 7 &&
                 u16(buf, 20) == 0,
             "a get answers the bound table with the request's seq");

    struct Case {
        const char* what;
        int op, table, af, len, version, err;
        unsigned unit;
    } cases[] = {
        {"a current request of 40 bytes", OP_CHANGE, 0, AF_INET_, 40, 35, EMSGSIZE, ifl},
        {"family 0", OP_CHANGE, 0, 0, 56, 35, ENOPROTOOPT, ifl},
        {"family 200", OP_CHANGE, 0, 200, 56, 35, ENOPROTOOPT, ifl},
        {"no such table", OP_CHANGE, 0x7777, AF_INET_, 56, 35, EDESTADDRREQ, ifl},
        {"the unit index 0xffff", OP_CHANGE, 0, AF_INET_, 56, 35, EINVAL, 0xffff},
        {"no such unit", OP_CHANGE, 0, AF_INET_, 56, 35, ENOENT, 0x7ff0},
    };
    for (const Case& c : cases) ut_check(fails(bind_req(daemon, c.op, c.unit, unsigned(c.table), c.af, c.len, c.version), c.err), c.what);
    ut_check(count(listener, T_IFRTB, buf) == 0, "and report nothing");
    ut_check(bind_req(daemon, OP_GET, ifl, 0) == 0 && take(daemon, buf, sizeof buf) == 28 && u16(buf, 20) == 0,
             "the binding is as it was");
    ut_check(bind_req(daemon, OP_DELETE, ifl, 0) == 0 && count(listener, T_IFRTB, buf) == 1 && buf[14] == OP_DELETE &&
                 u16(buf, 20) == 0xffff,
             "unbinding reports op 3 with no table");
    ut_check(fails(bind_req(daemon, OP_GET, ifl, 0), ENOENT), "an unbound unit has no table");
}

void multicast(int listener, unsigned ifl) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    uint32_t mreq[2] = {be32(0xe0010105), ifl};
    ut_check(setsockopt(u, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, mreq, 8) == 0, "a join of 224.1.1.5 on lo0's unit");
    int n = count(listener, T_MGR, buf);
    ut_check(n == 1 && buf[14] == OP_ADD && buf[18] == AF_INET_ && u16(buf, 24) == 32 && u32(buf, 28) == be32(0xe0010105),
             "group 10 hears the new group");
    close(u);
    n = count(listener, T_MGR, buf);
    ut_check(n == 1 && buf[14] == OP_DELETE && u32(buf, 28) == be32(0xe0010105), "and its end when the socket goes");
}

void ipsec_module(int listener) {
    int a = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(opt(a, ROUTE_FLAGS, 1u << 13) == 0 && opt(a, ROUTE_ASYNC_MODE, ASYNC_IFSTATE) == 0,
             "an asynchronous socket");
    while (take(a, buf, sizeof buf) > 0) {
    }
    int id = syscall(SYS_kldload, "ipsec_demo");
    ut_check(id > 0, "the IPsec test module loads");
    int n = count(a, T_SADB, buf);
    ut_check(n >= 1 && (buf[14] == OP_ADD || buf[14] == OP_CHANGE) && u32(buf, 44) == DEMO_SPI2 && u16(buf, 24) == 44 &&
                 strcmp(reinterpret_cast<char*>(buf + 76), "ipsec-demo-association-with-a-long-name") == 0,
             "the replication client reads the module's SA as it is now");
    n = count(listener, T_PKCS, buf);
    ut_check(n == 1 && u16(buf, 0) == 64 && buf[14] == OP_ADD && u32(buf, 24) == DEMO_CERT,
             "group 17 hears the one certificate reply");
    ut_check(syscall(SYS_kldunload, id) == 0, "the module unloads");
    n = count(a, T_SADB, buf);
    ut_check(n == 1 && buf[14] == OP_DELETE && u32(buf, 44) == DEMO_SPI && buf[57] == 33 && u16(buf, 0) == 76 + 36,
             "its removal: the identity before the rekey, the name cut to 32 characters");
    close(a);
}

void unprivileged(int daemon, int listener, unsigned ifl) {
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    ut_check(fails(bind_req(daemon, OP_ADD, ifl, 0), EPERM) && fails(bind_req(daemon, OP_CHANGE, ifl, 0), EPERM) &&
                 fails(bind_req(daemon, OP_DELETE, ifl, 0), EPERM),
             "binding, rebinding and unbinding: EPERM");
    ut_check(count(listener, T_IFRTB, buf) == 0, "nothing reported");
    ut_check(fails(bind_req(daemon, OP_GET, ifl, 0), ENOENT), "the unit is still unbound, and reads stay open");
    ut_check(fails(syscall(SYS_kldload, "ipsec_demo"), EPERM), "nor can it load the module");
}

}  // namespace

extern "C" int main() {
    int daemon = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    int listener = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(daemon >= 0 && listener >= 0, "two routing sockets");
    ut_check(opt(listener, ROUTE_FLAGS, 1u << 10 | 1u << 14 | 1u << 17 | OWN_REPORTS) == 0,
             "the listener joins groups 10, 14 and 17 and hears its own process");
    unsigned ifl = lo0_unit(daemon);
    ut_check(ifl != 0, "lo0's unit 0 with IPv4");
    bindings(daemon, listener, ifl);
    multicast(listener, ifl);
    ipsec_module(listener);
    lo0_down(daemon, ifl);
    unprivileged(daemon, listener, ifl);
    close(daemon);
    close(listener);
    ut_done();
}
