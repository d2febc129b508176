// Stand-in: waits for p_trespass of the credentials work (helper creds). p1 may act on p2
// when a real or effective uid of one equals one of the other's, or as the superuser.
#include "kern/proc.h"
#include "kern/ucred.h"

namespace rk {

int p_trespass(proc* p1, proc* p2) {
    if (p1 == p2) return 0;
    const proc_cred* c1 = p1->p_cred;
    const proc_cred* c2 = p2->p_cred;
    if (c1 == nullptr || c2 == nullptr || c1->pc_ucred == nullptr || c2->pc_ucred == nullptr) return 0;
    const uid_t ids1[2] = {c1->p_ruid, c1->pc_ucred->cr_uid};
    const uid_t ids2[2] = {c2->p_ruid, c2->pc_ucred->cr_uid};
    for (uid_t a : ids1)
        for (uid_t b : ids2)
            if (a == b) return 0;
    return suser_xxx(nullptr, p1, PRISON_ROOT) == 0 ? 0 : EPERM;
}

}  // namespace rk
