// Weighted-list, indexed and indirect next hops through the routing socket, as the superuser
// on a unit of fxp0: list members by gateway (made for the request), by index, indirect ones;
// one list shared by two routes, changed under a route and back, an indirect next hop switched
// between lists; refused lists (a member on no unit, one member alone, a list by index);
// sample next hops, which these devices cannot carry, refused. Then everything goes, in the
// default table and in a second one: the next-hop memory must be back (this program checks
// the allocator's next-hop bytes; init's census checks every type after it), and the ARP
// entries of members made through their gateways (with link rewrites too) must go by their
// timers once unused while their unit stays up.
#include "../sbin/census.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { EEXIST = 17, EBUSY = 16, T_RNH = 10, OP_ADD_GET = 8 };
enum : int { NH_UNICAST = 2, NH_UNILIST = 3, NH_INDEXED = 4, NH_INDIRECT = 5, NH_SAMPLE = 20 };
enum : int { LIST_MEMBERS = 3, LIST_INDEXED = 4 };
constexpr uint8_t V_ROUTE = 38, V_RNH = 37;
constexpr unsigned UNIT = 400, UNIT2 = 401;
constexpr uint16_t DEFAULT_CLASS = 0x7fff;

int d = -1;
unsigned fxp, unit_index, table2;
uint8_t msg[1024], reply[4096];
int reply_len;

// Sends msg (len bytes) and takes its answer, if any; 0 or the errno.
int request(int len) {
    put16(msg, 0, unsigned(len));
    int err = send(d, msg) == 0 ? 0 : errno;
    reply_len = take(d, reply, sizeof reply);
    return err;
}

// Bytes of next-hop memory the allocator holds, once what exiting requests give back is in.
int nh_bytes() {
    int v = 0;
    for (int i = 0; i < 40; i++) {
        census::Census c = census::take();
        int now = census::count_of(c.types, "rtnexthop");
        if (i > 0 && now == v) break;
        v = now;
        const int32_t ts[2] = {0, 20000000};
        (void)syscall(SYS_nanosleep, ts, nullptr);
    }
    return v;
}

void sockaddr_at(uint8_t* at, uint8_t host) {
    const uint8_t sa[8] = {8, AF_INET_, 0, 0, 10, 77, 0, host};
    memcpy(at, sa, 8);
}

// Member elements: a gateway 10.77.0.host on the unit (host 0: bare, by index; ifl 0xfff0: a
// unit that does not exist).
struct Member {
    uint8_t type;
    uint8_t host;
    unsigned index;
    unsigned ifl;
};

// A unilist (base 36) or indexed (base 44) element list at `at`; value at `vat` (weight or class).
int members_at(uint8_t* at, int base, int vat, const Member* mem, int n, const uint16_t* value) {
    int len = 0;
    for (int i = 0; i < n; i++) {
        uint8_t* e = at + len;
        bool bare = mem[i].host == 0;
        int elen = base + (bare ? 0 : 8);
        memset(e, 0, size_t(elen));
        put16(e, 0, unsigned(elen));
        e[2] = mem[i].type;
        put16(e, 4, bare ? 0 : mem[i].ifl != 0 ? mem[i].ifl : unit_index);
        put16(e, 6, mem[i].index);
        put16(e, vat, value[i]);
        if (!bare) sockaddr_at(e + base, mem[i].host);
        len += elen;
    }
    return len;
}

// Route 172.20.r.0/24 of table `t` with a list of members (kind 3) or an indexed next hop (4).
int list_route(int op, unsigned t, unsigned r, int kind, const Member* mem, int n) {
    header(msg, 72, V_ROUTE, T_ROUTE, 68, op, 0);
    put16(msg, 24, t);
    msg[26] = AF_INET_;
    msg[27] = RT_USER;
    msg[29] = NH_REJECT;
    put16(msg, 42, 24);
    msg[68] = 172;
    msg[69] = 20;
    msg[70] = uint8_t(r);
    if (n == 0) return 72;
    static const uint16_t weights[] = {1, 2, 1, 2}, classes[] = {0, DEFAULT_CLASS, 1, 2};
    msg[29] = uint8_t(kind);
    msg[31] = kind == NH_UNILIST ? LIST_MEMBERS : LIST_INDEXED;
    int len = kind == NH_UNILIST ? members_at(msg + 72, 36, 32, mem, n, weights)
                                 : members_at(msg + 72, 44, 12, mem, n, classes);
    put16(msg, 48, unsigned(len));
    return 72 + len;
}

