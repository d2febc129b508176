// The identity system calls that read: ids, groups, the set-id mark and the login name.
// Process context only.
#include "kern/proc/proc.h"
#include "kern/cred/prot.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

static cred* ucred_of(proc* p) { return p->p_cred->pc_ucred; }

int getpid(proc* p, getpid_args*) {
    p->p_retval[0] = p->p_pid;
    p->p_retval[1] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    return 0;
}

int getppid(proc* p, getppid_args*) {
    p->p_retval[0] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    return 0;
}

int getuid(proc* p, getuid_args*) {
    p->p_retval[0] = p->p_cred->p_ruid;
    p->p_retval[1] = ucred_of(p)->cr_uid;
    return 0;
}

int geteuid(proc* p, geteuid_args*) {
    p->p_retval[0] = ucred_of(p)->cr_uid;
    return 0;
}

int getgid(proc* p, getgid_args*) {
    p->p_retval[0] = p->p_cred->p_rgid;
    p->p_retval[1] = ucred_of(p)->cr_groups[0];
    return 0;
}

int getegid(proc* p, getegid_args*) {
    p->p_retval[0] = ucred_of(p)->cr_groups[0];
    return 0;
}

int getgroups(proc* p, getgroups_args* a) {
    const cred* cr = ucred_of(p);
    uint32_t ngroups = cr->cr_ngroups;
    if (a->gidsetsize == 0) {
        p->p_retval[0] = static_cast<int32_t>(ngroups);
        return 0;
    }
    if (a->gidsetsize < ngroups) return EINVAL;
    if (int error = copyout(cr->cr_groups, a->gidset, ngroups * sizeof(int32_t))) return error;
    p->p_retval[0] = static_cast<int32_t>(ngroups);
    return 0;
}

int issetugid(proc* p, issetugid_args*) {
    p->p_retval[0] = (p->p_flag & P_SETID) != 0 ? 1 : 0;
    return 0;
}

// Copies the three ids out to each pointer given; all are tried, the first error returned.
template <typename A>
static int copyout_ids(const A* a, int32_t r, int32_t e, int32_t s) {
    int error = 0;
    const int32_t ids[3] = {r, e, s};
    int32_t* const to[3] = {a->rid, a->eid, a->sid};
    for (int i = 0; i < 3; i++) {
        if (to[i] == nullptr) continue;
        int e1 = copyout(&ids[i], to[i], sizeof(int32_t));
        if (error == 0) error = e1;
    }
    return error;
}

int getresuid(proc* p, getresuid_args* uap) {
    const proc_cred* pc = p->p_cred;
    return copyout_ids(uap, pc->p_ruid, pc->pc_ucred->cr_uid, pc->p_svuid);
}

int getresgid(proc* p, getresgid_args* uap) {
    const proc_cred* pc = p->p_cred;
    return copyout_ids(uap, pc->p_rgid, pc->pc_ucred->cr_groups[0], pc->p_svgid);
}

}  // namespace rk
