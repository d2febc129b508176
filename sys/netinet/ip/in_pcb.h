// Internet protocol control blocks: one per TCP, UDP and raw-IP socket, on its protocol's list
// and hashes, with the confinement of every lookup to a route table or logical router.
// Lists and hashes change at splnet; the input paths read them at the network level.
#pragma once

#include "ipc/socket/socketvar.h"
#include "kern/support/queue.h"
#include "kern/types.h"
#include "netinet/ip/in.h"

namespace rk {

struct socket;
struct proc;
struct mbuf;
struct rt;
struct sockaddr;
struct in_rmx;
struct inpcbinfo;
struct inpcbport;

// The IP parameters of a pcb: copied from in_default_parameters at allocation and from the
// listener on inheritance.
struct in_ipparams {
    uint16_t ip_bound_ifl;  // bound (and multicast) unit, 0 = unbound
    uint16_t ip_flags;      // INP_*
    uint8_t ip_ttl;
    uint8_t ip_mttl;        // multicast time-to-live
    uint8_t ip_tos;
    uint8_t ip_p;           // protocol (raw IP: 0 receives every protocol)
    uint32_t ip_mcast_addr; // multicast interface address, network order
    uint8_t ip_spare[16];
};
static_assert(sizeof(in_ipparams) == 28);

// Pcb flags (ip_flags).
enum : uint16_t {
    INP_RECVOPTS = 0x1,
    INP_RECVRETOPTS = 0x2,
    INP_RECVDSTADDR = 0x4,
    INP_HDRINCL = 0x8,
    INP_HIGHPORT = 0x10,
    INP_LOWPORT = 0x20,
    INP_ANONPORT = 0x40,    // the system chose the port
    INP_RECVIF = 0x80,
    INP_DONTFRAG = 0x100,
    INP_OPT11 = 0x200,      // stored and reported only
    INP_RECVALL = 0x400,    // raw: registered in ip_recv_all
    INP_ANYTABLE = 0x800,   // any table of the socket's logical router, arrival table reported
    INP_UDPHDRS = 0x1000,   // UDP: received data keeps the IP and UDP headers
    INP_CONTROLOPTS = INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF | INP_ANYTABLE,
};

struct inpcb {
    ListEntry<inpcb> inp_list;     // the protocol's pcb list
    ListEntry<inpcb> inp_hash;     // connection-hash chain
    TailqEntry<inpcb> inp_rmxlink; // pcbs sharing a metrics record
    inpcbinfo* inp_pcbinfo;
    in_addr inp_faddr;
    in_addr inp_laddr;
    uint16_t inp_fport;            // network order
    uint16_t inp_lport;            // network order
    socket* inp_socket;
    void* inp_ppcb;                // the protocol's own block (TCP's)
    rt* inp_route;                 // cached route (per-destination clone for TCP)
    in_ipparams inp_ip;
    mbuf* inp_options;             // IP options record (MT_SOOPTS), or null
    mbuf* inp_moptions;            // multicast membership buffers, or null
    ListEntry<inpcb> inp_portlist; // pcbs bound to the same port
    inpcbport* inp_phd;
    uint64_t inp_gencnt __attribute__((aligned(4)));
    uint16_t inp_rtbl_index;       // route-table index, 0 = none
    uint16_t inp_attached;         // bit 0 set by the protocol's attach, cleared at detach
};

using inpcbhead = List<inpcb, &inpcb::inp_list>;
using inpcbhashhead = ListHead<inpcb, &inpcb::inp_hash>;
using inpcbportlist = ListHead<inpcb, &inpcb::inp_portlist>;

struct inpcbport {
    ListEntry<inpcbport> phd_hash;
    inpcbportlist phd_pcblist;
    uint16_t phd_port;  // network order
};
using inpcbporthead = ListHead<inpcbport, &inpcbport::phd_hash>;

// A protocol's pcbs: list, connection and port hashes, ephemeral-port cursors.
struct inpcbinfo {
    inpcbhashhead* ipi_hashbase;
    u_long ipi_hashmask;
    inpcbporthead* ipi_porthashbase;
    u_long ipi_porthashmask;
    inpcbhead* ipi_listhead;
    uint16_t ipi_lastport;  // default range
    uint16_t ipi_lastlow;
    uint16_t ipi_lasthi;
    uint32_t ipi_count;
    uint64_t ipi_gencnt __attribute__((aligned(4)));
};

inline inpcb* sotoinpcb(const socket* so) { return static_cast<inpcb*>(so->so_pcb); }

constexpr int IPPORT_RESERVED = 1024;  // ports below need the superuser
constexpr uint16_t MATCH_ANY_ROUTE_TABLE = 0xffff;
constexpr uint8_t LOGICAL_ROUTER_ID_UNSPEC = 255;
enum : int { MATCH_RTBL_ID = 1, MATCH_LR_ID = 2 };

inline u_int INP_PCBHASH(uint32_t faddr, uint16_t fport, uint16_t lport, u_long mask) {
    return static_cast<u_int>(((faddr >> 16) ^ faddr ^ fport ^ lport) & mask);
}
inline u_int INP_PCBPORTHASH(uint16_t lport, u_long mask) { return static_cast<u_int>(lport & mask); }

extern in_ipparams in_default_parameters;
extern int ipport_lowfirstauto, ipport_lowlastauto, ipport_firstauto, ipport_lastauto,
    ipport_hifirstauto, ipport_hilastauto;
extern int lrdebug;
// The unit a TCP control block carries for the bind-time table lookup; set by TCP.
extern u_int (*in_pcb_ppcb_unit)(const inpcb* inp);

[[nodiscard]] int in_pcballoc(socket* so, inpcbinfo* pcbinfo, proc* p);
[[nodiscard]] int in_pcbbind(inpcb* inp, sockaddr* nam, proc* p);
[[nodiscard]] int in_pcbladdr(inpcb* inp, sockaddr* nam, in_addr* out);
[[nodiscard]] int in_pcbconnect(inpcb* inp, sockaddr* nam, proc* p);
void in_pcbdisconnect(inpcb* inp);
void in_pcbdetach(inpcb* inp);
[[nodiscard]] int in_setsockaddr(socket* so, sockaddr** nam);
[[nodiscard]] int in_setpeeraddr(socket* so, sockaddr** nam);
void in_pcbnotify(inpcbhead* head, sockaddr* dst, u_int fport, in_addr laddr, u_int lport, int cmd,
                  void (*notify)(inpcb*, int));
inpcb* in_pcblookup_local(inpcbinfo* pcbinfo, in_addr laddr, u_int lport, u_int rtbl_index,
                          u_int lrid, int wild_okay);
inpcb* in_pcblookup_hash(inpcbinfo* pcbinfo, in_addr faddr, u_int fport, in_addr laddr, u_int lport,
                         int wildcard, u_int rtbl_index);
[[nodiscard]] int in_pcbinshash(inpcb* inp);
void in_pcbrehash(inpcb* inp);
void in_pcbremlists(inpcb* inp);
void in_pcbinherit(inpcb* inp, const inpcb* listener);
bool match_inp_rtbl_index(int af, const inpcb* inp, u_int rtbl_index, int matchtype, u_int lrid);
bool match_lr_index(u_int slr_idx, int af, u_int rtbl_idx, int matchtype, u_int lrid);
void in_losing(inpcb* inp);
// net.inet.ip.portrange.*: clamps all six after a write.
void sysctl_net_ipport_check();
// Table index and logical router of a pcb for local-port lookups.
u_int in_pcb_lookup_table(const inpcb* inp);
u_int in_pcb_lookup_lr(const inpcb* inp);
// Makes the pcb info's hash tables (elements buckets each) and points it at its list.
void in_pcbinfo_init(inpcbinfo* pcbinfo, inpcbhead* head, int elements);

}  // namespace rk
