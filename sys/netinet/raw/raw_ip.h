// Raw IP sockets: the pcb list, the input of protocols without their own entry, and output.
#pragma once

#include "kern/types.h"
#include "netinet/ip/in_pcb.h"

namespace rk {

extern inpcbhead ripcb;
extern inpcbinfo ripcbinfo;
extern int rip_sendspace;
extern int rip_recvspace;
extern struct pr_usrreqs rip_usrreqs;

void rip_init();
void rip_input(mbuf* m, int hlen, int proto);
// The protocol-switch input: rip_input with the header's protocol.
void rip_input_hook(mbuf* m, int hlen);
[[nodiscard]] int rip_output(mbuf* m, socket* so, uint32_t dst, mbuf* control);
[[nodiscard]] int rip_ctloutput(socket* so, sockopt* sopt);

}  // namespace rk
