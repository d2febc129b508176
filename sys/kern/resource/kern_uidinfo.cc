// Per-uid accounting: one record per uid in use, counting its processes and its socket-buffer
// bytes. Process context, except chgsbsize, which socket code calls and which runs at splnet.
#include "kern/support/malloc.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

static uidinfo** uihashtbl;
static u_long uihash;  // mask

void uihashinit() {
    if (uihashtbl != nullptr) return;
    uihashtbl = static_cast<uidinfo**>(hashinit(maxproc / 16, M_UIDINFO, &uihash));
}

static uidinfo** uihashhead(int32_t uid) { return &uihashtbl[static_cast<u_long>(uid) & uihash]; }

uidinfo* uilookup(int32_t uid) {
    if (uihashtbl == nullptr) return nullptr;
    for (uidinfo* ui = *uihashhead(uid); ui != nullptr; ui = ui->ui_next)
        if (ui->ui_uid == uid) return ui;
    return nullptr;
}

// A new record at the head of its chain. A sleeping allocation lets another caller create
// the record meanwhile: then that one is used and ours is given back.
static uidinfo* uicreate(int32_t uid) {
    auto* ui = static_cast<uidinfo*>(malloc(sizeof(uidinfo), M_UIDINFO, M_NOWAIT | M_ZERO));
    if (ui == nullptr) {
        ui = static_cast<uidinfo*>(malloc(sizeof(uidinfo), M_UIDINFO, M_WAITOK | M_ZERO));
        if (uidinfo* raced = uilookup(uid)) {
            free(ui, M_UIDINFO);
            return raced;
        }
    }
    uidinfo** head = uihashhead(uid);
    ui->ui_uid = uid;
    ui->ui_next = *head;
    ui->ui_prev = head;
    if (*head != nullptr) (*head)->ui_prev = &ui->ui_next;
    *head = ui;
    return ui;
}

uidinfo* uifind(int32_t uid) {
    uihashinit();  // a caller may come before the process tables' start-up
    uidinfo* ui = uilookup(uid);
    if (ui == nullptr) ui = uicreate(uid);
    uihold(ui);
    return ui;
}

void uifree(uidinfo* ui) {
    RK_ASSERT(ui->ui_ref > 0, "uifree: free uidinfo of uid %d", ui->ui_uid);
    if (--ui->ui_ref != 0) return;
    if (ui->ui_sbsize != 0)
        printf("freeing uidinfo: uid = %d, sbsize = %ld\n", ui->ui_uid, static_cast<long>(ui->ui_sbsize));
    if (ui->ui_sbstore != 0 || ui->ui_sbsend != 0)
        printf("freeing uidinfo: uid = %d, sbstore = %ld, sbsend = %ld\n", ui->ui_uid,
               static_cast<long>(ui->ui_sbstore), static_cast<long>(ui->ui_sbsend));
    if (ui->ui_proccnt != 0)
        printf("freeing uidinfo: uid = %d, proccnt = %ld\n", ui->ui_uid, static_cast<long>(ui->ui_proccnt));
    *ui->ui_prev = ui->ui_next;
    if (ui->ui_next != nullptr) ui->ui_next->ui_prev = ui->ui_prev;
    free(ui, M_UIDINFO);
}

int chgproccnt(uidinfo* ui, int change, int limit) {
    if (change > 0 && limit != 0 && static_cast<int64_t>(ui->ui_proccnt) + change > limit) return 0;
    ui->ui_proccnt += change;
    if (ui->ui_proccnt < 0) printf("negative proccnt for uid = %d\n", ui->ui_uid);
    return 1;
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
