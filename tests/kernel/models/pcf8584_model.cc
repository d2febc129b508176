// The PCF8584 model's bus: a start with the address in S0 finds the device in the selected
// group; writes go to it byte by byte; each S0 read in a read transfer hands over the byte
// received before and receives the next, until a stop.
#include "pcf8584_model.h"

namespace rk::model {

namespace {
enum : uint8_t { PIN = 0x80, ES0 = 0x40, ES1 = 0x20, STA = 0x04, STO = 0x02, ACK = 0x01 };
enum : uint8_t { ST_LRB = 0x08, ST_LAB = 0x02, ST_BB_FREE = 0x01 };
constexpr int OTHER_MASTER_HOLD = 25;  // status reads after a lost arbitration
}  // namespace

void pcf8584::reset() { *this = pcf8584(); }

i2c_device* pcf8584::add(uint8_t group, uint8_t addr) {
    for (i2c_device& d : devices_) {
        if (d.addr != 0) continue;
        d = i2c_device();
        d.group = group;
        d.addr = addr;
        return &d;
    }
    return nullptr;
}

void pcf8584::note(char kind, uint8_t v) {
    if (traced < TRACE_LEN) trace[traced++] = {kind, v};
}

uint8_t pcf8584::read(int reg) {
    if (reg != 0) {
        bool held = bus_held();
        if (other_master_reads > 0) other_master_reads--;
        return static_cast<uint8_t>((pin_ ? PIN : 0) | (lrb_ ? ST_LRB : 0) | (lab_ ? ST_LAB : 0) | (held ? 0 : ST_BB_FREE));
    }
    if (!serial_on_) return to_clock_ ? clock : own_addr;
    uint8_t v = data_;
    note('r', v);
    if (active_ && reading_) receive();
    return v;
}

void pcf8584::write(int reg, uint8_t v) {
    if (reg == 0) {
        note('D', v);
        if (!serial_on_) {
            (to_clock_ ? clock : own_addr) = v;
            return;
        }
        data_ = v;
        if (active_ && !reading_) send(v);
        return;
    }
    note('S', v);
    if (!(v & ES0)) {
        // The serial interface off: S0 reaches the own-address or clock register.
        serial_on_ = false;
        to_clock_ = (v & ES1) != 0;
        active_ = false;
        pin_ = true;
        return;
    }
    serial_on_ = true;
    ack_ = (v & ACK) != 0;
    if ((v & STA) && !(v & PIN)) {
        // The clearing pulse.
        clear_pulses++;
        if (stuck_clears > 0) stuck_clears--;
        return;
    }
    if ((v & STA) && (v & PIN)) {
        if (bus_held()) return;  // a start waits for the bus: it never comes here
        starts++;
        active_ = true;
        lab_ = false;
        byte_no_ = 0;
        reading_ = (data_ & 1) != 0;
        target_ = nullptr;
        for (i2c_device& d : devices_)
            if (d.addr != 0 && d.group == group_ && d.addr == data_ >> 1) target_ = &d;
        send(data_);
        return;
    }
    if ((v & STO) && (v & PIN)) {
        if (active_) stops++;
        active_ = false;
        pin_ = true;
        if (target_ != nullptr) target_->index_set = false;
        target_ = nullptr;
        return;
    }
    if (v & PIN) pin_ = true;
}

void pcf8584::send(uint8_t byte) {
    int n = byte_no_++;
    if (n == hang_at_byte) {
        hang_at_byte = -1;
        pin_ = true;
        return;
    }
    pin_ = false;
    if (n == lose_at_byte) {
        // Another master wins: this one stops driving the bus and hears no acknowledge.
        lose_at_byte = -1;
        lab_ = true;
        lrb_ = true;
        active_ = false;
        other_master_reads = OTHER_MASTER_HOLD;
        return;
    }
    bool acked;
    if (n == 0) {
        acked = target_ != nullptr;
        if (acked && !reading_) target_->index_set = false;
    } else {
        acked = target_ != nullptr && !target_->refuses_data;
        if (acked && !target_->index_set) {
            target_->index = byte;
            target_->index_set = true;
        } else if (acked) {
            target_->mem[target_->index++] = byte;
        }
    }
    lrb_ = !acked;
}

void pcf8584::receive() {
    int n = byte_no_++;
    if (n == hang_at_byte) {
        hang_at_byte = -1;
        pin_ = true;
        return;
    }
    data_ = target_ != nullptr ? target_->mem[target_->index++] : 0xff;
    pin_ = false;
    lrb_ = !ack_;
}

}  // namespace rk::model
