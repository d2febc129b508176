// PC-card slots: insertion and removal with their delays, power and reset through the
// controller, and the beeps that announce them. Card events come from the controller's
// interrupt or polling; the callouts deliver the delayed insertion, power-off and tones.
#include "dev/pccard/slot.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

pccard_slot* pccard_slots[MAXSLOT];
int pcic_resume_reset = 1;
int (*pccard_beeper)(int pitch, int period);

SYSCTL_NODE(_machdep, OID_AUTO, pccard, CTLFLAG_RW, nullptr);
SYSCTL_INT(_machdep_pccard, OID_AUTO, pcic_resume_reset, CTLFLAG_RW, &pcic_resume_reset, 0);

extern cdevsw crd_cdevsw;

namespace {

// Beeps: {pitch, duration in ticks}, ended by pitch 0.
struct tone {
    int pitch;
    int duration;
};
const tone silent[] = {{0, 0}};
const tone success1[] = {{1200, 40}, {0, 0}}, failure1[] = {{3200, 40}, {0, 0}};
const tone insert1[] = {{1600, 20}, {0, 0}}, remove1[] = {{1600, 20}, {0, 0}};
const tone success2[] = {{1200, 7}, {1000, 7}, {800, 15}, {0, 0}};
const tone failure2[] = {{2000, 7}, {2400, 7}, {2800, 15}, {0, 0}};
const tone insert2[] = {{1600, 10}, {1200, 5}, {0, 0}}, remove2[] = {{1200, 10}, {1600, 5}, {0, 0}};
enum melody { SUCCESS, FAILURE, INSERT, REMOVE };
const tone* const melodies[3][4] = {
    {silent, silent, silent, silent},
    {success1, failure1, insert1, remove1},
    {success2, failure2, insert2, remove2},
};

int allow_beep, melody_type;
callout beep_ch;
bool beep_ch_ready;

void sound(const tone* t);

void next_tone(void* arg) { sound(static_cast<const tone*>(arg)); }

void sound(const tone* t) {
    if (t->pitch == 0) {
        allow_beep = 1;
        return;
    }
    if (pccard_beeper != nullptr) (void)pccard_beeper(t->pitch, t->duration);
    callout_reset(&beep_ch, t->duration, next_tone, const_cast<tone*>(t + 1));
}

void beep(melody m) {
    const tone* t = melodies[melody_type][m];
    if (!allow_beep || t->pitch == 0) return;
    if (!beep_ch_ready) {
        callout_init(&beep_ch);
        beep_ch_ready = true;
    }
    allow_beep = 0;
    sound(t);
}

void power_off_slot(void* arg) {
    auto* sp = static_cast<pccard_slot*>(arg);
    SplGuard g(splhigh);
    if (sp->pwr_off_pending) {
        sp->pwr_off_pending = 0;
        sp->ctrl->disable(sp);
    }
}

// The card's drivers go, and the power after hz/2.
void disable_slot(pccard_slot* sp) {
    pccard_remove_children(sp);
    callout_reset(&sp->poff_ch, hz / 2, power_off_slot, sp);
    sp->pwr_off_pending = 1;
}

void inserted(void* arg) {
    auto* sp = static_cast<pccard_slot*>(arg);
    sp->state = filled;
    sp->pwr = {50, 50};
    callout_stop(&sp->poff_ch);
    sp->pwr_off_pending = 1;
    power_off_slot(sp);
    (void)sp->ctrl->power(sp);
    log(LOG_WARNING, "pccard: card inserted, slot %d\n", sp->slotnum);
    sp->ctrl->reset(sp);
}

}  // namespace

pccard_slot* pccard_alloc_slot(pccard_ctlr_ops* ops) {
    int slotno = 0;
    while (slotno < MAXSLOT && pccard_slots[slotno] != nullptr) slotno++;
    if (slotno == MAXSLOT) return nullptr;
    if (cdevsw_table[CRD_MAJOR] != &crd_cdevsw && cdevsw_add(&crd_cdevsw) != 0) return nullptr;
    auto* sp = static_cast<pccard_slot*>(malloc(sizeof(pccard_slot), M_DEVBUF, M_WAITOK | M_ZERO));
    sp->slotnum = slotno;
    sp->ctrl = ops;
    sp->state = empty;
    sp->laststate = empty;
    callout_init(&sp->insert_ch);
    callout_init(&sp->poff_ch);
    (void)make_dev(&crd_cdevsw, slotno, UID_ROOT, 0, 0600, "card%d", slotno);
    pccard_slots[slotno] = sp;
    return sp;
}

void pccard_remove_children(pccard_slot* sp) {
    if (sp->dev == nullptr) return;
    for (device* child = sp->dev->children.first(); child != nullptr;) {
        device* next = device_list::next(child);
        auto* devi = static_cast<pccard_devinfo*>(device_get_ivars(child));
        if (int error = device_delete_child(sp->dev, child); error != 0) {
            log(LOG_WARNING, "pccard: delete of %s failed: %d\n", devi != nullptr ? devi->name : "?", error);
        } else if (devi != nullptr) {
            resource_list_free(&devi->resources);
            free(devi, M_DEVBUF);
        }
        child = next;
    }
}

void pccard_event(pccard_slot* sp, int event) {
    if (sp->insert_seq) {
        sp->insert_seq = 0;
        callout_stop(&sp->insert_ch);
    }
    if (event == 1) {
        sp->insert_seq = 1;
        callout_reset(&sp->insert_ch, hz / 4, inserted, sp);
        beep(INSERT);
        return;
    }
    if (sp->state != filled && sp->state != inactive) return;
    sp->state = empty;
    disable_slot(sp);
    log(LOG_WARNING, "pccard: card removed, slot %d\n", sp->slotnum);
    beep(REMOVE);
    selwakeup(&sp->selp);
}

// Virtual removal: the card stays in but is treated as gone until inserted again.
void pccard_virtual_remove(pccard_slot* sp) {
    sp->state = inactive;
    disable_slot(sp);
    log(LOG_WARNING, "pccard: card removed, slot %d\n", sp->slotnum);
    beep(REMOVE);
    selwakeup(&sp->selp);
}

void pccard_attach_beep(bool ok) { beep(ok ? SUCCESS : FAILURE); }

int pccard_beep_select(int type) {
    if (type < 0 || type > 2) return EINVAL;
    melody_type = type;
    allow_beep = type != 0;
    return 0;
}

void pccard_suspend_slot(pccard_slot* sp) {
    if (sp->state == filled) {
        SplGuard g(splhigh);
        disable_slot(sp);
        sp->laststate = filled;
        sp->state = suspend;
        log(LOG_WARNING, "pccard: card disabled, slot %d\n", sp->slotnum);
    }
    // The power goes at once, not hz/2 later.
    callout_stop(&sp->poff_ch);
    sp->pwr_off_pending = 0;
    sp->ctrl->disable(sp);
}

void pccard_resume_slot(pccard_slot* sp) {
    if (pcic_resume_reset) sp->ctrl->resume(sp);
    if (sp->state == suspend) {
        sp->laststate = suspend;
        sp->state = empty;
        sp->insert_seq = 1;
        inserted(sp);
    }
    selwakeup(&sp->selp);
}

}  // namespace rk
