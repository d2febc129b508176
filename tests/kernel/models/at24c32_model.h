// AT24C32-type EEPROMs on a bit-banged two-wire bus, for the test kernel's board models and
// the host tests: the master's SDA and SCL are bits of one port register; the line reads low
// when either side pulls it. Device 0 takes a two-byte address, devices 1-7 one byte; the
// EEPROM wraps at its size. Freestanding.
#pragma once

#include "kern/systm.h"
#include "kern/types.h"

namespace rk::model {

struct at24c32_bus {
    static constexpr int SIZE = 4096;
    uint8_t sda_out, scl_out, sda_in;
    uint8_t mem[8][SIZE];
    bool present[8];
    uint8_t reg;  // the port as the master last wrote it
    bool slave_sda;
    enum { IDLE, RX, TX } mode;
    int bitn, phase, dev;
    bool ack_clock, master_ack;
    uint8_t shift;
    uint16_t ptr;
    void (*address_seen)(at24c32_bus* bus, int addr);  // every address phase's address, when set

    // Idle, empty (0xff) and absent, on the given port bits.
    void reset(uint8_t sda, uint8_t scl, uint8_t sda_read);
    uint8_t in() const;
    void out(uint8_t v);
    bool m_sda() const { return reg & sda_out; }  // the master's SDA output

  private:
    bool accept(uint8_t b);
    int bit_out() const;
};

inline void at24c32_bus::reset(uint8_t sda, uint8_t scl, uint8_t sda_read) {
    sda_out = sda;
    scl_out = scl;
    sda_in = sda_read;
    memset(mem, 0xff, sizeof mem);
    memset(present, 0, sizeof present);
    reg = 0xff;
    slave_sda = true;
    mode = IDLE;
    bitn = phase = dev = 0;
    ack_clock = master_ack = false;
    shift = 0;
    ptr = 0;
    address_seen = nullptr;
}

inline uint8_t at24c32_bus::in() const {
    bool line = (reg & sda_out) && slave_sda;
    return static_cast<uint8_t>((reg & ~sda_in) | (line ? sda_in : 0));
}

inline int at24c32_bus::bit_out() const { return (mem[dev][ptr % SIZE] >> (7 - bitn)) & 1; }

inline void at24c32_bus::out(uint8_t v) {
    bool os = reg & sda_out, oc = reg & scl_out;
    reg = v;
    bool s = reg & sda_out, c = reg & scl_out;
    if (oc && c && os != s) {  // SDA moving while SCL is high: start (falling) or stop
        mode = s ? IDLE : RX;
        phase = bitn = 0;
        shift = 0;
        ack_clock = false;
        slave_sda = true;
        return;
    }
    bool line = s && slave_sda;
    if (!oc && c) {  // SCL rising: sample
        if (mode == RX && bitn < 8) {
            shift = static_cast<uint8_t>(shift << 1 | line);
            bitn++;
        } else if (mode == TX && ack_clock) {
            master_ack = !line;
        }
        return;
    }
    if (!(oc && !c)) return;
    // SCL falling: the slave sets up its next bit.
    if (mode == RX) {
        if (bitn == 8 && !ack_clock) {
            ack_clock = true;
            if (accept(shift)) slave_sda = false;
            else mode = IDLE;
        } else if (ack_clock) {
            ack_clock = false;
            bitn = 0;
            shift = 0;
            slave_sda = true;
            if (phase == 9) {  // a read's control byte was taken: send from here
                mode = TX;
                slave_sda = bit_out();
            }
        }
    } else if (mode == TX) {
        if (ack_clock) {
            ack_clock = false;
            if (!master_ack) {
                mode = IDLE;
                slave_sda = true;
                return;
            }
            ptr++;
            bitn = 0;
            slave_sda = bit_out();
        } else if (++bitn < 8) {
            slave_sda = bit_out();
        } else {
            ack_clock = true;
            slave_sda = true;
        }
    }
}

inline bool at24c32_bus::accept(uint8_t b) {
    switch (phase) {
    case 0:
        if ((b & 0xf0) != 0xa0 || !present[(b >> 1) & 7]) return false;
        dev = (b >> 1) & 7;
        phase = (b & 1) ? 9 : dev == 0 ? 1 : 2;
        return true;
    case 1:
        ptr = static_cast<uint16_t>(b << 8);
        phase = 2;
        return true;
    case 2:
        ptr = dev == 0 ? static_cast<uint16_t>(ptr | b) : b;
        if (address_seen != nullptr) address_seen(this, ptr);
        phase = 3;
        return true;
    default:
        mem[dev][ptr % SIZE] = b;
        ptr++;
        return true;
    }
}

}  // namespace rk::model
