// Start-up sequencing: the start-up records of every linked file, sorted by (stage, order)
// and run one by one; a record that adds records restarts the walk on the merged list.
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

SET_DECLARE(sysinit_set);

namespace rk {

// In .data: the boot entry stores it before it clears the uninitialised data.
__attribute__((section(".data"))) uint32_t boothowto;
SYSCTL_INT(_debug, OID_AUTO, boothowto, CTLFLAG_RD, &boothowto, 0);
int bootverbose;
int cold = 1;
char init_path[1024] = "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/stagesetup";
SYSCTL_STRING(_kern, OID_AUTO, init_path, CTLFLAG_RD, init_path, 0);
void* init_framep;
sysinit** sysinit_list;  // null until mi_startup takes the linker set
sysinit** newsysinit;

static sysinit** set_items() { return reinterpret_cast<sysinit**>(SET_BEGIN(sysinit_set)); }

// The linker set's bound stands for its terminator; every other list ends with a null.
static sysinit** list_end(sysinit** list) {
    if (list == set_items()) return reinterpret_cast<sysinit**>(SET_LIMIT(sysinit_set));
    while (*list != nullptr) list++;
    return list;
}

static bool key_greater(const sysinit* a, const sysinit* b) {
    return a->subsystem > b->subsystem || (a->subsystem == b->subsystem && a->order > b->order);
}

// Equal keys are never exchanged with each other directly: their final order is what this
// exchange sort leaves, so it follows from the list's initial order (see kernel.h).
static void sort_list(sysinit** begin, sysinit** end) {
    for (sysinit** i = begin; i < end; i++)
        for (sysinit** j = i + 1; j < end; j++)
            if (key_greater(*i, *j)) {
                sysinit* t = *i;
                *i = *j;
                *j = t;
            }
}

// Gathering: a stable pass that groups the initial list by stage and keeps the link order
// within each stage. The exchange sort then exchanges records of one stage only with each
// other, so the order it leaves among equal keys follows from that stage's records alone:
// files added to other stages, or the test kernel's scenarios, do not change it.
static void gather_by_stage(sysinit** begin, sysinit** end) {
    for (sysinit** i = begin + 1; i < end; i++) {
        sysinit* r = *i;
        sysinit** j = i;
        for (; j > begin && (*(j - 1))->subsystem > r->subsystem; j--) *j = *(j - 1);
        *j = r;
    }
}

// Runs the records in order; true when a record added records and the merged list took over.
static bool run_list() {
    sysinit** end = list_end(sysinit_list);
    for (sysinit** sipp = sysinit_list; sipp < end; sipp++) {
        sysinit* sip = *sipp;
        if (sip->subsystem == STARTUP_DUMMY || sip->subsystem == STARTUP_DONE) continue;
        sip->func(sip->udata);
        sip->subsystem = STARTUP_DONE;
        if (newsysinit != nullptr) {
            if (sysinit_list != set_items()) free(sysinit_list, M_TEMP);
            sysinit_list = newsysinit;
            newsysinit = nullptr;
            return true;
        }
    }
    return false;
}

void mi_startup(void* framep) {
    init_framep = framep;
    if (sysinit_list == nullptr) sysinit_list = set_items();
    gather_by_stage(sysinit_list, list_end(sysinit_list));
    do
        sort_list(sysinit_list, list_end(sysinit_list));
    while (run_list());
    panic("Shouldn't get here!");
}

void sysinit_add(sysinit** set) {
    sysinit** base = newsysinit != nullptr ? newsysinit : sysinit_list != nullptr ? sysinit_list : set_items();
    size_t have = static_cast<size_t>(list_end(base) - base);
    size_t add = 0;
    while (set[add] != nullptr) add++;
    auto** list = static_cast<sysinit**>(malloc((have + add + 1) * sizeof(sysinit*), M_TEMP, M_NOWAIT));
    if (list == nullptr) panic("cannot malloc for sysinit");
    for (size_t i = 0; i < have; i++) list[i] = base[i];
    for (size_t i = 0; i < add; i++) list[have + i] = set[i];
    list[have + add] = nullptr;
    if (newsysinit != nullptr) free(newsysinit, M_TEMP);
    newsysinit = list;
}

void print_caddr_t(void* text) { printf("%s", static_cast<const char*>(text)); }
SYSINIT(announce, STARTUP_BANNER, STARTUP_ORDER_FIRST, print_caddr_t, version);

}  // namespace rk
