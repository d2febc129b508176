// PC-card slots on a model i82365 controller behind its index/data ports: identification,
// insertion and removal timing (the hz/4 delay, the reset sequence, the hz/2 power-off),
// polling, the /dev/card request table as root and as uid 1000 with hostile arguments,
// card-memory reads through the transfer window, the beeps, and the ATA front-end attached
// to a model CompactFlash card and taken away by its removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../isa/isa_fixture.h"
#include "cred_fixture.h"
#include "dev/ata/ata.h"
#include "dev/pccard/pcic.h"
#include "kern/conf/conf.h"
#include "kern/conf/subr_autoconf.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"

SET_DECLARE(sysctl_set);

namespace rk {

extern driver_module_data pcic_isa_mod, pccard_pcic_mod, ata_pccard_mod;
extern cdevsw crd_cdevsw;

namespace {

using namespace isat;
using credt::TestProc;

// Two sockets at 0x3e0/0x3e1, offsets 0 and 64.
struct Pcic {
    uint8_t id = 0x82;
    bool ricoh = false;
    uint8_t index = 0;
    uint8_t regs[2][64] = {};
    bool card[2] = {};
    bool takes_5v = true;
    std::vector<std::pair<int, uint8_t>> power_writes;  // (socket, value) of register 0x02

    uint8_t in(u_int port) {
        if (port != 0x3e1) return 0xff;
        const int s = index / 64, r = index % 64;
        if (s > 1) return 0xff;
        switch (r) {
        case PCIC_ID_REV: return id;
        case PCIC_STATUS: {
            bool powered = (regs[s][PCIC_POWER] & PCIC_OUTENA) && card[s] && (takes_5v || (regs[s][PCIC_POWER] & 0x18) == 0x18);
            return static_cast<uint8_t>((card[s] ? PCIC_CD : 0) | (powered ? PCIC_POW : 0));
        }
        case PCIC_STAT_CHG: {
            uint8_t v = regs[s][r];
            regs[s][r] = 0;
            return v;
        }
        case PCIC_RICOH_ID: return ricoh ? 0xb2 : regs[s][r];
        default: return regs[s][r];
        }
    }
    void out(u_int port, uint8_t v) {
        if (port == 0x3e0) {
            index = v;
        } else if (port == 0x3e1 && index / 64 < 2) {
            regs[index / 64][index % 64] = v;
            if (index % 64 == PCIC_POWER) power_writes.emplace_back(index / 64, v);
        }
    }
    void set_card(int s, bool in) {
        card[s] = in;
        regs[s][PCIC_STAT_CHG] |= PCIC_CDTCH;
    }
} *model;
uint8_t pcic_in(u_int port) { return model->in(port); }
void pcic_out(u_int port, uint8_t v) { model->out(port, v); }

// A CompactFlash card's ATA task file at whatever base it was given: a master, no slave.
struct CfCard {
    int drive = 0;
    uint8_t cyl_lsb[2] = {};
} *cf;
constexpr u_int CF_BASE = 0x240;
uint8_t cf_in(u_int port) {
    switch (port - CF_BASE) {
    case ATA_STATUS: return cf->drive ? 0xff : ATA_S_READY | ATA_S_DSC;
    case ATA_ERROR: return 0x01;
    case ATA_CYL_LSB: return cf->cyl_lsb[cf->drive];
    default: return 0;
    }
}
void cf_out(u_int port, uint8_t v) {
    if (port == CF_BASE + ATA_DRIVE) cf->drive = (v & ATA_SLAVE) ? 1 : 0;
    else if (port == CF_BASE + ATA_CYL_LSB) cf->cyl_lsb[cf->drive] = v;
}

std::vector<std::pair<int, int>> tones;
int beeper(int pitch, int period) {
    tones.emplace_back(pitch, period);
    return 0;
}

alignas(4096) uint8_t hole[0x40000];  // stands for 0xc0000-0xfffff
caddr_t hole_va(vm_paddr_t pa) { return reinterpret_cast<caddr_t>(hole + (pa - 0xc0000)); }

class PcCard : public IsaWorld {
protected:
    Pcic pcic;
    CfCard card;
    device* ctl = nullptr;
    pccard_slot* sp = nullptr;
    specinfo* node = nullptr;
    TestProc root{{0, 0, 0}, {0, 0, 0}}, user{{1000, 1000, 1000}, {1000, 1000, 1000}};

