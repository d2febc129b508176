// A model of Plug and Play ISA cards behind the three ports the driver uses: the initiation
// key, isolation by serial identifier (a card driving a 1 bit sends the others to sleep),
// card select numbers, resource data through the status and data registers, and each
// logical device's configuration registers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dev/isa/pnpvar.h"

namespace rk::pnpmodel {

enum class State { WaitForKey, Sleep, Isolation, Config };

struct Card {
    uint8_t id[9] = {};
    std::vector<uint8_t> resources;
    bool endless = false;        // resource data that never ends (a run of vendor tags)
    size_t stall_after = ~size_t{0};  // stops reporting resource data after this many bytes
    State state = State::WaitForKey;
    uint8_t csn = 0, ldn = 0;
    size_t res_pos = 0;
    std::map<std::pair<int, int>, uint8_t> regs;  // (logical device, register) -> value

    Card(uint32_t vendor, uint32_t serial, std::vector<uint8_t> data) : resources(std::move(data)) {
        for (int i = 0; i < 4; i++) {
            id[i] = static_cast<uint8_t>(vendor >> (8 * i));
            id[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
        }
        uint8_t sum = 0x6a;
        for (int i = 0; i < 64; i++) {
            int b = id[i / 8] >> (i % 8) & 1;
            sum = static_cast<uint8_t>(sum >> 1 | ((sum ^ sum >> 1 ^ b) & 1) << 7);
        }
        id[8] = sum;
    }
    int bit(int i) const { return id[i / 8] >> (i % 8) & 1; }
    uint8_t reg(int ld, int r) const {
        auto it = regs.find({ld, r});
        return it == regs.end() ? 0 : it->second;
    }
    bool ready() const { return endless || (res_pos < resources.size() && res_pos < stall_after); }
    uint8_t next_byte() {
        if (endless) return res_pos++ % 2 == 0 ? 0xfe : 0x01;  // large vendor tags, never an end tag
        return res_pos < resources.size() ? resources[res_pos++] : 0xff;
    }
};

struct Bus {
    std::vector<Card*> cards;
    // Read-data ports where another device answers, with the byte it answers: 0xff (it drives
    // nothing, yet no card is heard there) or a byte of its own (a game port at rest, say).
    std::map<u_int, uint8_t> busy_ports;
    uint8_t addr = 0;
    int rd_port = -1;
    int key_pos = 0;
    uint8_t key_next = 0x6a;
    // Isolation: the bit being read and whether its first byte was read.
    int iso_bit = 0;
    bool iso_second = false;
    std::vector<Card*> drivers;
    int keys = 0;

