// Raw-interface sockets on fxp0 against a host peer (tests/kernel/rawif_wire.py): whole frames
// sent out of fxp0.0 reach the peer byte for byte and the peer's UDP acknowledgement comes
// back; uid 1000 cannot open one; hostile lengths, pointers and control data are refused; a
// frame sent while fxp0 is administratively down is refused and never reaches the wire, not
// even once the device is up again; a child sends on the socket its parent closed.
#include "rk_io.h"
#include "rtsock_msgs.h"
#include "rk_inet.h"

using namespace rtsmsg;

namespace {

enum : int { EFAULT = 14, EACCES = 13, EINVAL = 22, EMSGSIZE = 40, EPROTONOSUPPORT = 43, ENETDOWN = 50 };
enum : int { AF_INET = 2, AF_RAWIF = 37, SOCK_DGRAM = 2, SOCK_RAW = 3 };
enum : int { T_IFD = 5, T_IFL = 6, V_IFD = 37, V_IFL = 39 };
constexpr uint16_t ACK_PORT = 7200;
constexpr uint16_t STATE_ADMINDOWN = 0x2;
constexpr int16_t POLLIN_ = 1;
const uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0xaa, 0x00, 0x01};
const uint8_t OUR_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x21};
void* const KERNEL_ADDR = reinterpret_cast<void*>(0xc0100000);

struct msghdr {
    void* name;
    uint32_t namelen;
    k_iovec* iov;
    int iovlen;
    void* control;
    uint32_t controllen;
    int flags;
};
struct unit_cmsg {
    uint32_t len, level, type;
    uint16_t index, pad;
};
static_assert(sizeof(unit_cmsg) == 16);


uint16_t unit_index, dev_index;
int rs, acks;

// fxp0.0's unit and device indexes, read through the routing socket.
bool find_fxp0() {
    uint8_t m[80], r[512];
    header(m, 80, V_IFL, T_IFL, 72, OP_GET, 1);
    m[56] = 5;
    memcpy(m + 72, "fxp0", 5);
    if (send(rs, m) != 0 || take(rs, r, sizeof r) <= 0 || r[3] != T_IFL) return false;
    unit_index = uint16_t(u16(r, 26));
    dev_index = uint16_t(u16(r, 28));
    return unit_index != 0 && dev_index != 0;
}

int set_state(uint16_t state) {
    uint8_t m[72];
    header(m, 72, V_IFD, T_IFD, 72, OP_CHANGE, 2);
    put16(m, 24, dev_index);
    put16(m, 28, state);
    return send(rs, m);
}