    static void SetUpTestSuite() {
        load_isa({&pcic_isa_mod, &pccard_pcic_mod, &ata_pccard_mod});
        static std::vector<uint32_t> tables;
        ncallout = 128;
        tables.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(tables.data()));
        callout_tables_setup();
        sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    }
    void SetUp() override {
        model = &pcic;
        cf = &card;
        pcic_ports = {pcic_in, pcic_out};
        ata_ports = {cf_in, cf_out, nullptr, nullptr, nullptr, nullptr, nullptr};
        pccard_beeper = beeper;
        pccard_isa_hole = hole_va;
        tones.clear();
        IsaWorld::SetUp();
        softticks = ticks;
        spl0();
    }
    void TearDown() override {
        (void)pccard_beep_select(0);
        for (pccard_slot*& s : pccard_slots) {
            if (s == nullptr) continue;
            pccard_remove_children(s);
            callout_stop(&s->insert_ch);
            callout_stop(&s->poff_ch);
            free(s, M_DEVBUF);
            s = nullptr;
        }
        pcic_forget();
        IsaWorld::TearDown();
        pccard_mem = 0;
        pccard_kmem = nullptr;
        pccard_beeper = nullptr;
        pccard_isa_hole = nullptr;
        do_pccard_polling = 0;
        ata_ports = {};
        pcic_ports = {};
    }
    // The controller as a hinted ISA child; the first slot and its node.
    void attach_controller(int irq = 0) {
        ctl = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "pcic", 0);
        ASSERT_NE(ctl, nullptr);
        if (irq > 0) ASSERT_EQ(bus_set_resource(ctl, SYS_RES_IRQ, 0, static_cast<u_long>(irq), 1), 0);
        ASSERT_EQ(device_probe_and_attach(ctl), 0);
        sp = pccard_slots[0];
        ASSERT_NE(sp, nullptr);
        node = make_dev(&crd_cdevsw, 0, UID_ROOT, 0, 0600, "card0");
    }
    static void tick(int n = 1) {
        for (int i = 0; i < n; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
    }
    void insert(int s = 0) {
        pcic.set_card(s, true);
        pcicintr(nullptr);
    }
    void remove(int s = 0) {
        pcic.set_card(s, false);
        pcicintr(nullptr);
    }
    // Inserted and through the reset sequence: filled.
    void fill() {
        insert();
        tick(hz / 4 + 2 * (hz / 4) + 1);
        ASSERT_EQ(sp->state, filled);
    }
    int ioctl(u_long cmd, void* data, TestProc& who) {
        return crd_cdevsw.d_ioctl(node, cmd, static_cast<caddr_t>(data), FREAD | FWRITE, &who.p);
    }
};

TEST_F(PcCard, ControllerIdentification) {
    struct Case {
        uint8_t id;
        bool ricoh;
        const char* desc;  // null: no socket
    } cases[] = {
        {0x83, true, "Ricoh RF5C396"}, {0x82, false, "Intel i82365"}, {0x88, false, "IBM PCIC"},
        {0x8a, false, "IBM KING PCMCIA Controller"}, {0x84, false, "VLSI 82C146"}, {0x85, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        pcic.id = c.id;
        pcic.ricoh = c.ricoh;
        device* d = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "pcic", 0);
        int error = device_probe_and_attach(d);
        if (c.desc == nullptr) {
            EXPECT_EQ(error, ENXIO);
            EXPECT_EQ(pccard_slots[0], nullptr);
        } else {
            EXPECT_EQ(error, 0);
            EXPECT_STREQ(device_get_desc(d), c.desc);
            EXPECT_NE(pccard_slots[0], nullptr);
        }
        TearDown();
        SetUp();
    }
    EXPECT_STREQ(pcic_name(5), "Unknown!");
    EXPECT_STREQ(pcic_name(12), "Unknown!");
}

TEST_F(PcCard, AHintedPortAloneStillTakesTheDataPort) {
    ctl = BUS_ADD_CHILD(isa, ISA_ORDER_SPECULATIVE, "pcic", 0);
    ASSERT_EQ(bus_set_resource(ctl, SYS_RES_IOPORT, 0, 0x3e0, 0), 0);  // "port" without "portsize"
    ASSERT_EQ(device_probe_and_attach(ctl), 0);
    u_long start = 0, count = 0;
    ASSERT_EQ(bus_get_resource(ctl, SYS_RES_IOPORT, 0, &start, &count), 0);
    EXPECT_EQ(start, 0x3e0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(rman_reserve_resource(&ports, 0x3e1, 0x3e1, 1, 0, nullptr), nullptr) << "the data port is held";
}

TEST_F(PcCard, InsertionWaitsAQuarterSecondThenPowersAndResets) {
    attach_controller();
    EXPECT_NE(host::console_take().find("pcic0: Polling mode\n"), std::string::npos) << "no management interrupt";
    EXPECT_EQ(sp->state, empty);
    insert();
    tick(hz / 4 - 1);
    EXPECT_EQ(sp->state, empty) << "not before hz/4";
    tick();
    EXPECT_EQ(sp->state, filled);
    EXPECT_NE(host::console_take().find("pccard: card inserted, slot 0\n"), std::string::npos);
    EXPECT_EQ(pcic.regs[0][PCIC_POWER], PCIC_OUTENA | PCIC_DISRST | PCIC_PCPWRE) << "5 V, outputs on";
    EXPECT_EQ(pcic.regs[0][PCIC_INT_GEN] & PCIC_CARDRESET, 0) << "reset asserted first";
    tick(hz / 4);
    tick(hz / 4);
    EXPECT_EQ(pcic.regs[0][PCIC_INT_GEN] & (PCIC_CARDRESET | PCIC_CARDTYPE), PCIC_CARDRESET | PCIC_CARDTYPE);
    EXPECT_EQ(sp->insert_seq, 0) << "the sequence ended";

    // Removal: state empty at once, the drivers go, the power only hz/2 later.
    remove();
    EXPECT_EQ(sp->state, empty);
    EXPECT_NE(host::console_take().find("pccard: card removed, slot 0\n"), std::string::npos);
    tick(hz / 2 - 1);
    EXPECT_NE(pcic.regs[0][PCIC_POWER], 0);
    tick();
    EXPECT_EQ(pcic.regs[0][PCIC_POWER], 0);
    EXPECT_EQ(pcic.regs[0][PCIC_INT_GEN], 0);
}

TEST_F(PcCard, ACardPulledWithinAQuarterSecondNeverFillsTheSlot) {
    attach_controller();
    insert();
    tick(hz / 8);
    remove();
    tick(hz);
    EXPECT_EQ(sp->state, empty);
    EXPECT_EQ(host::console_take().find("card inserted"), std::string::npos);
    EXPECT_TRUE(pcic.power_writes.empty() || pcic.power_writes.back().second == 0x50) << "never powered";
}

TEST_F(PcCard, PollingSeesTheCardWithoutAnInterrupt) {
    attach_controller();
    pcic.set_card(0, true);
    tick(hz / 2 + hz / 4 + 1);
    EXPECT_EQ(sp->state, filled);
    pcic.set_card(0, false);
    tick(hz / 2);
    EXPECT_EQ(sp->state, empty);
}

TEST_F(PcCard, ACardPresentAtAttachIsInsertedAndAFailing5VFallsBackTo33) {
    pcic.card[0] = true;
    pcic.id = 0x83;
    pcic.takes_5v = false;
    attach_controller();
    tick(hz / 4);
    ASSERT_EQ(sp->state, filled);
    // The Intel type always writes 0x50 plus output enable: no voltage choice.
    EXPECT_EQ(sp->pwr.vcc, 33) << "retried at 3.3 V";
    EXPECT_EQ(sp->pwr.vpp, 0);
}

TEST_F(PcCard, MemoryWindowTwoProgramsItsRegisters) {
    attach_controller();
    fill();
    mem_desc md = {2, MDF_ACTIVE, 0xd0000, 0x1000, 0};
    ASSERT_EQ(ioctl(PIOCSMEM, &md, root), 0);
    const uint8_t want[6] = {0xd0, 0x00, 0xd0, 0x00, 0x30, 0x3f};
    EXPECT_EQ(memcmp(&pcic.regs[0][0x20], want, 6), 0);
    EXPECT_TRUE(pcic.regs[0][PCIC_ADDRWINE] & 0x04);
    md = {2, 0, 0, 0, 0};
    ASSERT_EQ(ioctl(PIOCSMEM, &md, root), 0);
    EXPECT_FALSE(pcic.regs[0][PCIC_ADDRWINE] & 0x04);
    mem_desc got = {2, 0, 0, 0, 0};
    ASSERT_EQ(ioctl(PIOCGMEM, &got, user), 0);
    EXPECT_EQ(got.window, 2);
}

TEST_F(PcCard, CardRequestTableAsRootAndAsUid1000) {
    attach_controller();
    struct Case {
        const char* what;
        u_long cmd;
        std::vector<int32_t> arg;
        bool as_root;
        bool filled;
        int error;
    } cases[] = {
        {"state", PIOCGSTATE, std::vector<int32_t>(6), false, false, 0},
        {"get window 4", PIOCGMEM, {4, 0, 0, 0, 0}, false, false, 0},
        {"get window 5", PIOCGMEM, {5, 0, 0, 0, 0}, false, false, EINVAL},
        {"get window -1", PIOCGMEM, {-1, 0, 0, 0, 0}, true, false, EINVAL},
        {"get window huge", PIOCGMEM, {0x7fffffff, 0, 0, 0, 0}, true, false, EINVAL},
        {"set window as uid 1000", PIOCSMEM, {0, MDF_ACTIVE, 0xd0000, 4096, 0}, false, true, EPERM},
        {"set window, empty slot", PIOCSMEM, {0, MDF_ACTIVE, 0xd0000, 4096, 0}, true, false, ENXIO},
        {"set window 9", PIOCSMEM, {9, MDF_ACTIVE, 0xd0000, 4096, 0}, true, true, EINVAL},
        {"get I/O window 2", PIOCGIO, {2, 0, 0, 0}, false, false, EINVAL},
        {"set I/O as uid 1000", PIOCSIO, {0, IODF_ACTIVE, 0x300, 8}, false, true, EPERM},
        {"set I/O window -2", PIOCSIO, {-2, IODF_ACTIVE, 0x300, 8}, true, true, EINVAL},
        {"set I/O", PIOCSIO, {1, IODF_ACTIVE, 0x300, 8}, true, true, 0},
        {"driver as uid 1000", PIOCSDRV, std::vector<int32_t>(43), false, true, EPERM},
        {"power as uid 1000", PIOCSPOW, {50, 0}, false, true, EPERM},
        {"power 4.2 V", PIOCSPOW, {42, 0}, true, true, 0},  // the Intel type ignores the voltages
        {"virtual removal as uid 1000", PIOCSVIR, {0}, false, true, EPERM},
        {"virtual insertion of a filled slot", PIOCSVIR, {1}, true, true, EINVAL},
        {"virtual removal of an empty slot", PIOCSVIR, {0}, true, false, EINVAL},
        {"beep 3", PIOCSBEEP, {3}, false, false, EINVAL},
        {"beep -1", PIOCSBEEP, {-1}, false, false, EINVAL},
        {"beep 1", PIOCSBEEP, {1}, false, false, 0},
        {"area as uid 1000", PIOCRWMEM, {0xd0000}, false, false, EPERM},
        {"area unaligned", PIOCRWMEM, {0xd0800}, true, false, EINVAL},
        {"area beyond the hole", PIOCRWMEM, {0xfff000}, true, false, EINVAL},
        {"area below the hole", PIOCRWMEM, {0xbf000}, true, false, EINVAL},
        {"area read", PIOCRWMEM, {0}, false, false, 0},
        {"resource: DMA", PIOCSRESOURCE, {2, 1, 0, 7, 0}, true, false, EINVAL},
        {"resource: size 0", PIOCSRESOURCE, {4, 0, 0x300, 0x3ff, 0}, true, false, EINVAL},
        {"resource: negative size", PIOCSRESOURCE, {4, -8, 0x300, 0x3ff, 0}, true, false, EINVAL},
        {"resource: min above max", PIOCSRESOURCE, {4, 8, 0x3ff, 0x300, 0}, true, false, EINVAL},
        {"controller register read", 0xc0025064, {0}, true, false, 0},
        {"unknown request", 0xc0045099, {0}, true, false, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.filled && sp->state != filled) fill();
        if (!c.filled && sp->state == filled) {
            remove();
            tick(hz);
        }
        std::vector<int32_t> arg = c.arg;
        arg.resize(64);
        EXPECT_EQ(ioctl(c.cmd, arg.data(), c.as_root ? root : user), c.error);
    }
    // A minor without a slot answers ENXIO, except for the transfer area.
    specinfo* none = make_dev(&crd_cdevsw, 5, UID_ROOT, 0, 0600, "card5");
    int32_t arg[8] = {};
    EXPECT_EQ(crd_cdevsw.d_ioctl(none, PIOCGSTATE, reinterpret_cast<caddr_t>(arg), FREAD, &root.p), ENXIO);
    EXPECT_EQ(crd_cdevsw.d_ioctl(none, PIOCRWMEM, reinterpret_cast<caddr_t>(arg), FREAD, &root.p), 0);
    EXPECT_EQ(crd_cdevsw.d_open(none, FREAD, 0, &root.p), ENXIO);
}

TEST_F(PcCard, FindingAFreeRangeSkipsTheControllersOwnAndIsBounded) {
    attach_controller();
    struct Case {
        const char* what;
        pccard_resource ask;
        uint32_t found;
    } cases[] = {
        {"ports from the controller's own start", {SYS_RES_IOPORT, 2, 0x3e0, 0x3ff, 0}, 0x3e2},
        {"ports nowhere free", {SYS_RES_IOPORT, 8, 0x3e0, 0x3e8, 0}, ~0u},
        {"an interrupt line", {SYS_RES_IRQ, 1, 5, 15, 0}, 5},
        {"memory in the ISA hole", {SYS_RES_MEMORY, 0x1000, 0xd0000, 0xdffff, 0}, 0xd0000},
        {"all of memory, one byte at a time, none fits", {SYS_RES_IOPORT, 0x20000, 0, 0xffffffff, 0}, ~0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pccard_resource pr = c.ask;
        ASSERT_EQ(ioctl(PIOCSRESOURCE, &pr, root), 0);
        EXPECT_EQ(pr.resource_addr, c.found);
        u_long start = 0;
        EXPECT_EQ(bus_get_resource(ctl, c.ask.type, 1, &start, nullptr), ENOENT) << "the trial entry is gone";
    }
    resource* held = rman_reserve_resource(&irqs, 5, 5, 1, 0, nullptr);
    pccard_resource pr = {SYS_RES_IRQ, 1, 5, 15, 0};
    ASSERT_EQ(ioctl(PIOCSRESOURCE, &pr, user), 0);
    EXPECT_EQ(pr.resource_addr, 6u) << "a line somebody holds is passed over";
    EXPECT_EQ(rman_release_resource(held), 0);
}

TEST_F(PcCard, RefusedPowerIsNotKeptAndTheStateReadClearsTheChange) {
    pcic.id = 0x84;  // VLSI: checks its voltages
    attach_controller();
    fill();
    power before = sp->pwr;
    power bad = {42, 0};
    EXPECT_EQ(ioctl(PIOCSPOW, &bad, root), EINVAL);
    EXPECT_EQ(sp->pwr.vcc, before.vcc);
    slotstate_info st{};
    ASSERT_EQ(ioctl(PIOCGSTATE, &st, user), 0);
    EXPECT_EQ(st.state, filled);
    EXPECT_EQ(st.laststate, empty);
    EXPECT_EQ(st.maxmem, 5);
    EXPECT_EQ(st.maxio, 2);
    ASSERT_EQ(ioctl(PIOCGSTATE, &st, user), 0);
    EXPECT_EQ(st.laststate, filled);
    EXPECT_EQ(crd_cdevsw.d_poll(node, POLLRDBAND, &user.p), 0) << "no change since the last read";
    int off = 0;
    ASSERT_EQ(ioctl(PIOCSVIR, &off, root), 0);
    EXPECT_EQ(sp->state, inactive);
    EXPECT_EQ(crd_cdevsw.d_poll(node, POLLRDBAND | POLLIN, &user.p), POLLRDBAND | POLLIN);
    int on = 1;
    ASSERT_EQ(ioctl(PIOCSVIR, &on, root), 0);
    tick(hz / 4);
    EXPECT_EQ(sp->state, filled) << "an inactive slot takes a virtual insertion";
}

TEST_F(PcCard, ReadingCardMemoryMapsOnePageAtATime) {
    attach_controller();
    fill();
    uint8_t buf[16];
    iovec iov = {buf, sizeof buf};
    uio u = {&iov, 1, 0x1234, 16, UIO_SYSSPACE, UIO_READ, &root.p};
    EXPECT_EQ(crd_cdevsw.d_read(node, &u, 0), ENOMEM) << "no transfer area yet";
    u_long area = 0xd0000;
    ASSERT_EQ(ioctl(PIOCRWMEM, &area, root), 0);
    for (int i = 0; i < 4096; i++) hole[0x10000 + i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(crd_cdevsw.d_open(node, FREAD, 0, &root.p), 0);
    ASSERT_EQ(crd_cdevsw.d_read(node, &u, 0), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], static_cast<uint8_t>((0x234 + i) * 7)) << i;
    // Window 0 was used for card page 1 with attribute memory, then put back inactive.
    EXPECT_FALSE(pcic.regs[0][PCIC_ADDRWINE] & 0x01);
    EXPECT_FALSE(sp->mem[0].flags & MDF_ACTIVE);
    uio neg = {&iov, 1, -4096, 16, UIO_SYSSPACE, UIO_READ, &root.p};
    EXPECT_EQ(crd_cdevsw.d_read(node, &neg, 0), EINVAL);
    uio far = {&iov, 1, off_t{1} << 33, 16, UIO_SYSSPACE, UIO_READ, &root.p};
    EXPECT_EQ(crd_cdevsw.d_read(node, &far, 0), EINVAL);
    for (mem_desc& m : sp->mem) m.flags |= MDF_ACTIVE;
    uio busy = {&iov, 1, 0, 16, UIO_SYSSPACE, UIO_READ, &root.p};
    EXPECT_EQ(crd_cdevsw.d_read(node, &busy, 0), EBUSY) << "every window in use";
}

TEST_F(PcCard, BeepsFollowTheChosenMelody) {
    attach_controller();
    insert();
    tick(hz);
    EXPECT_TRUE(tones.empty()) << "type 0 is silent";
    remove();
    tick(hz);
    ASSERT_EQ(pccard_beep_select(2), 0);
    insert();
    tick(20);
    EXPECT_EQ(tones, (std::vector<std::pair<int, int>>{{1600, 10}, {1200, 5}}));
}

// Writes (val) or reads (old) an integer sysctl by name as who.
int sysctl_int(const char* name, int* old, const int* val, proc* who) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len)) return error;
    size_t olen = sizeof(int);
    return kernel_sysctl(who, oid, static_cast<u_int>(len / sizeof(int)), old, old != nullptr ? &olen : nullptr, val,
                         val != nullptr ? sizeof *val : 0, nullptr);
}

