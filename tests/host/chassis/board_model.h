// A routing-engine board for the chassis host tests: port space with the RTC's CMOS, the
// board registers the watchdogs write, a PIIX4-style SMBus controller with devices on it,
// the BIOS ROM window and the SMBIOS texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "at24c32_model.h"
#include "chassis/crv_machdep.h"
#include "chassis/crv_re.h"
#include "chassis/smb_ctlr.h"
#include "host_shutdown.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"

SET_DECLARE(sysctl_set);

namespace rk::board {

struct SmbDevice {
    uint8_t bytes[256] = {};
    uint8_t byte = 0;     // receive/send-byte register (expanders)
    int hang = 0;         // transactions left that hold the bus until killed
    bool stuck = false;   // its error status will not clear
};

struct PortWrite {
    uint16_t port;
    uint8_t value;
    bool operator==(const PortWrite&) const = default;
};

// A 1-Wire serial-number chip on bit 3 of port 0x193, timed by the host's DELAY total: a low
// of 400 us or more is a reset (answered by a presence pulse), then the read-ROM command bit by
// bit (a short low is a 1), then the identity, sent by holding the line low after the
// master's short low for each 0 bit.
struct OneWire {
    uint8_t id[8] = {};
    uint8_t other_bits = 0xf7;  // the port's other bits, which the driver must keep
    bool present = true;
    bool master_low = false;
    long long low_at = 0;
    long long pull_from = -1, pull_until = -1;
    enum { idle, command, sending } state = idle;
    int bits = 0;
    uint8_t cmd = 0;
    int resets = 0;
    std::vector<uint8_t> bad_writes;  // port writes that changed the other bits

    static long long now();
    uint8_t in() {
        long long t = now();
        bool low = master_low || (t >= pull_from && t < pull_until);
        return static_cast<uint8_t>(other_bits | (low ? 0 : 0x08));
    }
    void out(uint8_t v) {
        if ((v & ~0x08) != other_bits) bad_writes.push_back(v);
        long long t = now();
        if (!(v & 0x08)) {
            if (!master_low) low_at = t;
            master_low = true;
            if (state == sending && present) {
                int bit = (id[bits / 8] >> (bits % 8)) & 1;
                if (bit == 0) {
                    pull_from = t;
                    pull_until = t + 60;
                }
                bits++;
                if (bits == 64) state = idle;
            }
            return;
        }
        if (!master_low) return;
        master_low = false;
        long long dur = t - low_at;
        if (dur >= 400) {
            resets++;
            state = command;
            bits = 0;
            cmd = 0;
            if (present) {
                pull_from = t + 15;
                pull_until = t + 75;
            }
            return;
        }
        if (state == command) {
            if (dur < 15) cmd = static_cast<uint8_t>(cmd | 1 << bits);
            if (++bits == 8) {
                state = cmd == 0x0f ? sending : idle;
                bits = 0;
            }
        }
    }
};

// AT24C32 EEPROMs on the bit-banged two-wire bus (the test kernel's model), empty at first,
// with every address phase's address kept.
struct I2cBus : model::at24c32_bus {
    std::vector<int> addresses;
    I2cBus() {
        reset(0, 0, 0);
        memset(mem, 0, sizeof mem);
        address_seen = [](model::at24c32_bus* b, int a) { static_cast<I2cBus*>(b)->addresses.push_back(a); };
    }
};

struct Board {
    static constexpr uint16_t SMB_BASE = 0xb100;
    uint8_t cmos[128] = {};
    uint8_t cmos_index = 0;
    std::map<uint16_t, uint8_t> ports;  // plain registers: only those set up hold a written value
    std::vector<PortWrite> writes;      // outside the SMBus and the CMOS
    std::map<int, SmbDevice> smb;
    uint8_t sts = 0, cnt = 0, cmd = 0, add = 0, d0 = 0, d1 = 0;
    bool busy = false;
    bool stuck = false;
    std::vector<uint8_t> rom = std::vector<uint8_t>(0x10000, 0);
    std::string maker, biosversion;
    int maps = 0;
    OneWire* onewire = nullptr;
    I2cBus* i2c = nullptr;
    uint16_t i2c_port = 0x193;
    uint8_t force_index = 0;

