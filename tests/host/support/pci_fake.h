// A fake PC port space holding a PCI configuration space behind mechanism 1 or 2 (or none):
// functions are 256-byte arrays, base-address registers answer a sizing write with their size
// mask, and every port write is logged.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pcivar.h"

namespace rk::pcifake {

struct Function {
    uint8_t cfg[256];
    uint32_t bar_mask[64];  // by dword index: the writable bits of a base-address register
};

struct PortWrite {
    uint16_t port;
    uint32_t value;
    int width;
    bool operator==(const PortWrite&) const = default;
};

struct Machine {
    int mech = 1;  // 0: no mechanism answers
    std::map<std::tuple<int, int, int>, Function> fns;
    uint32_t addr1 = 0;             // mechanism 1 address register
    uint8_t enable2 = 0, fwd2 = 0;  // mechanism 2 registers
    std::vector<PortWrite> writes;
    std::map<uint16_t, uint32_t> misc;  // other ports that answer: plain registers

    Function& add(int bus, int slot, int func, uint16_t vendor, uint16_t device, uint8_t cls, uint8_t sub,
                  uint8_t hdr = 0) {
        Function& f = fns[{bus, slot, func}];
        std::memset(&f, 0, sizeof f);
        put(f, PCIR_VENDOR, vendor, 2);
        put(f, PCIR_DEVICE, device, 2);
        f.cfg[PCIR_CLASS] = cls;
        f.cfg[PCIR_SUBCLASS] = sub;
        f.cfg[PCIR_HEADERTYPE] = hdr;
        f.cfg[PCIR_INTLINE] = 0xff;
        return f;
    }
    // A base-address register of 2^log2size bytes at base; low bits give its kind.
    static void bar(Function& f, int reg, uint32_t value, int log2size) {
        put(f, reg, value, 4);
        uint32_t low = (value & 1) != 0 ? 3u : 0xfu;
        f.bar_mask[reg / 4] = ~((1u << log2size) - 1) & ~low;
    }
    static void put(Function& f, int reg, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) f.cfg[reg + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static uint32_t get(const Function& f, int reg, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint32_t{f.cfg[reg + i]} << (8 * i);
        return v;
    }

    // The function and register the data port reaches now, or null.
    Function* target(uint16_t port, int* reg) {
        int bus, slot, func;
        if (mech == 1 && port >= 0xcfc && port < 0xd00 && (addr1 & 0x80000000) != 0) {
            bus = (addr1 >> 16) & 0xff;
            slot = (addr1 >> 11) & 0x1f;
            func = (addr1 >> 8) & 7;
            *reg = static_cast<int>((addr1 & 0xfc) + (port - 0xcfc));
        } else if (mech == 2 && (port & 0xf000) == 0xc000 && (enable2 & 0xf0) != 0) {
            bus = fwd2;
            slot = (port >> 8) & 0xf;
            func = (enable2 >> 1) & 7;
            *reg = port & 0xff;
        } else {
            return nullptr;
        }
        auto it = fns.find({bus, slot, func});
        return it == fns.end() ? nullptr : &it->second;
    }
    uint32_t in(uint16_t port, int width) {
        uint32_t ones = width == 4 ? 0xffffffff : (1u << (8 * width)) - 1;
        if (mech == 1 && port == 0xcf8 && width == 4) return addr1;
        if (mech == 2 && port == 0xcf8) return width == 1 ? enable2 : 0xff000000u | enable2;
        if (auto it = misc.find(port); it != misc.end()) return it->second & ones;
        int reg;
        Function* f = target(port, &reg);
        return f != nullptr ? get(*f, reg, width) : ones;
    }
    void out(uint16_t port, uint32_t v, int width) {
        writes.push_back({port, v, width});
        if (mech == 1 && port == 0xcf8 && width == 4) {
            addr1 = v & 0x80fffffc;
            return;
        }
        if (mech == 2 && port == 0xcf8 && width == 1) {
            enable2 = static_cast<uint8_t>(v);
            return;
        }
        if (mech == 2 && port == 0xcfa && width == 1) {
            fwd2 = static_cast<uint8_t>(v);
            return;
        }
        if (auto it = misc.find(port); it != misc.end()) {
            it->second = v;
            return;
        }
        int reg;
        Function* f = target(port, &reg);
        if (f == nullptr) return;
        if (width == 4 && reg >= PCIR_MAPS && f->bar_mask[reg / 4] != 0) {
            uint32_t old = get(*f, reg, 4);
            uint32_t low = (old & 1) != 0 ? 3u : 0xfu;
            put(*f, reg, (v & f->bar_mask[reg / 4]) | (old & low), 4);
            return;
        }
        put(*f, reg, v, width);
    }
};

inline Machine* current;

inline uint8_t f_inb(uint16_t p) { return static_cast<uint8_t>(current->in(p, 1)); }
inline uint16_t f_inw(uint16_t p) { return static_cast<uint16_t>(current->in(p, 2)); }
inline uint32_t f_inl(uint16_t p) { return current->in(p, 4); }
inline void f_outb(uint16_t p, uint8_t v) { current->out(p, v, 1); }
inline void f_outw(uint16_t p, uint16_t v) { current->out(p, v, 2); }
inline void f_outl(uint16_t p, uint32_t v) { current->out(p, v, 4); }
inline const pci_port_ops fake_ports = {f_inb, f_inw, f_inl, f_outb, f_outw, f_outl};

// Makes m the machine the configuration code talks to.
inline void use(Machine* m) {
    current = m;
    pci_ports = &fake_ports;
}

// Stands for the nexus: identify of its drivers at probe, children attached in order.
inline int tnexus_probe(device* dev) {
    device_set_desc(dev, "test motherboard");
    return bus_generic_probe(dev);
}
inline device* tnexus_add_child(device* bus, int order, const char* name, int unit) {
    return device_add_child_ordered(bus, order, name, unit);
}
inline device_method tnexus_methods[] = {
    DEVMETHOD(device_probe, tnexus_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD(bus_add_child, tnexus_add_child),
    DEVMETHOD_END,
};
inline driver tnexus_driver = {"nexus", tnexus_methods, 1, nullptr, nullptr, 0};

}  // namespace rk::pcifake
