// The ATA channels' port access on the PC: string instructions for the data port.
#include "dev/ata/ata.h"
#include "i386/base/cpufunc.h"
#include "kern/kernel.h"

namespace rk {

namespace {

uint8_t port_in8(u_int port) { return inb(static_cast<uint16_t>(port)); }
void port_out8(u_int port, uint8_t v) { outb(static_cast<uint16_t>(port), v); }

void port_in16s(u_int port, void* buf, u_int count) {
    __asm__ volatile("cld; rep insw" : "+D"(buf), "+c"(count) : "d"(static_cast<uint16_t>(port)) : "memory");
}
void port_out16s(u_int port, const void* buf, u_int count) {
    __asm__ volatile("cld; rep outsw" : "+S"(buf), "+c"(count) : "d"(static_cast<uint16_t>(port)) : "memory");
}
void port_in32s(u_int port, void* buf, u_int count) {
    __asm__ volatile("cld; rep insl" : "+D"(buf), "+c"(count) : "d"(static_cast<uint16_t>(port)) : "memory");
}
void port_out32s(u_int port, const void* buf, u_int count) {
    __asm__ volatile("cld; rep outsl" : "+S"(buf), "+c"(count) : "d"(static_cast<uint16_t>(port)) : "memory");
}

void port_out32(u_int port, uint32_t v) { outl(static_cast<uint16_t>(port), v); }

void ata_ports_init(void*) {
    ata_ports = {port_in8, port_out8, port_in16s, port_out16s, port_in32s, port_out32s, port_out32};
}
SYSINIT(ata_ports, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, ata_ports_init, nullptr);

}  // namespace

}  // namespace rk
