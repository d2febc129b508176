// A PCF8584 I2C controller and the devices on its bus groups, at the register level the
// driver uses (S0 data, S1 control and status, the board's group register). Transfers finish
// the moment they are started. Faults: a device holding the bus until cleared, another
// master holding it for some status reads, arbitration lost on a chosen byte, a transfer
// that never finishes. Freestanding: it runs in the test kernel and in host tests.
#pragma once

#include "kern/types.h"

namespace rk::model {

// A device with 256 register bytes: the first byte written after its address sets the
// index, later bytes are stored from there on; reads go on from the index.
struct i2c_device {
    uint8_t group = 0;
    uint8_t addr = 0;  // 7 bits; 0: an empty place
    bool refuses_data = false;  // acknowledges its address, not the bytes after it
    bool index_set = false;
    uint8_t index = 0;
    uint8_t mem[256] = {};
};

class pcf8584 {
public:
    static constexpr int DEVICES = 4, TRACE_LEN = 1200;

    // Everything back to power-on, the devices gone.
    void reset();
    i2c_device* add(uint8_t group, uint8_t addr);

    uint8_t read(int reg);
    void write(int reg, uint8_t v);
    void select_group(int g) { group_ = g; }
    int group() const { return group_; }

    // Faults.
    int stuck_clears = 0;        // clearing pulses (S1 0x45) before the bus lets go; -1 never
    int other_master_reads = 0;  // status reads for which another master holds the bus
    int lose_at_byte = -1;       // arbitration lost on this byte of the next transfer (0: address)
    int hang_at_byte = -1;       // this byte of the next transfer never finishes

    // Every register access: 'S' S1 written, 'D' S0 written, 'r' S0 read (with the value).
    struct event {
        char kind;
        uint8_t value;
    };
    event trace[TRACE_LEN];
    int traced = 0;
    int starts = 0, stops = 0, clear_pulses = 0;
    uint8_t own_addr = 0, clock = 0;
    bool stopped_cleanly() const { return !active_; }

private:
    void note(char kind, uint8_t v);
    bool bus_held() const { return active_ || stuck_clears != 0 || other_master_reads > 0; }
    void send(uint8_t byte);
    void receive();

    i2c_device devices_[DEVICES];
    i2c_device* target_ = nullptr;
    int group_ = 0;
    bool serial_on_ = false, to_clock_ = false;
    bool ack_ = true;  // the acknowledge this controller gives a byte it receives
    bool active_ = false, reading_ = false;
    bool pin_ = true, lrb_ = false, lab_ = false;
    int byte_no_ = 0;
    uint8_t data_ = 0;
};

}  // namespace rk::model
