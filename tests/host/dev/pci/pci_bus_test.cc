// The PCI tree over a fake configuration space: host bridge discovery, the bus read into
// records and children (multi-function slots, gaps, a PCI-PCI bridge with a second bus),
// base-address decoding into resources, attach lines, and /dev/pci's get-configuration walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chassis/crv_re.h"
#include "dev/pci/pci_bridges.h"
#include "dev/pci/pci_hostb.h"
#include "dev/pci/pci_user.h"
#include "host.h"
#include "i386/mem/mem.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "pci_fake.h"

namespace rk {

extern driver_module_data nexus_pcib_mod, pci_driver_mod, pci_bridges_mod;

namespace {

using pcifake::Machine;

using pcifake::tnexus_driver;

Machine machine;

// QEMU's i440FX board plus the cases it lacks: a 64-bit BAR, decoding off, a PCI-PCI bridge
// with a function behind it, a function 1 behind an absent function 0.
void build_machine() {
    Machine& m = machine;
    m.add(0, 0, 0, 0x8086, 0x1237, PCIC_BRIDGE, PCIS_BRIDGE_HOST);
    m.add(0, 1, 0, 0x8086, 0x7000, PCIC_BRIDGE, PCIS_BRIDGE_ISA, PCIM_MFDEV);
    auto& ide = m.add(0, 1, 1, 0x8086, 0x7010, 1, 1);
    ide.cfg[PCIR_COMMAND] = PCIM_CMD_PORTEN;
    Machine::bar(ide, 0x20, 0xc001, 4);
    auto& pm = m.add(0, 1, 3, 0x8086, 0x7113, PCIC_BRIDGE, 0x80);
    pm.cfg[PCIR_COMMAND] = PCIM_CMD_PORTEN;
    pm.cfg[PCIR_INTPIN] = 1;
    pm.cfg[PCIR_INTLINE] = 9;
    Machine::bar(pm, 0x90, 0xb001, 4);
    auto& vga = m.add(0, 2, 0, 0x1234, 0x1111, PCIC_DISPLAY, 0);
    vga.cfg[PCIR_COMMAND] = PCIM_CMD_MEMEN;
    Machine::bar(vga, 0x10, 0xfd000008, 24);
    Machine::bar(vga, 0x18, 0xfebf0000, 12);
    auto& nic = m.add(0, 3, 0, 0x8086, 0x100e, 2, 0);
    nic.cfg[PCIR_COMMAND] = PCIM_CMD_MEMEN | PCIM_CMD_PORTEN;
    nic.cfg[PCIR_INTPIN] = 1;
    nic.cfg[PCIR_INTLINE] = 11;
    Machine::bar(nic, 0x10, 0xfebc0004, 17);  // 64-bit
    Machine::put(nic, 0x2c, 0x11001af4, 4);
    auto& off = m.add(0, 4, 0, 0x10ec, 0x8139, 2, 0);
    Machine::bar(off, 0x10, 0xfeb00000, 8);  // memory decoding off
    auto& ppb = m.add(0, 5, 0, 0x1234, 0x5678, PCIC_BRIDGE, PCIS_BRIDGE_PCI, 1);
    ppb.cfg[PCIR_SECBUS_1] = 1;
    ppb.cfg[PCIR_SUBBUS_1] = 1;
    m.add(0, 6, 1, 0x1af4, 0x1001, 1, 0);  // function 0 absent: never scanned
    m.add(1, 0, 0, 0x1af4, 0x1000, 2, 0);
    m.add(1, 1, 0, 0x1042, 0x1000, 1, 1);                          // to be left alone ("ign")
    m.add(1, 2, 0, 0x8086, 0x7110, PCIC_BRIDGE, PCIS_BRIDGE_ISA);  // the Teknor board's PIIX4
}

class PciTree : public ::testing::Test {
protected:
    // Once for the binary: the tree, like the records, is never taken down.
    static void SetUpTestSuite() {
        if (nexus_ != nullptr) return;
        build_machine();
        pcifake::use(&machine);
        ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
        ASSERT_EQ(devclass_add_driver(root_devclass, &tnexus_driver), 0);
        for (driver_module_data* d : {&nexus_pcib_mod, &pci_driver_mod, &pci_bridges_mod})
            ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, d), 0);
        (void)host::console_take();
        nexus_ = device_add_child(root_bus, "nexus", 0);
        ASSERT_EQ(device_probe_and_attach(nexus_), 0);
        console_ = host::console_take();
    }
    static device* find(const char* nameunit) { return find_in(nexus_, nameunit); }
    static device* find_in(device* d, const char* nameunit) {
        if (d->nameunit != nullptr && std::string(d->nameunit) == nameunit) return d;
        for (device* c : d->children)
            if (device* f = find_in(c, nameunit)) return f;
        return nullptr;
    }
    static pci_child_info* record(int bus, int slot, int func) {
        for (pci_child_info* i : pci_devq)
            if (i->cfg.bus == bus && i->cfg.slot == slot && i->cfg.func == func) return i;
        return nullptr;
    }
    static inline device* nexus_;
    static inline std::string console_;
};

