// Stand-in until credentials land (processes and identities): the credential, per-process
// identity and per-uid accounting records with the reference and charge calls sockets use.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int NGROUPS = 16;

// Per-uid accounting; one record per uid in use.
struct uidinfo {
    uidinfo* ui_next;
    uidinfo** ui_prev;
    int64_t ui_sbsize __attribute__((aligned(4)));  // socket-buffer bytes charged
    int32_t ui_proccnt;
    int32_t ui_uid;
    uint16_t ui_ref;
};
static_assert(sizeof(uidinfo) == 28);

// The shared effective credential; changed only through a private copy.
struct cred {
    uint16_t cr_ref;
    int32_t cr_uid;
    uint16_t cr_ngroups;
    int32_t cr_groups[NGROUPS];
    uidinfo* cr_uidinfo;
};
static_assert(sizeof(cred) == 80);

// A process's identity: the effective credential and the real and saved ids.
struct proc_cred {
    cred* pc_ucred;
    int32_t p_ruid;
    int32_t p_svuid;
    int32_t p_rgid;
    int32_t p_svgid;
    int32_t p_refcnt;
    uidinfo* p_uidinfo;
};
static_assert(sizeof(proc_cred) == 28);

struct proc;

// jail.socket_unixiproute_only: a jailed process may create local, internet and route sockets only.
extern int jail_socket_unixiproute_only;

cred* crget();
// The process's effective credential; null for no process.
cred* proc_ucred(proc* p);
inline void crhold(cred* cr) { cr->cr_ref++; }
void crfree(cred* cr);

uidinfo* uifind(int32_t uid);  // with one more reference, created when missing
void uifree(uidinfo* ui);
// Charges the change of *hiwat to new against ui's socket-buffer total; a growth that takes
// the total above limit is refused (0). Otherwise stores new in *hiwat and returns 1.
[[nodiscard]] int chgsbsize(uidinfo* ui, uint32_t* hiwat, uint32_t to, int64_t limit);

}  // namespace rk