TEST_F(PcCard, SuspendPowersAFilledSlotOffAndResumeInsertsItAgain) {
    attach_controller();
    fill();
    device* bus = sp->dev;
    ASSERT_NE(bus, nullptr);
    int v = -1;
    ASSERT_EQ(sysctl_int("machdep.pccard.pcic_resume_reset", &v, nullptr, &user.p), 0);
    EXPECT_EQ(v, 1) << "the controller is set up again on resume by default";
    const int off = 0, on = 1;
    EXPECT_EQ(sysctl_int("machdep.pccard.pcic_resume_reset", nullptr, &off, &user.p), EPERM);
    ASSERT_EQ(sysctl_int("machdep.pccard.pcic_resume_reset", nullptr, &off, &root.p), 0);
    EXPECT_EQ(pcic_resume_reset, 0);
    host::console_take();

    for (int reset : {0, 1}) {
        SCOPED_TRACE(reset);
        ASSERT_EQ(DEVICE_SUSPEND(bus), 0);
        EXPECT_EQ(sp->state, suspend);
        EXPECT_EQ(sp->laststate, filled);
        EXPECT_NE(host::console_take().find("pccard: card disabled, slot 0\n"), std::string::npos);
        EXPECT_EQ(pcic.regs[0][PCIC_POWER], 0) << "the power goes at once";
        EXPECT_EQ(sp->pwr_off_pending, 0);
        pcic.regs[0][PCIC_STAT_INT] = 0xa5;
        ASSERT_EQ(DEVICE_RESUME(bus), 0);
        EXPECT_EQ(pcic.regs[0][PCIC_STAT_INT], reset ? 0x0f : 0xa5) << "the controller's resume, by the sysctl";
        EXPECT_EQ(sp->state, filled) << "inserted at once";
        EXPECT_EQ(sp->laststate, suspend);
        EXPECT_NE(pcic.regs[0][PCIC_POWER], 0) << "powered again";
        tick(2 * (hz / 4) + 1);
        EXPECT_EQ(sp->insert_seq, 0) << "and reset";
        ASSERT_EQ(sysctl_int("machdep.pccard.pcic_resume_reset", nullptr, &on, &root.p), 0);
    }
    // An empty slot suspends and resumes without an insertion.
    remove();
    tick(hz);
    ASSERT_EQ(DEVICE_SUSPEND(bus), 0);
    ASSERT_EQ(DEVICE_RESUME(bus), 0);
    EXPECT_EQ(sp->state, empty);
    tick(hz);
    EXPECT_EQ(sp->state, empty);
}