// Route 172.20.r.0/24 of table `t` to the named next hop of `type`.
int named_route(int op, unsigned t, unsigned r, int type, unsigned index) {
    int len = list_route(op, t, r, 0, nullptr, 0);
    msg[29] = uint8_t(type);
    put16(msg, 36, index);
    return len;
}

// A sample next hop of members by gateway or, bare, by index; op 8 answers with its index.
int sample_msg(int op, unsigned index, unsigned t, const Member* mem, int n) {
    int len = 56;
    header(msg, len, V_RNH, T_RNH, 56, op, 0);
    put16(msg, 24, index);
    msg[28] = AF_INET_;
    msg[29] = NH_SAMPLE;
    if (n == 0) return len;
    put16(msg, 42, t);
    msg[44] = LIST_MEMBERS;
    for (int i = 0; i < n; i++) {
        uint8_t* e = msg + len;
        bool bare = mem[i].host == 0;
        int elen = 32 + (bare ? 0 : 8);
        memset(e, 0, size_t(elen));
        put16(e, 0, unsigned(elen));
        e[2] = bare ? 0 : NH_UNICAST;
        put16(e, 4, bare ? 0 : mem[i].ifl != 0 ? mem[i].ifl : unit_index);
        put16(e, 6, mem[i].index);
        if (!bare) sockaddr_at(e + 32, mem[i].host);
        len += elen;
    }
    put16(msg, 40, unsigned(len - 56));
    return len;
}

// An indirect next hop to the unicast gateway 10.77.0.host; its index, 0 when refused.
unsigned indirect_add(uint8_t host) {
    header(msg, 64, V_RNH, T_RNH, 56, OP_ADD_GET, 0);
    put16(msg, 26, unit_index);
    msg[28] = AF_INET_;
    msg[29] = NH_INDIRECT;
    msg[37] = 8;
    msg[45] = NH_UNICAST;
    sockaddr_at(msg + 56, host);
    return request(64) == 0 && reply_len >= 56 ? u16(reply, 24) : 0;
}

int nh_delete(unsigned index, int type) {
    header(msg, 56, V_RNH, T_RNH, 56, OP_DELETE, 0);
    put16(msg, 24, index);
    msg[28] = AF_INET_;
    msg[29] = uint8_t(type);
    return request(56);
}

// The next hop of route 172.20.r.0/24 of table t: its index and type.
bool route_nh(unsigned t, unsigned r, unsigned* index, unsigned* type) {
    if (request(list_route(OP_GET, t, r, 0, nullptr, 0)) != 0 || reply_len < 68) return false;
    *index = u16(reply, 36);
    *type = reply[29];
    return true;
}

// An indirect next hop to a list (op 8 adds and answers; 2 changes); its index, 0 when refused.
unsigned indirect_list(int op, unsigned index, const Member* mem, int n) {
    header(msg, 56, V_RNH, T_RNH, 56, op, 0);
    put16(msg, 24, index);
    msg[28] = AF_INET_;
    msg[29] = NH_INDIRECT;
    msg[44] = LIST_MEMBERS;
    msg[45] = NH_UNILIST;
    static const uint16_t weights[] = {1, 1, 1, 1};
    int len = members_at(msg + 56, 36, 32, mem, n, weights);
    put16(msg, 40, unsigned(len));
    if (request(56 + len) != 0) return 0;
    return op == OP_ADD_GET ? (reply_len >= 56 ? u16(reply, 24) : 0) : index;
}

