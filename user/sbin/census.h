// init's leak check: a census of what the kernel holds for programs (processes, open files,
// the in-use items of every zone, mbufs and clusters in use, allocator bytes, free pages),
// taken before and after each test program. Rule: once the program and whatever it left to
// init are reaped and the census has settled, every count of live objects must be back at
// or below its level before; free pages may fall only by what zones and pools keep for reuse
// (FREE_PAGE_SLACK); zone records (allocator type "ZONE") are made on first use and kept;
// vnodes (zone "VNODE") are never given back, only recycled from their free list once enough
// are free, and their tables (allocator type "vnodes") grow with them, as do the inodes of
// a disk root that belong to them (type "FFS node"); the buffer cache keeps the disk blocks
// it read, up to its bound (type "BIO buffer"); the name cache
// (type "vfscache") keeps the names looked up until their vnodes are recycled, and a cached
// vnode of the root's keeps the VM object its file got at open or exec (zone "VM OBJECT")
// until the vnode is recycled; the per-destination metrics
// (type "metrics") that TCP connections leave for their peers until they expire, with the
// clone routes that carry them (type "rtable", by no more than the metrics grew); the quota
// records' table, made when quotas are first switched on, and the records kept for reuse
// (type "UFS quota"); the page arrays of the index tables (type "iftable"), which grow
// with the highest index used and keep their size; a disk's slice table and labels (type
// "disk"), read at its first open and kept, for its size and a crash dump, until the next
// first open replaces them (one table a disk); and the
// kernel map's entries (zone "KMAP ENTRY") count its fragments, not live objects: pages the
// allocator and zones keep split it; so do user map entries (zone "MAP ENTRY"), which the
// wiring of init's own sysctl buffers splits wherever its frames put them, and PV entries
// (zone "PV ENTRY") count mappings, init's own pages first touched by the check among them:
// a map entry or mapping a dead process left would keep its address space (zones "VMSPACE",
// "MAP") and its pages.
// A program that adds a swap device (SWAP_PROGRAM) leaves it open for good: its bitmap (type
// "SWAP"), the malloc disk under it with what was written (types "MD disk" and "MD sectors"),
// the slice records of the disk's open (types "dev_t" and "devbuf"), and the swap records of
// init's pages left there (zone "SWAPMETA") stay after it.
// A program that looks up pseudo-terminal names past the first 32 pairs (PTY_PROGRAM) makes
// those pairs, which live for the system's life: the pair records (type "ptys"), their device
// records (type "dev_t") and their nodes and names in /dev (types "DEVFS node", "DEVFS name").
// A program that first opens the console's screens (CONSOLE_PROGRAMS) makes their terminals
// (type "ttys") and screens with their text and history buffers (type "devbuf"), which the
// console keeps for the system's life.
// A program that runs the machine out of memory on purpose (POOL_PROGRAMS) grows the zones and
// pools to their bounds (PV entries alone take some 330 pages; a full route table, the
// allocator's pages of every size its routes took): its free pages are not compared here, the
// program compares them itself, round by round, once the pools are grown, or compares the
// allocator's bytes.
// Read through sysctl.
#pragma once

#include "utest.h"

