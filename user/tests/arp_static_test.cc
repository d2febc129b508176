// Static and published ARP entries through the routing socket, driven by a peer on fxp0
// (192.0.2.2/24 here): malformed requests are refused with nothing made, the superuser pins
// 192.0.2.7 to a MAC (permanent) and publishes 192.0.2.50, uid 1000 may neither add nor delete.
// The peer then asks over UDP port 7100 for datagrams to 192.0.2.7 ("send") and for the
// entries' deletion ("unpin"); "exit" ends the program.
#include "as_uid.h"
#include "rtsock_msgs.h"
#include "rk_inet.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, EINVAL = 22, EDESTADDRREQ = 39, EADDRNOTAVAIL = 49 };
enum : int { AF_INET = 2, AF_LINK = 18, SOCK_DGRAM = 2, T_ROUTE = 2, T_IFF = 7, V_ROUTE = 38 };
enum : int { RT_IFHOST = 9, NH_OWNMAC = 0, NH_UNICAST = 2 };
enum : uint8_t { PUBLISHED = 0x20, PERMANENT = 0x40 };
constexpr uint32_t PINNED = 0xc0000207, PUBLIC = 0xc0000232, OURS = 0xc0000202;
const uint8_t PINNED_MAC[6] = {2, 0, 0, 0xbb, 0, 7}, PUBLIC_MAC[6] = {2, 0, 0, 0xbb, 0, 0x50};

unsigned unit_index, table_id;

// A link-level gateway of 20 bytes: type 6, a four-byte name, then the MAC.
struct gateway {
    uint8_t len = 20, family = AF_LINK, index[2] = {}, type = 6, nlen = 4, alen = 6, slen = 0;
    uint8_t data[12] = {'f', 'x', 'p', '0'};
};
gateway link_of(const uint8_t* mac) {
    gateway g;
    memcpy(g.data + 4, mac, 6);
    return g;
}

// An interface host route request for addr/bits with next-hop type nh and ARP flags.
int arp_req(int s, int op, uint32_t addr, int nh, uint8_t flags, const gateway* g, int bits = 32) {
    uint8_t m[96];
    int len = 72 + (g != nullptr ? 20 : 0);
    header(m, len, V_ROUTE, T_ROUTE, 68, op, 3);
    put16(m, 24, table_id);
    m[26] = AF_INET;
    m[27] = RT_IFHOST;
    m[29] = uint8_t(nh);
    m[30] = flags;
    put16(m, 38, unit_index);
    put16(m, 42, unsigned(bits));
    for (int i = 0; i < 4; i++) m[68 + i] = uint8_t(addr >> (24 - 8 * i));
    if (g != nullptr) {
        m[56] = 20;
        memcpy(m + 72, g, 20);
    }
    return send(s, m);
}

void refusals(int s) {
    gateway good = link_of(PINNED_MAC);
    gateway inet = good, short_mac = good, long_name = good;
    inet.family = AF_INET;
    short_mac.alen = 4;
    long_name.nlen = 12;
    struct bad {
        const char* what;
        int error;
        uint32_t addr;
        int nh;
        uint8_t flags;
        const gateway* g;
        int bits;
    };
    const bad cases[] = {
        {"published without permanent", EINVAL, PINNED, NH_UNICAST, PUBLISHED, &good, 32},
        {"an own MAC not both published and permanent", EINVAL, PINNED, NH_OWNMAC, PERMANENT, &good, 32},
        {"a gateway of the internet family", EADDRNOTAVAIL, PINNED, NH_UNICAST, PERMANENT, &inet, 32},
        {"a four-byte hardware address", EINVAL, PINNED, NH_UNICAST, PERMANENT, &short_mac, 32},
        {"a name leaving no room for the MAC", EINVAL, PINNED, NH_UNICAST, PERMANENT, &long_name, 32},
        {"an address on no subnet of the unit", EADDRNOTAVAIL, 0x0a090909, NH_UNICAST, PERMANENT, &good, 32},
        {"our own address", EADDRNOTAVAIL, OURS, NH_UNICAST, PERMANENT, &good, 32},
        {"a /24", EADDRNOTAVAIL, PINNED, NH_UNICAST, PERMANENT, &good, 24},
        {"a permanent entry without a MAC", EDESTADDRREQ, PINNED, NH_UNICAST, PERMANENT, nullptr, 32},
    };
    for (const bad& c : cases) {
        char line[96] = "refused: ";
        memcpy(line + 9, c.what, strlen(c.what) + 1);
        ut_check(fails(arp_req(s, OP_ADD, c.addr, c.nh, c.flags, c.g, c.bits), c.error), line);
    }
    ut_check(fails(arp_req(s, OP_DELETE, PINNED, NH_UNICAST, 0, nullptr), EADDRNOTAVAIL),
             "and none of them made an entry");
}

