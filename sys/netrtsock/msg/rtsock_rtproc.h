// Request processors of the route side and the frame every object request is served in.
#pragma once

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "kern/types.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

// Next-hop list kinds of a route message.
enum : uint8_t { RTINFO_NONE = 0, RTINFO_IFLIST = 1, RTINFO_RESOLVE = 2, RTINFO_UNILIST = 3, RTINFO_INDEXED = 4 };

// The common length checks of a request against its type's version and fixed size.
[[nodiscard]] int rts_msg_check(const mbuf* m, int version, int fixed);

// While an object request is served: splnet, the sender's control block current and its
// request fields recorded; everything restored at the end of the scope.
class RtsRequestFrame {
public:
    RtsRequestFrame(rtcb* cb, int type, int op, rtcb_obj_index* addi);
    ~RtsRequestFrame();
    RtsRequestFrame(const RtsRequestFrame&) = delete;
    RtsRequestFrame& operator=(const RtsRequestFrame&) = delete;

private:
    intrmask_t spl_;
    rtcb* saved_;
    rtcb* cb_;
};

// Copies the fixed part the request declares (an older version's may be shorter).
template <typename Msg>
inline int read_fixed(const mbuf* m, Msg* b) {
    const auto* h = reinterpret_cast<const rts_msghdr*>(m->m_data);
    size_t n = h->rtm_fixedlen < sizeof *b ? h->rtm_fixedlen : sizeof *b;
    memcpy(b, m->m_data, n);
    // An older, shorter fixed part leaves the newer fields zero.
    if (n < sizeof *b) memset(reinterpret_cast<char*>(b) + n, 0, sizeof *b - n);
    return h->rtm_fixedlen;
}

// Answers with one message written into the request's buffer.
template <typename Put>
inline int answer(mbuf* m, mbuf** reply, const char* writer, int len, Put put) {
    *reply = rts_build(writer, len, m, put);
    if (*reply == nullptr) {
        *reply = m;
        return ENOBUFS;
    }
    return RTS_PROC_REPLY;
}

// Where consecutive variable parts start, each taking its size rounded up to 4: offs[i] for
// part i, offs[n] the end.
inline void rts_parts_layout(int start, const int* sizes, int n, int* offs) {
    offs[0] = start;
    for (int i = 0; i < n; i++) offs[i + 1] = offs[i] + ((sizes[i] + 3) & ~3);
}

struct rnh;
struct socket;

int rts_rtbmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_rtmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_rtsmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_rnhmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_rnhsmproc(mbuf* m, mbuf** reply, rtcb* cb);
// Queues a next hop's statistics message (type 21) on a socket for loadable code; dropped
// when the receive buffer has no room.
void rts_rnhsm_reply(socket* so, const rnh* nh, uint32_t packets_lo, uint32_t packets_hi, uint32_t bytes_lo,
                     uint32_t bytes_hi, uint32_t seq);
// The callback of resolve routes a socket adds (cookie: its control block): queues a
// resolve request (type 11) for the host, or with a null address forgets the route of nh.
// ENOBUFS when the socket has no room.
int rts_resolve(void* cookie, rnh* nh, u_int ifl, u_int bits, const uint8_t* addr, struct rt** out);
int rts_rtmmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_mgrmproc(mbuf* m, mbuf** reply, rtcb* cb);
// The version from which a type-21 request must carry its whole fixed part.
constexpr int RTS_RNHS_VERSION = 37;
// Enters the route-side processors into rts_msgproc.
void rts_rtproc_init();

}  // namespace rk
