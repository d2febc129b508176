// lo0 configured the way the routing daemon does it, through the routing socket: the device
// brought up, unit 0, its IPv4 family in table 0 and 127.0.0.1; the address then answers the
// interface ioctls and carries a datagram. Refused: a second unit 0, family 28, an absent
// table, deletes of objects still in use, every change from uid 1000, malformed messages.
// Taken down again in reverse order; lo0 itself stays.
#include "rk_io.h"
#include "rtsock_msgs.h"
#include "rk_inet.h"

using namespace rtsmsg;

namespace {

enum : int {
    EPERM = 1, ENOENT = 2, EFAULT = 14, EBUSY = 16, EEXIST = 17, EINVAL = 22, EMSGSIZE = 40,
    EPROTONOSUPPORT = 43
};
enum : int { T_IFD = 5, T_IFL = 6, T_IFF = 7, T_IFA = 8, OP_ADD_GET = 8 };
enum : int { V_IFD = 37, V_IFL = 39, V_IFF = 37, V_IFA = 36 };
enum : int { AF_INET = 2, AF_INET6 = 28, SOCK_DGRAM = 2 };
constexpr int LO_INDEX = 6;
constexpr uint16_t STATE_ADMINDOWN = 0x2;
constexpr uint32_t LOOP = 0x7f000001;

struct ifreq {
    char name[16];
    sockaddr_in addr;
};
constexpr unsigned long SIOCGIFADDR_ = 0xc0206921, SIOCGIFFLAGS_ = 0xc0206911;
constexpr uint16_t IFF_UP_ = 0x1, IFF_LOOPBACK_ = 0x8;

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

int rs;            // the daemon's routing socket
uint8_t reply[2048];

// Sends m; 0 or the errno. Replies of reads land in `reply`.
int request(const uint8_t* m) {
    while (take(rs, reply, sizeof reply) > 0) {
    }
    if (send(rs, m) != 0) return errno;
    int op = m[14];
    if (op == OP_GET || op == OP_ADD_GET) return take(rs, reply, sizeof reply) > 0 ? 0 : -1;
    return 0;
}

void dev_msg(uint8_t* m, int op, uint16_t state) {
    header(m, 72, V_IFD, T_IFD, 72, op, 1);
    put16(m, 24, LO_INDEX);
    put16(m, 28, state);
}
void unit_msg(uint8_t* m, int op, uint16_t unit, uint16_t index) {
    header(m, 72, V_IFL, T_IFL, 72, op, 2);
    put16(m, 24, unit);
    put16(m, 26, index);
    put16(m, 28, LO_INDEX);
}
void fam_msg(uint8_t* m, int op, uint16_t unit_index, int af, uint16_t table) {
    header(m, 60, V_IFF, T_IFF, 60, op, 3);
    put16(m, 26, unit_index);
    put16(m, 28, LO_INDEX);
    put16(m, 50, table);
    m[52] = uint8_t(af);
}
void addr_msg(uint8_t* m, int op, uint16_t unit_index, uint32_t addr) {
    header(m, 60, V_IFA, T_IFA, 56, op, 4);
    put16(m, 26, unit_index);
    put16(m, 28, LO_INDEX);
    put16(m, 30, 32);
    m[36] = AF_INET;
    put16(m, 44, 32);  // the local address key
    put32(m, 56, be32(addr));
}

uint16_t lo_state() {
    uint8_t m[72];
    dev_msg(m, OP_GET, 0);
    return request(m) == 0 && u16(reply, 24) == LO_INDEX ? uint16_t(u16(reply, 28)) : 0xffff;
}

uint32_t lo_address(int s) {
    ifreq r{};
    memcpy(r.name, "lo0", 4);
    return ioctl(s, SIOCGIFADDR_, &r) == 0 ? be32(r.addr.addr) : 0;
}
uint16_t lo_flags(int s) {
    ifreq r{};
    memcpy(r.name, "lo0", 4);
    return ioctl(s, SIOCGIFFLAGS_, &r) == 0 ? *reinterpret_cast<uint16_t*>(&r.addr) : 0;
}

// A datagram from and to 127.0.0.1 on one socket.
bool loops_datagram() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {16, AF_INET, uint16_t(0x5a1d), be32(LOOP), {}};
    char got[8] = {};
    bool ok = bind(s, &a, 16) == 0 && sendto(s, "lo0 up", 6, 0, &a, 16) == 6 &&
              recvfrom(s, got, sizeof got, 0, nullptr, nullptr) == 6 && same(got, "lo0 up", 6);
    close(s);
    return ok;
}