namespace census {

constexpr int MAX_NAMED = 96, NAME_LEN = 32;
constexpr int FREE_PAGE_SLACK = 512;  // 2 MB: zones and pools keep the pages they grew (many mappings grow the PV entries' zone)
constexpr int SETTLE_TRIES = 40, SETTLE_MS = 25;

// Counts by name: zones' items in use, allocator types' bytes.
struct Named {
    int n;
    struct {
        char name[NAME_LEN];
        int count;
    } e[MAX_NAMED];
};

struct Census {
    int procs, files, mbufs, clusters, free_pages;
    Named zones, types;
};

constexpr const char* KEPT_TYPES[] = {"ZONE",     "vnodes",  "FFS node",  "BIO buffer", "vfscache",
                                      "metrics", "UFS quota", "iftable", "disk"};
constexpr const char* KEPT_ZONES[] = {"KMAP ENTRY", "MAP ENTRY", "PV ENTRY", "VM OBJECT", "VNODE"};
constexpr const char* SWAP_PROGRAM = "swap_test";
constexpr const char* SWAP_KEPT_TYPES[] = {"SWAP", "MD disk", "MD sectors", "dev_t", "devbuf"};
constexpr const char* SWAP_KEPT_ZONES[] = {"SWAPMETA"};
constexpr const char* PTY_PROGRAM = "pty_test";
constexpr const char* PTY_KEPT_TYPES[] = {"ptys", "dev_t", "DEVFS node", "DEVFS name"};
constexpr const char* CONSOLE_PROGRAMS[] = {"vt_test", "vt_keys_test"};
constexpr const char* CONSOLE_KEPT_TYPES[] = {"ttys", "devbuf"};
constexpr const char* POOL_PROGRAMS[] = {"oom_cycle_test", "rtsock_full_test", "rtsock_full_wire_test"};

// What a program may leave for good, beside what every program may.
enum class Leaves { NOTHING, SWAP, PTYS, CONSOLE, POOLS };

inline bool by_name(const char* name, void* out, size_t* len) {
    int mib[12] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    if (__sysctl(mib, 2, oid, &oidlen, name, strlen(name)) != 0) return false;
    return __sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), out, len, nullptr, 0) == 0;
}

inline int int_by_name(const char* name) {
    int v = -1;
    size_t len = sizeof v;
    return by_name(name, &v, &len) ? v : -1;
}

// "NAME: N, N, N..." lines: the name and the field'th number.
inline void parse_named(const char* text, int field, Named* out) {
    out->n = 0;
    for (const char* line = text; *line != '\0' && out->n < MAX_NAMED;) {
        const char* end = line;
        while (*end != '\0' && *end != '\n') end++;
        const char* colon = line;
        while (colon < end && *colon != ':') colon++;
        if (colon < end && colon - line < NAME_LEN) {
            auto& e = out->e[out->n++];
            int len = static_cast<int>(colon - line);
            memcpy(e.name, line, static_cast<size_t>(len));
            e.name[len] = '\0';
            int at = 0, v = 0;
            for (const char* p = colon + 1; p < end && at <= field; p++) {
                if (*p >= '0' && *p <= '9') v = v * 10 + (*p - '0');
                if (*p == ',' && ++at <= field) v = 0;
            }
            e.count = v;
        }
        line = *end == '\0' ? end : end + 1;
    }
}

inline bool read_named(const char* node, int field, Named* out) {
    static char text[8192];
    // Touched first: the kernel wires the whole buffer for its output, and pages mapped by
    // that wiring after the count would show up as growth in the next census.
    memset(text, 0, sizeof text);
    size_t len = sizeof text - 1;
    if (!by_name(node, text, &len)) return false;
    text[len] = '\0';
    parse_named(text, field, out);
    return true;
}

struct Mbstat {
    uint32_t mbufs, clusters, spare, clfree, drops, wait, drain;
    uint32_t mtypes[256];
};
static_assert(sizeof(Mbstat) == 1052);

inline Census take() {
    Census c{};
    c.procs = int_by_name("kern.nprocs");
    c.files = int_by_name("kern.openfiles");
    c.free_pages = int_by_name("vm.stats.vm.v_free_count");
    static Mbstat mb;
    memset(&mb, 0, sizeof mb);
    size_t len = sizeof mb;
    if (by_name("kern.ipc.mbstat", &mb, &len)) {
        c.mbufs = static_cast<int>(mb.mbufs - mb.mtypes[0]);
        c.clusters = static_cast<int>(mb.clusters - mb.clfree);
    }
    (void)read_named("vm.zone", 2, &c.zones);  // size, limit, used, free, requests
    (void)read_named("kern.malloc_inuse", 0, &c.types);
    return c;
}

