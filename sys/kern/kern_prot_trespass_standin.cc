// Stand-in until credentials land (helper creds): p_trespass with the plain rule, same
// effective or real uid or the superuser. Weak, so the credential code's own replaces it.
#include "kern/errno.h"
#include "kern/kinfo_proc.h"
#include "kern/ucred.h"

namespace rk {

__attribute__((weak)) int p_trespass(proc* p1, proc* p2) {
    if (p1 == p2) return 0;
    if (p1->p_cred == nullptr || p2->p_cred == nullptr) return 0;
    const ucred* c1 = p1->p_cred->pc_ucred;
    const ucred* c2 = p2->p_cred->pc_ucred;
    if (c1 == nullptr || c2 == nullptr || c1->cr_uid == 0) return 0;
    if (c1->cr_uid == c2->cr_uid || p1->p_cred->p_ruid == p2->p_cred->p_ruid) return 0;
    return EPERM;
}

}  // namespace rk
