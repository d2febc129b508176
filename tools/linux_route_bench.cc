// Linux's side of the route benchmark (tools/bench-ratio rtsock_bench): installs N consecutive
// IPv4 host routes from 11.0.0.0 over one next hop (lo), one netlink request a route, then
// asks for each route (the FIB entry that matches, read back) and deletes each, and prints the
// figures under the names our routing-socket bench uses. Memory is the drop of MemFree across
// the installs, as ours is the drop of the free-page count, split as ours is: the slab pages of
// the routes' aliases (the route records), of the trie's leaves and of the kmalloc caches and
// vmalloc area its internal nodes come from (tree nodes), and the rest (slack and other: what
// RCU has not yet given back, page tables and the like).
// Built by bench-ratio with the host's g++ -m32 -static; argv[1] = N (default 100000).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

long mem_free_kb() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return -1;
    char line[128];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "MemFree: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

long meminfo_kb(const char* field) {
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[128], name[64];
    long kb = 0, v;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "%63[^:]: %ld kB", name, &v) == 2 && strcmp(name, field) == 0) kb = v;
    fclose(f);
    return kb;
}

// Bytes in the slab pages of a cache by its name (an alias of a merged cache counts the cache).
long slab_bytes(const char* cache) {
    auto number = [](const char* path) {
        FILE* f = fopen(path, "r");
        long v = 0;
        if (f != nullptr) {
            if (fscanf(f, "%ld", &v) != 1) v = 0;
            fclose(f);
        }
        return v;
    };
    char path[160];
    snprintf(path, sizeof path, "/sys/kernel/slab/%s/slabs", cache);
    long slabs = number(path);
    snprintf(path, sizeof path, "/sys/kernel/slab/%s/order", cache);
    return slabs * (4096L << number(path));
}

long kmalloc_bytes() {
    static const char* const sizes[] = {"8", "16", "32", "64", "96", "128", "192", "256", "512", "1k", "2k", "4k", "8k"};
    long total = 0;
    for (const char* s : sizes) {
        char name[32];
        snprintf(name, sizeof name, "kmalloc-%s", s);
        total += slab_bytes(name);
    }
    return total;
}

struct Memory {
    long free, aliases, leaves, kmalloc, vmalloc;  // bytes
};

Memory memory() {
    return {meminfo_kb("MemFree") * 1024, slab_bytes("ip_fib_alias"), slab_bytes("ip_fib_trie"), kmalloc_bytes(),
            meminfo_kb("VmallocUsed") * 1024};
}

void print_share(const char* what, long long bytes, unsigned routes) {
    long long tenths = bytes > 0 ? bytes * 10 / routes : 0;
    printf("bench: kernel memory per route, %s: %lld.%lld bytes\n", what, tenths / 10, tenths % 10);
}

// The same split as ours: route records, tree nodes, next hops (one shared), replication
// (Linux has none), and the rest.
void print_shares(const Memory& a, const Memory& b, unsigned routes) {
    long long used = a.free - b.free, route = b.aliases - a.aliases;
    // The leaves' cache is shared with two others, the aliases' is not: the leaves' count the
    // aliases' as well only if SLUB merged them, which the names tell apart.
    long long tree = b.leaves - a.leaves + b.kmalloc - a.kmalloc + b.vmalloc - a.vmalloc;
    print_share("route records", route, routes);
    print_share("tree nodes", tree, routes);
    print_share("next hops", 0, routes);
    print_share("replication", 0, routes);
    print_share("slack and other", used - route - tree, routes);
}

bool lo_up() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    strncpy(r.ifr_name, "lo", sizeof r.ifr_name);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (s >= 0) close(s);
    return ok;
}

struct Request {
    nlmsghdr n;
    rtmsg r;
    char attrs[64];
};

void attr32(Request& q, int type, uint32_t v) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&q) + NLMSG_ALIGN(q.n.nlmsg_len));
    a->rta_type = static_cast<unsigned short>(type);
    a->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(a), &v, 4);
    q.n.nlmsg_len = NLMSG_ALIGN(q.n.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

// Error answers waiting on the socket (requests ask for none when they succeed).
unsigned drain_errors(int s) {
    static char buf[65536];
    unsigned bad = 0;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return bad;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n))
            if (h->nlmsg_type == NLMSG_ERROR && static_cast<nlmsgerr*>(NLMSG_DATA(h))->error != 0) bad++;
    }
}