// What grew, by name (empty: nothing), from how many to how many.
struct Growth {
    char what[NAME_LEN];
    int before, after;
};

inline Growth growth(const char* what, int before, int after) {
    Growth g{{}, before, after};
    size_t n = strlen(what);
    memcpy(g.what, what, n < NAME_LEN ? n : NAME_LEN - 1);
    return g;
}

template <size_t N>
inline bool kept(const char* const (&list)[N], const char* name) {
    for (const char* k : list)
        if (strcmp(k, name) == 0) return true;
    return false;
}

inline int count_of(const Named& n, const char* name) {
    for (int j = 0; j < n.n; j++)
        if (strcmp(n.e[j].name, name) == 0) return n.e[j].count;
    return 0;
}

// The first name whose count grew (a name new since b grew from 0).
inline Growth grown_named(const Named& b, const Named& a, bool types, Leaves leaves) {
    // The clone routes that carry kept metrics stay with them; each one's record of rarely
    // used fields (type "rtable") is smaller than its metrics.
    const int metrics_grew = types ? count_of(a, "metrics") - count_of(b, "metrics") : 0;
    for (int i = 0; i < a.n; i++) {
        if (types ? kept(KEPT_TYPES, a.e[i].name) : kept(KEPT_ZONES, a.e[i].name)) continue;
        if (leaves == Leaves::SWAP &&
            (types ? kept(SWAP_KEPT_TYPES, a.e[i].name) : kept(SWAP_KEPT_ZONES, a.e[i].name)))
            continue;
        if (leaves == Leaves::PTYS && types && kept(PTY_KEPT_TYPES, a.e[i].name)) continue;
        if (leaves == Leaves::CONSOLE && types && kept(CONSOLE_KEPT_TYPES, a.e[i].name)) continue;
        int before = count_of(b, a.e[i].name);
        int slack = types && metrics_grew > 0 && strcmp(a.e[i].name, "rtable") == 0 ? metrics_grew : 0;
        if (a.e[i].count > before + slack) return growth(a.e[i].name, before, a.e[i].count);
    }
    return {};
}

// The first count that grew from b to a, or an empty Growth.
inline Growth grown(const Census& b, const Census& a, Leaves leaves) {
    const struct {
        const char* what;
        int before, after;
    } counts[] = {
        {"processes", b.procs, a.procs},          {"open files", b.files, a.files},
        {"mbufs in use", b.mbufs, a.mbufs},       {"clusters in use", b.clusters, a.clusters},
    };
    for (const auto& k : counts)
        if (k.after > k.before) return growth(k.what, k.before, k.after);
    if (leaves != Leaves::POOLS && a.free_pages + FREE_PAGE_SLACK < b.free_pages)
        return growth("free pages", b.free_pages, a.free_pages);
    if (Growth g = grown_named(b.zones, a.zones, false, leaves); g.what[0] != '\0') return g;
    return grown_named(b.types, a.types, true, leaves);
}

// After a program: reaps what it left to init, then waits for the census to settle (an
// exiting process gives some of its memory back after its parent has reaped it).
inline Growth settle(const Census& before, const char* program) {
    const Leaves leaves = strcmp(program, SWAP_PROGRAM) == 0 ? Leaves::SWAP
                          : strcmp(program, PTY_PROGRAM) == 0 ? Leaves::PTYS
                          : kept(CONSOLE_PROGRAMS, program)   ? Leaves::CONSOLE
                          : kept(POOL_PROGRAMS, program)      ? Leaves::POOLS
                                                               : Leaves::NOTHING;
    Growth g{};
    for (int i = 0; i < SETTLE_TRIES; i++) {
        while (wait4(-1, nullptr, 1 /* WNOHANG */, nullptr) > 0) {}
        g = grown(before, take(), leaves);
        if (g.what[0] == '\0') return g;
        const int32_t ts[2] = {0, SETTLE_MS * 1000000};
        (void)syscall(SYS_nanosleep, ts, nullptr);
    }
    return g;
}

}  // namespace census