void lists(unsigned t) {
    const Member two[] = {{NH_UNICAST, 2, 0, 0}, {NH_UNICAST, 3, 0, 0}};
    ut_check(request(list_route(OP_ADD, t, 1, NH_UNILIST, two, 2)) == 0, "a route to a list of two gateways");
    ut_check(request(list_route(OP_ADD, t, 2, NH_UNILIST, two, 2)) == 0, "a second route to the same list");
    unsigned l1 = 0, l2 = 0, type = 0;
    ut_check(route_nh(t, 1, &l1, &type) && type == NH_UNILIST && route_nh(t, 2, &l2, &type) && l1 == l2,
             "both read back with the one list");
    unsigned ind = indirect_add(4);
    ut_check(ind != 0, "an indirect next hop to a third gateway");
    // Members named by index: the indirect one, and the list's members through its gateway.
    const Member mixed[] = {{NH_INDIRECT, 0, ind, 0}, {NH_UNICAST, 2, 0, 0}, {NH_UNICAST, 5, 0, 0}};
    ut_check(request(list_route(OP_ADD, t, 3, NH_UNILIST, mixed, 3)) == 0,
             "a list of the indirect next hop and two gateways");
    // Changed under the route to another list and back.
    ut_check(request(list_route(OP_CHANGE, t, 1, NH_UNILIST, mixed, 3)) == 0 &&
                 request(list_route(OP_CHANGE, t, 1, NH_UNILIST, two, 2)) == 0,
             "the first route changed to the other list and back");
    const Member nowhere[] = {{NH_UNICAST, 6, 0, 0}, {NH_UNICAST, 7, 0, 0xfff0}};
    ut_check(request(list_route(OP_ADD, t, 4, NH_UNILIST, nowhere, 2)) != 0,
             "a list whose second member is on no unit is refused");
    ut_check(request(list_route(OP_ADD, t, 4, NH_UNILIST, two, 1)) != 0, "a list of one member is refused");
    ut_check(request(list_route(OP_ADD, t, 5, NH_INDEXED, two, 2)) == 0, "a route to an indexed next hop");
    ut_check(request(named_route(OP_ADD, t, 6, NH_INDIRECT, ind)) == 0, "a route to the indirect next hop");
    // An indirect next hop whose target is a list, switched to another list and back.
    const Member others[] = {{NH_UNICAST, 10, 0, 0}, {NH_UNICAST, 11, 0, 0}};
    unsigned il = indirect_list(OP_ADD_GET, 0, two, 2);
    ut_check(il != 0 && indirect_list(OP_CHANGE, il, others, 2) != 0 && indirect_list(OP_CHANGE, il, two, 2) != 0,
             "an indirect next hop to the list, switched to another list and back");
    const Member bare[] = {{0, 0, l1, 0}, {0, 0, il, 0}};
    ut_check(request(list_route(OP_ADD, t, 8, NH_UNILIST, bare, 2)) != 0, "a list naming a list by index is refused");
    int failed = nh_delete(il, NH_INDIRECT) != 0;
    static const unsigned routes[] = {1, 2, 3, 5, 6};
    for (unsigned r : routes) failed += request(list_route(OP_DELETE, t, r, 0, nullptr, 0)) != 0;
    failed += nh_delete(ind, NH_INDIRECT) != 0;
    ut_check(failed == 0, "the routes and the indirect next hop deleted");
}

// Sample next hops: the members' devices here (fxp0's units, kind 0) cannot carry a sampled
// copy, so every add is refused, like one with a member on no unit or two equal sort keys; a
// read by members finds none. None of them may keep a member or an index.
void samples(unsigned t) {
    const Member two[] = {{NH_UNICAST, 8, 1, 0}, {NH_UNICAST, 9, 2, 0}};
    const Member same_key[] = {{NH_UNICAST, 8, 1, 0}, {NH_UNICAST, 9, 1, 0}};
    const Member nowhere[] = {{NH_UNICAST, 12, 1, 0}, {NH_UNICAST, 13, 2, 0xfff0}};
    int refused = request(sample_msg(OP_ADD_GET, 0, t, two, 2)) != 0;
    refused += request(sample_msg(OP_ADD, 0, t, same_key, 2)) != 0;
    refused += request(sample_msg(OP_ADD, 0, t, nowhere, 2)) != 0;
    refused += request(sample_msg(OP_GET, 0, t, two, 2)) != 0;
    ut_check(refused == 4, "sample next hops on kind-0 devices, with equal keys or a member on no unit: refused");
    ut_check(request(named_route(OP_ADD, t, 7, NH_SAMPLE, 0)) != 0, "a route to no sample next hop is refused");
}

