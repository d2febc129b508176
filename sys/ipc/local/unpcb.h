// Local sockets: the protocol control block, the local socket address, the credential record
// of control messages, the exported pcb listing and the protocol's entry points. Everything
// runs in process context at splnet, reached through the socket layer.
#pragma once

#include "ipc/socket/socket.h"
#include "ipc/socket/socketvar.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct socket;
struct vnode;
struct proc;
struct file;
struct mbuf;
struct sysctl_oid;
struct sysctl_req;

// A local socket address: the path need not be terminated; sun_len says how much there is.
struct sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;
    char sun_path[104];
};
static_assert(sizeof(sockaddr_un) == 106);
constexpr int SUN_HDRLEN = 2;  // length and family bytes before the path

struct unpcb {
    ListEntry<unpcb> unp_link;  // on unp_shead or unp_dhead
    socket* unp_socket;
    vnode* unp_vnode;           // the socket node bound to, or null
    vnode* unp_rvnode;          // the creator's root directory
    uint32_t unp_ino;           // fake inode number, 0 until stat asks
    unpcb* unp_conn;            // the peer
    // Datagram sockets connected to this one. A bare first pointer, because the record is
    // exported in this field order and a typed head cannot name the link declared after it.
    unpcb* unp_refs;
    ListEntry<unpcb> unp_reflink;  // on the peer's unp_refs
    sockaddr_un* unp_addr;      // the bound name (M_SONAME), or null
    uint32_t unp_cc;            // the peer's receive cc and mbcnt as last accounted (stream)
    uint32_t unp_mbcnt;
    uint64_t unp_gencnt __attribute__((aligned(4)));
};
static_assert(sizeof(unpcb) == 60, "xunpcb exports this");
static_assert(offsetof(unpcb, unp_refs) == 28 && offsetof(unpcb, unp_gencnt) == 52);

using unp_list = List<unpcb, &unpcb::unp_link>;
using unp_reflist = List<unpcb, &unpcb::unp_reflink>;

inline unpcb* sotounpcb(const socket* so) { return static_cast<unpcb*>(so->so_pcb); }

// The sender's credentials as a type-3 control message carries them.
constexpr int SCM_CREDS = 3;
constexpr int CMGROUP_MAX = 16;
struct cmsgcred {
    int32_t cmcred_pid;
    int32_t cmcred_uid;   // real
    int32_t cmcred_euid;
    int32_t cmcred_gid;   // real
    int16_t cmcred_ngroups;
    int16_t cmcred_pad;
    int32_t cmcred_groups[CMGROUP_MAX];
};
static_assert(sizeof(cmsgcred) == 84 && offsetof(cmsgcred, cmcred_groups) == 20);

// The pcb listing: a generation header before and after the records.
struct xunpgen {
    uint32_t xug_len;
    uint32_t xug_count;
    uint64_t xug_gen __attribute__((aligned(4)));
    uint64_t xug_sogen __attribute__((aligned(4)));
};
static_assert(sizeof(xunpgen) == 24);

struct xunpcb {
    uint32_t xu_len;
    uint32_t xu_unpp;
    unpcb xu_unp;
    union {
        sockaddr_un xu_addr;
        char xu_dummy1[256];
    };
    union {
        sockaddr_un xu_caddr;
        char xu_dummy2[256];
    };
    xsocket xu_socket;
    uint32_t xu_reserved[2];
};
static_assert(sizeof(xunpcb) == 688 && offsetof(xunpcb, xu_socket) == 580);

// Buffer sizes (net.local.*).
extern u_long unpst_sendspace, unpst_recvspace, unpdg_sendspace, unpdg_recvspace;

extern vm_zone* unp_zone;
extern unp_list unp_shead, unp_dhead;
extern int unp_count;         // live pcbs
extern uint64_t unp_gencnt;
extern uint32_t unp_ino;      // the last fake inode number given
extern int unp_rights;        // descriptors in flight (net.local.inflight)
extern int unp_defer;         // collector: files marked but not scanned yet
extern bool unp_gcing;        // collector running
extern const sockaddr sun_noname;

extern pr_usrreqs uipc_usrreqs;

// The pcb.
void unp_init();
[[nodiscard]] int unp_attach(socket* so);
void unp_detach(unpcb* unp);
[[nodiscard]] int unp_bind(unpcb* unp, sockaddr* nam, proc* p);
[[nodiscard]] int unp_connect(socket* so, sockaddr* nam, proc* p);
[[nodiscard]] int unp_connect2(socket* so, socket* so2);
void unp_disconnect(unpcb* unp);
void unp_shutdown(unpcb* unp);
void unp_drop(unpcb* unp, int error);

// Passing rights and credentials; the collector of unreachable rights.
[[nodiscard]] int unp_internalize(mbuf* control, proc* p);
[[nodiscard]] int unp_externalize(mbuf* control);
void unp_dispose(mbuf* chain);
void unp_scan(mbuf* chain, void (*op)(file* fp));
void unp_mark(file* fp);
void unp_discard(file* fp);
void unp_gc();

// Listing.
int unp_pcblist(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);
int prison_unpcb(proc* p, const unpcb* unp);

}  // namespace rk