    void key_byte(uint8_t v) {
        if (v == key_next && (key_pos > 0 || v == 0x6a)) {
            key_pos++;
            key_next = static_cast<uint8_t>(v >> 1 | ((v ^ v >> 1) & 1) << 7);
        } else {
            key_pos = v == 0x6a ? 1 : 0;
            key_next = v == 0x6a ? 0xb5 : 0x6a;
        }
        if (key_pos < 32) return;
        keys++;
        key_pos = 0;
        key_next = 0x6a;
        for (Card* c : cards)
            if (c->state == State::WaitForKey) c->state = State::Sleep;
    }
    void write(uint8_t v) {
        switch (addr) {
        case PNP_SET_RD_DATA:
            for (Card* c : cards)
                if (c->state == State::Isolation) rd_port = v << 2 | 3;
            return;
        case PNP_CONFIG_CONTROL:
            for (Card* c : cards) {
                if (v & PNP_CONFIG_CONTROL_RESET_CSN) c->csn = 0;
                if (v & PNP_CONFIG_CONTROL_WAIT_FOR_KEY) c->state = State::WaitForKey;
            }
            return;
        case PNP_WAKE:
            iso_bit = 0;
            iso_second = false;
            for (Card* c : cards) {
                if (c->state == State::WaitForKey) continue;
                c->res_pos = 0;
                if (c->csn != v) c->state = State::Sleep;
                else c->state = v == 0 ? State::Isolation : State::Config;
            }
            return;
        case PNP_SET_CSN:
            for (Card* c : cards)
                if (c->state == State::Isolation && iso_bit == 72) {
                    c->csn = v;
                    c->state = State::Config;
                }
            return;
        case PNP_SET_LDN:
            for (Card* c : cards)
                if (c->state == State::Config) c->ldn = v;
            return;
        default:
            for (Card* c : cards)
                if (c->state == State::Config) c->regs[{c->ldn, addr}] = v;
        }
    }
    uint8_t isolation_read() {
        if (iso_bit >= 72) return 0xff;
        if (!iso_second) {
            drivers.clear();
            for (Card* c : cards)
                if (c->state == State::Isolation && c->bit(iso_bit)) drivers.push_back(c);
            iso_second = true;
            if (drivers.empty()) return 0xff;
            for (Card* c : cards)  // a card with a 0 bit that hears another one drive leaves
                if (c->state == State::Isolation && !c->bit(iso_bit)) c->state = State::Sleep;
            return 0x55;
        }
        iso_second = false;
        iso_bit++;
        return drivers.empty() ? 0xff : 0xaa;
    }
    Card* configured() {
        for (Card* c : cards)
            if (c->state == State::Config) return c;
        return nullptr;
    }
    uint8_t read() {
        if (addr == PNP_SERIAL_ISOLATION) return isolation_read();
        Card* c = configured();
        if (c == nullptr) return 0xff;
        if (addr == PNP_STATUS) return c->ready() ? 1 : 0;
        if (addr == PNP_RESOURCE_DATA) return c->ready() ? c->next_byte() : 0xff;
        return c->reg(c->ldn, addr);
    }
};

inline Bus* bus;

inline uint8_t in8(u_int port) {
    if (auto busy = bus->busy_ports.find(port); busy != bus->busy_ports.end()) return busy->second;
    if (static_cast<int>(port) != bus->rd_port) return 0xff;
    return bus->read();
}
inline void out8(u_int port, uint8_t v) {
    if (port == PNP_ADDRESS) {
        bool waiting = false;
        for (Card* c : bus->cards) waiting = waiting || c->state == State::WaitForKey;
        if (waiting) bus->key_byte(v);
        bus->addr = v;
    } else if (port == PNP_WRITE_DATA) {
        bus->write(v);
    }
}

// Resource-data builders.
inline uint32_t eisa(const char* s) {  // "PNP0600" -> 0x0006d041
    auto hex = [](char c) { return static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
    uint32_t b0 = static_cast<uint32_t>((s[0] - '@') << 2 | (s[1] - '@') >> 3);
    uint32_t b1 = static_cast<uint32_t>(((s[1] - '@') & 7) << 5 | (s[2] - '@'));
    return b0 | b1 << 8 | (hex(s[3]) << 4 | hex(s[4])) << 16 | (hex(s[5]) << 4 | hex(s[6])) << 24;
}
using Bytes = std::vector<uint8_t>;
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes le32b(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline Bytes small(uint8_t item, Bytes f) { return Bytes{static_cast<uint8_t>(item << 3 | f.size())} + f; }
inline Bytes large(uint8_t item, Bytes f) {
    return Bytes{static_cast<uint8_t>(0x80 | item), static_cast<uint8_t>(f.size()),
                 static_cast<uint8_t>(f.size() >> 8)} + f;
}
inline Bytes logical(const char* id) { return small(PNP_TAG_LOGICAL_DEVICE_ID, le32b(eisa(id)) + Bytes{0}); }
inline Bytes compat(const char* id) { return small(PNP_TAG_COMPAT_DEVICE_ID, le32b(eisa(id))); }
inline Bytes ident(const std::string& s) { return large(PNP_TAG_ID_ANSI, Bytes(s.begin(), s.end())); }
inline Bytes irq(uint16_t mask) { return small(PNP_TAG_IRQ_FORMAT, {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)}); }
inline Bytes dma(uint8_t mask) { return small(PNP_TAG_DMA_FORMAT, {mask, 0}); }
inline Bytes io(uint16_t lo, uint16_t hi, uint8_t align, uint8_t size) {
    return small(PNP_TAG_IO_RANGE, {1, static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(hi),
                                    static_cast<uint8_t>(hi >> 8), align, size});
}
inline Bytes fixed_io(uint16_t base, uint8_t size) {
    return small(PNP_TAG_IO_FIXED, {static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8), size});
}
inline Bytes mem24(uint16_t lo, uint16_t hi, uint16_t align, uint16_t len) {
    return large(PNP_TAG_MEMORY_RANGE, {0, static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8),
                                        static_cast<uint8_t>(hi), static_cast<uint8_t>(hi >> 8),
                                        static_cast<uint8_t>(align), static_cast<uint8_t>(align >> 8),
                                        static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
}
inline Bytes mem32(uint32_t lo, uint32_t hi, uint32_t align, uint32_t len) {
    return large(PNP_TAG_MEMORY32_RANGE, Bytes{0} + le32b(lo) + le32b(hi) + le32b(align) + le32b(len));
}
inline Bytes start_dep(int prio) { return prio < 0 ? small(PNP_TAG_START_DEPENDANT, {}) : small(PNP_TAG_START_DEPENDANT, {static_cast<uint8_t>(prio)}); }
inline Bytes end_dep() { return small(PNP_TAG_END_DEPENDANT, {}); }
inline Bytes end_tag() { return small(PNP_TAG_END, {0}); }

}  // namespace rk::pnpmodel