TEST_F(PciTree, AttachLinesNameEveryFunction) {
    for (const char* line : {
             "pcib0: <Host to PCI bridge> on nexus0\n",
             "pci0: <PCI bus> on pcib0\n",
             "isab0: <Intel 82371SB PCI to ISA bridge> at device 1.0 on pci0\n",
             "pci0: <Intel PIIX3 ATA controller> at 1.1\n",
             "chip1: <Intel 82371AB Power management controller> port 0xb000-0xb00f irq 9 at device 1.3 on pci0\n",
             "pci0: <VGA-compatible display device> at 2.0\n",
             "pci0: <unknown card> (vendor=0x8086, dev=0x100e) at 3.0 irq 11\n",
             "pcib1: <PCI to PCI bridge (vendor=1234 device=5678)> at device 5.0 on pci0\n",
             "pci1: <PCI bus> on pcib1\n",
             "pci1: <unknown card> (vendor=0x1af4, dev=0x1000) at 0.0\n",
         })
        EXPECT_NE(console_.find(line), std::string::npos) << line << "in:\n" << console_;
    EXPECT_EQ(console_.find("chip0"), std::string::npos) << "the host bridge's chipset driver is quiet";
    EXPECT_NE(console_.find("Correcting Natoma config for non-SMP\n"), std::string::npos);
    EXPECT_EQ(Machine::get(machine.fns[{0, 0, 0}], 0x50, 2) & 0x8000, 0x8000u) << "the Natoma repair is written";
    ASSERT_NE(find("chip0"), nullptr);
    EXPECT_EQ(device_get_parent(find("pci1")), find("pcib1"));
    EXPECT_EQ(device_get_parent(find("isa0")), find("isab0")) << "the PCI-ISA bridge carries ISA unit 0";
}

TEST_F(PciTree, IgnClaimsItsFunctionAndThePIIX4IsTheBiosBridge) {
    device* ign = find("ign0");
    ASSERT_NE(ign, nullptr);
    EXPECT_EQ(device_get_parent(ign), find("pci1"));
    EXPECT_EQ(device_get_state(ign), DS_ATTACHED);
    device* piix4 = find("isab1");
    ASSERT_NE(piix4, nullptr);
    EXPECT_NE(console_.find("isab1: <Intel 82371AB PCI to ISA bridge> at device 2.0 on pci1\n"), std::string::npos)
        << console_;
    EXPECT_EQ(tekbios_dev, piix4) << "config_teknorbios remembers it";
    EXPECT_EQ(find("isa1"), nullptr) << "a second PCI-ISA bridge makes no second ISA bus";
}