    void transaction() {
        int a = add >> 1;
        bool rd = add & 1;
        auto it = smb.find(a);
        if (it == smb.end()) {
            sts = SMB_STS_DEV_ERR;
            return;
        }
        SmbDevice& d = it->second;
        if (d.stuck) {
            sts = SMB_STS_DEV_ERR;
            stuck = true;
            return;
        }
        if (d.hang > 0) {
            d.hang--;
            busy = true;
            return;
        }
        switch (cnt & 0x1c) {
        case SMB_CNT_BYTE:
            if (rd) d0 = d.byte;
            else d.byte = cmd;
            break;
        case SMB_CNT_BYTE_DATA:
            if (rd) d0 = d.bytes[cmd];
            else d.bytes[cmd] = d0;
            break;
        case SMB_CNT_WORD_DATA:
            if (rd) {
                d0 = d.bytes[cmd];
                d1 = d.bytes[(cmd + 1) & 0xff];
            } else {
                d.bytes[cmd] = d0;
                d.bytes[(cmd + 1) & 0xff] = d1;
            }
            break;
        }
        sts = SMB_STS_INTR;
    }
    uint8_t in(uint16_t port) {
        if (port >= SMB_BASE && port < SMB_BASE + 8) {
            switch (port - SMB_BASE) {
            case SMB_HST_STS: return static_cast<uint8_t>(sts | (busy ? SMB_STS_BUSY : 0));
            case SMB_HST_CNT: return cnt;
            case SMB_HST_CMD: return cmd;
            case SMB_HST_ADD: return add;
            case SMB_HST_D0: return d0;
            case SMB_HST_D1: return d1;
            }
            return 0xff;
        }
        if (port == 0x71) return cmos[cmos_index & 0x7f];
        if (port == 0x193 && onewire != nullptr) return onewire->in();
        if (i2c != nullptr && port == i2c_port && (port != 0xc51 || force_index == 0x12)) return i2c->in();
        auto it = ports.find(port);
        return it != ports.end() ? it->second : 0xff;
    }
    void out(uint16_t port, uint8_t v) {
        if (port >= SMB_BASE && port < SMB_BASE + 8) {
            switch (port - SMB_BASE) {
            case SMB_HST_STS:
                if (!stuck) sts = static_cast<uint8_t>(sts & ~v);
                break;
            case SMB_HST_CNT:
                cnt = v;
                if (v & SMB_CNT_KILL) {
                    busy = false;
                    sts = SMB_STS_FAILED;
                } else if (v & SMB_CNT_START) {
                    transaction();
                }
                break;
            case SMB_HST_CMD: cmd = v; break;
            case SMB_HST_ADD: add = v; break;
            case SMB_HST_D0: d0 = v; break;
            case SMB_HST_D1: d1 = v; break;
            }
            return;
        }
        if (port == 0x70) {
            cmos_index = v;
            return;
        }
        if (port == 0x71) {
            cmos[cmos_index & 0x7f] = v;
            return;
        }
        if (port == 0x193 && onewire != nullptr) {
            onewire->out(v);
            return;
        }
        if (port == 0xc50) force_index = v;
        if (i2c != nullptr && port == i2c_port && (port != 0xc51 || force_index == 0x12)) {
            i2c->out(v);
            return;
        }
        writes.push_back({port, v});
        if (auto it = ports.find(port); it != ports.end()) it->second = v;
    }
    // Places text in the ROM window at off (only the bytes that fit).
    void rom_text(uint32_t off, const char* text, size_t len) {
        for (size_t i = 0; i < len && off + i < rom.size(); i++) rom[off + i] = static_cast<uint8_t>(text[i]);
    }
    uint16_t cmos_sum() const { return static_cast<uint16_t>(cmos[0x7d] << 8 | cmos[0x7e]); }
};

inline long long OneWire::now() { return host::delay_total_usec; }

inline Board* current;

inline uint8_t f_inb(uint16_t p) { return current->in(p); }
inline void f_outb(uint16_t p, uint8_t v) { current->out(p, v); }
inline uint32_t f_inl(uint16_t) { return 0xffffffff; }
inline void f_outl(uint16_t, uint32_t) {}
inline const uint8_t* f_map(uint32_t pa, uint32_t len) {
    if (pa != 0xf0000 || len != current->rom.size()) return nullptr;
    current->maps++;
    return current->rom.data();
}
inline void f_unmap(const uint8_t*, uint32_t) { current->maps--; }
inline const char* f_maker() { return current->maker.empty() ? nullptr : current->maker.c_str(); }
inline const char* f_biosversion() { return current->biosversion.empty() ? nullptr : current->biosversion.c_str(); }
inline const crv_machine_ops ops = {f_inb, f_outb, f_inl, f_outl, f_map, f_unmap, f_maker, f_biosversion};

// The kernel's sysctl leaves, registered once per test binary.
inline void register_sysctls() {
    static bool registered;
    if (!registered) sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    registered = true;
}

// Makes b the board the chassis code talks to, with its SMBus controller in use.
inline void use(Board* b) {
    current = b;
    crv_machine = &ops;
    smb_sc.io_base = Board::SMB_BASE;
    smb_ctlr_initialized = 1;
    smb_stat = {};
}

// The EEPROM wires of a Teknor (port 0x193) or a Force board (index 0x12 behind 0xc50/0xc51),
// with crv_re_type set to that board kind.
inline void wire_eeproms(Board* b, I2cBus* bus, uint32_t kind) {
    crv_re_type = kind;
    b->i2c = bus;
    bool force = kind == CRV_BOARD_FORCE;
    b->i2c_port = force ? 0xc51 : 0x193;
    bus->sda_out = force ? 0x08 : 0x01;
    bus->scl_out = force ? 0x04 : 0x02;
    bus->sda_in = force ? 0x02 : 0x01;
}

}  // namespace rk::board
