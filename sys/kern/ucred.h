// Credentials of processes: the shared credential, the per-process block and the per-uid
// record. Served by kern_prot_standin.cc until credentials land.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

constexpr int NGROUPS = 16;

struct uidinfo {
    uid_t ui_uid;
    int32_t ui_proccnt;  // processes charged to the uid
    int32_t ui_ref;
    int64_t ui_sbsize __attribute__((aligned(4)));  // socket-buffer bytes charged to the uid
};

struct ucred {
    int32_t cr_ref;
    uid_t cr_uid;
    int16_t cr_ngroups;
    gid_t cr_groups[NGROUPS];
    uidinfo* cr_uidinfo;
};

struct proc_cred {
    ucred* pc_ucred;
    uid_t p_ruid;
    uid_t p_svuid;
    gid_t p_rgid;
    gid_t p_svgid;
    int32_t p_refcnt;
    uidinfo* p_uidinfo;  // of the real uid
};
static_assert(sizeof(proc_cred) == 28);

void uihashinit();
uidinfo* uifind(uid_t uid);
void uihold(uidinfo* ui);
void uifree(uidinfo* ui);
// Charges diff processes to the uid; false when that would pass max (max 0: no limit).
[[nodiscard]] bool chgproccnt(uidinfo* ui, int diff, int max);
// Charges the move of a socket buffer's high-water mark *hiwat to `to` (at splnet); a growth
// that takes the uid's total above limit is refused (false), else *hiwat becomes `to`.
[[nodiscard]] bool chgsbsize(uidinfo* ui, uint32_t* hiwat, uint32_t to, int64_t limit);
// The effective credential of p; null without a process.
ucred* proc_ucred(proc* p);
ucred* crget();
void crhold(ucred* cr);
void crfree(ucred* cr);
extern int securelevel;  // above 0: raw hardware access is refused

// 0 when p has superuser privilege, else EPERM.
[[nodiscard]] int suser(proc* p);

// The superuser test of a credential or a process; flag PRISON_ROOT lets a jail's superuser pass.
constexpr int PRISON_ROOT = 1;
[[nodiscard]] int suser_xxx(ucred* cred, proc* p, int flag);

ucred* crcopy(ucred* cr);  // cr itself when unshared, else a private copy
void setsugid(proc* p);
void change_euid(proc* p, uid_t euid);

}  // namespace rk
