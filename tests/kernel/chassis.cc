// The chassis code on QEMU's plain PC: identification finds no chassis, the soft countdown is
// the watchdog (refreshed through machdep.watchdog it never fires; left alone it panics and
// the machine resets), and the boot-device list works on the RTC's real CMOS when the board
// kind says Teknor or Force.
#include "chassis/crv_cmos.h"
#include "chassis/crv_re.h"
#include "chassis/crv_watchdog.h"
#include "chassis/smb_ctlr.h"
#include "dev/bus/bus.h"
#include "dev/bus/resource_list.h"
#include "i386/base/cpufunc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/clock.h"
#include "ktest.h"
#include "models/re_board_model.h"

namespace rk {

namespace {

int leaf(const char* name, void* old, size_t* oldlen, const void* val, size_t vallen) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len)) return error;
    return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), old, oldlen, val, vallen, nullptr);
}

int leaf_int(const char* name) {
    int v = -12345;
    size_t len = sizeof v;
    return leaf(name, &v, &len, nullptr, 0) == 0 ? v : -12345;
}

const char* leaf_text(const char* name) {
    static char buf[80];
    size_t len = sizeof buf;
    buf[0] = 0;
    if (leaf(name, buf, &len, nullptr, 0) != 0) return "(error)";
    return buf;
}

int write_text(const char* name, const char* text) { return leaf(name, nullptr, nullptr, text, strlen(text)); }
int write_int(const char* name, int v) { return leaf(name, nullptr, nullptr, &v, sizeof v); }

void wait_ticks(int n) {
    int t0 = ticks;
    while (ticks - t0 < n) halt();
}

// The RTC's CMOS as a Teknor board's: the list goes in under its mask with the checksum right,
// mistyped lists leave it alone, and everything is put back for the clock.
void cmos_as_teknor() {
    uint8_t saved[3] = {tekb_cmos_in(0x64), tekb_cmos_in(0x7d), tekb_cmos_in(0x7e)};
    uint8_t saved_next = tekb_cmos_in(0x5d);
    crv_re_type = CRV_BOARD_TEKNOR;
    uint16_t sum = static_cast<uint16_t>(saved[1] << 8 | saved[2]);
    KCHECK_EQ(write_text("machdep.bootdevs", "disk,lan"), 0, "a list is written");
    uint8_t now = tekb_cmos_in(0x64);
    KCHECK_EQ(now & 0x78, 0x18, "under the mask");
    KCHECK_EQ(now & ~0x78, saved[0] & ~0x78, "the other bits kept");
    uint16_t after = static_cast<uint16_t>(tekb_cmos_in(0x7d) << 8 | tekb_cmos_in(0x7e));
    KCHECK_EQ(after, static_cast<uint16_t>(sum - saved[0] + now), "the checksum follows");
    (void)leaf_text("machdep.bootdevs");
    KCHECK_STR(leaf_text("machdep.bootdevs"), "disk,lan", "and reads back");
    KCHECK_EQ(write_text("machdep.bootdevs", "compact-flash,bogus"), EINVAL, "an unknown name is refused");
    KCHECK_EQ(write_text("machdep.bootdevs", "disk,,lan"), EINVAL, "a mistyped list is refused");
    KCHECK_EQ(tekb_cmos_in(0x64), now, "and leaves the CMOS alone");
    KCHECK_EQ(write_text("machdep.nextbootdev", "compact-flash"), 0, "the next device");
    KCHECK_EQ(tekb_cmos_in(0x5d) & 0x60, 0x40, "device 2 in bits 5-6");
    crvhost_determine_currbootdev();
    KCHECK_STR(currbootdev, "lan", "the listed device before the next one, wrapping round the table");
    // Put the clock's bytes back as they were.
    tekb_cmos_out(0x5d, 0xff, saved_next);
    tekb_cmos_out(0x64, 0xff, saved[0]);
    KCHECK_EQ(tekb_cmos_in(0x7d) << 8 | tekb_cmos_in(0x7e), sum, "the checksum is back");
    crv_re_type = CRV_BOARD_CUMIN;
}

}  // namespace