TEST_F(PciTree, ChipsetFunctionsAreNamedByIdAndRevision) {
    pci_child_info* f = record(1, 0, 0);
    ASSERT_NE(f, nullptr);
    pci_cfg_snapshot saved = f->cfg;
    struct Case {
        uint16_t vendor, device;
        uint8_t revid;
        const char* want;
    } cases[] = {
        {0x104c, 0xac1b, 0, "Texas Instruments PCI1450 CardBus controller"},
        {0x1106, 0x1595, 0, "VIA 82C595 (Apollo VP2) system controller"},
        {0x125d, 0x1978, 0, "ESS Technology Maestro 2E Audio controller"},
        {0x8086, 0x04a3, 0x11, "Intel 82434NX (Neptune) PCI cache memory controller"},
        {0x8086, 0x04a3, 0x03, "Intel 82434LX (Mercury) PCI cache memory controller"},
        {0x8086, 0x7110, 0, nullptr},  // left to the ISA bridge driver
    };
    for (const Case& c : cases) {
        f->cfg.vendor = c.vendor;
        f->cfg.device_id = c.device;
        f->cfg.revid = c.revid;
        const char* got = chip_match(f->cfg.dev);
        EXPECT_STREQ(got, c.want) << std::hex << c.device;
    }
    f->cfg.vendor = 0x8086;
    f->cfg.device_id = 0x0482;
    EXPECT_STREQ(eisab_match(f->cfg.dev), "Intel 82375EB PCI-EISA bridge");
    EXPECT_EQ(isab_match(f->cfg.dev), nullptr) << "an EISA bridge is not an ISA one";
    f->cfg = saved;
}

TEST_F(PciTree, TheTeknorBoardsBiosFlashIsWriteEnabledThroughItsBridge) {
    auto reg = [] { return Machine::get(machine.fns[{1, 2, 0}], 0x4c, 4); };
    Machine::put(machine.fns[{1, 2, 0}], 0x4c, 0x00010203, 4);
    EXPECT_EQ(bios_flash_write_enable(CRV_BOARD_TEKNOR, true), 0);
    EXPECT_EQ(reg(), 0x00c50203u) << "bits 0xc40000 set, the rest kept";
    EXPECT_EQ(bios_flash_write_enable(CRV_BOARD_TEKNOR, false), 0);
    EXPECT_EQ(reg(), 0x00010203u);
    EXPECT_EQ(bios_flash_write_enable(CRV_BOARD_FORCE, true), 0) << "the Force board needs nothing";
    EXPECT_EQ(bios_flash_write_enable(CRV_BOARD_CPV5000, true), ENODEV);
    EXPECT_EQ(reg(), 0x00010203u) << "only the Teknor board touches the bridge";
    device* saved = tekbios_dev;
    tekbios_dev = nullptr;
    EXPECT_EQ(bios_flash_write_enable(CRV_BOARD_TEKNOR, true), ENODEV) << "a Teknor board without its bridge";
    tekbios_dev = saved;
}

TEST_F(PciTree, AVerboseBootPrintsWhatAChipsetTableSaysOfItsRegisters) {
    pci_child_info* ide = record(0, 1, 1);
    ASSERT_NE(ide, nullptr);
    machine.fns[{0, 1, 1}].cfg[0x41] = 0x80;
    machine.fns[{0, 1, 1}].cfg[0x43] = 0x00;
    int saved = bootverbose;
    (void)host::console_take();
    bootverbose = 0;
    chipset_attach(ide->cfg.dev, 0);
    EXPECT_EQ(host::console_take(), "") << "quiet boot";
    bootverbose = 1;
    chipset_attach(ide->cfg.dev, 0);
    EXPECT_EQ(host::console_take(), "\tPrimary IDE: enabled\n\tSecondary IDE: disabled\n");
    chipset_attach(record(0, 3, 0)->cfg.dev, 0);
    EXPECT_EQ(host::console_take(), "") << "a function without a table prints nothing";
    auto& isa = machine.fns[{0, 1, 0}];
    isa.cfg[0x4e] = 0x03;
    isa.cfg[0x60] = 0x0b;
    isa.cfg[0x61] = 0x80;
    isa.cfg[0x62] = 0x0d;
    isa.cfg[0x69] = 0x72;
    chipset_attach(record(0, 1, 0)->cfg.dev, 0);
    bootverbose = saved;
    std::string piix3 = host::console_take();
    for (const char* line : {"\tX-Bus: real-time clock enabled, keyboard controller enabled, BIOS write protect disabled\n",
                             "\tPIRQA: IRQ11\n", "\tPIRQB: not routed\n", "\tPIRQC: reserved IRQ\n",
                             "\tTop of memory: 8 MB, 512-640K for ISA/DMA enabled, lower BIOS for ISA/DMA disabled\n"})
        EXPECT_NE(piix3.find(line), std::string::npos) << line << "in:\n" << piix3;
}

