// Serial cards against model UARTs: a card removed and inserted again as the same unit (a line
// left open on the removed card reaches nothing of the new one, and each card's terminal is
// freed once nothing reaches it, and no session names it then), and the tty software
// interrupt's passes over the ports.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <tuple>
#include <vector>

#include "dev/bus/bus_if.h"
#include "dev/bus/rman.h"
#include "dev/sio/sio_cons.h"
#include "dev/sio/siovar.h"
#include "host.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/linker/module.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/time/callout.h"
#include "tty/tty.h"
#include "tty/ttycom.h"
#include "vfs/vnode/vnode.h"

namespace rk {

extern driver_module_data sio_pccard_mod;

namespace {

// A 16550A with its FIFO and the transmitter empty; carrier, CTS and DSR up unless changed.
struct Uart {
    uint8_t regs[8] = {};
    uint8_t fcr = 0;
    uint8_t msr = 0xb0;
    std::deque<uint8_t> rx;
};
constexpr u_int BASES[] = {0x3f8, 0x2f8};  // units 0 and 1
Uart uarts[2];

Uart* uart_at(u_int port, u_int* off) {
    for (int u = 0; u < 2; u++)
        if (port >= BASES[u] && port < BASES[u] + 8) {
            *off = port - BASES[u];
            return &uarts[u];
        }
    return nullptr;
}
uint8_t uart_in(u_int port) {
    u_int off;
    Uart* m = uart_at(port, &off);
    if (m == nullptr) return 0xff;
    switch (off) {
    case 0:
        if (!m->rx.empty() && !(m->regs[3] & 0x80)) {
            uint8_t c = m->rx.front();
            m->rx.pop_front();
            return c;
        }
        return m->regs[0];
    case 2: return static_cast<uint8_t>(((m->fcr & 1) ? 0xc0 : 0) | 0x01);
    case 5: return static_cast<uint8_t>(0x60 | (m->rx.empty() ? 0 : 0x01));
    case 6: return m->msr;
    default: return m->regs[off];
    }
}
void uart_out(u_int port, uint8_t v) {
    u_int off;
    Uart* m = uart_at(port, &off);
    if (m == nullptr) return;
    if (off == 2) m->fcr = v;
    else m->regs[off] = v;
}

// The cards' interrupts: the handler each attach set up, and one to deliver the next time the
// driver turns interrupts on.
struct Line {
    driver_intr_t handler = nullptr;
    void* arg = nullptr;
} lines[2];
int deliver_at_intr_on = -1;

uint32_t no_intr_off() { return 0; }
void intr_on() {
    if (int u = deliver_at_intr_on; u >= 0) {
        deliver_at_intr_on = -1;
        lines[u].handler(lines[u].arg);
    }
}
void no_intr_restore(uint32_t) {}
u_int no_irqs() { return 0; }

// The card's bus: eight ports for each unit, an interrupt line when the case grants one.
rman ports, irqs;
bool give_irq;
resource* tcard_alloc(device*, device* child, int type, int*, u_long, u_long, u_long, u_int flags) {
    const int unit = device_get_unit(child);
    if (type == SYS_RES_IOPORT) return rman_reserve_resource(&ports, BASES[unit], BASES[unit] + 7, 8, flags, child);
    if (type == SYS_RES_IRQ && give_irq) return rman_reserve_resource(&irqs, 3 + unit, 3 + unit, 1, flags, child);
    return nullptr;
}
int tcard_release(device*, device*, int, int, resource* r) { return rman_release_resource(r); }
int tcard_setup_intr(device*, device* child, resource*, int, driver_intr_t handler, void* arg, void** cookie) {
    lines[device_get_unit(child)] = {handler, arg};
    *cookie = &lines[device_get_unit(child)];
    return 0;
}
int tcard_teardown_intr(device*, device* child, resource*, void*) {
    lines[device_get_unit(child)] = {};
    return 0;
}
device_method tcard_methods[] = {
    DEVMETHOD(device_probe, bus_generic_probe),
    DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(bus_alloc_resource, tcard_alloc),
    DEVMETHOD(bus_release_resource, tcard_release),
    DEVMETHOD(bus_setup_intr, tcard_setup_intr),
    DEVMETHOD(bus_teardown_intr, tcard_teardown_intr),
    DEVMETHOD(bus_print_child, bus_generic_print_child),
    DEVMETHOD_END,
};
driver tcard_driver = {"pccard", tcard_methods, 1, nullptr, nullptr, 0};

bool listed(const tty* tp) {
    for (tty* t = tty_list; t != nullptr; t = t->t_list)
        if (t == tp) return true;
    return false;
}

class SioCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sio_ports = {uart_in, uart_out, no_intr_off, intr_on, no_intr_restore, no_irqs};
        // An open line arms the poll timer, a close the DTR hold.
        static std::vector<uint32_t> tables;
        ncallout = 32;
        tables.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(tables.data()));
        callout_tables_setup();
        ports.rm_type = RMAN_ARRAY;
        ports.rm_descr = "card ports";
        ASSERT_EQ(rman_init(&ports), 0);
        ASSERT_EQ(rman_manage_region(&ports, 0x2f8, 0x3ff), 0);
        irqs.rm_type = RMAN_ARRAY;
        irqs.rm_descr = "card interrupts";
        ASSERT_EQ(rman_init(&irqs), 0);
        ASSERT_EQ(rman_manage_region(&irqs, 0, 15), 0);
        if (root_bus == nullptr) ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
        ASSERT_EQ(devclass_add_driver(root_devclass, &tcard_driver), 0);
        ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, &sio_pccard_mod), 0);
        bus_ = device_add_child(root_bus, "pccard", -1);
        ASSERT_NE(bus_, nullptr);
        ASSERT_EQ(device_probe_and_attach(bus_), 0);
    }
    void SetUp() override {
        for (Uart& u : uarts) u = Uart{};
        give_irq = false;
    }
    // A card inserted: sioN on it.
    device* insert(int unit = 0) {
        device* d = device_add_child(bus_, "sio", unit);
        EXPECT_EQ(device_probe_and_attach(d), 0);
        return d;
    }
    static tty* tty_of(specinfo* dev) { return static_cast<com_s*>(dev->si_drv1)->tp; }
    static inline device* bus_;
};

