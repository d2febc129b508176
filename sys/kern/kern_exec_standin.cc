// Stand-in: waits for the descriptor table's fdcheckstd, the credentials work (crcopy,
// change_euid, setsugid) and resource limits (exec_data_limit). The credential calls do the
// least a set-id image needs.
#include "kern/imgact.h"
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/systm.h"
#include "kern/ucred.h"

namespace rk {

int fdcheckstd(proc*) { return 0; }

int64_t exec_data_limit(proc*) { return 0x7fffffffffffffffLL; }

ucred* crcopy(ucred* cr) {
    if (cr->cr_ref == 1) return cr;
    ucred* n = crget();
    *n = *cr;
    n->cr_ref = 1;
    if (n->cr_uidinfo != nullptr) uihold(n->cr_uidinfo);
    crfree(cr);
    return n;
}

void setsugid(proc* p) { p->p_flag |= P_SETID; }

void change_euid(proc* p, uid_t euid) {
    ucred* cr = p->p_cred->pc_ucred;
    cr->cr_uid = euid;
    if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
    cr->cr_uidinfo = uifind(euid);
}

}  // namespace rk
