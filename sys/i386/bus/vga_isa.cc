// The video adapters on the ISA bus: their ports, the BIOS data and adapter memory in the
// first megabyte (mapped at KERNBASE), the CMOS, and the speaker for the console's bell.
// Set before the console is chosen, so that kernel messages reach the screen from the start.
#include "dev/fb/vgareg.h"
#include "i386/base/cpufunc.h"
#include "i386/bus/vga_isa.h"
#include "i386/clock/clock.h"
#include "kern/errno.h"
#include "kern/spl.h"

namespace rk {

namespace {

uint8_t isa_inb(uint16_t port) { return inb(port); }
void isa_outb(uint16_t port, uint8_t v) { outb(port, v); }
uint8_t isa_rtcin(int reg) { return static_cast<uint8_t>(rtcin(reg)); }
uintptr_t isa_addr(uint32_t phys) { return KERNBASE + phys; }

constexpr uint16_t TIMER_CNTR2 = 0x42, SPEAKER_PORT = 0x61;
constexpr int TIMER_SQWAVE_16BIT = 0x36;
bool tone_on;

int isa_tone(int hz) {
    SplGuard g(splclock);
    if (hz > 0) {
        uint32_t div = timer_freq / static_cast<uint32_t>(hz);
        if (div == 0 || div > 0xffff) return EINVAL;
        if (!tone_on && acquire_timer2(TIMER_SQWAVE_16BIT) != 0) return EBUSY;
        tone_on = true;
        outb(TIMER_CNTR2, static_cast<uint8_t>(div));
        outb(TIMER_CNTR2, static_cast<uint8_t>(div >> 8));
        outb(SPEAKER_PORT, inb(SPEAKER_PORT) | 3);
    } else if (tone_on) {
        outb(SPEAKER_PORT, inb(SPEAKER_PORT) & ~3);
        (void)release_timer2();
        tone_on = false;
    }
    return 0;
}

const vga_platform isa_video = {isa_inb, isa_outb, isa_rtcin, isa_addr, sysbeep, isa_tone};

}  // namespace

void vga_isa_setup() { vga_plat = &isa_video; }

}  // namespace rk
