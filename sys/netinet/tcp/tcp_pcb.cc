// TCP's side of the internet control blocks: its list and hashes, the IP options a
// connection stores, and the table and unit its lookups use.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

inpcbhead tcb;
inpcbinfo tcbinfo;

tcpcb* sototcpcb(const socket* so) {
    inpcb* inp = sotoinpcb(so);
    return inp != nullptr ? static_cast<tcpcb*>(inp->inp_ppcb) : nullptr;
}

socket* tcp_socket(const tcpcb* tp) { return tp->t_inpcb->inp_socket; }

// A connection's own unit decides its table only when the arrival binding is on.
static u_int tcp_unit_of(const inpcb* inp) {
    auto* tp = static_cast<const tcpcb*>(inp->inp_ppcb);
    return tp != nullptr && tp->t_bindrcvif ? tp->t_rcvif : 0;
}

void tcp_pcbinfo_init(int hashsize) {
    tcb.init();
    in_pcbinfo_init(&tcbinfo, &tcb, hashsize);
    in_pcb_ppcb_unit = tcp_unit_of;
}

void tcp_foreach(void (*fn)(tcpcb* tp)) {
    for (inpcb* inp = tcb.first(); inp != nullptr; inp = tcb.next(inp))
        if (inp->inp_ppcb != nullptr) fn(static_cast<tcpcb*>(inp->inp_ppcb));
}

const uint8_t* tcp_pcb_options(const inpcb* inp, int* len, uint32_t* firsthop) {
    *len = 0;
    *firsthop = 0;
    if (inp == nullptr || inp->inp_options == nullptr) return nullptr;
    const auto* rec = mtod<const ipoptrec*>(inp->inp_options);
    if (rec->ior_len == 0 || rec->ior_len > IP_MAX_OPTLEN) return nullptr;
    *len = rec->ior_len;
    *firsthop = rec->ior_firsthop;
    return reinterpret_cast<const uint8_t*>(rec + 1);
}

void tcp_swap_firsthop(ip* iph, uint32_t firsthop) {
    uint8_t* slot = reinterpret_cast<uint8_t*>(iph) + IP_HDRMIN + firsthop;
    in_addr hop;
    memcpy(&hop, slot, sizeof hop);
    memcpy(slot, &iph->ip_dst, sizeof hop);
    iph->ip_dst = hop;
}

int tcp_default_ttl() { return in_default_parameters.ip_ttl; }

u_int tcp_pcb_unit(const inpcb* inp) { return inp->inp_ip.ip_bound_ifl; }

uint16_t tcp_table_index(const rtb* t) { return t != nullptr ? t->rtb_id : MATCH_ANY_ROUTE_TABLE; }

u_int tcp_pcb_table_index(const inpcb* inp) {
    return inp->inp_rtbl_index != 0 ? inp->inp_rtbl_index : MATCH_ANY_ROUTE_TABLE;
}

void tcp_pcb_mark_tcp(inpcb* inp) { inp->inp_attached |= 1; }

void tcp_save_synoptions(inpcb* inp, const uint8_t* opts, int len) {
    ipoptrec hdr = {static_cast<uint16_t>(len), 0};
    if (ip_checkoptions(&hdr, opts) != 0) return;
    inp->inp_options = ip_saveoptions(&hdr, opts, inp->inp_options, M_DONTWAIT, 1);
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, pcbcount, CTLFLAG_RD, &tcbinfo.ipi_count, 0);

}  // namespace rk
