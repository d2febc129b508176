// Protocol domains, their protocol switch entries and the user-request switch through which
// the socket layer drives a protocol. Domains register once at start-up and are never removed.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct socket;
struct sockopt;
struct sockaddr;
struct proc;
struct uio;
struct cred;
struct stat;
struct protosw;

struct domain {
    int32_t dom_family;
    const char* dom_name;
    void (*dom_init)();
    int (*dom_externalize)(mbuf* control);  // passes rights to the receiver
    void (*dom_dispose)(mbuf* chain);       // releases rights never received
    protosw* dom_protosw;
    protosw* dom_protoswNPROTOSW;  // one past the last entry
    domain* dom_next;
    int (*dom_rtattach)(void** head, int off);
    int32_t dom_rtoffset;  // bits
    int32_t dom_maxrtkey;
};

// The user requests, in switch order. Any slot may be null only in the table of the IPv4
// placeholder entry; everywhere else unsupported requests use the pru_*_notsupp fillers.
struct pr_usrreqs {
    int (*pru_abort)(socket* so);
    int (*pru_accept)(socket* so, sockaddr** nam);
    int (*pru_attach)(socket* so, int proto, proc* p);
    int (*pru_bind)(socket* so, sockaddr* nam, proc* p);
    int (*pru_connect)(socket* so, sockaddr* nam, proc* p);
    int (*pru_connect2)(socket* so1, socket* so2);
    int (*pru_control)(socket* so, u_long cmd, caddr_t data, void* ifp, proc* p);
    int (*pru_detach)(socket* so);
    int (*pru_disconnect)(socket* so);
    int (*pru_listen)(socket* so, proc* p);
    int (*pru_peeraddr)(socket* so, sockaddr** nam);
    int (*pru_rcvd)(socket* so, int flags);
    int (*pru_rcvoob)(socket* so, mbuf* m, int flags);
    int (*pru_send)(socket* so, int flags, mbuf* m, sockaddr* addr, mbuf* control, proc* p);
    int (*pru_sense)(socket* so, stat* sb);
    int (*pru_shutdown)(socket* so);
    int (*pru_sockaddr)(socket* so, sockaddr** nam);
    int (*pru_sosend)(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
                      proc* p);
    int (*pru_soreceive)(socket* so, sockaddr** paddr, uio* uio, mbuf** mp0, mbuf** controlp,
                         int* flagsp);
    int (*pru_sopoll)(socket* so, int events, cred* cr, proc* p);
    // Optional: whether a read would find a record the protocol builds only when read.
    bool (*pru_readable)(const socket* so);
};

struct protosw {
    int16_t pr_type;
    domain* pr_domain;
    int16_t pr_protocol;
    uint16_t pr_flags;
    void (*pr_input)(mbuf* m, int off);
    int (*pr_output)(mbuf* m, socket* so);
    void (*pr_ctlinput)(int cmd, sockaddr* addr, void* extra);
    int (*pr_ctloutput)(socket* so, sockopt* sopt);
    void* pr_ousrreq;  // always null
    void (*pr_init)();
    void (*pr_fasttimo)();
    void (*pr_slowtimo)();
    void (*pr_drain)();
    pr_usrreqs* pr_usrreqs;
};

enum : uint16_t {
    PR_ATOMIC = 0x1,        // whole messages
    PR_ADDR = 0x2,          // records carry an address
    PR_CONNREQUIRED = 0x4,
    PR_WANTRCVD = 0x8,      // call the received request after reads
    PR_RIGHTS = 0x10,       // passes descriptors
    PR_IMPLOPCL = 0x20,     // implied open and close on send
};

// Send flags handed to a protocol's send request.
enum : int { PRUS_OOB = 0x1, PRUS_EOF = 0x2, PRUS_MORETOCOME = 0x4 };

extern domain* domains;  // registered domains, most recent first
extern pr_usrreqs nousrreqs;  // every slot null: the IPv4 placeholder's and absent protocols'

void domaininit(void*);
void net_add_domain(domain* dp);
void net_init_domain(domain* dp);
protosw* pffindtype(int family, int type);
protosw* pffindproto(int family, int protocol, int type);
void pfctlinput(int cmd, sockaddr* sa);
void pffasttimo(void*);
void pfslowtimo(void*);

// Fillers for unsupported requests: each returns EOPNOTSUPP.
int pru_accept_notsupp(socket* so, sockaddr** nam);
int pru_connect_notsupp(socket* so, sockaddr* nam, proc* p);
int pru_connect2_notsupp(socket* so1, socket* so2);
int pru_control_notsupp(socket* so, u_long cmd, caddr_t data, void* ifp, proc* p);
int pru_listen_notsupp(socket* so, proc* p);
int pru_rcvd_notsupp(socket* so, int flags);
int pru_rcvoob_notsupp(socket* so, mbuf* m, int flags);

}  // namespace rk
