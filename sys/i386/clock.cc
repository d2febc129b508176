// Clock hardware: the CMOS real-time clock registers.
#include "i386/cpufunc.h"
#include "i386/md_var.h"

namespace rk {

constexpr uint16_t IO_RTC = 0x70;

int rtcin(int reg) {
    outb(IO_RTC, static_cast<uint8_t>(reg));
    inb(0x84);  // a short delay between index and data
    return inb(IO_RTC + 1);
}

}  // namespace rk
