// The TCP header as it sits in a segment, its flags, the option kinds and the TCP socket options.
#pragma once

#include "kern/types.h"
#include "netinet/ip/in.h"

namespace rk {

using tcp_seq = uint32_t;

struct tcphdr {
    uint16_t th_sport;
    uint16_t th_dport;
    tcp_seq th_seq;
    tcp_seq th_ack;
    uint8_t th_x2off;  // data offset in words in the high nibble
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
};
static_assert(sizeof(tcphdr) == 20);
static_assert(offsetof(tcphdr, th_sum) == 16, "wire layout");

constexpr int th_off(const tcphdr* th) { return th->th_x2off >> 4; }  // in words
constexpr uint8_t th_mkoff(int bytes) { return uint8_t((bytes >> 2) << 4); }

enum : uint8_t {
    TH_FIN = 0x01,
    TH_SYN = 0x02,
    TH_RST = 0x04,
    TH_PUSH = 0x08,
    TH_ACK = 0x10,
    TH_URG = 0x20,
    TH_FLAGS = 0x3f,
};

enum : uint8_t {
    TCPOPT_EOL = 0,
    TCPOPT_NOP = 1,
    TCPOPT_MAXSEG = 2,
    TCPOPT_WINDOW = 3,
    TCPOPT_TIMESTAMP = 8,
    TCPOPT_CC = 11,
    TCPOPT_CCNEW = 12,
    TCPOPT_CCECHO = 13,
    TCPOPT_SIGNATURE = 19,
};
constexpr int TCPOLEN_MAXSEG = 4;
constexpr int TCPOLEN_WINDOW = 3;
constexpr int TCPOLEN_TIMESTAMP = 10;
constexpr int TCPOLEN_TSTAMP_APPA = 12;  // with its two leading NOPs
constexpr int TCPOLEN_CC = 6;
constexpr int TCPOLEN_CC_APPA = 8;
constexpr int TCPOLEN_SIGNATURE = 18;
constexpr int TCPOLEN_SIGNATURE_APPA = 20;
constexpr int TCP_SIGLEN = 16;
constexpr int TCP_MAXOLEN = 40;
constexpr int TCP_MAXWINSHIFT = 14;
constexpr int TCP_MAXWIN = 65535;
constexpr int TCP_MSS = 512;
constexpr int TCP_MINMSS = 64;

// Socket options of level IPPROTO_TCP.
enum : int {
    TCP_NODELAY = 1,
    TCP_MAXSEG = 2,
    TCP_NOPUSH = 4,
    TCP_NOOPT = 8,
    TCP_PMTUD = 16,
    TCP_RCVIF = 32,
    TCP_BINDRCVIF = 64,
    TCP_MD5SIG = 14,  // the number peers use for the same per-peer key record
};

// TCP_MD5SIG value: the key for segments to and from one peer address (the port is ignored).
// A key length of 0 removes the peer's key.
constexpr int TCP_MD5SIG_MAXKEYLEN = 80;
struct tcp_md5sig {
    sockaddr_in tcpm_addr;
    uint16_t tcpm_keylen;
    uint16_t tcpm_pad;
    uint8_t tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};
static_assert(sizeof(tcp_md5sig) == 100, "user space passes this record");

}  // namespace rk