TEST_F(PciTree, RecordsEveryPresentFunctionOnce) {
    std::vector<std::string> seen;
    for (pci_child_info* i : pci_devq)
        seen.push_back(std::to_string(i->cfg.bus) + ":" + std::to_string(i->cfg.slot) + "." + std::to_string(i->cfg.func));
    EXPECT_EQ(seen, (std::vector<std::string>{"0:0.0", "0:1.0", "0:1.1", "0:1.3", "0:2.0", "0:3.0", "0:4.0", "0:5.0",
                                              "1:0.0", "1:1.0", "1:2.0"}));
    EXPECT_EQ(pci_numdevs, 11u);
    pci_child_info* nic = record(0, 3, 0);
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->cfg.subvendor, 0x1af4);
    EXPECT_EQ(nic->cfg.subdevice, 0x1100);
    EXPECT_EQ(nic->conf.pc_vendor, 0x8086);
    EXPECT_EQ(record(0, 1, 0)->cfg.mfdev, 1);
    EXPECT_EQ(record(0, 1, 0)->cfg.hdrtype, 0) << "the multi-function bit is not part of the header type";
    EXPECT_EQ(record(0, 5, 0)->cfg.secondarybus, 1);
}

TEST_F(PciTree, BaseAddressRegistersBecomeResources) {
    struct Want {
        int bus, slot, func, type, rid;
        uint32_t start, count;  // count 0: no entry
    } wants[] = {
        {0, 3, 0, SYS_RES_MEMORY, 0x10, 0xfebc0000, 0x20000},
        {0, 3, 0, SYS_RES_MEMORY, 0x14, 0, 0},  // the 64-bit register's high half
        {0, 3, 0, SYS_RES_IRQ, 0, 11, 1},
        {0, 2, 0, SYS_RES_MEMORY, 0x10, 0xfd000000, 0x1000000},
        {0, 2, 0, SYS_RES_MEMORY, 0x18, 0xfebf0000, 0x1000},
        {0, 2, 0, SYS_RES_IRQ, 0, 0, 0},  // no interrupt pin
        {0, 4, 0, SYS_RES_MEMORY, 0x10, 0, 0},  // memory decoding off
        {0, 1, 1, SYS_RES_IOPORT, 0x20, 0xc000, 16},
        {0, 1, 3, SYS_RES_IOPORT, 0x90, 0xb000, 16},  // the quirk's extra register
    };
    for (const Want& w : wants) {
        pci_child_info* info = record(w.bus, w.slot, w.func);
        ASSERT_NE(info, nullptr);
        resource_list_entry* e = resource_list_find(&info->resources, w.type, w.rid);
        std::string what = std::to_string(w.slot) + "." + std::to_string(w.func) + " rid " + std::to_string(w.rid);
        if (w.count == 0) {
            EXPECT_EQ(e, nullptr) << what;
            continue;
        }
        ASSERT_NE(e, nullptr) << what;
        EXPECT_EQ(e->start, w.start) << what;
        EXPECT_EQ(e->count, w.count) << what;
        EXPECT_EQ(e->end, w.start + w.count - 1) << what;
    }
    EXPECT_EQ(Machine::get(machine.fns[{0, 3, 0}], 0x10, 4), 0xfebc0004u) << "sizing puts the register back";
}

TEST_F(PciTree, InstanceVariablesReadAndRefuseWrites) {
    device* dev = record(0, 3, 0)->cfg.dev;
    device* bus = device_get_parent(dev);
    uintptr_t v = 0;
    EXPECT_EQ(BUS_READ_IVAR(bus, dev, PCI_IVAR_DEVID, &v), 0);
    EXPECT_EQ(v, 0x100e8086u);
    EXPECT_EQ(BUS_READ_IVAR(bus, dev, PCI_IVAR_IRQ, &v), 0);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(BUS_READ_IVAR(bus, dev, 17, &v), ENOENT);
    EXPECT_EQ(BUS_WRITE_IVAR(bus, dev, PCI_IVAR_VENDOR, 1), EINVAL);
    EXPECT_EQ(BUS_WRITE_IVAR(bus, dev, 17, 1), ENOENT);
    EXPECT_EQ(pci_read_config(dev, PCIR_DEVVENDOR, 4), 0x100e8086u);
}

