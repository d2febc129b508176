// The transport's side of Ethernet and its input path: the queues, the software interrupt,
// frame input and the family configuration.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct ifqueue;
struct ifl;
struct iff;

extern ifqueue tnpintrq;   // frames from the Ethernet, their link-header length in nh_index
extern ifqueue tnplocalq;  // frames the node sends to itself
extern int tnp_max_intr_pkts;
extern uint8_t tnp_chassis_id;  // the chassis code keeps it
extern uint64_t tnp_nofamily_frames;  // frames on units without a transport address

void tnp_init();
void tnpintr();
// One frame of the input queue, link header in front.
void tnp_receive(mbuf* m);
// Checks and dispatches a frame without link header; eh is the saved Ethernet header, or
// null for a frame of the node to itself.
void tnp_input(mbuf* m, const uint8_t* eh);
void tnp_hello_input(mbuf* m, const uint8_t* eh);
// The hello the unit advertises, broadcast on it.
void tnp_hello_send(ifl* l);
int tnp_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

}  // namespace rk
