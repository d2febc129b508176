// Stand-in until the ISA bus attaches the keyboard controller: when configuration ends without
// atkbdc0, the controller is set up from its hints and its hinted keyboard and mouse attach
// directly on their interrupt lines, as the bus would attach them.
#include "dev/atkbdc/atkbd.h"
#include "dev/atkbdc/atkbdc.h"
#include "dev/atkbdc/psm.h"
#include "dev/bus.h"
#include "dev/hints.h"
#include "i386/icu.h"
#include "i386/spl.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

bool hinted(const char* name, int* irq, int* flags) {
    int disabled = 0;
    if (resource_int_value(name, 0, "disabled", &disabled) == 0 && disabled != 0) return false;
    *irq = -1;
    *flags = 0;
    (void)resource_int_value(name, 0, "irq", irq);
    (void)resource_int_value(name, 0, "flags", flags);
    return *irq >= 0;
}

void attach_keyboard() {
    int irq, flags;
    if (!hinted("atkbd", &irq, &flags)) return;
    kbd_dev* kbd;
    if (atkbd_attach_unit(0, &kbd, 0, irq, flags) != 0) return;
    printf("atkbd0: <AT Keyboard> irq %d on atkbdc0\n", irq);
    if (inthand_add("atkbd0", irq, atkbd_isa_intr, kbd, &tty_imask, 0) == nullptr)
        printf("atkbd0: could not activate interrupt\n");
}

void attach_mouse(kbdc_state* kbdc) {
    int irq, flags;
    if (!hinted("psm", &irq, &flags)) return;
    static psm_softc psm0;
    if (psmprobe(&psm0, kbdc, 0, flags) != 0) return;
    psmattach(&psm0);
    if (inthand_add("psm0", irq, psmintr, &psm0, &tty_imask, 0) == nullptr)
        printf("psm0: could not activate interrupt\n");
}

void atkbdc_hints_init(void*) {
    devclass* dc = devclass_find("atkbdc");
    device* dev = dc == nullptr ? nullptr : devclass_get_device(dc, 0);
    if (dev != nullptr && device_get_state(dev) >= DS_ATTACHED) return;
    int disabled = 0;
    if (resource_int_value("atkbdc", 0, "disabled", &disabled) == 0 && disabled != 0) return;
    if (atkbdc_configure() != 0) return;
    kbdc_state* kbdc = atkbdc_open(0);
    if (kbdc == nullptr) return;
    attach_keyboard();
    attach_mouse(kbdc);
}
// After the bus configuration, before the cold start ends.
SYSINIT(atkbdc_hints, STARTUP_CONFIGURE, STARTUP_ORDER_MIDDLE, atkbdc_hints_init, nullptr);

}  // namespace

}  // namespace rk
