// The segment being processed by TCP input, handed between its stages.
#pragma once

#include "netinet/tcp/tcp_var.h"

namespace rk {

struct tcp_seg {
    mbuf* m;
    ip* iph;
    tcphdr* th;          // host order
    int tlen;            // data bytes
    int drop_hdrlen;     // bytes in front of the data
    int thflags;
    uint32_t tiwin;      // scaled window
    tcpopt to;
    const uint8_t* optp;
    int optlen;
    socket* dropsocket;  // new connection to abort if the segment is dropped
    bool needoutput;
};

// What becomes of the segment when the state machine is done with it.
enum class tcp_fate { Done, Drop, DropAfterAck, DropWithReset, Refind };

// The initial sequence a SYN that recycled a TIME-WAIT connection carries to the listener.
extern tcp_seq tcp_carry_iss;

// The state machine for a connection past the lookup (and the listener's spawn).
tcp_fate tcp_do_segment(tcpcb*& tp, tcp_seg& s);
// The delayed-ACK rule: only for a FIN or for data from a peer on an attached network.
bool tcp_delay_ack(tcpcb* tp, const tcp_seg& s);

}  // namespace rk