unsigned long long micros(const timespec& t0, const timespec& t1) {
    unsigned long long us = (t1.tv_sec - t0.tv_sec) * 1000000ull + (t1.tv_nsec - t0.tv_nsec) / 1000;
    return us == 0 ? 1 : us;
}

// The request q for each key through lo, errors read as they come: how many failed.
unsigned send_each(int s, unsigned routes, Request& q, unsigned lo) {
    unsigned failed = 0;
    for (unsigned i = 0; i < routes; i++) {
        q.n.nlmsg_len = NLMSG_LENGTH(sizeof q.r);
        q.n.nlmsg_seq = i + 1;
        attr32(q, RTA_DST, htonl(0x0b000000u + i));
        attr32(q, RTA_OIF, lo);
        if (send(s, &q, q.n.nlmsg_len, 0) != static_cast<ssize_t>(q.n.nlmsg_len)) failed++;
        if (i % 1024 == 1023) failed += drain_errors(s);
    }
    failed += drain_errors(s);
    return failed;
}

// The route of each key asked for and its answer read: how many answers named that route.
unsigned look_up(int s, unsigned routes, Request q) {
    static char buf[8192];
    q.n.nlmsg_type = RTM_GETROUTE;
    q.n.nlmsg_flags = NLM_F_REQUEST;
    q.r = {};
    q.r.rtm_family = AF_INET;
    q.r.rtm_dst_len = 32;
    q.r.rtm_flags = RTM_F_FIB_MATCH;
    unsigned found = 0;
    for (unsigned i = 0; i < routes; i++) {
        q.n.nlmsg_len = NLMSG_LENGTH(sizeof q.r);
        q.n.nlmsg_seq = i + 1;
        attr32(q, RTA_DST, htonl(0x0b000000u + i));
        if (send(s, &q, q.n.nlmsg_len, 0) != static_cast<ssize_t>(q.n.nlmsg_len)) continue;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n <= 0 || !NLMSG_OK(h, n) || h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_seq != i + 1) continue;
        auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len))
            if (a->rta_type == RTA_DST && r->rtm_dst_len == 32 &&
                *static_cast<uint32_t*>(RTA_DATA(a)) == htonl(0x0b000000u + i))
                found++;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned routes = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 100000;
    int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    unsigned lo = if_nametoindex("lo");
    if (s < 0 || lo == 0 || !lo_up()) {
        printf("FAIL: netlink socket and lo\n");
        return 1;
    }
    Request q = {};
    q.n.nlmsg_type = RTM_NEWROUTE;
    q.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
    q.r.rtm_family = AF_INET;
    q.r.rtm_dst_len = 32;
    q.r.rtm_table = RT_TABLE_MAIN;
    q.r.rtm_protocol = RTPROT_STATIC;
    q.r.rtm_scope = RT_SCOPE_LINK;
    q.r.rtm_type = RTN_UNICAST;
    Memory m0 = memory();
    long before = mem_free_kb();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    unsigned failed = send_each(s, routes, q, lo);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long used_kb = before - mem_free_kb();
    Memory m1 = memory();
    if (failed != 0) {
        printf("FAIL: %u routes not installed\n", failed);
        return 1;
    }
    printf("bench: routes installed through the routing socket: %u routes\n", routes);
    printf("bench: routes per second: %llu routes/s\n", routes * 1000000ull / micros(t0, t1));
    printf("bench: kernel memory per route: %lld bytes\n", used_kb * 1024ll / routes);
    print_shares(m0, m1, routes);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    unsigned found = look_up(s, routes, q);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (found != routes) {
        printf("FAIL: %u routes not found\n", routes - found);
        return 1;
    }
    printf("bench: routes looked up per second: %llu routes/s\n", routes * 1000000ull / micros(t0, t1));
    // A delete names the route as its add did, in any scope.
    q.n.nlmsg_type = RTM_DELROUTE;
    q.n.nlmsg_flags = NLM_F_REQUEST;
    q.r.rtm_scope = RT_SCOPE_NOWHERE;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    failed += send_each(s, routes, q, lo);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (failed != 0) {
        printf("FAIL: %u routes not deleted\n", failed);
        return 1;
    }
    printf("bench: routes deleted per second: %llu routes/s\n", routes * 1000000ull / micros(t0, t1));
    return 0;
}