uint16_t configure() {
    uint8_t m[80];
    ut_check((lo_state() & STATE_ADMINDOWN) != 0, "lo0 starts administratively down");
    dev_msg(m, OP_CHANGE, 0);
    ut_check(request(m) == 0 && lo_state() == 0, "a device change brings lo0 up");

    unit_msg(m, OP_ADD_GET, 0, 0);
    uint16_t unit = request(m) == 0 && reply[3] == T_IFL ? uint16_t(u16(reply, 26)) : 0;
    ut_check(unit != 0 && u16(reply, 24) == 0 && u16(reply, 28) == LO_INDEX, "lo0.0 added, its index answered");
    unit_msg(m, OP_ADD, 0, 0);
    ut_check(request(m) == EEXIST, "a second lo0.0: EEXIST");

    fam_msg(m, OP_ADD, unit, AF_INET6, 0);
    ut_check(request(m) == EPROTONOSUPPORT, "family 28 on lo0: EPROTONOSUPPORT");
    fam_msg(m, OP_ADD, unit, AF_INET, 999);
    ut_check(request(m) == ENOENT, "IPv4 in an absent table: ENOENT");
    fam_msg(m, OP_ADD_GET, unit, AF_INET, 0);
    ut_check(request(m) == 0 && reply[3] == T_IFF && reply[52] == AF_INET && u16(reply, 26) == unit,
             "IPv4 on lo0.0 in table 0");

    addr_msg(m, OP_ADD, unit, LOOP);
    ut_check(request(m) == 0, "127.0.0.1 added");
    ut_check(request(m) != 0, "and not twice");
    return unit;
}

void in_use_and_malformed(uint16_t unit) {
    uint8_t m[80];
    fam_msg(m, OP_DELETE, unit, AF_INET, 0);
    ut_check(request(m) == EBUSY, "the family with an address: EBUSY");
    unit_msg(m, OP_DELETE, 0, unit);
    ut_check(request(m) == EBUSY, "the unit with a family: EBUSY");
    dev_msg(m, OP_DELETE, 0);
    ut_check(request(m) == EBUSY, "lo0 with a unit: EBUSY");
    unit_msg(m, OP_ADD, 1, 0);
    m[56] = 40;  // a name part past the end
    ut_check(request(m) == EMSGSIZE, "a unit message whose name runs past its end: EMSGSIZE");
    unit_msg(m, OP_ADD, 1, 0);
    put16(m, 0, 40);
    ut_check(request(m) != 0, "a unit message shorter than its fixed part is refused");
    ut_check(sendto(rs, reinterpret_cast<const void*>(0xc0100000), 72, 0, nullptr, 0) == -1 && errno == EFAULT,
             "a kernel address as the message: EFAULT");
}

// A child that gave up root: every change refused, nothing changed.
void as_uid_1000(uint16_t unit) {
    int pid = fork();
    if (pid == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
        uint8_t m[80];
        int refused = 0;
        dev_msg(m, OP_CHANGE, STATE_ADMINDOWN);
        refused += request(m) == EPERM;
        unit_msg(m, OP_ADD, 1, 0);
        refused += request(m) == EPERM;
        unit_msg(m, OP_DELETE, 0, unit);
        refused += request(m) == EPERM;
        fam_msg(m, OP_DELETE, unit, AF_INET, 0);
        refused += request(m) == EPERM;
        addr_msg(m, OP_DELETE, unit, LOOP);
        refused += request(m) == EPERM;
        addr_msg(m, OP_ADD, unit, 0x7f000002);
        refused += request(m) == EPERM;
        ut_check(refused == 6, "uid 1000: every change to lo0 is EPERM");
        ut_check(lo_state() == 0, "uid 1000 still reads lo0");
        ut_done();
    }
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's run passed");
}

void teardown(uint16_t unit) {
    uint8_t m[80];
    addr_msg(m, OP_DELETE, unit, LOOP);
    ut_check(request(m) == 0, "127.0.0.1 deleted");
    fam_msg(m, OP_DELETE, unit, AF_INET, 0);
    ut_check(request(m) == 0, "the family deleted");
    unit_msg(m, OP_DELETE, 0, unit);
    ut_check(request(m) == 0, "lo0.0 deleted");
    dev_msg(m, OP_DELETE, STATE_ADMINDOWN);
    ut_check(request(m) == 0, "a delete of lo0 without units is served");
    ut_check(lo_state() == STATE_ADMINDOWN, "as a change: lo0 stays, down again");
}

}  // namespace

extern "C" int main(int, char**) {
    rs = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(rs >= 0, "the daemon's routing socket");
    uint16_t unit = configure();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ut_check(lo_address(s) == LOOP, "SIOCGIFADDR of lo0: 127.0.0.1");
    ut_check((lo_flags(s) & (IFF_UP_ | IFF_LOOPBACK_)) == (IFF_UP_ | IFF_LOOPBACK_), "lo0 is up and a loopback");
    ut_check(loops_datagram(), "a datagram to 127.0.0.1 comes back");
    in_use_and_malformed(unit);
    as_uid_1000(unit);
    ut_check(lo_address(s) == LOOP, "127.0.0.1 is still there");
    teardown(unit);
    ut_check(lo_address(s) == 0, "no address on lo0 any more");
    close(s);
    close(rs);
    ut_done();
}