KSCENARIO(chassis_plain_pc, STARTUP_CONFIG_HOOKS) {
    KCHECK_EQ(crv_re_type, 0, "no signature: a plain PC");
    KCHECK_STR(leaf_text("hw.re.model"), "cumin", "hw.re.model");
    KCHECK_STR(leaf_text("hw.re.name"), "Cumin", "hw.re.name");
    KCHECK_STR(leaf_text("hw.re.biosversion"), "default", "hw.re.biosversion");
    KCHECK_STR(leaf_text("hw.product.model"), "cumin", "hw.product.model");
    KCHECK_EQ(crv_product_type, 1, "product type 1");
    KCHECK_EQ(leaf_int("hw.re.slotid"), 0, "slot 0");
    KCHECK_EQ(leaf_int("hw.re.type"), 0, "hw.re.type");
    KCHECK_EQ(ktest::console_count("Cumin CPU\n"), 1, "the one chassis line of a plain PC");
    KCHECK_EQ(ktest::console_count("Corvane"), 0, "no product-id complaint");
    KCHECK_STR(leaf_text("machdep.currbootdev"), "unknown", "no boot-device list");
    KCHECK_STR(leaf_text("machdep.bootdevs"), "", "machdep.bootdevs reads empty");
    KCHECK_EQ(write_text("machdep.bootdevs", "disk"), 0, "and takes a write without effect");
    KCHECK(dogreset == soft_dogreset, "no second timer: the soft countdown is the watchdog");
    KCHECK_EQ(leaf_int("machdep.watchdog"), 180, "armed at 180 seconds");
    KCHECK(wdog_countdown > 0, "and counting");
    KCHECK_EQ(write_int("machdep.watchdog", -3), EINVAL, "a countdown from below -2 is refused");
    KCHECK_EQ(write_int("machdep.watchdog", 0x7fffffff), EINVAL, "t x stathz past the int is refused");
    KCHECK_EQ(leaf_int("machdep.watchdog"), 180, "a refused write stores nothing");
    cmos_as_teknor();
    // Before the transport has an address a plain PC keeps what it is told; nothing else happens.
    KCHECK_EQ(write_int("hw.re.mastership", 1), 0, "mastership claimed on a plain PC");
    KCHECK_EQ(leaf_int("hw.re.mastership"), 1, "and reads back");
    KCHECK_EQ(write_int("hw.re.mastership", -4), EINVAL, "a negative state is refused");
    KCHECK_EQ(write_int("hw.re.mastership", 0), 0, "and given up");
    KCHECK_EQ(leaf_int("hw.re.mastership"), 0, "reads 0");
}

// Refreshed through machdep.watchdog every second for twice its period, the watchdog stays
// quiet; left alone it panics "Loss of soft watchdog" and the machine resets. The refresh has
// three seconds of slack, so a host that delays the guest's clock ticks does not fail it.
KSCENARIO(chassis_watchdog, STARTUP_CONFIG_HOOKS) {
    KCHECK_EQ(write_int("machdep.watchdog", 4), 0, "armed at 4 seconds");
    int rate = stathz != 0 ? stathz : hz;
    // A statistics tick may fall between the write and this read.
    int left = wdog_countdown;
    KCHECK(left <= 4 * rate && left >= 4 * rate - rate / 4, "the countdown");
    for (int i = 0; i < 8; i++) {
        wait_ticks(hz);
        KCHECK_EQ(write_int("machdep.watchdog", -1), 0, "refreshed");
    }
    KCHECK_EQ(leaf_int("machdep.watchdog"), 4, "a refresh reads back the time");
    KCHECK(panicstr == nullptr, "eight seconds and no panic");
    ktest::expect_panic("Loss of soft watchdog");
    ktest::expect_reset();
    wait_ticks(30 * hz);
    KCHECK(false, "the watchdog fired");
}

// On a board model (chassis.model=teknor, force, cpv5000 or i8254) the board's own variant
// drives its hardware: a time programs the table's period (the i8254 counts 20 x t + 200
// twentieths of a second), the same time again only strobes where the variant has the
// shortcut, the panic path's first -2 reprograms on a Force, refreshes keep it quiet and
// writing 0 stops it. When the kernel stops re-arming it, with the soft countdown lost as well
// (as when the clock interrupts stop), the hardware resets the machine. The refreshes come
// every half second against the hardware's 4 seconds or more.
struct dog_case {
    uint32_t kind;
    void (*variant)(int);
    int boot_period, period_of_3;
    bool shortcut;          // an unchanged time only strobes
    bool first_panic_sets;  // the first -2 reprograms
};
const dog_case dog_cases[] = {
    {CRV_BOARD_TEKNOR, teknor_dogreset, 266, 4, true, false},
    {CRV_BOARD_FORCE, force_dogreset, 257, 4, true, true},
    {CRV_BOARD_CPV5000, cpv5000_dogreset, 291, 5, true, false},
    {CRV_BOARD_CUMIN, i8254_dogreset, 190, 13, false, true},
};

