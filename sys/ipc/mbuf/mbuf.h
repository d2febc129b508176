// Network buffers: 256-byte mbufs, shared 2048-byte clusters, the two free pools grown from
// mb_map, the exported statistics and the chain operations every protocol uses.
// Every pool operation runs at splimp: network interrupt handlers allocate and free too.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

constexpr int MSIZE = 256;
constexpr int MLEN = 236;    // data bytes of a plain mbuf
constexpr int MHLEN = 224;   // data bytes of a packet-header mbuf
constexpr int MINCLSIZE = MHLEN + 1;
constexpr int MCLBYTES = 2048;
constexpr int MCLSHIFT = 11;
constexpr int M_COPYALL = 1000000000;

// Allocation: may sleep, or must not.
constexpr int M_WAIT = 0;
constexpr int M_DONTWAIT = 1;

// m_flags
enum : uint16_t {
    M_EXT = 0x1,       // external storage attached
    M_PKTHDR = 0x2,    // first mbuf of a packet
    M_EOR = 0x4,       // last mbuf of a record
    M_CLASS = 0x30,    // traffic class of the sending socket, × 16
    M_BMCAST = 0x100,  // broadcast or multicast
    M_PRIO = 0x200,    // priority mark of the IPv4 output paths
    M_COPYFLAGS = 0xfb3e,  // what a packet-header copy or move carries: never M_EXT
};
constexpr int M_CLASS_SHIFT = 4;

// m_type. 16 and up tag allocation sites; every type indexes mbstat.m_mtypes.
enum : int16_t {
    MT_FREE = 0,
    MT_DATA = 1,
    MT_HEADER = 2,
    MT_SONAME = 8,
    MT_SOOPTS = 10,
    MT_FTABLE = 11,
    MT_CONTROL = 14,
    MT_OOBDATA = 15,
    MT_PPPCTL = 16,    // cross-connect PPP control frames
    MT_IPFRAG = 18,    // IP fragments
    MT_TCPSEG = 19,    // TCP output segments
    MT_RTSMSG = 20,    // routing-socket messages
    MT_TNPHELLO = 21,  // internal-protocol hellos
    MT_DEVGET = 22,    // chains built by m_devget
    MT_SOSEND = 23,    // data copied in by sosend
    MT_ETHTX = 26,     // internal Ethernet transmit copies
    MT_OOBBYTE = 27,   // out-of-band byte returned by soreceive
    MT_ETHRX = 32,     // internal Ethernet receive buffers
};
constexpr int MT_NTYPES = 256;

// Auxiliary record of a packet: key first, then the links; the owner's data follows.
// Allocated by the caller from M_AUX; the packet frees it.
struct maux {
    int32_t key;
    ListEntry<maux> link;
};
// The head lives in the header's union: a form without an initialiser.
using maux_list = ListHead<maux, &maux::link>;

struct pkthdr {
    uint16_t rcv_ifl;   // logical-interface index the packet arrived on
    uint16_t nh_index;  // next hop chosen by input classification (or link-header length)
    int32_t len;        // total length of the chain
    maux_list aux;
};

// External storage: a pool cluster when ext_free is null; references are counted in
// mclrefcnt when ext_ref is null.
struct m_extstore {
    caddr_t ext_buf;
    void (*ext_free)(caddr_t buf, u_int size);
    u_int ext_size;
    void (*ext_ref)(caddr_t buf, u_int size);
};

struct mbuf {
    mbuf* m_next;      // next mbuf of the same packet
    mbuf* m_nextpkt;   // next packet in a queue
    caddr_t m_data;
    int32_t m_len;
    int16_t m_type;
    uint16_t m_flags;
    union {
        struct {
            pkthdr m_pkthdr;  // valid with M_PKTHDR
            union {
                m_extstore m_ext;     // valid with M_EXT
                char m_pktdat[MHLEN];
            };
        };
        char m_dat[MLEN];
    };
};
static_assert(sizeof(mbuf) == MSIZE);
static_assert(offsetof(mbuf, m_dat) == MSIZE - MLEN);
static_assert(offsetof(mbuf, m_pktdat) == MSIZE - MHLEN);

template <typename T>
inline T mtod(const mbuf* m) { return reinterpret_cast<T>(m->m_data); }

// Statistics, exported as kern.ipc.mbstat: 263 32-bit words.
struct mbstat {
    uint32_t m_mbufs;     // mbufs ever added to the pool
    uint32_t m_clusters;  // clusters ever added to the pool
    uint32_t m_spare;
    uint32_t m_clfree;    // clusters on the free list
    uint32_t m_drops;     // failed no-wait retries and failed cluster growth
    uint32_t m_wait;
    uint32_t m_drain;     // calls of m_reclaim
    uint32_t m_mtypes[MT_NTYPES];  // mbufs by type; [MT_FREE] counts free mbufs
};
static_assert(sizeof(mbstat) == 1052);

