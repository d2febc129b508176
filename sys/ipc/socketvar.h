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

// A socket-option request; values are in kernel memory until system calls exist.
enum : int { SOPT_GET = 0, SOPT_SET = 1 };
struct sockopt {
    int sopt_dir;
    int sopt_level;
    int sopt_name;
    void* sopt_val;
    size_t sopt_valsize;
};
// Copies in at most len bytes; EINVAL when fewer than minlen are offered.
[[nodiscard]] int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen);
// Copies out at most the caller's room and records how much went out.
[[nodiscard]] int sooptcopyout(sockopt* sopt, const void* buf, size_t len);

// Room left: the smaller of bytes and storage below the limits, 0 when either is used up.
long sbspace(const sockbuf* sb);
// Appends m as a new record and counts its bytes and storage.
void sbappendrecord(sockbuf* sb, mbuf* m);
// Frees every record.
void sbflush(sockbuf* sb);
// Wakes readers that wait, select or asked for a signal.
void sorwakeup(socket* so);

}  // namespace rk
