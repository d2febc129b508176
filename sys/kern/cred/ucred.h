// Credentials of processes: the shared effective credential, the per-process identity block
// and the per-uid accounting record. All changes are made in process context except the
// socket-buffer charge, which socket code makes at splnet.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

constexpr int NGROUPS = 16;      // groups of a credential; kern.ngroups
constexpr int PRISON_ROOT = 1;   // suser_xxx flag: a jailed superuser passes too

using uid_sbsize_t = int64_t __attribute__((aligned(4)));

// Per-uid accounting, one record per uid in use, in the hash uihashtbl.
struct uidinfo {
    uidinfo* ui_next;
    uidinfo** ui_prev;
    uid_sbsize_t ui_sbsize;  // socket-buffer bytes charged
    int32_t ui_proccnt;      // processes whose real uid this is
    int32_t ui_uid;
    uint16_t ui_ref;
    uid_sbsize_t ui_sbstore;  // storage its receive buffers hold (sballoc), at splnet
    uid_sbsize_t ui_sbsend;   // storage its send buffers hold, at splnet
    uid_sbsize_t ui_orphstore;  // of those, what its orphaned connections hold
    int32_t ui_orphans;       // its orphaned connections
};
static_assert(sizeof(uidinfo) == 56);

// The effective credential, shared by processes and open files; changed only through a
// private copy (crcopy).
struct cred {
    uint16_t cr_ref;
    int32_t cr_uid;
    uint16_t cr_ngroups;             // at least 1
    int32_t cr_groups[NGROUPS];      // cr_groups[0] is the effective gid
    uidinfo* cr_uidinfo;             // of cr_uid, referenced
};
static_assert(sizeof(cred) == 80);

// One per process: the effective credential and the real and saved ids.
struct proc_cred {
    cred* pc_ucred;
    int32_t p_ruid;
    int32_t p_svuid;
    int32_t p_rgid;
    int32_t p_svgid;
    int32_t p_refcnt;
    uidinfo* p_uidinfo;  // of the real uid; it counts the process
};
static_assert(sizeof(proc_cred) == 28);

extern int securelevel;  // -1 at load; above 0 raw hardware access is refused

// Credential records (kern_cred.cc).
cred* crget();                    // zeroed, one reference; may sleep
inline void crhold(cred* cr) { cr->cr_ref++; }
void crfree(cred* cr);
cred* crcopy(cred* cr);           // cr itself when unshared, else a private copy
cred* crdup(const cred* cr);      // always a new copy
cred* proc_ucred(proc* p);        // p's effective credential; null for no process
[[nodiscard]] int groupmember(int32_t gid, const cred* cr);

// Privilege and permission (kern_cred.cc).
[[nodiscard]] int suser(proc* p);
[[nodiscard]] int suser_xxx(cred* cr, proc* p, int flag);
[[nodiscard]] int p_trespass(proc* p1, proc* p2);
void setsugid(proc* p);
void change_euid(proc* p, int32_t euid);
void change_ruid(proc* p, int32_t ruid);

// Per-uid accounting (kern_uidinfo.cc).
void uihashinit();
uidinfo* uilookup(int32_t uid);   // no reference taken
uidinfo* uifind(int32_t uid);     // one more reference; created when missing
inline void uihold(uidinfo* ui) { ui->ui_ref++; }
void uifree(uidinfo* ui);
// Charges change processes; 0 (refused) when a growth would take the count above limit
// (limit 0: none), else 1.
[[nodiscard]] int chgproccnt(uidinfo* ui, int change, int limit);
// Moves the charge of one socket buffer from *hiwat to to; a growth that takes the uid's
// total above limit is refused (0). Otherwise stores to in *hiwat and returns 1.
[[nodiscard]] int chgsbsize(uidinfo* ui, uint32_t* hiwat, uint32_t to, int64_t limit);

}  // namespace rk
