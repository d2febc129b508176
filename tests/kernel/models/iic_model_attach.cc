// The test kernel's I2C controller: with the kernel word chassis.model=iic the PCF8584 model
// is installed behind the access vectors a control board would install, with a register
// EEPROM at 0x50 in groups 0 and 2 and a device at 0x48 of group 0 that refuses data, and the
// iic node is attached as a board's minor 1 would be.
#include "chassis/iic_dev.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"
#include "pcf8584_model.h"

namespace rk {

namespace {

model::pcf8584 chip;

// As on the CB: every register access is followed by a microsecond's wait.
uint8_t rd(int reg) {
    uint8_t v = chip.read(reg);
    DELAY(1);
    return v;
}
void wr(int reg, uint8_t v) {
    chip.write(reg, v);
    DELAY(1);
}
void group(int g) {
    {
        SplGuard s(splhigh);
        chip.select_group(g);
    }
    DELAY(100);
}

void iic_model_attach(void*) {
    const char* which = getenv("chassis.model");
    if (which == nullptr || strcmp(which, "iic") != 0) return;
    chip.reset();
    model::i2c_device* e0 = chip.add(0, 0x50);
    model::i2c_device* e2 = chip.add(2, 0x50);
    chip.add(0, 0x48)->refuses_data = true;
    for (int i = 0; i < 256; i++) {
        e0->mem[i] = static_cast<uint8_t>(i);
        e2->mem[i] = static_cast<uint8_t>(0xff - i);
    }
    iic_hw_init_vect = pcf8584_init_regs;
    iic_hw_read_vect = rd;
    iic_hw_write_vect = wr;
    iic_hw_group_select_vect = group;
    printf("iic: PCF8584 model\n");
    if (int e = iic_attach(); e != 0) printf("iic: model attach failed (error %d)\n", e);
}

}  // namespace

SYSINIT(iic_model, STARTUP_DRIVERS, STARTUP_ORDER_ANY, iic_model_attach, nullptr);

}  // namespace rk
