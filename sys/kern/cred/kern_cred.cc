// Credential records, the superuser test and the test of one process acting on another.
// Process context only; a shared credential is never changed in place.
#include "kern/cred/jail.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

constexpr uint8_t PF_ISUGID = 0x2;  // stop events survive a change of identity

int securelevel = -1;

cred* crget() {
    auto* cr = static_cast<cred*>(malloc(sizeof(cred), M_CRED, M_WAITOK | M_ZERO));
    cr->cr_ref = 1;
    return cr;
}

void crfree(cred* cr) {
    RK_ASSERT(cr->cr_ref > 0, "crfree: free cred %p", static_cast<void*>(cr));
    if (--cr->cr_ref != 0) return;
    if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
    free(cr, M_CRED);
}

cred* crdup(const cred* cr) {
    cred* copy = crget();
    *copy = *cr;
    copy->cr_ref = 1;
    if (copy->cr_uidinfo != nullptr) uihold(copy->cr_uidinfo);
    return copy;
}

cred* crcopy(cred* cr) {
    if (cr->cr_ref == 1) return cr;
    cred* copy = crdup(cr);
    crfree(cr);
    return copy;
}

cred* proc_ucred(proc* p) { return p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr; }

int groupmember(int32_t gid, const cred* cr) {
    for (int i = 0; i < cr->cr_ngroups; i++)
        if (cr->cr_groups[i] == gid) return 1;
    return 0;
}

int suser(proc* p) { return suser_xxx(nullptr, p, 0); }

int suser_xxx(cred* cr, proc* p, int flag) {
    if (cr == nullptr && p == nullptr) {
        printf("suser_xxx(): THINK!\n");
        return EPERM;
    }
    if (cr == nullptr) cr = proc_ucred(p);
    if (cr == nullptr || cr->cr_uid != 0) return EPERM;
    if (p != nullptr && jailed(p) && (flag & PRISON_ROOT) == 0) return EPERM;
    if (p != nullptr) p->p_acflag |= ACCT_SUPERUSER;
    return 0;
}

int p_trespass(proc* p1, proc* p2) {
    if (p1 == p2) return 0;
    if (jailed(p1) && p1->p_prison != p2->p_prison) return ESRCH;
    const proc_cred* c1 = p1->p_cred;
    const proc_cred* c2 = p2->p_cred;
    int32_t ids1[2] = {c1->p_ruid, c1->pc_ucred->cr_uid};
    int32_t ids2[2] = {c2->p_ruid, c2->pc_ucred->cr_uid};
    for (int32_t a : ids1)
        for (int32_t b : ids2)
            if (a == b) return 0;
    if (suser_xxx(nullptr, p1, PRISON_ROOT) == 0) return 0;
    return EPERM;
}

void setsugid(proc* p) {
    p->p_flag |= P_SETID;
    if ((p->p_pfsflags & PF_ISUGID) == 0) p->p_stops = 0;
}

void change_euid(proc* p, int32_t euid) {
    proc_cred* pc = p->p_cred;
    pc->pc_ucred = crcopy(pc->pc_ucred);
    uidinfo* old = pc->pc_ucred->cr_uidinfo;
    pc->pc_ucred->cr_uid = euid;
    pc->pc_ucred->cr_uidinfo = uifind(euid);
    if (old != nullptr) uifree(old);
}

void change_ruid(proc* p, int32_t ruid) {
    proc_cred* pc = p->p_cred;
    uidinfo* old = pc->p_uidinfo;
    (void)chgproccnt(old, -1, 0);
    pc->p_ruid = ruid;
    pc->p_uidinfo = uifind(ruid);
    (void)chgproccnt(pc->p_uidinfo, 1, 0);
    uifree(old);
}

}  // namespace rk