// Pool state, all guarded by splimp.
extern struct mbstat mbstat;
extern int nmbclusters;
extern int nmbufs;
extern u_int* mclrefcnt;  // one count per 2048-byte slot of mb_map
extern caddr_t mbutl;     // base of mb_map
extern int mbwait;        // processes sleeping "mbaw"
extern int mbuf_wait;     // ticks m_mballoc_wait and m_clalloc_wait sleep at most

// Start-up: sizing (STARTUP_MBUF_MAP), the map (cpu_startup), the first pages (STARTUP_MBUF).
void mbmap_init(void*);
// The most bytes mb_map may take on a machine of `pages` pages.
uint64_t mb_map_cap(u_int pages);
void mb_map_startup();
void mbinit(void*);

// Header-size limits, which the domains set (ipc/socket/uipc_domain.cc):
// max_hdr = max_linkhdr + max_protohdr, max_datalen = MHLEN - max_hdr.
constexpr int MIN_LINKHDR = 16;
extern int max_linkhdr;
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;
void max_hdr_recompute();
// kern.ipc.max_linkhdr and kern.ipc.max_protohdr: old value out, a new one (when given) only
// if max_datalen stays non-negative, else EINVAL.
[[nodiscard]] int sysctl_kern_ipc_max_linkhdr(int* old, const int* newval);
[[nodiscard]] int sysctl_kern_ipc_max_protohdr(int* old, const int* newval);

// Pool growth: 1 when added, 0 when not. Called at splimp.
int m_mballoc(int count, int how);
int m_clalloc(int pages, int how);
void m_reclaim();
// The protocols' drain routines, which m_reclaim runs (the domains' list is above the pool).
void domain_drain();
// A cluster was refused: the protocols' slow timer drains them (the refusal may come from a
// device interrupt in the middle of protocol code, where a drain must not run).
extern bool m_reclaim_wanted;

// Allocation: the mbuf, or null.
mbuf* m_get(int how, int type);
mbuf* m_gethdr(int how, int type);
mbuf* m_getclr(int how, int type);
mbuf* m_retry(int how, int type);
mbuf* m_retryhdr(int how, int type);
// Attaches a pool cluster; on failure m is left as it was (the caller tests M_EXT).
bool m_clget(mbuf* m, int how);
// Timed waits kept for loadable modules: caller 1 wants a packet header, 2 a plain mbuf.
mbuf* m_mballoc_wait(int caller, int type);
caddr_t m_clalloc_wait();  // a cluster with one reference, or null

mbuf* m_free(mbuf* m);  // returns m's former next
void m_freem(mbuf* m);

// Gives `to` a reference to the external storage of `from` (m_data is left to the caller).
void m_share_ext(mbuf* to, const mbuf* from);
// Whether m's external storage is a pool cluster no other mbuf refers to, so that bytes may be
// written past its data.
bool m_ext_writable(const mbuf* m);
// Packet headers: a copy starts with no auxiliary records, a move takes them along.
void m_copy_pkthdr(mbuf* to, const mbuf* from);
void m_move_pkthdr(mbuf* to, mbuf* from);

// Chain operations.
int m_length(const mbuf* m);  // sum of m_len over the chain
mbuf* m_prepend(mbuf* m, int len, int how);
mbuf* m_copym(mbuf* m, int off, int len, int how);
mbuf* m_copypacket(mbuf* m, int how);
void m_copydata(const mbuf* m, int off, int len, caddr_t buf);
[[nodiscard]] int m_copydata_nopanic(const mbuf* m, int len, caddr_t buf);
void m_cat(mbuf* m, mbuf* n);
void m_adj(mbuf* m, int len);
mbuf* m_pullup(mbuf* m, int len);
mbuf* m_split(mbuf* m, int len, int how);
using m_devget_copy_t = void (*)(const char* from, caddr_t to, u_int len);
mbuf* m_devget(const char* buf, int total, int trailer_off, uint16_t ifl_index, m_devget_copy_t copy);
// 0, EINVAL for a negative offset or length, ENOBUFS when the chain could not be extended
// (what was reached is kept and counted in the header total).
[[nodiscard]] int m_copyback(mbuf* m, int off, int len, const char* buf);

// For offsets and lengths that come from a packet: a range outside the chain is refused with
// EINVAL instead of the panic of m_copym and m_copydata. m_copym_checked also reports
// ENOBUFS; a range of 0 bytes gives 0 and a null copy.
[[nodiscard]] int m_copym_checked(mbuf* m, int off, int len, int how, mbuf** copy);
[[nodiscard]] int m_copydata_checked(const mbuf* m, int off, int len, caddr_t buf);

// Auxiliary records.
maux* m_aux_add(mbuf* m, maux* node);
maux* m_aux_find(mbuf* m, int key);
void m_aux_delete(mbuf* m, maux* node);

// A consistent copy of the statistics (what kern.ipc.mbstat reads).
void mbstat_snapshot(struct mbstat* out);

}  // namespace rk
