// The socket system calls: their argument records (one 32-bit word each, as the system-call
// entry copies them), the message headers read from user space and the helpers the calls
// share. Process context; queue and state checks run at splnet.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"
#include "kern/fd/uio.h"

namespace rk {

struct file;
struct filedesc;
struct mbuf;
struct proc;
struct sockaddr;

constexpr uint32_t UIO_MAXIOV = 1024;   // iovec counts from this one up: EMSGSIZE
constexpr uint32_t UIO_SMALLIOV = 8;    // fewer are kept on the stack
constexpr uint32_t SOCK_MAXADDRLEN = 255;
static_assert(sizeof(iovec) == 8, "user programs hand these over");

// The message header of sendmsg and recvmsg.
struct msghdr {
    void* msg_name;
    uint32_t msg_namelen;
    iovec* msg_iov;
    uint32_t msg_iovlen;
    void* msg_control;
    uint32_t msg_controllen;
    int32_t msg_flags;
};
static_assert(sizeof(msghdr) == 28);

// The old form: rights in place of control messages, no flags.
struct omsghdr {
    void* msg_name;
    int32_t msg_namelen;
    iovec* msg_iov;
    int32_t msg_iovlen;
    void* msg_accrights;
    int32_t msg_accrightslen;
};
static_assert(sizeof(omsghdr) == 24);

// An address in the old form: a 16-bit family where the length and family bytes now are.
struct osockaddr {
    uint16_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(osockaddr) == 16);

// Descriptors are taken as unsigned (a negative one is out of range), and so are lengths,
// except where a negative one has its own answer.
struct sf_hdtr {
    iovec* headers;
    int32_t hdr_cnt;
    iovec* trailers;
    int32_t trl_cnt;
};
static_assert(sizeof(sf_hdtr) == 16);
static_assert(sizeof(sendto_args) == 24 && sizeof(recvfrom_args) == 24 && sizeof(getsockopt_args) == 20);

// A socket file of p's table held for the caller: EBADF when fd is not open, ENOTSOCK when
// it is not a socket.
[[nodiscard]] int holdsock(filedesc* fdp, uint32_t fd, file** fpp);
// A copy (M_SONAME) of a user address; an old-style family is moved to its new place.
[[nodiscard]] int getsockaddr(sockaddr** namp, const void* uaddr, uint32_t len);
// A copy of a user buffer in one mbuf of the given type.
[[nodiscard]] int sockargs(mbuf** mp, const void* buf, uint32_t buflen, int type);
// The descriptor fd given out by a call that then failed is withdrawn, if it still holds fp.
void fd_withdraw(proc* p, int fd, file* fp);

// iovec arrays from user space: *iovp is aiov or an M_IOV array for iovcnt entries, which
// iov_free gives back. EMSGSIZE for UIO_MAXIOV entries or more.
[[nodiscard]] int iov_copyin(const iovec* uiov, uint32_t iovcnt, iovec* aiov, iovec** iovp);
void iov_free(iovec* iov, iovec* aiov);

// The engines of the send and receive calls; the result is the byte count in p_retval.
[[nodiscard]] int sendit(proc* p, uint32_t s, msghdr* mp, int flags);
[[nodiscard]] int recvit(proc* p, uint32_t s, msghdr* mp, void* namelenp);
// The user's regions sent on s as writev would; *sent counts the bytes that went.
[[nodiscard]] int send_iovecs(proc* p, uint32_t s, iovec* uiov, uint32_t cnt, int32_t* sent);

// The calls (socket() itself is reached through sysent: its name would hide the record's).

}  // namespace rk
