// A serial PC card removed and inserted again as the same unit, against a model UART: a line
// left open on the removed card reaches nothing of the new one, and each card's terminal is
// freed once nothing reaches it any more.
#include <gtest/gtest.h>

#include <vector>

#include "dev/bus/bus_if.h"
#include "dev/bus/rman.h"
#include "dev/sio/sio_cons.h"
#include "dev/sio/siovar.h"
#include "host.h"
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/linker/module.h"
#include "kern/time/callout.h"
#include "tty/tty.h"
#include "tty/ttycom.h"
#include "vfs/vnode.h"

namespace rk {

extern driver_module_data sio_pccard_mod;

namespace {

constexpr u_int BASE = 0x2f8;

// A 16550A with its FIFO, carrier and CTS up, nothing received and the transmitter empty.
struct Uart {
    uint8_t regs[8] = {};
    uint8_t fcr = 0;
} uart;

uint8_t uart_in(u_int port) {
    switch (port - BASE) {
    case 2: return static_cast<uint8_t>(((uart.fcr & 1) ? 0xc0 : 0) | 0x01);
    case 5: return 0x60;
    case 6: return 0xb0;
    default: return uart.regs[(port - BASE) & 7];
    }
}
void uart_out(u_int port, uint8_t v) {
    if (port - BASE == 2) uart.fcr = v;
    else uart.regs[(port - BASE) & 7] = v;
}
uint32_t no_intr_off() { return 0; }
void no_intr_on() {}
void no_intr_restore(uint32_t) {}
u_int no_irqs() { return 0; }

// The card's bus: its eight ports, no interrupt.
rman ports;
resource* tcard_alloc(device*, device* child, int type, int*, u_long, u_long, u_long, u_int flags) {
    if (type != SYS_RES_IOPORT) return nullptr;
    return rman_reserve_resource(&ports, BASE, BASE + 7, 8, flags, child);
}
int tcard_release(device*, device*, int, int, resource* r) { return rman_release_resource(r); }
device_method tcard_methods[] = {
    DEVMETHOD(device_probe, bus_generic_probe),  DEVMETHOD(device_attach, bus_generic_attach),
    DEVMETHOD(bus_alloc_resource, tcard_alloc),  DEVMETHOD(bus_release_resource, tcard_release),
    DEVMETHOD(bus_print_child, bus_generic_print_child), DEVMETHOD_END,
};
driver tcard_driver = {"pccard", tcard_methods, 1, nullptr, nullptr, 0};

bool listed(const tty* tp) {
    for (tty* t = tty_list; t != nullptr; t = t->t_list)
        if (t == tp) return true;
    return false;
}

class SioDetach : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sio_ports = {uart_in, uart_out, no_intr_off, no_intr_on, no_intr_restore, no_irqs};
        // An open line arms the poll timer, a close the DTR hold.
        static std::vector<uint32_t> tables;
        ncallout = 32;
        tables.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(tables.data()));
        callout_tables_setup();
        ports.rm_type = RMAN_ARRAY;
        ports.rm_descr = "card ports";
        ASSERT_EQ(rman_init(&ports), 0);
        ASSERT_EQ(rman_manage_region(&ports, BASE, BASE + 7), 0);
        if (root_bus == nullptr) ASSERT_EQ(root_bus_module_handler(nullptr, MOD_LOAD, nullptr), 0);
        ASSERT_EQ(devclass_add_driver(root_devclass, &tcard_driver), 0);
        ASSERT_EQ(driver_module_handler(nullptr, MOD_LOAD, &sio_pccard_mod), 0);
        bus_ = device_add_child(root_bus, "pccard", -1);
        ASSERT_NE(bus_, nullptr);
        ASSERT_EQ(device_probe_and_attach(bus_), 0);
    }
    // A card inserted: sio0 on it.
    device* insert() {
        device* d = device_add_child(bus_, "sio", 0);
        EXPECT_EQ(device_probe_and_attach(d), 0);
        return d;
    }
    static tty* tty_of(specinfo* dev) { return static_cast<com_s*>(dev->si_drv1)->tp; }
    static inline device* bus_;
};

TEST_F(SioDetach, AnOpenLineOfARemovedCardReachesNothingOfTheNextOne) {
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

}  // namespace
}  // namespace rk
