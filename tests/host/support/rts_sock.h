// Routing sockets for host tests: a socket and control block that send requests through the
// send path and take replies and replication messages, and the byte helpers of messages.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/socket/socketvar.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk::rtt {

using Bytes = std::vector<uint8_t>;

struct Sock {
    socket so{};
    rtcb cb{};
    std::unique_ptr<rts_reqstats> stats = std::make_unique<rts_reqstats>();
    explicit Sock(bool su, uint32_t pid = 50) {
        cb.rtcb_socket = &so;
        cb.rtcb_pid = pid;
        cb.rtcb_rtsid = 3;
        cb.rtcb_flags = su ? ROUTE_F_SUPERUSER : 0;
        cb.rtcb_perms = 13;
        cb.rtcb_stats = stats.get();
        so.so_pcb = &cb;
        so.so_rcv.sb_hiwat = 65536;
        so.so_rcv.sb_mbmax = 131072;
    }
    ~Sock() {
        if (cb.rtcb_client != nullptr) {
            rts_ifstate_client_close(cb.rtcb_client);
            cb.rtcb_client = nullptr;
        }
        EXPECT_EQ(rts_setflags(&cb, 0), 0);
        sbflush(&so.so_rcv);
    }
    Bytes reply() {
        mbuf* m = so.so_rcv.sb_mb;
        if (m == nullptr) return {};
        so.so_rcv.sb_mb = m->m_nextpkt;
        Bytes b(static_cast<size_t>(m->m_pkthdr.len));
        m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
        m_freem(m);
        so.so_rcv.sb_cc = so.so_rcv.sb_mbcnt = 0;
        return b;
    }
    uint64_t errors(int type, int op) const { return stats->cell[RTS_STAT_ERROR][type][op].requests; }
    // Everything a replication client reads until nothing is left.
    std::vector<Bytes> drain() {
        std::vector<Bytes> v;
        for (int i = 0; i < 10000; i++) {
            rts_async_fill(&cb);
            if (so.so_rcv.sb_mb == nullptr) break;
            while (so.so_rcv.sb_mb != nullptr) v.push_back(reply());
        }
        return v;
    }
};

inline mbuf* packet(const Bytes& b) {
    mbuf* m = rts_getbuf(static_cast<int>(b.size()), nullptr, M_DONTWAIT);
    EXPECT_EQ(m_copyback(m, 0, static_cast<int>(b.size()), reinterpret_cast<const char*>(b.data())), 0);
    return m;
}
inline void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
inline uint16_t get16(const Bytes& b, size_t off) {
    uint16_t v;
    memcpy(&v, &b[off], 2);
    return v;
}
inline uint32_t get32(const Bytes& b, size_t off) {
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
}

template <typename Msg>
inline Bytes message(const Msg& fixed, const Bytes& tail) {
    Bytes b(sizeof fixed);
    memcpy(b.data(), &fixed, sizeof fixed);
    b.insert(b.end(), tail.begin(), tail.end());
    uint16_t len = static_cast<uint16_t>(b.size());
    memcpy(b.data(), &len, 2);
    return b;
}
template <class Msg>
inline Msg fixed_part(int type, int op, uint32_t seq = 4711) {
    Msg f = {};
    f.h.version = rts_version(type);
    f.h.type = static_cast<uint8_t>(type);
    f.h.seq = seq;
    f.h.fixedlen = sizeof f;
    f.h.op = static_cast<uint8_t>(op);
    return f;
}

inline Bytes name_part(const std::string& n) {
    Bytes b(n.begin(), n.end());
    b.push_back(0);
    pad4(b);
    return b;
}

}  // namespace rk::rtt
