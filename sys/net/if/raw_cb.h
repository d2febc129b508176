// The generic raw protocol: raw control blocks on one list, input delivered to every block
// whose family, protocol and addresses match. The list changes at process level only.
#pragma once

#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct mbuf;
struct socket;
struct sockaddr;

struct sockproto {
    uint16_t sp_family;
    uint16_t sp_protocol;  // 0: any
};

struct rawcb {
    ListEntry<rawcb> rcb_link;  // on rawcb_list
    socket* rcb_socket;
    sockaddr* rcb_faddr;        // null when not connected
    sockaddr* rcb_laddr;        // null when not bound
    sockproto rcb_proto;
};
using rawcb_head = List<rawcb, &rawcb::rcb_link>;
extern rawcb_head rawcb_list;

inline rawcb* sotorawcb(const socket* so) { return static_cast<rawcb*>(so->so_pcb); }

constexpr u_long RAW_SENDSPACE = 8192, RAW_RECVSPACE = 8192;
extern u_long raw_sendspace, raw_recvspace;

void raw_init();
void raw_ctlinput(int cmd, sockaddr* addr, void* extra);
[[nodiscard]] int raw_attach(socket* so, int proto);
void raw_detach(rawcb* rp);
void raw_disconnect(rawcb* rp);
// Delivers m (a packet header chain) from src to dst to the matching blocks of proto.
void raw_input(mbuf* m, const sockproto* proto, const sockaddr* src, const sockaddr* dst);

extern pr_usrreqs raw_usrreqs;

}  // namespace rk