TEST_F(SioCard, AnOpenLineOfARemovedCardReachesNothingOfTheNextOne) {
    const struct {
        const char* what;
        bool open;  // the dial-in line is open through a node that outlives the card
    } cases[] = {
        {"never opened", false},
        {"open when the card goes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device* card = insert();
        specinfo* old = makedev(SIO_CDEV_MAJOR, 0);
        cdevsw* sw = devsw(old);
        ASSERT_NE(sw, nullptr);
        tty* old_tp = tty_of(old);
        vnode alias{};
        if (c.open) {
            alias.v_rdev = old;
            old->si_hlist = &alias;
            ASSERT_EQ(sw->d_open(old, FREAD | FWRITE, 0, nullptr), 0);
            ASSERT_TRUE(old_tp->t_state & TS_ISOPEN);
        }
        (void)host::console_take();
        ASSERT_EQ(device_delete_child(bus_, card), 0);
        EXPECT_EQ(host::console_take().find("forcing close") != std::string::npos, c.open);
        EXPECT_EQ(listed(old_tp), c.open) << "a terminal nothing reaches is freed with its card";

        card = insert();
        specinfo* fresh = makedev(SIO_CDEV_MAJOR, 0);
        tty* new_tp = tty_of(fresh);
        ASSERT_EQ(sw->d_open(fresh, FREAD | FWRITE, 0, nullptr), 0);
        if (c.open) {
            EXPECT_NE(fresh, old) << "the new card's node has a record of its own";
            EXPECT_EQ(devsw(old), nullptr);
            // Even reached through the driver's switch, the old record finds no port.
            termios t{};
            EXPECT_EQ(sw->d_ioctl(old, TIOCGETA, reinterpret_cast<caddr_t>(&t), FREAD, nullptr), ENODEV);
            EXPECT_NE(sw->d_close(old, FREAD | FWRITE, 0, nullptr), 0);
            EXPECT_TRUE(new_tp->t_state & TS_ISOPEN) << "the old descriptor's close left the new line open";
            EXPECT_TRUE(listed(old_tp)) << "the old descriptor still holds its terminal";
            // Its last descriptor goes: the record and its terminal with it.
            old->si_hlist = nullptr;
            alias.v_rdev = nullptr;
            freedev(old);
            EXPECT_FALSE(listed(old_tp));
        }
        EXPECT_EQ(sw->d_close(fresh, FREAD | FWRITE, 0, nullptr), 0);
        ASSERT_EQ(device_delete_child(bus_, card), 0);
        EXPECT_FALSE(listed(new_tp));
    }
}

// Session leaders made the lines of two cards their controlling terminals and closed them (as
// getty and login leave them): each session still names its terminal. When card 0 goes and
// its terminal is freed, its session must no longer point at it (the group's deletion, ps and
// the leader's exit read it); the other session keeps card 1's.
TEST_F(SioCard, ASessionForgetsTheTerminalOfARemovedCard) {
    pgrp_list groups[8];
    pid_list pids[8];
    proc leaders[2] = {};
    proc* const saved_curproc = curproc;
    const auto saved_groups = std::make_pair(pgrphashtbl, pgrphash);
    const auto saved_pids = std::make_pair(pidhashtbl, pidhash);
    pgrphashtbl = groups;
    pgrphash = 7;
    pidhashtbl = pids;
    pidhash = 7;
    struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
    } restore{[&] {
        for (proc& p : leaders) {
            if (p.p_pgrp != nullptr) leavepgrp(&p);  // the group and session go: reads the terminal
            pid_list::remove(&p);
        }
        curproc = saved_curproc;
        std::tie(pidhashtbl, pidhash) = saved_pids;
        std::tie(pgrphashtbl, pgrphash) = saved_groups;
    }};

    device* cards[2];
    session* sessions[2];
    tty* ttys[2];
    cdevsw* sw = nullptr;
    for (int unit = 0; unit < 2; unit++) {
        proc* p = &leaders[unit];
        p->p_pid = 40 + unit;
        p->p_stat = PSTATE_RUN;
        p->p_flag = P_RESIDENT;
        pidhashhead(p->p_pid)->insert_head(p);
        curproc = p;
        ASSERT_EQ(enterpgrp(p, p->p_pid, 1), 0);
        sessions[unit] = proc_session(p);
        cards[unit] = insert(unit);
        specinfo* dev = makedev(SIO_CDEV_MAJOR, unit);
        sw = devsw(dev);
        ttys[unit] = tty_of(dev);
        ASSERT_EQ(sw->d_open(dev, FREAD | FWRITE, 0, p), 0);
        ASSERT_EQ(sw->d_ioctl(dev, TIOCSCTTY, nullptr, FREAD | FWRITE, p), 0);
        ASSERT_EQ(sessions[unit]->s_ttyp, ttys[unit]);
        ASSERT_EQ(sw->d_close(dev, FREAD | FWRITE, 0, p), 0);
    }
    ASSERT_EQ(device_delete_child(bus_, cards[0]), 0);
    EXPECT_EQ(sessions[0]->s_ttyp, nullptr) << "the session still names the freed terminal";
    EXPECT_EQ(sessions[1]->s_ttyp, ttys[1]) << "another card's session lost its terminal";
    ASSERT_EQ(device_delete_child(bus_, cards[1]), 0);
    EXPECT_EQ(sessions[1]->s_ttyp, nullptr);
}

