// What the local-socket programs share: the numbers and records of the socket calls, called
// through the indirect system call so that no prototype here can disagree with the library's.
#pragma once

#include "utest.h"

namespace lsock {

enum : int { AF_LOCAL = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 0xffff };
enum : int { SCM_RIGHTS = 1, SCM_CREDS = 3 };
enum : int {
    EBADF = 9, EINVAL = 22, ENOTSOCK = 38, EMSGSIZE = 40, EADDRINUSE = 48, ECONNRESET = 54, EISCONN = 56,
    ECONNREFUSED = 61,
};

struct sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;
    char sun_path[104];
};

struct iovec {
    void* base;
    size_t len;
};

struct msghdr {
    void* name;
    uint32_t namelen;
    iovec* iov;
    int iovlen;
    void* control;
    uint32_t controllen;
    int flags;
};

struct cmsghdr {
    uint32_t len;
    int32_t level;
    int32_t type;
};

struct cmsgcred {
    int32_t pid, uid, euid, gid;
    int16_t ngroups, pad;
    int32_t groups[16];
};

inline int socket(int domain, int type) { return syscall(SYS_socket, domain, type, 0); }
inline int socketpair(int type, int sv[2]) { return syscall(SYS_socketpair, AF_LOCAL, type, 0, sv); }
inline int bind(int s, const sockaddr_un* a) { return syscall(SYS_bind, s, a, a->sun_len); }
inline int connect(int s, const sockaddr_un* a) { return syscall(SYS_connect, s, a, a->sun_len); }
inline int listen(int s, int backlog) { return syscall(SYS_listen, s, backlog); }
inline int accept(int s) { return syscall(SYS_accept, s, nullptr, nullptr); }
inline int sendto(int s, const void* buf, size_t len, const sockaddr_un* to = nullptr) {
    return syscall(SYS_sendto, s, buf, len, 0, to, to != nullptr ? to->sun_len : 0);
}
inline int recvfrom(int s, void* buf, size_t len, sockaddr_un* from = nullptr) {
    int fromlen = sizeof(sockaddr_un);
    return syscall(SYS_recvfrom, s, buf, len, 0, from, from != nullptr ? &fromlen : nullptr);
}
inline int sendmsg(int s, const msghdr* m) { return syscall(SYS_sendmsg, s, m, 0); }
inline int recvmsg(int s, msghdr* m) { return syscall(SYS_recvmsg, s, m, 0); }

inline sockaddr_un local_addr(const char* path) {
    sockaddr_un a{};
    size_t n = strlen(path);
    a.sun_len = static_cast<uint8_t>(2 + n);
    a.sun_family = AF_LOCAL;
    memcpy(a.sun_path, path, n);
    return a;
}

// An int leaf of the sysctl tree by name, or -1.
inline int sysctl_int(const char* name) {
    int meta[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    if (__sysctl(meta, 2, oid, &oidlen, name, strlen(name)) != 0) return -1;
    int v = -1;
    size_t len = sizeof v;
    if (__sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), &v, &len, nullptr, 0) != 0) return -1;
    return v;
}

}  // namespace lsock
