// Protocol domains and their protocol switch entries.
// Only what the mbuf allocator needs is in use so far: the domain list and the drains.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct socket;
struct sockopt;
struct sockaddr;
struct pr_usrreqs;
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

extern domain* domains;  // registered domains, most recent first

// Header-size limits.
extern int max_linkhdr;
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;

}  // namespace rk