// The frame of tag: to the peer, ethertype 0x88b5, the tag padded to 60 bytes.
size_t frame_of(const char* tag, uint8_t* f) {
    memset(f, 0, 60);
    memcpy(f, PEER_MAC, 6);
    memcpy(f + 6, OUR_MAC, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    memcpy(f + 14, tag, strlen(tag));
    return 60;
}

// sendmsg of len bytes at data with control (clen bytes); the result of the call.
int raw_send(int s, const void* data, size_t len, const void* control, uint32_t clen) {
    sockaddr_in to = {16, AF_RAWIF, 0, 0, {}};
    k_iovec iov = {const_cast<void*>(data), len};
    msghdr h = {&to, 16, &iov, 1, const_cast<void*>(control), clen, 0};
    return syscall(SYS_sendmsg, s, &h, 0);
}
int send_tag(int s, const char* tag) {
    uint8_t f[60];
    unit_cmsg c = {16, 0, 20, unit_index, 0};
    return raw_send(s, f, frame_of(tag, f), &c, sizeof c);
}

// The peer's acknowledgement "got <tag>" within a minute.
bool acked(const char* tag) {
    for (int i = 0; i < 60; i++) {
        k_pollfd p = {acks, POLLIN_, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char got[64] = {};
        int n = recvfrom(acks, got, sizeof got - 1, 0, nullptr, nullptr);
        if (n > 4 && same(got, "got ", 4) && strcmp(got + 4, tag) == 0) return true;
    }
    return false;
}

void hostile(int s) {
    static uint8_t big[40000];
    uint8_t f[60];
    frame_of("rawif-hostile", f);
    unit_cmsg c = {16, 0, 20, unit_index, 0};
    struct Case {
        const char* what;
        const void* data;
        size_t len;
        unit_cmsg ctl;
        uint32_t clen;
        const void* cptr;
        int err;
    } cases[] = {
        {"no control data: the local unit, which sends nothing", f, 60, c, 0, nullptr, ENETDOWN},
        {"an absent unit", f, 60, {16, 0, 20, 0x7ff0, 0}, 16, nullptr, ENETDOWN},
        {"a control header of 11 bytes", f, 60, {11, 0, 20, unit_index, 0}, 16, nullptr, EMSGSIZE},
        {"a unit message of 14 bytes", f, 60, {14, 0, 20, unit_index, 0}, 16, nullptr, EMSGSIZE},
        {"a header longer than the control data", f, 60, {200, 0, 20, unit_index, 0}, 16, nullptr, EMSGSIZE},
        {"the frame at a kernel address", KERNEL_ADDR, 60, c, 16, nullptr, EFAULT},
        {"control data at a kernel address", f, 60, c, 16, KERNEL_ADDR, EFAULT},
        {"a frame larger than the send buffer", big, sizeof big, c, 16, nullptr, EMSGSIZE},
    };
    int refused = 0;
    for (const Case& k : cases) {
        const void* cp = k.cptr != nullptr ? k.cptr : (k.clen != 0 ? &k.ctl : nullptr);
        bool ok = raw_send(s, k.data, k.len, cp, k.clen) == -1 && errno == k.err;
        ut_check(ok, k.what);
        refused += ok;
    }
    ut_check(refused == int(sizeof cases / sizeof cases[0]), "every hostile send refused");
}

void unprivileged() {
    int pid = fork();
    if (pid == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
        ut_check(socket(AF_RAWIF, SOCK_RAW, 0) == -1 && errno == EACCES, "uid 1000 opens no raw-interface socket");
        ut_done();
    }
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's run passed");
    ut_check(socket(AF_RAWIF, SOCK_DGRAM, 0) == -1 && errno == EPROTONOSUPPORT, "no datagram type: EPROTONOSUPPORT");
}

// A root child sends on the descriptor it inherited after the parent closed its own: the
// socket lives while any process holds it. The parent then opens a new one.
int shared_after_fork(int s) {
    int pid = fork();
    if (pid == 0) {
        const int32_t ts[2] = {0, 200000000};
        (void)syscall(SYS_nanosleep, ts, nullptr);
        ut_check(send_tag(s, "rawif-child") == 60, "the child sends on the socket the parent closed");
        ut_done();
    }
    ut_check(close(s) == 0, "the parent closes its descriptor");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the child's run passed");
    ut_check(acked("rawif-child"), "the peer got the child's frame");
    int n = socket(AF_RAWIF, SOCK_RAW, 0);
    ut_check(n >= 0, "a new raw-interface socket");
    return n;
}

void admin_down(int s) {
    ut_check(set_state(STATE_ADMINDOWN) == 0, "fxp0 set administratively down");
    ut_check(send_tag(s, "rawif-down") == -1 && errno == ENETDOWN, "a frame for an admin-down device: ENETDOWN");
    ut_check(set_state(0) == 0, "fxp0 up again");
    // The link comes back after its negotiation; until then sends are refused.
    int r = -1;
    for (int i = 0; i < 60 && r != 60; i++) {
        r = send_tag(s, "rawif-2");
        if (r != 60) {
            const int32_t ts[2] = {1, 0};
            (void)syscall(SYS_nanosleep, ts, nullptr);
        }
    }
    ut_check(r == 60, "a frame goes once the link is up");
    ut_check(acked("rawif-2"), "and the peer acknowledges it");
}

}  // namespace

extern "C" int main(int, char**) {
    rs = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(rs >= 0 && find_fxp0(), "fxp0.0 found through the routing socket");
    acks = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET, be16(ACK_PORT), 0, {}};
    ut_check(acks >= 0 && bind(acks, &me, 16) == 0, "acknowledgements on port 7200");
    int s = socket(AF_RAWIF, SOCK_RAW, 0);
    ut_check(s >= 0, "root opens a raw-interface socket");
    ut_print("rawif: sending\n");
    ut_check(send_tag(s, "rawif-1") == 60, "a whole frame sent out of fxp0.0");
    ut_check(acked("rawif-1"), "the peer got it and answered");
    hostile(s);
    unprivileged();
    s = shared_after_fork(s);
    admin_down(s);
    ut_check(send_tag(s, "rawif-end") == 60, "the last frame");
    close(s);
    close(acks);
    close(rs);
    ut_done();
}
