// What the IPv4 input files share: the classification steps, exposed for the tests that
// check them case by case, and the queue handlers' helpers.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/ip_var.h"

namespace rk {

struct iff;
struct rt_lookup_key;

// ipstat positions ip_input_validate answers with (IPS_OK: the packet goes on).
enum : int {
    IPS_OK = -1,
    IPS_BADSUM = 1,
    IPS_TOOSHORT = 2,
    IPS_TOOSMALL = 3,
    IPS_BADHLEN = 4,
    IPS_BADLEN = 5,
    IPS_NOROUTE = 21,
    IPS_BADVERS = 22,
    IPS_DEADNH = 34,
    IPSTAT_NCOUNTERS = 36,
};
void ipstat_count(int pos);

// Validates a received header: IPS_OK with the header length and the contiguous (pull)
// length, the packet trimmed to its IP length; else the position to count. On IPS_TOOSMALL
// the chain is already gone, on the others the caller still frees it.
int ip_input_validate(mbuf** mp, int* hlen, int* pull);
void ip_input_key(const mbuf* m, const iff* f, int hlen, int pull, rt_lookup_key* key);
// Option-presence bits (M_IPOPT_*) of an option area; never rejects.
uint16_t ip_input_optbits(const uint8_t* opt, int len);

enum class ip_inq { forward, ip, option, mismatch };
ip_inq ip_input_queue(const rnh* nh, int hlen, uint8_t ttl, uint8_t proto);
ifqueue* ip_inq_queue(ip_inq q);
// Asks for ipintr: the software interrupt, or the netdaemon while IP input is rate-limited.
void ip_signal_ipintr();

// Tests of the link layers take received IPv4 packets here instead.
extern void (*ip_recv_input_hook)(mbuf* m);
// The route lookup of classification (tests replace it).
extern rnh* (*ip_input_lookup)(const iff* in, const rt_lookup_key* key, rt** route);

// The route table of an IPv4 input family, or null.
rtb* ip_in_table(const iff* f);
// Folded ones'-complement sum of contiguous bytes, host order (0xffff over a header or an
// ICMP message whose checksum is right).
uint16_t ip_sum(const void* data, int len);
uint16_t ip_chain_sum(const mbuf* m, int off, int len);
inline uint16_t ip_hdr_sum(const ip* h, int hlen) { return ip_sum(h, hlen); }
inline void ip_set_sum(ip* h, int hlen) {
    h->ip_sum = 0;
    h->ip_sum = htons(static_cast<uint16_t>(~ip_hdr_sum(h, hlen)));
}

// Counts a packet on nh and hands it to nh's output.
int ip_nh_send(rnh* nh, mbuf* m, int flags);

}  // namespace rk

namespace rk {

// Rate state of a limited queue: the ration left and the uptime of its last refill.
struct ip_qrate {
    int ration;
    timeval last;
};
extern ip_qrate ipopt_rate_state;
extern ip_qrate ipmismatch_rate_state;
// Refills when a whole second has passed; true when one more packet may go.
bool ip_qrate_take(ip_qrate* r, int rate);

}  // namespace rk

namespace rk {

// Whether addr (network order) is one of table t's local addresses.
bool in_table_is_local(rtb* t, uint32_t addr);
int icmp_error_optlen(const ip* h, uint32_t* first, const uint8_t** opt, rtb* t);
void icmp_error_optcopy(const ip* h, ip* nhp, int n, const uint8_t* opt);

}  // namespace rk

namespace rk {

// What option processing found: an ICMP error to send (type 0: none), whether the header was
// written and whether a router alert asks for local delivery.
struct ip_optres {
    int type;
    int code;
    int ptr;
    bool modified;
    bool local;
};
// Processes the options in place; 0, or -1 with the error in res. *nh becomes the next hop of
// the last source-route hop walked.
int ip_opt_walk(rnh** nh, mbuf* m, ip_optres* res);
rtb* ip_nh_table(const rnh* nh);
// The lookups option processing uses (tests replace them).
extern uint32_t (*ip_opt_primary)(rtb* t, rnh* nh);
extern rt* (*ip_opt_rtmatch)(int mode, uint32_t dst, u_int ifl, rtb* t);
extern bool (*ip_opt_islocal)(rtb* t, uint32_t addr);

}  // namespace rk
