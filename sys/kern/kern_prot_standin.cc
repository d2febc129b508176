// Stand-in: waits for credentials (effective uid, accounting flag of the superuser test).
// Until processes carry credentials every process counts as uid 0, unless a test names an
// effective uid through suser_standin_euid; jails are real: p_prison marks a jailed process.
#include "kern/proc.h"
#include "kern/systm.h"
#include "kern/ucred.h"

namespace rk {

int (*suser_standin_euid)(proc* p);

int suser_xxx(ucred* cred, proc* p, int flag) {
    if (cred == nullptr && p == nullptr) {
        printf("suser_xxx(): THINK!\n");
        return EPERM;
    }
    int euid = p != nullptr && suser_standin_euid != nullptr ? suser_standin_euid(p) : 0;
    if (euid != 0) return EPERM;
    if (p != nullptr && p->p_prison != nullptr && (flag & PRISON_ROOT) == 0) return EPERM;
    return 0;
}

int suser(proc* p) { return suser_xxx(nullptr, p, 0); }

}  // namespace rk