// A card driver that takes any card it is offered.
int anycard_probe(device*) { return 0; }
int anycard_attach(device*) { return 0; }
int anycard_detach(device*) { return 0; }
device_method anycard_methods[] = {DEVMETHOD(device_probe, anycard_probe), DEVMETHOD(device_attach, anycard_attach),
                                   DEVMETHOD(device_detach, anycard_detach), DEVMETHOD_END};
driver anycard_driver = {"anycard", anycard_methods, 1, nullptr, nullptr, 0};

TEST_F(PcCard, ASecondDriverRequestAddsASecondChildAndRemovalTakesBoth) {
    attach_controller();
    fill();
    devclass* pccard = devclass_find("pccard");
    ASSERT_EQ(devclass_add_driver(pccard, &anycard_driver), 0);
    for (const char* want : {"anycard0", "anycard1"}) {
        dev_desc d{};
        strlcpy(d.name, "anycard", sizeof d.name);
        d.unit = -1;
        d.iobase = 0x300;
        d.iosize = 0;  // no ports: nothing to clash between the two
        ASSERT_EQ(ioctl(PIOCSDRV, &d, root), 0);
        EXPECT_STREQ(d.name, want);
    }
    int n = 0;
    for (device* c : sp->dev->children) n += c != nullptr;
    EXPECT_EQ(n, 2) << "both on the slot's bus";
    remove();
    EXPECT_EQ(sp->dev->children.first(), nullptr) << "removal deletes every child";
    EXPECT_EQ(devclass_get_device(devclass_find("anycard"), 1), nullptr);
    EXPECT_EQ(devclass_delete_driver(pccard, &anycard_driver), 0);
}