static void board_watchdog(uint32_t kind) {
    if (!KCHECK(model::re_model != nullptr && model::re_model->kind == kind, "the board model")) ktest::qemu_exit(1);
    const dog_case* c = dog_cases;
    while (c->kind != kind) c++;
    const model::re_dog& d = model::re_model->dog;
    int bad = 0;
    bad += !KCHECK(dogreset == c->variant, "the board's variant");
    bad += !KCHECK(d.running && d.period_s == c->boot_period, "armed at boot for 180 seconds");
    bad += !KCHECK_EQ(write_int("machdep.watchdog", 3), 0, "3 seconds");
    bad += !KCHECK(d.running && d.period_s == c->period_of_3, "the hardware's period for 3 seconds");
    bad += !KCHECK(wdog_countdown > 2 * (stathz != 0 ? stathz : hz), "the soft countdown runs 3 seconds");
    int strobes = d.strobes, setups = d.setups;
    bad += !KCHECK_EQ(write_int("machdep.watchdog", 3), 0, "the same time again");
    bad += !KCHECK(c->shortcut ? d.strobes == strobes + 1 && d.setups == setups : d.setups > setups,
                   "strobes only where the variant has the shortcut");
    setups = d.setups;
    dogreset(-2);
    bad += !KCHECK_EQ(d.setups != setups, c->first_panic_sets, "the panic path's first -2");
    setups = d.setups;
    dogreset(-2);
    bad += !KCHECK(d.setups == setups || !c->shortcut, "a later -2 only strobes where the variant has the shortcut");
    bad += !KCHECK(d.running && d.period_s == c->period_of_3, "and keeps the period");
    for (int i = 0; i < 12; i++) {
        wait_ticks(hz / 2);
        bad += !KCHECK_EQ(write_int("machdep.watchdog", -1), 0, "refreshed");
    }
    bad += !KCHECK(!d.expired && panicstr == nullptr, "six seconds refreshed: no reset");
    bad += !KCHECK_EQ(write_int("machdep.watchdog", 0), 0, "turned off");
    bad += !KCHECK(!d.running && wdog_countdown == 0, "the hardware and the countdown stop");
    wait_ticks(5 * hz);
    bad += !KCHECK(!d.expired && panicstr == nullptr, "off for five seconds: no reset");
    bad += !KCHECK_EQ(write_int("machdep.watchdog", -1), 0, "re-armed");
    bad += !KCHECK(d.running && d.period_s == c->period_of_3 && leaf_int("machdep.watchdog") == 3,
                   "with the time before");
    if (kind == CRV_BOARD_CPV5000) {
        bad += !KCHECK_STR(leaf_text("hw.re.model"), "cpv5000", "the CPV5000 found by its ROM");
        bad += !KCHECK_STR(leaf_text("hw.re.name"), "ENG-A", "hw.re.name");
        (void)leaf_int("machdep.hosttemp");
        bad += !KCHECK_EQ(leaf_int("machdep.hosttemp"), model::CPV_TEMPERATURE, "machdep.hosttemp: the last reading");
        bad += !KCHECK_EQ(write_int("machdep.bootsuccess", 1), 0, "boot success");
        bad += !KCHECK(leaf_int("machdep.bootsuccess") == 1 && model::re_model->cpv_boot == 4, "marked in register 0x0d");
        // The board's serial connectors 1 and 2 are wired the other way round.
        devclass* sio = devclass_find("sio");
        device* unit1 = sio != nullptr ? devclass_get_device(sio, 1) : nullptr;
        device* unit2 = sio != nullptr ? devclass_get_device(sio, 2) : nullptr;
        bad += !KCHECK(unit1 != nullptr && unit2 != nullptr &&
                           bus_get_resource_start(unit2, SYS_RES_IOPORT, 0) == 0x2f8 &&
                           bus_get_resource_start(unit1, SYS_RES_IOPORT, 0) == 0x3e8,
                       "the port hinted as sio1 is sio2 and the other way round");
    }
    if (bad != 0) ktest::qemu_exit(bad);
    ktest::expect_reset();
    {
        SplGuard g(splstatclock);
        wdog_countdown = 0;
    }
    wait_ticks(30 * hz);
    KCHECK(false, "the hardware watchdog fired");
}

KSCENARIO(chassis_teknor_watchdog, STARTUP_CONFIG_HOOKS) { board_watchdog(CRV_BOARD_TEKNOR); }
KSCENARIO(chassis_force_watchdog, STARTUP_CONFIG_HOOKS) { board_watchdog(CRV_BOARD_FORCE); }
KSCENARIO(chassis_cpv5000_watchdog, STARTUP_CONFIG_HOOKS) { board_watchdog(CRV_BOARD_CPV5000); }
KSCENARIO(chassis_i8254_watchdog, STARTUP_CONFIG_HOOKS) { board_watchdog(CRV_BOARD_CUMIN); }

}  // namespace rk
