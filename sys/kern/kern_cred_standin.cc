// Stand-in until credentials land (processes and identities): credential records and the
// per-uid socket-buffer charge, with the uid records on one list instead of the hash.
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/ucred.h"

namespace rk {

static uidinfo* uilist;
int jail_socket_unixiproute_only = 1;

cred* proc_ucred(proc* p) { return p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr; }

cred* crget() {
    auto* cr = static_cast<cred*>(malloc(sizeof(cred), M_CRED, M_WAITOK | M_ZERO));
    cr->cr_ref = 1;
    return cr;
}

void crfree(cred* cr) {
    if (--cr->cr_ref != 0) return;
    if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
    free(cr, M_CRED);
}

uidinfo* uifind(int32_t uid) {
    for (uidinfo* ui = uilist; ui != nullptr; ui = ui->ui_next)
        if (ui->ui_uid == uid) {
            ui->ui_ref++;
            return ui;
        }
    auto* ui = static_cast<uidinfo*>(malloc(sizeof(uidinfo), M_UIDINFO, M_WAITOK | M_ZERO));
    ui->ui_uid = uid;
    ui->ui_ref = 1;
    ui->ui_next = uilist;
    ui->ui_prev = &uilist;
    if (uilist != nullptr) uilist->ui_prev = &ui->ui_next;
    uilist = ui;
    return ui;
}

void uifree(uidinfo* ui) {
    if (--ui->ui_ref != 0) return;
    if (ui->ui_sbsize != 0)
        printf("freeing uidinfo: uid = %d, sbsize = %ld\n", ui->ui_uid, static_cast<long>(ui->ui_sbsize));
    if (ui->ui_proccnt != 0)
        printf("freeing uidinfo: uid = %d, proccnt = %ld\n", ui->ui_uid, static_cast<long>(ui->ui_proccnt));
    *ui->ui_prev = ui->ui_next;
    if (ui->ui_next != nullptr) ui->ui_next->ui_prev = ui->ui_prev;
    free(ui, M_UIDINFO);
}

int chgsbsize(uidinfo* ui, uint32_t* hiwat, uint32_t to, int64_t limit) {
    SplGuard g(splnet);
    int64_t charge = ui->ui_sbsize - *hiwat + to;
    if (to > *hiwat && charge > limit) return 0;
    ui->ui_sbsize = charge;
    *hiwat = to;
    if (charge < 0) printf("negative sbsize for uid = %d\n", ui->ui_uid);
    return 1;
}

}  // namespace rk
