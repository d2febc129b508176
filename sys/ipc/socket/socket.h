// Socket types, socket-level option names, message flags and the generic socket address:
// the numbers user programs and every protocol share.
#pragma once

#include "kern/types.h"

namespace rk {

enum : int16_t { SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5 };

constexpr int SOL_SOCKET = 0xffff;

// Option bits kept in so_options (also the option names of the boolean options).
enum : int16_t {
    SO_DEBUG = 0x1,
    SO_ACCEPTCONN = 0x2,  // set by solisten, never by the user
    SO_REUSEADDR = 0x4,
    SO_KEEPALIVE = 0x8,
    SO_DONTROUTE = 0x10,
    SO_BROADCAST = 0x20,
    SO_USELOOPBACK = 0x40,
    SO_LINGER = 0x80,
    SO_OOBINLINE = 0x100,
    SO_REUSEPORT = 0x200,
    SO_TIMESTAMP = 0x400,
    SO_OPT800 = 0x800,  // stored and reported, no effect
    SO_ACCEPTFILTER = 0x1000,
    SO_ASYNC_IFSTATE = 0x2000,  // a routing socket in asynchronous replication mode
};

// Option names that are not bits.
enum : int {
    SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
    SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008,
    SO_CLASS = 0x100a, SO_RTBL_INDEX = 0x8000,
};
constexpr int SO_CLASS_MAX = 3;
constexpr uint16_t SO_RTBL_UNSET = 255;

struct linger {
    int32_t l_onoff;
    int32_t l_linger;  // seconds
};
static_assert(sizeof(linger) == 8);

struct sotimeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(sotimeval) == 8);

// Message flags of send and receive.
enum : int {
    MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_DONTROUTE = 0x4, MSG_EOR = 0x8, MSG_TRUNC = 0x10,
    MSG_CTRUNC = 0x20, MSG_WAITALL = 0x40, MSG_DONTWAIT = 0x80, MSG_EOF = 0x100,
    MSG_COMPAT = 0x8000,
};

// A socket address: length and family first, the family's bytes after.
struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

// Control-message header; the data follows, the whole rounded up to 4 bytes.
struct cmsghdr {
    uint32_t cmsg_len;
    int32_t cmsg_level;
    int32_t cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);
constexpr int SCM_RIGHTS = 1;

// Socket ioctl commands (the descriptor ones are in kern/filio.h); the command's group is
// its second byte.
enum : u_long {
    SIOCATMARK = 0x40047307,  // int: at the out-of-band mark
    SIOCSPGRP = 0x80047308,   // int: signal owner's process group
    SIOCGPGRP = 0x40047309,
};
constexpr int ioc_group(u_long cmd) { return static_cast<int>((cmd >> 8) & 0xff); }
constexpr uint32_t cmsg_align(uint32_t n) { return (n + 3) & ~3u; }

}  // namespace rk
