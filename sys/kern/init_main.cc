// Start-up sequencing (minimal until the full start-up code lands).
#include "kern/kernel.h"
#include "kern/systm.h"

SET_DECLARE(sysinit_set);

namespace rk {

// In .data: the boot entry stores it before it clears the uninitialised data.
__attribute__((section(".data"))) uint32_t boothowto;
int bootverbose;
int cold = 1;

void mi_startup(void*) {  // NOLINT
    size_t n = SET_COUNT(sysinit_set);
    auto** list = reinterpret_cast<sysinit**>(SET_BEGIN(sysinit_set));
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++) {
            sysinit* a = list[i];
            sysinit* b = list[j];
            if (a->subsystem > b->subsystem || (a->subsystem == b->subsystem && a->order > b->order)) {
                list[i] = b;
                list[j] = a;
            }
        }
    for (size_t i = 0; i < n; i++) {
        if (list[i]->subsystem <= STARTUP_DONE) continue;
        list[i]->func(list[i]->udata);
        list[i]->subsystem = STARTUP_DONE;
    }
    panic("Shouldn't get here!");
}

}  // namespace rk
