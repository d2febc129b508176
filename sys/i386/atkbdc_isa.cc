// The keyboard controller on the ISA ports from the hints, and the mouse behind it on its
// interrupt. The bus driver comes later: the controller is set up from the hints at start-up.
#include "dev/atkbdc/atkbdc.h"
#include "dev/atkbdc/psm.h"
#include "dev/hints.h"
#include "i386/cpufunc.h"
#include "i386/icu.h"
#include "i386/spl.h"
#include "kern/kernel.h"
#include "kern/shutdown.h"
#include "kern/systm.h"

namespace rk {

namespace {

uint16_t data_port = 0x60;
constexpr uint16_t STATUS_PORT_OFFSET = 4;

uint8_t isa_in_data(void*) { return inb(data_port); }
uint8_t isa_in_status(void*) { return inb(static_cast<uint16_t>(data_port + STATUS_PORT_OFFSET)); }
void isa_out_data(void*, uint8_t v) { outb(data_port, v); }
void isa_out_command(void*, uint8_t v) { outb(static_cast<uint16_t>(data_port + STATUS_PORT_OFFSET), v); }
void isa_delay(void*, int usec) { DELAY(usec); }

const kbdc_io isa_io = {isa_in_data, isa_in_status, isa_out_data, isa_out_command, isa_delay, nullptr};

void atkbdc_isa_init(void*) {
    int disabled = 0, port = 0x60;
    if (resource_int_value("atkbdc", 0, "disabled", &disabled) == 0 && disabled != 0) return;
    (void)resource_int_value("atkbdc", 0, "port", &port);
    data_port = static_cast<uint16_t>(port);
    atkbdc_setup_unit0(&isa_io);
    kbdc_state* kbdc = atkbdc_open(0);
    if (kbdc == nullptr) return;
    if (resource_int_value("psm", 0, "disabled", &disabled) == 0 && disabled != 0) return;
    int irq = -1, flags = 0;
    (void)resource_int_value("psm", 0, "irq", &irq);
    (void)resource_int_value("psm", 0, "flags", &flags);
    static psm_softc psm0;
    if (irq < 0 || psmprobe(&psm0, kbdc, 0, flags) != 0) return;
    psmattach(&psm0);
    if (inthand_add("psm0", irq, psmintr, &psm0, &tty_imask, 0) == nullptr)
        printf("psm0: could not activate interrupt\n");
}
SYSINIT(atkbdc_isa, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + PSM_CDEV_MAJOR, atkbdc_isa_init, nullptr);

}  // namespace

}  // namespace rk