TEST_F(PciTree, HostBridgeTable) {
    Machine m;
    auto& mc = m.add(0, 16, 0, 0x8086, 0x84ca, 5, 0);
    mc.cfg[0xd0] = 2;
    mc.cfg[0xd1] = 3;
    mc.cfg[0xd3] = 7;
    mc.cfg[0xd4] = 9;
    pcifake::use(&m);
    ASSERT_EQ(pci_cfgopen(), 1);
    pci_cfg_snapshot cfg{};
    cfg.slot = 16;
    uint8_t busnum = 99;
    EXPECT_EQ(nexus_pcib_is_host_bridge(&cfg, 0x84ca8086, 5, 0, &busnum), nullptr) << "records, names nothing";
    cfg.slot = 20;
    EXPECT_STREQ(nexus_pcib_is_host_bridge(&cfg, 0x84cb8086, 6, 0, &busnum), "Intel 82454NX PXB#1, Bus#A");
    EXPECT_EQ(busnum, 7);
    cfg.slot = 19;
    (void)nexus_pcib_is_host_bridge(&cfg, 0x84cb8086, 6, 0, &busnum);
    EXPECT_EQ(busnum, 4) << "register 0xd1 + 1";
    cfg.slot = 22;
    EXPECT_EQ(nexus_pcib_is_host_bridge(&cfg, 0x84cb8086, 6, 0, &busnum), nullptr);
    EXPECT_STREQ(nexus_pcib_is_host_bridge(&cfg, 0x12345678, 6, 0, &busnum), "Host to PCI bridge");
    EXPECT_EQ(nexus_pcib_is_host_bridge(&cfg, 0x12345678, 6, 1, &busnum), nullptr);
    bool saw = false;
    EXPECT_EQ(nexus_pcib_scan_bus(root_bus, 0, &saw), 0) << "no host bridge on this machine";
    pcifake::use(&machine);
    ASSERT_EQ(pci_cfgopen(), 1);
}

// /dev/pci's listing, with host buffers standing for the caller's.
class GetConf : public PciTree {
protected:
    pci_getconf_request req(pci_conf_entry* out, uint32_t len, uint32_t offset = 0) {
        pci_getconf_request r{};
        r.match_buf_len = len;
        r.matches = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out));
        r.offset = offset;
        r.generation = pci_generation;
        return r;
    }
    int run(pci_getconf_request* r, const pci_match_conf* pats = nullptr) {
        if (pci_getconf_early(r)) return 0;
        if (int e = pci_getconf_check_patterns(r); e != 0) return e;
        return pci_getconf_walk(r, pats, r->num_patterns);
    }
};

TEST_F(GetConf, PagesThroughTheListAndNoticesChanges) {
    pci_conf_entry out[3] = {};
    pci_getconf_request r = req(out, 100);
    ASSERT_EQ(run(&r), 0);
    EXPECT_EQ(r.num_matches, 2u) << "100 bytes hold two records";
    EXPECT_EQ(r.status, PCI_GETCONF_MORE_DEVS);
    EXPECT_EQ(r.offset, 2u);
    EXPECT_EQ(out[1].pc_device, 0x7000);
    EXPECT_STREQ(out[1].pd_name, "isab");
    uint32_t seen = 2;
    while (r.status == PCI_GETCONF_MORE_DEVS) {
        r = req(out, 100, r.offset);
        ASSERT_EQ(run(&r), 0);
        seen += r.num_matches;
    }
    EXPECT_EQ(seen, pci_numdevs);
    EXPECT_EQ(r.status, PCI_GETCONF_LAST_DEVICE);
    r = req(out, 100, 2);
    r.generation = pci_generation - 1;
    ASSERT_EQ(run(&r), 0);
    EXPECT_EQ(r.status, PCI_GETCONF_LIST_CHANGED);
    EXPECT_EQ(r.num_matches, 0u);
    r = req(out, 100, pci_numdevs);
    ASSERT_EQ(run(&r), 0);
    EXPECT_EQ(r.status, PCI_GETCONF_LAST_DEVICE);
    EXPECT_EQ(r.num_matches, 0u);
}