// A notice that comes in while the software interrupt's pass is past its port (here a carrier
// drop on sio0 while sio1's input goes up with interrupts on) is taken in the same run: the
// pass repeats while a notice is pending, and the run ends with nothing left.
TEST_F(SioCard, APassRepeatsForANoticeThatCameInDuringIt) {
    give_irq = true;
    device* cards[] = {insert(0), insert(1)};
    specinfo* nodes[] = {makedev(SIO_CDEV_MAJOR, 0), makedev(SIO_CDEV_MAJOR, 1)};
    cdevsw* sw = devsw(nodes[0]);
    for (specinfo* n : nodes) ASSERT_EQ(sw->d_open(n, FREAD | FWRITE, 0, nullptr), 0);
    tty* tp0 = tty_of(nodes[0]);
    tty* tp1 = tty_of(nodes[1]);
    ASSERT_TRUE(tp0->t_state & TS_CARR_ON);
    ASSERT_NE(lines[1].handler, nullptr);

    uarts[1].rx = {'a', 'b'};
    lines[1].handler(lines[1].arg);
    uarts[0].msr = 0x30;  // sio0's carrier drops while sio1's bytes go up
    deliver_at_intr_on = 0;
    ihandlers[SWI_TTY]();
    EXPECT_EQ(deliver_at_intr_on, -1) << "sio1's input went up with interrupts on";
    EXPECT_EQ(tp1->t_rawq.c_cc, 2);
    EXPECT_FALSE(tp0->t_state & TS_CARR_ON) << "sio0's carrier drop waited for another run";

    for (specinfo* n : nodes) (void)sw->d_close(n, FREAD | FWRITE, 0, nullptr);
    for (device* c : cards) ASSERT_EQ(device_delete_child(bus_, c), 0);
}

}  // namespace
}  // namespace rk
