// The hints compiled into the kernel: the machine's fixed devices and where they sit. Never
// written: the setters refuse until resource_cfgload has made the run-time copy.
#include "dev/bus/hints_config.h"

namespace rk {

namespace {

constexpr config_resource hint_int(const char* name, int value) {
    config_resource r{name, hint_type::Int, {}};
    r.u.intval = value;
    return r;
}

constexpr config_resource hint_at(const char* bus) {
    config_resource r{"at", hint_type::String, {}};
    r.u.stringval = bus;
    return r;
}

config_resource fdc0[] = {hint_at("isa"), hint_int("port", 0x3f0), hint_int("drq", 2), hint_int("irq", 6)};
config_resource fd0[] = {hint_at("fdc0"), hint_int("drive", 0)};
config_resource fd1[] = {hint_at("fdc0"), hint_int("drive", 1)};
config_resource ata0[] = {hint_at("isa"), hint_int("port", 0x1f0), hint_int("irq", 14)};
config_resource ata1[] = {hint_at("isa"), hint_int("port", 0x170), hint_int("irq", 15)};
config_resource ata2[] = {hint_at("isa")};
config_resource atkbdc0[] = {hint_at("isa"), hint_int("port", 0x60)};
config_resource atkbd0[] = {hint_at("atkbdc"), hint_int("flags", 1), hint_int("irq", 1)};
config_resource psm0[] = {hint_at("atkbdc"), hint_int("irq", 12)};
config_resource vga0[] = {hint_at("isa")};
config_resource sc0[] = {hint_at("isa"), hint_int("flags", 0x100)};
config_resource npx0[] = {hint_at("nexus0"), hint_int("port", 0xf0), hint_int("irq", 13)};
config_resource pcic0[] = {hint_at("isa"), hint_int("port", 0x3e0), hint_int("maddr", 0xd0000),
                           hint_int("irq", 10)};
config_resource pcic1[] = {hint_at("isa"), hint_int("disabled", 1), hint_int("port", 0x3e2),
                           hint_int("maddr", 0xd4000), hint_int("irq", 11)};
config_resource sio0[] = {hint_at("isa"), hint_int("flags", 0xb0), hint_int("port", 0x3f8),
                          hint_int("irq", 4)};
config_resource sio1[] = {hint_at("isa"), hint_int("port", 0x2f8), hint_int("irq", 3)};
config_resource sio2[] = {hint_at("isa"), hint_int("disabled", 1), hint_int("port", 0x3e8),
                          hint_int("irq", 5)};
config_resource sio3[] = {hint_at("isa"), hint_int("disabled", 1), hint_int("port", 0x2e8),
                          hint_int("irq", 9)};
config_resource fxp0[] = {hint_at("pci0")};
config_resource fxp1[] = {hint_at("pci1")};

template <size_t N>
constexpr config_device entry(const char* name, int unit, config_resource (&res)[N]) {
    return {name, unit, static_cast<int>(N), res};
}

}  // namespace

config_device config_devtab[CONFIG_DEVTAB_COUNT] = {
    {"pci", 0, 0, nullptr},
    {"pci", 1, 0, nullptr},
    entry("fdc", 0, fdc0),
    entry("fd", 0, fd0),
    entry("fd", 1, fd1),
    entry("ata", 0, ata0),
    entry("ata", 1, ata1),
    entry("ata", 2, ata2),
    entry("atkbdc", 0, atkbdc0),
    entry("atkbd", 0, atkbd0),
    entry("psm", 0, psm0),
    entry("vga", 0, vga0),
    entry("sc", 0, sc0),
    entry("npx", 0, npx0),
    entry("pcic", 0, pcic0),
    entry("pcic", 1, pcic1),
    entry("sio", 0, sio0),
    entry("sio", 1, sio1),
    entry("sio", 2, sio2),
    entry("sio", 3, sio3),
    entry("fxp", 0, fxp0),
    entry("fxp", 1, fxp1),
};

}  // namespace rk