TEST_F(PcCard, TheAtaFrontEndAttachesToACompactFlashCardAndGoesWithIt) {
    static intr_config_hook later{};
    ata_delayed_attach = &later;  // the devices are identified later at boot
    attach_controller();
    fill();
    dev_desc d{};
    strlcpy(d.name, "ata", sizeof d.name);
    d.unit = -1;
    d.iobase = CF_BASE;
    d.iosize = 8;
    d.irqmask = 1 << 11;
    ASSERT_EQ(ioctl(PIOCSDRV, &d, root), 0) << host::console_take();
    EXPECT_STREQ(d.name, "ata0");
    device* ata = devclass_get_device(devclass_find("ata"), 0);
    ASSERT_NE(ata, nullptr);
    auto* sc = static_cast<ata_softc*>(device_get_softc(ata));
    EXPECT_EQ(sc->ioaddr, CF_BASE);
    EXPECT_EQ(sc->altioaddr, CF_BASE + ATA_ALTOFFSET) << "eight ports: the control port at +0x206";
    EXPECT_EQ(sc->devices & ATA_ATA_MASTER, ATA_ATA_MASTER);
    EXPECT_TRUE(sc->flags & ATA_USE_16BIT);
    // The I/O window opened on the card's ports, the interrupt routed to the socket.
    EXPECT_EQ(pcic.regs[0][PCIC_IO0], 0x40);
    EXPECT_EQ(pcic.regs[0][PCIC_IO0 + 1], 0x02);
    EXPECT_EQ(pcic.regs[0][PCIC_IO0 + 2], 0x47);
    EXPECT_TRUE(pcic.regs[0][PCIC_ADDRWINE] & PCIC_IO0_EN);
    EXPECT_TRUE(pcic.regs[0][PCIC_INT_GEN] & PCIC_INTR_ENA);
    EXPECT_NE(host::console_take().find("ata0 at port 0x240-0x247,0x446 irq 11 slot 0 on pccard0"), std::string::npos);

    dev_desc again{};
    memset(again.name, 'x', sizeof again.name);  // not terminated
    again.unit = -1;
    EXPECT_EQ(ioctl(PIOCSDRV, &again, root), ENXIO) << "no such driver";
    dev_desc bad{};
    strlcpy(bad.name, "ata", sizeof bad.name);
    for (int unit : {-2, 1 << 30}) {
        bad.unit = unit;
        EXPECT_EQ(ioctl(PIOCSDRV, &bad, root), EINVAL) << unit;
    }

    remove();
    EXPECT_EQ(devclass_get_device(devclass_find("ata"), 0), nullptr) << "removal takes the driver";
    EXPECT_FALSE(pcic.regs[0][PCIC_ADDRWINE] & PCIC_IO0_EN) << "and closes its window";
    ata_delayed_attach = nullptr;
}

}  // namespace
}  // namespace rk