TEST_F(GetConf, PatternsSelect) {
    pci_conf_entry out[16] = {};
    struct Case {
        pci_match_conf pat;
        uint32_t want;
        const char* what;
    } cases[] = {
        {{.pc_vendor = 0x8086, .flags = PCI_GETCONF_MATCH_VENDOR}, 6, "Intel functions"},
        {{.pc_bus = 1, .flags = PCI_GETCONF_MATCH_BUS}, 3, "bus 1"},
        {{.pc_bus = 0, .pc_dev = 1, .flags = PCI_GETCONF_MATCH_BUS | PCI_GETCONF_MATCH_DEV}, 3, "slot 1"},
        {{.pd_name = "isab", .flags = PCI_GETCONF_MATCH_NAME}, 2, "by driver name"},
        {{.pd_name = "chip", .pd_unit = 1, .flags = PCI_GETCONF_MATCH_NAME | PCI_GETCONF_MATCH_UNIT}, 1, "name and unit"},
        {{.pc_class = PCIC_BRIDGE, .flags = PCI_GETCONF_MATCH_CLASS}, 5, "bridges"},
        {{.pc_vendor = 0x8086, .flags = 0}, 0, "flags 0 matches nothing"},
    };
    for (const Case& c : cases) {
        pci_getconf_request r = req(out, sizeof out);
        r.num_patterns = 1;
        r.pat_buf_len = sizeof(pci_match_conf);
        ASSERT_EQ(run(&r, &c.pat), 0) << c.what;
        EXPECT_EQ(r.num_matches, c.want) << c.what;
        EXPECT_EQ(r.status, PCI_GETCONF_LAST_DEVICE) << c.what;
    }
}

TEST_F(GetConf, PatternCountAndLengthMustAgreeIn64Bits) {
    struct Case {
        uint32_t num, len;
        const char* what;
    } cases[] = {
        {1, 35, "35 bytes for one pattern"},
        {1, 0, "a count without length"},
        {0, 36, "a length without count"},
        {0x71c71c72u, 8, "a count whose 32-bit product wraps to the length"},
        {0x80000000u, 0, "a huge count"},
        {PCI_GETCONF_MAX_PATTERNS + 1, (PCI_GETCONF_MAX_PATTERNS + 1) * 36, "more patterns than kept"},
    };
    pci_conf_entry out[1];
    for (const Case& c : cases) {
        pci_getconf_request r = req(out, sizeof out);
        r.num_patterns = c.num;
        r.pat_buf_len = c.len;
        r.num_matches = 77;
        EXPECT_EQ(run(&r), EINVAL) << c.what;
        EXPECT_EQ(r.status, PCI_GETCONF_ERROR) << c.what;
        EXPECT_EQ(r.num_matches, 0u) << c.what;
    }
    (void)host::console_take();
}

TEST_F(GetConf, RegisterRequests) {
    pci_register_request io{.bus = 0, .slot = 3, .func = 0, .pad = 0, .reg = PCIR_DEVVENDOR, .width = 4, .data = 0};
    ASSERT_EQ(pci_register_io(PCIOCREAD, &io), 0);
    EXPECT_EQ(io.data, 0x100e8086u);
    for (int width : {0, 3, 8, -1}) {
        io.width = width;
        EXPECT_EQ(pci_register_io(PCIOCREAD, &io), ENODEV) << width;
    }
    io = {.bus = 9, .slot = 31, .func = 7, .pad = 0, .reg = 0, .width = 4, .data = 0};
    ASSERT_EQ(pci_register_io(PCIOCREAD, &io), 0);
    EXPECT_EQ(io.data, 0xffffffffu) << "an absent function";
    io = {.bus = 0, .slot = 0, .func = 0, .pad = 0, .reg = 0x1ff, .width = 4, .data = 5};
    ASSERT_EQ(pci_register_io(PCIOCWRITE, &io), 0) << "an out-of-range register is refused silently";
    io = {.bus = 0, .slot = 3, .func = 0, .pad = 0, .reg = 0x40, .width = 2, .data = 0xbeef};
    ASSERT_EQ(pci_register_io(PCIOCWRITE, &io), 0);
    EXPECT_EQ(Machine::get(machine.fns[{0, 3, 0}], 0x40, 2), 0xbeefu);
}

}  // namespace
}  // namespace rk
