// The routing-engine board models (re_board_model.h). A model replaces the chassis drivers'
// machine services before the CPU set-up stage, so the board identification finds the board as
// it would find the real one.
#include "re_board_model.h"

#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "i386/base/cpufunc.h"
#include "i386/bios/bios.h"
#include "i386/clock/clock.h"
#include "i386/pmap/pmap.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"

namespace rk::model {

re_board* re_model;
const char teknor_bios_version[] = "2.51";
const char force_bios_version[] = "FRC 3.14";

namespace {

constexpr uint32_t ROM_BASE = 0xf0000, ROM_LEN = 0x10000, SIG_AT = 0x7a31;
constexpr uint16_t TEK_LINES = 0x193, TEK_CTL = 0x192, TEK_STROBE = 0x196, TEK_ENABLE = 0x197;
constexpr uint16_t FORCE_DOG_INDEX = 0x100, FORCE_DOG_DATA = 0x101, FORCE_LINES_INDEX = 0xc50, FORCE_LINES = 0xc51;
constexpr uint8_t FORCE_LINES_REG = 0x12, FORCE_DOG_STROBE = 5, FORCE_DOG_CTL = 6;
constexpr uint8_t TEK_ON = 0x02, TEK_KICK = 0x80, FORCE_ON = 0x30;
constexpr int DOG_CHECKS_PER_SECOND = 10;
constexpr uint8_t CMOS_INDEX = 0x70, CMOS_DATA = 0x71, FORCE_REBOOT_REG = 0x70;
constexpr uint16_t CPV_INDEX = 0x5d, CPV_DATA = 0x5f, CPV_STROBE = 0x5b, CPV_TEMP_INDEX = 0x55, CPV_TEMP_DATA = 0x56;
constexpr uint8_t CPV_DOG_REG = 3, CPV_BOOT_REG = 0x0d, CPV_ON = 0x18, CPV_TEMP_REG = 0x27;
constexpr uint16_t I8254_ENABLE = 0x243, I8254_CNT1 = 0x245, I8254_CNT2 = 0x246, I8254_CTL = 0x247;
constexpr uint8_t I8254_ON = 0x30, I8254_READBACK_CNT1 = 0xe4, I8254_CNT1_STATUS = 0x34;
constexpr int I8254_TICKS_PER_SECOND = 20;

re_board board;
uint8_t rom[ROM_LEN];

// ------------------------------------------------------------------ the watchdogs

void dog_arm(int period_s) {
    board.dog.running = true;
    board.dog.period_s = period_s;
    board.dog.deadline = ticks + period_s * hz;
}

void dog_strobe() {
    re_dog& d = board.dog;
    d.strobes++;
    if (d.running) d.deadline = ticks + d.period_s * hz;
}

// The hardware's times for the codes of the drivers' tables.
int tek_period(uint8_t code) {
    switch (code & 0x7f) {
    case 0x4f: return 4;
    case 0x5f: return 16;
    case 0x6f: return 66;
    default: return 266;
    }
}

int force_period(uint8_t code) {
    switch (code & 0x0f) {
    case 8: return 4;
    case 10: return 16;
    case 12: return 64;
    default: return 257;
    }
}

// Teknor: enabled while port 0x197 bit 1 is set; a strobe byte with bit 7 set starts the period
// its code chooses, one without stops it.
void tek_write(uint16_t port, uint8_t v) {
    if (port == TEK_CTL) board.tek_ctl = v;
    if (port == TEK_ENABLE) {
        board.tek_enable = v;
        board.dog.setups++;
        if (!(v & TEK_ON)) board.dog.running = false;
    }
    if (port != TEK_STROBE) return;
    board.tek_strobe = v;
    if (!(board.tek_enable & TEK_ON)) return;
    if (!(v & TEK_KICK)) {
        board.dog.running = false;
        return;
    }
    if (!board.dog.running || board.dog.period_s != tek_period(v)) dog_arm(tek_period(v));
    dog_strobe();
}

uint8_t tek_read(uint16_t port) {
    if (port == TEK_CTL) return board.tek_ctl;
    if (port == TEK_ENABLE) return board.tek_enable;
    return board.tek_strobe;
}

// Force: register 6 turns it on with its period (bits 4-5 set) or off; register 5 strobes.
void force_dog_write(uint8_t v) {
    uint8_t reg = board.force_index & 7;
    board.force_regs[reg] = v;
    if (reg == FORCE_DOG_CTL) {
        board.dog.setups++;
        if ((v & FORCE_ON) == FORCE_ON) dog_arm(force_period(v));
        else board.dog.running = false;
    }
    if (reg == FORCE_DOG_STROBE) dog_strobe();
}

// CPV5000: register 3 behind index port 0x5d turns it on with its period (bits 3-4 set) or
// off; port 0x5b strobes. Register 0x0d takes the boot-success mark.
int cpv_period(uint8_t code) {
    switch (code & 7) {
    case 4: return 5;
    case 5: return 18;
    case 6: return 73;
    default: return 291;
    }
}

void cpv_write(uint16_t port, uint8_t v) {
    if (port == CPV_INDEX) board.cpv_index = v;
    if (port == CPV_STROBE) dog_strobe();
    if (port == CPV_TEMP_INDEX) board.cpv_temp_index = v;
    if (port != CPV_DATA) return;
    if (board.cpv_index == CPV_BOOT_REG) board.cpv_boot = v;
    if (board.cpv_index != CPV_DOG_REG) return;
    board.dog.setups++;
    if ((v & CPV_ON) == CPV_ON) dog_arm(cpv_period(v));
    else board.dog.running = false;
}

// The second i8254: counter 2 counts twentieths of a second once port 0x243 enables it.
void i8254_write(uint16_t port, uint8_t v) {
    if (port == I8254_CTL) {
        board.i8254_status_latched = v == I8254_READBACK_CNT1;
        board.i8254_low_next = true;
    }
    if (port == I8254_CNT2) {
        if (board.i8254_low_next) board.i8254_count = v;
        else board.i8254_count = static_cast<uint16_t>(board.i8254_count | v << 8);
        board.i8254_low_next = !board.i8254_low_next;
    }
    if (port == I8254_ENABLE) {
        board.dog.setups++;
        if (v == I8254_ON) dog_arm(board.i8254_count / I8254_TICKS_PER_SECOND);
        else board.dog.running = false;
    }
}

void dog_check(void*) {
    re_dog& d = board.dog;
    if (d.running && ticks - d.deadline >= 0) {
        d.expired = true;
        printf("board model: watchdog expired after %d s, resetting\n", d.period_s);
        cpu_reset();
    }
    (void)timeout(dog_check, nullptr, hz / DOG_CHECKS_PER_SECOND);
}

// ------------------------------------------------------------------ the serial-number chip

// The Teknor's 1-Wire chip on bit 3 of port 0x193, timed by the time-stamp counter: a low of
// 400 us or more is a reset (answered by a presence pulse), then the read-ROM command bit by
// bit (a low shorter than 15 us is a 1), then the identity, sent by holding the line low for
// 60 us after the master's short low for each 0 bit.
constexpr uint8_t ONE_WIRE_LINE = 0x08, READ_ROM = 0x0f;
const uint8_t serial_id[8] = {0x01, 0x5a, 0x3c, 0x00, 0x12, 0x34, 0x56, 0x6c};  // family, serial, CRC

struct one_wire {
    bool master_low;
    uint64_t low_at, pull_from, pull_until;
    enum { IDLE, COMMAND, SENDING } state;
    int bits;
    uint8_t cmd;
} wire;

uint64_t us(uint64_t n) { return n * (tsc_freq / 1000000); }

bool wire_low() {
    uint64_t t = rdtsc();
    return wire.master_low || (t >= wire.pull_from && t < wire.pull_until);
}

void wire_out(uint8_t v) {
    uint64_t t = rdtsc();
    if (!(v & ONE_WIRE_LINE)) {
        if (!wire.master_low) wire.low_at = t;
        wire.master_low = true;
        if (wire.state == one_wire::SENDING) {
            if (!((serial_id[wire.bits / 8] >> (wire.bits % 8)) & 1)) {
                wire.pull_from = t;
                wire.pull_until = t + us(60);
            }
            if (++wire.bits == 64) wire.state = one_wire::IDLE;
        }
        return;
    }
    if (!wire.master_low) return;
    wire.master_low = false;
    uint64_t held = t - wire.low_at;
    if (held >= us(400)) {
        wire.state = one_wire::COMMAND;
        wire.bits = 0;
        wire.cmd = 0;
        wire.pull_from = t + us(15);
        wire.pull_until = t + us(75);
        return;
    }
    if (wire.state != one_wire::COMMAND) return;
    if (held < us(15)) wire.cmd = static_cast<uint8_t>(wire.cmd | 1 << wire.bits);
    if (++wire.bits == 8) {
        wire.state = wire.cmd == READ_ROM ? one_wire::SENDING : one_wire::IDLE;
        wire.bits = 0;
    }
}

uint8_t tek_lines_in() {
    uint8_t v = board.eeprom.in();
    return static_cast<uint8_t>((v & ~ONE_WIRE_LINE) | (tsc_freq != 0 && wire_low() ? 0 : ONE_WIRE_LINE));
}

void tek_lines_out(uint8_t v) {
    board.eeprom.out(v);
    if (tsc_freq != 0) wire_out(v);
}

// ------------------------------------------------------------------ machine services

bool teknor() { return board.kind == CRV_BOARD_TEKNOR; }

uint8_t m_inb(uint16_t port) {
    switch (board.kind) {
    case CRV_BOARD_TEKNOR:
        if (port == TEK_LINES) return tek_lines_in();
        if (port == TEK_CTL || port == TEK_STROBE || port == TEK_ENABLE) return tek_read(port);
        break;
    case CRV_BOARD_FORCE:
        if (port == FORCE_LINES_INDEX) return board.eeprom_index;
        if (port == FORCE_LINES && board.eeprom_index == FORCE_LINES_REG) return board.eeprom.in();
        if (port == FORCE_DOG_INDEX) return board.force_index;
        if (port == FORCE_DOG_DATA) return board.force_regs[board.force_index & 7];
        break;
    case CRV_BOARD_CPV5000:
        if (port == CPV_TEMP_DATA) return board.cpv_temp_index == CPV_TEMP_REG ? CPV_TEMPERATURE : 0xff;
        if (port == CPV_INDEX || port == CPV_DATA || port == CPV_STROBE || port == CPV_TEMP_INDEX) return 0xff;
        break;
    default:
        if (port == I8254_CNT1 && board.i8254_status_latched) {
            board.i8254_status_latched = false;
            return I8254_CNT1_STATUS;
        }
        if (port >= I8254_ENABLE && port <= I8254_CTL) return 0xff;
        break;
    }
    return inb(port);
}

void m_outb(uint16_t port, uint8_t v) {
    switch (board.kind) {
    case CRV_BOARD_TEKNOR:
        if (port == TEK_LINES) return tek_lines_out(v);
        if (port == TEK_CTL || port == TEK_STROBE || port == TEK_ENABLE) return tek_write(port, v);
        break;
    case CRV_BOARD_FORCE:
        if (port == FORCE_LINES_INDEX) {
            board.eeprom_index = v;
            return;
        }
        if (port == FORCE_LINES && board.eeprom_index == FORCE_LINES_REG) return board.eeprom.out(v);
        if (port == FORCE_DOG_INDEX) {
            board.force_index = v;
            return;
        }
        if (port == FORCE_DOG_DATA) return force_dog_write(v);
        break;
    case CRV_BOARD_CPV5000:
        if (port == CPV_INDEX || port == CPV_DATA || port == CPV_STROBE || port == CPV_TEMP_INDEX) return cpv_write(port, v);
        break;
    default:
        if (port >= I8254_ENABLE && port <= I8254_CTL) return i8254_write(port, v);
        break;
    }
    outb(port, v);
}

uint32_t m_inl(uint16_t port) { return inl(port); }
void m_outl(uint16_t port, uint32_t v) { outl(port, v); }

const uint8_t* m_map(uint32_t pa, uint32_t len) {
    if (pa == ROM_BASE && len == ROM_LEN) return rom;
    return static_cast<const uint8_t*>(pmap_mapdev(pa, len));
}

void m_unmap(const uint8_t* va, uint32_t len) {
    if (va != rom) pmap_unmapdev(reinterpret_cast<vm_offset_t>(va), len);
}

// The Force's SMBIOS says who made the board ("FORCE COMPUTERS" and more after it).
const char* m_maker() {
    if (board.kind == CRV_BOARD_FORCE) return "FORCE COMPUTERS GmbH";
    if (SMBIOStable == nullptr) smbios_init();
    return smbios_whomadeit();
}
const char* m_biosversion() { return board.kind == CRV_BOARD_FORCE ? force_bios_version : smbios_biosversion(); }

const crv_machine_ops board_ops = {m_inb, m_outb, m_inl, m_outl, m_map, m_unmap, m_maker, m_biosversion};

// A Teknor BIOS: the signature somewhere in the ROM with version 2.51 after it (major from
// bytes 14 (low) and 15, then the two minor digits).
void place_rom() {
    static const char sig[] = "rOnKeT";
    memcpy(rom + SIG_AT, sig, sizeof sig - 1);
    rom[SIG_AT + 14] = 2;
    rom[SIG_AT + 15] = 0;
    rom[SIG_AT + 16] = 5;
    rom[SIG_AT + 17] = 1;
}

// EEPROM 0 holds byte i ^ (i >> 8), EEPROM 6 the assembly id at offset 4; the others are absent.
void fill_eeproms() {
    at24c32_bus& e = board.eeprom;
    if (teknor()) e.reset(0x01, 0x02, 0x01);
    else e.reset(0x08, 0x04, 0x02);
    e.present[0] = e.present[6] = true;
    for (int i = 0; i < at24c32_bus::SIZE; i++) e.mem[0][i] = static_cast<uint8_t>(i ^ (i >> 8));
    e.mem[6][4] = static_cast<uint8_t>(board.assembly_id >> 8);
    e.mem[6][5] = static_cast<uint8_t>(board.assembly_id);
}

void board_install(void*) {
    const char* which = getenv("chassis.model");
    if (which == nullptr) return;
    if (strcmp(which, "teknor") == 0) {
        board.kind = CRV_BOARD_TEKNOR;
        board.assembly_id = 314;
        board.product = "vask";
        place_rom();
    } else if (strcmp(which, "force") == 0) {
        board.kind = CRV_BOARD_FORCE;
        board.assembly_id = 335;
        board.product = "lumo";
        // The reason of the last reset, as the Force BIOS leaves it in CMOS.
        outb(CMOS_INDEX, FORCE_REBOOT_REG);
        outb(CMOS_DATA, FORCE_REBOOT_REASON);
    } else if (strcmp(which, "cpv5000") == 0) {
        board.kind = CRV_BOARD_CPV5000;
        static const char sig[] = "Series-773";
        memcpy(rom + SIG_AT, sig, sizeof sig - 1);
    } else if (strcmp(which, "i8254") == 0) {
        board.kind = CRV_BOARD_CUMIN;  // a plain PC with the second timer
    } else {
        return;
    }
    if (board.kind == CRV_BOARD_TEKNOR || board.kind == CRV_BOARD_FORCE) fill_eeproms();
    re_model = &board;
    crv_machine = &board_ops;
}

// The chassis' product id (a vask around the Teknor, a lumo around the Force) in the
// identification block, written once the SMBus controller has attached.
void board_chassis(void*) {
    if (re_model == nullptr || (board.kind != CRV_BOARD_TEKNOR && board.kind != CRV_BOARD_FORCE)) return;
    const uint8_t id[2] = {0x05, static_cast<uint8_t>(teknor() ? 0x02 : 0x05)};
    if (int e = smb_ctlr_write(0x57, 4, 0, 2, id); e != 0) printf("board model: no product id (error %d)\n", e);
}

void board_dog_start(void*) {
    if (re_model != nullptr) (void)timeout(dog_check, nullptr, hz / DOG_CHECKS_PER_SECOND);
}

}  // namespace

// Before the CPU set-up stage installs the machine's own services (it leaves a model alone).
SYSINIT(re_board_model, STARTUP_KMEM, STARTUP_ORDER_ANY, board_install, nullptr);
SYSINIT(re_board_chassis, STARTUP_CONFIGURE, STARTUP_ORDER_THIRD + 2, board_chassis, nullptr);
SYSINIT(re_board_dog, STARTUP_CLOCKS, STARTUP_ORDER_LAST, board_dog_start, nullptr);

}  // namespace rk::model