void unprivileged(int s) {
    as_uid_1000([s] {
        gateway g = link_of(PUBLIC_MAC);
        int refused = fails(arp_req(s, OP_ADD, PINNED + 1, NH_UNICAST, PERMANENT, &g), EPERM);
        refused += fails(arp_req(s, OP_CHANGE, PINNED, NH_UNICAST, PERMANENT, &g), EPERM);
        refused += fails(arp_req(s, OP_DELETE, PINNED, NH_UNICAST, 0, nullptr), EPERM);
        refused += fails(arp_req(s, OP_DELETE, PUBLIC, NH_UNICAST, 0, nullptr), EPERM);
        ut_check(refused == 4, "every add, change and delete from uid 1000: EPERM");
    });
}


bool send_pinned() {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {16, AF_INET, be16(9100), __builtin_bswap32(PINNED), {}};
    const char text[] = "to the pinned host";
    bool ok = u >= 0 && sendto(u, text, sizeof text - 1, 0, &a, 16) == int(sizeof text - 1);
    close(u);
    return ok;
}

}  // namespace

extern "C" int main() {
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0 && fxp0_inet(s, &unit_index, &table_id), "fxp0.0 and its table");
    refusals(s);
    gateway pinned = link_of(PINNED_MAC), published = link_of(PUBLIC_MAC);
    ut_check(arp_req(s, OP_ADD, PINNED, NH_UNICAST, PERMANENT, &pinned) == 0, "192.0.2.7 pinned to its MAC");
    ut_check(arp_req(s, OP_ADD, PUBLIC, NH_UNICAST, PUBLISHED | PERMANENT, &published) == 0,
             "192.0.2.50 published");
    unprivileged(s);

    int cmd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET, be16(7100), 0, {}};
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    ut_print("arp_static: commands\n");
    for (bool done = false; !done;) {
        char line[64];
        sockaddr_in from{};
        int fl = 16;
        int n = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        if (n <= 0) continue;
        line[n] = 0;
        bool ok = true;
        if (strcmp(line, "send") == 0) {
            ok = send_pinned();
            ut_check(ok, "a datagram to 192.0.2.7");
        } else if (strcmp(line, "unpin") == 0) {
            ok = arp_req(s, OP_DELETE, PINNED, NH_UNICAST, 0, nullptr) == 0 &&
                 arp_req(s, OP_DELETE, PUBLIC, NH_UNICAST, 0, nullptr) == 0;
            ut_check(ok, "both entries deleted");
            ut_check(fails(arp_req(s, OP_DELETE, PUBLIC, NH_UNICAST, 0, nullptr), EADDRNOTAVAIL),
                     "a second delete: EADDRNOTAVAIL");
        } else {
            done = strcmp(line, "exit") == 0;
            ok = done;
        }
        const char* reply = ok ? "ok" : "fail";
        sendto(cmd, reply, unsigned(strlen(reply)), 0, &from, 16);
    }
    close(cmd);
    close(s);
    ut_done();
}