// A list whose members carry link rewrites of their own: each is an ARP entry of its own,
// which nothing answers on this wire.
void rewrite_members(unsigned t) {
    const Member two[] = {{NH_UNICAST, 20, 0, 0}, {NH_UNICAST, 21, 0, 0}};
    int len = list_route(OP_ADD, t, 9, NH_UNILIST, two, 2);
    constexpr int ELEM = 44, REWRITE = 12;
    msg[72 + REWRITE] = 6;
    msg[72 + ELEM + REWRITE] = 6;
    ut_check(request(len) == 0 && request(list_route(OP_DELETE, t, 9, 0, nullptr, 0)) == 0,
             "a list of members with link rewrites, added and deleted");
}

// Whether the next-hop bytes fall back to level within the time unanswered ARP entries get.
bool back_to(int level) {
    for (int i = 0; i < 160; i++) {
        if (nh_bytes() == level) return true;
        const int32_t ts[2] = {0, 250000000};
        (void)syscall(SYS_nanosleep, ts, nullptr);
    }
    return false;
}

// A unit of fxp0 with its IPv4 family in table `t` and 10.77.0.1/24; its index.
unsigned unit_up(unsigned unit, unsigned t) {
    if (unit_req(d, OP_ADD_GET, fxp, unit, 0) != 0 || take(d, reply, sizeof reply) < 72) return 0;
    unsigned index = u16(reply, 26);
    header(msg, 60, 37, T_IFF, 60, OP_ADD, 4);
    put16(msg, 24, unit);
    put16(msg, 26, index);
    put16(msg, 28, fxp);
    put16(msg, 50, t);
    msg[52] = AF_INET_;
    if (request(60) != 0 || address_req(d, OP_ADD, fxp, unit, index, 77, 0) != 0) return 0;
    return index;
}

bool unit_down(unsigned unit, unsigned index) {
    int failed = address_req(d, OP_DELETE, fxp, unit, index, 77, 0) != 0;
    failed += family_req(d, OP_DELETE, fxp, unit, index, 0) != 0;
    failed += unit_req(d, OP_DELETE, fxp, unit, index) != 0;
    return failed == 0;
}

void print_bytes(const char* what, int v) {
    char num[12];
    utoa(unsigned(v), num);
    ut_print(what);
    ut_print(num);
    ut_print("\n");
}

}  // namespace

extern "C" int main(int, char**) {
    d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(d >= 0, "a routing socket");
    ut_check(dev_req(d, OP_GET, "fxp0", 0, msg) == 0 && take(d, reply, sizeof reply) > 72, "fxp0 answers");
    fxp = u16(reply, 24);
    int before = nh_bytes();
    unit_index = unit_up(UNIT, 0);
    ut_check(unit_index != 0, "a unit with 10.77.0.1/24 in the default table");
    int unit_level = nh_bytes();
    lists(0);
    samples(0);
    rewrite_members(0);
    // The ARP entries of unused members go by their timers while the unit stays: none may be
    // kept for the unit's life.
    ut_check(back_to(unit_level), "the members' ARP entries go once unused, the unit still up");
    ut_check(unit_down(UNIT, unit_index), "the unit goes with its family and address");
    int after = nh_bytes();
    print_bytes("rtsock_nh: next-hop bytes before: ", before);
    print_bytes("rtsock_nh: after the default table: ", after);
    ut_check(after == before, "the default table's next-hop memory is back");
    // The same in a second table.
    ut_check(table_req(d, OP_ADD, "nh2", 0xffff) == 0 && table_req(d, OP_GET, "nh2", 0xffff) == 0 &&
                 take(d, reply, sizeof reply) >= 56,
             "table nh2");
    table2 = u16(reply, 24);
    unit_index = unit_up(UNIT2, table2);
    ut_check(unit_index != 0, "a unit with 10.77.0.1/24 in it");
    lists(table2);
    samples(table2);
    ut_check(unit_down(UNIT2, unit_index), "the unit goes");
    ut_check(table_req(d, OP_DELETE, "nh2", 0xffff) == 0, "and the table");
    after = nh_bytes();
    print_bytes("rtsock_nh: after the second table: ", after);
    ut_check(after == before, "the second table's next-hop memory is back");
    close(d);
    ut_done();
}
