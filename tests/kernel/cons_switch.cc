// The console switch's polled side in the booted kernel, with a driver of the scenario's own
// put in front for the checks: muting (from the boot flags and at run time), cngetc on a
// muted console (-1 at once, the key left for the terminal), CR read as NL, NL written as
// CR NL and NUL dropped, nested debugger entries, and kern.consmute / machdep.consdev.
#include "kern/conf/conf.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "ktest.h"
#include "tty/cons.h"

namespace rk {

namespace {

// A console with a queue of keys that counts what reaches it.
struct Fake {
    char keys[8];
    int nkeys, taken;
    char out[16];
    int nout;
    int dbctl_on, dbctl_off;
} fake;

int fake_checkc(consdev*) { return fake.taken < fake.nkeys ? fake.keys[fake.taken++] : -1; }
void fake_putc(consdev*, int c) {
    if (fake.nout < static_cast<int>(sizeof fake.out) - 1) fake.out[fake.nout++] = static_cast<char>(c);
}
void fake_dbctl(consdev*, int on) { (on ? fake.dbctl_on : fake.dbctl_off)++; }

consdev fake_cons = {"fake", nullptr, fake_checkc, fake_putc, nullptr, nullptr, nullptr, nullptr, fake_dbctl, 1};

int sysctl_int(const char* name, int* old, const int* val) {
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len)) return error;
    size_t olen = sizeof *old;
    return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), old, &olen, val,
                         val != nullptr ? sizeof *val : 0, nullptr);
}

}  // namespace

KSCENARIO(cons_switch, STARTUP_ROOT_DEV) {
    // The mute rule of the boot flags: mute alone mutes, mute with single user does not.
    uint32_t saved_howto = boothowto;
    consdev* real = cn_tab;
    boothowto = RB_MUTE | RB_SINGLE;
    cninit();
    int mute_single = cn_mute;
    boothowto = RB_MUTE;
    cninit();
    int mute_alone = cn_mute;
    boothowto = saved_howto;
    cninit();
    KCHECK_EQ(mute_single, 0, "mute with single user leaves the console speaking");
    KCHECK_EQ(mute_alone, 1, "mute alone mutes it");
    KCHECK(cn_tab == real && cn_mute == 0, "the serial console is chosen again");

    // The scenario's driver in front; results are checked once the real one is back.
    fake = {};
    memcpy(fake.keys, "da\rb", 4);
    fake.nkeys = 4;
    cn_tab = &fake_cons;
    cn_mute = 1;
    int muted_get = cngetc(), muted_check = cncheckc();
    int taken_while_muted = fake.taken;
    cnputc('x');
    cndbctl(1);  // a debugger entered on the muted console still talks through it
    int db_get = cngetc();
    cnputc('z');
    cndbctl(0);
    cn_mute = 0;
    int first = cngetc(), second = cngetc(), third = cncheckc(), none = cncheckc();
    cnputc('\n');
    cnputc(0);
    cnputc('y');
    fake.out[fake.nout] = '\0';
    cndbctl(1);
    cndbctl(1);
    cndbctl(0);
    int on_inside = fake.dbctl_on, off_inside = fake.dbctl_off;
    cndbctl(0);
    cn_tab = real;

    KCHECK_EQ(muted_get, -1, "cngetc on a muted console returns -1 at once");
    KCHECK_EQ(muted_check, -1, "cncheckc too");
    KCHECK_EQ(taken_while_muted, 0, "the muted console takes no key from the driver");
    KCHECK_EQ(db_get, 'd', "inside the debugger a muted console still gives its key");
    KCHECK_EQ(first, 'a', "unmuted, cngetc gets the key left waiting");
    KCHECK_EQ(second, '\n', "a CR is read as NL");
    KCHECK_EQ(third, 'b', "cncheckc takes a waiting key");
    KCHECK_EQ(none, -1, "and -1 when none waits");
    KCHECK_STR(fake.out, "z\r\ny", "NL goes out as CR NL, NUL and muted output not at all, the debugger's does");
    KCHECK(on_inside == 2 && off_inside == 1, "nested debugger entries reach the driver once on the way in");
    KCHECK_EQ(fake.dbctl_off, 2, "and once on the way out");

    int v = -1;
    KCHECK_EQ(sysctl_int("kern.consmute", &v, nullptr), 0, "kern.consmute reads");
    KCHECK_EQ(v, 0, "the console is not muted");
    udev_t cdev = NOUDEV;
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    const char name[] = "machdep.consdev";
    KCHECK_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len), 0, "machdep.consdev exists");
    size_t olen = sizeof cdev;
    KCHECK_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), &cdev, &olen, nullptr, 0, nullptr), 0,
              "machdep.consdev reads");
    KCHECK_EQ(cdev, makeudev(28, 0), "the console is the first serial port's dial-in device");
}

}  // namespace rk
