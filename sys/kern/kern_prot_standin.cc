// Stand-in until credentials land: shared credentials, per-uid records with their process
// counts, and the superuser test by uid 0.
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/ucred.h"

namespace rk {

int securelevel = -1;

struct uidinfo_node {
    uidinfo ui;
    uidinfo_node* next;
};
static uidinfo_node* uidinfo_list;

void uihashinit() {}

uidinfo* uifind(uid_t uid) {
    for (uidinfo_node* n = uidinfo_list; n != nullptr; n = n->next)
        if (n->ui.ui_uid == uid) {
            n->ui.ui_ref++;
            return &n->ui;
        }
    auto* n = static_cast<uidinfo_node*>(malloc(sizeof(uidinfo_node), M_UIDINFO, M_WAITOK | M_ZERO));
    n->ui.ui_uid = uid;
    n->ui.ui_ref = 1;
    n->next = uidinfo_list;
    uidinfo_list = n;
    return &n->ui;
}

void uihold(uidinfo* ui) { ui->ui_ref++; }

void uifree(uidinfo* ui) {
    if (--ui->ui_ref != 0) return;
    for (uidinfo_node** np = &uidinfo_list; *np != nullptr; np = &(*np)->next)
        if (&(*np)->ui == ui) {
            uidinfo_node* n = *np;
            *np = n->next;
            free(n, M_UIDINFO);
            return;
        }
}

bool chgproccnt(uidinfo* ui, int diff, int max) {
    if (diff > 0 && max != 0 && ui->ui_proccnt + diff > max) return false;
    ui->ui_proccnt += diff;
    if (ui->ui_proccnt < 0) panic("chgproccnt: procs < 0");
    return true;
}

bool chgsbsize(uidinfo* ui, uint32_t* hiwat, uint32_t to, int64_t limit) {
    SplGuard g(splnet);
    int64_t charge = ui->ui_sbsize - *hiwat + to;
    if (to > *hiwat && charge > limit) return false;
    ui->ui_sbsize = charge;
    *hiwat = to;
    if (charge < 0) printf("negative sbsize for uid = %d\n", ui->ui_uid);
    return true;
}

ucred* proc_ucred(proc* p) { return p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr; }

ucred* crget() {
    auto* cr = static_cast<ucred*>(malloc(sizeof(ucred), M_CRED, M_WAITOK | M_ZERO));
    cr->cr_ref = 1;
    return cr;
}

void crhold(ucred* cr) { cr->cr_ref++; }

void crfree(ucred* cr) {
    if (--cr->cr_ref != 0) return;
    if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
    free(cr, M_CRED);
}

int suser(proc* p) {
    if (p->p_cred == nullptr || p->p_cred->pc_ucred == nullptr) return 0;
    return p->p_cred->pc_ucred->cr_uid == 0 ? 0 : EPERM;
}

int suser_xxx(ucred* cred, proc* p, int flag) {
    if (cred == nullptr && p == nullptr) {
        printf("suser_xxx(): THINK!\n");
        return EPERM;
    }
    if (cred == nullptr && p->p_cred != nullptr) cred = p->p_cred->pc_ucred;
    if (cred != nullptr && cred->cr_uid != 0) return EPERM;
    if (p != nullptr && p->p_prison != nullptr && (flag & PRISON_ROOT) == 0) return EPERM;
    return 0;
}

}  // namespace rk
