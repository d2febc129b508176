// Stand-in until the sockets issue lands: the socket and socket-buffer fields the routing
// socket's logic reads, with record append, space and reader wake-up; no system calls.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;

struct sockbuf {
    mbuf* sb_mb;         // first record; records linked through m_nextpkt
    uint32_t sb_cc;      // bytes held
    uint32_t sb_hiwat;
    uint32_t sb_mbcnt;   // storage held, mbufs and clusters
    uint32_t sb_mbmax;
    uint16_t sb_flags;
};
enum : uint16_t { SB_WAIT = 0x4, SB_SEL = 0x8, SB_ASYNC = 0x10 };

struct socket {
    int16_t so_options;
    int16_t so_state;
    void* so_pcb;
    sockbuf so_rcv;
    sockbuf so_snd;
    uint32_t so_rwakeups;  // readers woken, for tests until wake-ups are real
};
enum : int16_t { SO_ASYNC_IFSTATE = 0x2000 };

// Room left: the smaller of bytes and storage below the limits, 0 when either is used up.
long sbspace(const sockbuf* sb);
// Appends m as a new record and counts its bytes and storage.
void sbappendrecord(sockbuf* sb, mbuf* m);
// Frees every record.
void sbflush(sockbuf* sb);
// Wakes readers that wait, select or asked for a signal.
void sorwakeup(socket* so);

}  // namespace rk
