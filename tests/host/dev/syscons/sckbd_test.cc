// The console's keyboard side on a fake keyboard: keys to the current screen's terminal as
// characters, function-key strings, meta and back-tab sequences; the console's own keys
// switch screens; errors and releases give nothing; a key with nowhere to go is dropped;
// raw mode passes codes through; the lock bits follow each screen; a keyboard going away is
// forgotten; the console's keyboard is taken and given up only by the superuser, and so are
// the shared key map and function keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>

#include "dev/atkbdc/atkbd.h"
#include "dev/syscons/scterm_sc.h"
#include "dev/syscons/scvt.h"
#include "fake_screen.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "tty/cons.h"
#include "tty/tty.h"

SET_DECLARE(cons_set);

namespace rk {
namespace {

std::deque<uint32_t> keys;
int lock_state, mode_set;
std::string typed[2];
tty ttys[2];

uint32_t fake_read_char(kbd_dev*, int) {
    if (keys.empty()) return NOKEY;
    uint32_t c = keys.front();
    keys.pop_front();
    return c;
}
int kbd_mode_set = -1;
int fake_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    int* ip = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case KDGKBSTATE: *ip = lock_state; return 0;
    case KDSKBSTATE: lock_state = *ip; return 0;
    case KDSETLED: kbd->kb_led = *ip; return 0;
    case KDSKBMODE: mode_set = kbd_mode_set = *ip; return 0;
    default: return genkbd_commonioctl(kbd, cmd, arg);
    }
}
void fake_clear(kbd_dev*) {}
keyboard_switch fake_sw = [] {
    keyboard_switch sw{};
    sw.read_char = fake_read_char;
    sw.ioctl = fake_ioctl;
    sw.clear_state = fake_clear;
    sw.get_fkeystr = genkbd_get_fkeystr;
    return sw;
}();
kbddriver fake_driver = {nullptr, "sckbdtest", &fake_sw, nullptr};

int rint(int c, tty* tp) {
    typed[tp == &ttys[0] ? 0 : 1] += static_cast<char>(c);
    return 0;
}

constexpr int COLS = 8, ROWS = 2;

class ScKbd : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kbd_add_driver(&fake_driver);
        keymap_ = key_map;
        accents_ = accent_map;
        kbd_init_struct(&kbd_, "sckbdtest", KB_101, 0, 0, 0, 0);
        kbd_set_maps(&kbd_, &keymap_, &accents_, const_cast<fkeytab_t*>(fkey_tab), ATKBD_FKEYS);
        ASSERT_GE(kbd_register(&kbd_), 0);
        kbd_.kb_active = 1;
        saved_ldisc_ = linesw[NLINESW - 1];
        linesw[NLINESW - 1].l_rint = rint;
        sc_.vtys = 2;
        sc_.dev = devs_;
        sc_.adapter = -1;
        for (int i = 0; i < 2; i++) {
            ttys[i] = tty{};
            fake_screen(&sc_, &scr_[i], i, COLS, ROWS, cells_[i], &dev_[i], &ttys[i]);
            devs_[i] = &dev_[i];
            ttys[i].t_line = NLINESW - 1;
            typed[i].clear();
        }
        sc_.cur_scp = &scr_[0];
        saved_console_ = sc_console;
        sc_console = nullptr;
        sc_.keyboard = kbd_allocate("sckbdtest", 0, &sc_.keyboard, sckbdevent, &sc_);
        sc_.kbd = kbd_get_keyboard(sc_.keyboard);
        ASSERT_EQ(sc_.kbd, &kbd_);
        keys.clear();
        lock_state = 0;
    }
    void TearDown() override {
        if (sc_.kbd != nullptr) EXPECT_EQ(kbd_release(sc_.kbd, &sc_.keyboard), 0);
        if (KBD_IS_VALID(&kbd_)) EXPECT_EQ(kbd_unregister(&kbd_), 0);
        kbd_delete_driver(&fake_driver);
        linesw[NLINESW - 1] = saved_ldisc_;
        sc_console = saved_console_;
    }
    void type(std::initializer_list<uint32_t> ks) {
        keys.insert(keys.end(), ks);
        EXPECT_EQ(sckbdevent(&kbd_, KBDIO_KEYINPUT, &sc_), 0);
        EXPECT_TRUE(keys.empty());
    }

    kbd_dev kbd_{};
    keymap_t keymap_{};
    accentmap_t accents_{};
    sc_softc sc_{};
    scr_stat scr_[2]{};
    uint16_t cells_[2][COLS * ROWS]{};
    specinfo dev_[2]{};
    specinfo* devs_[2]{};
    linesw_entry saved_ldisc_{};
    scr_stat* saved_console_ = nullptr;
};

TEST_F(ScKbd, KeysBecomeTheirBytes) {
    type({'a', MKEY | 'x', FKEY | SPCLKEY | fkey_action(1), FKEY | SPCLKEY | fkey_action(50),
          BKEY | SPCLKEY | BTAB, ERRKEY, RELKEY | SPCLKEY | LSH, SPCLKEY | NOP, 0});
    EXPECT_EQ(typed[0], std::string("a\x1bx\x1b[M\x1b[A\x1b[Z") + '\0');
    EXPECT_EQ(typed[1], "");
    type({FKEY | SPCLKEY | fkey_action(70)});
    EXPECT_EQ(typed[0], std::string("a\x1bx\x1b[M\x1b[A\x1b[Z") + '\0') << "an empty function key sends nothing";
}

TEST_F(ScKbd, TheConsolesOwnKeysSwitchScreens) {
    type({SPCLKEY | scr_action(2), 'b'});
    EXPECT_EQ(sc_.cur_scp, &scr_[1]);
    EXPECT_EQ(typed[1], "b");
    type({SPCLKEY | NEXT, 'c', SPCLKEY | PREV, 'd'});
    EXPECT_EQ(typed[0], "c");
    EXPECT_EQ(typed[1], "bd");
    ttys[1].t_state = 0;
    type({SPCLKEY | NEXT, SPCLKEY | scr_action(2), 'e'});
    EXPECT_EQ(sc_.cur_scp, &scr_[0]) << "closed screens are passed over";
    EXPECT_EQ(typed[0], "ce");
    type({SPCLKEY | scr_action(16), 'f'});
    EXPECT_EQ(sc_.cur_scp, &scr_[0]) << "a screen past the unit's";
    EXPECT_EQ(typed[0], "cef");
}

// The scroll lock holds the screen's output; with a history its cursor keys move the view
// and reach no program, other keys still do; letting go of the lock leaves the history.
TEST_F(ScKbd, ScrollLockHoldsOutputAndTakesTheHistoryKeys) {
    ASSERT_EQ(sc_alloc_history_buffer(&scr_[0], 10, ROWS, 1), 0);
    lock_state = SLKED;
    type({SPCLKEY | SLK});
    EXPECT_TRUE(scr_[0].status & SLKED);
    type({FKEY | SPCLKEY | fkey_action(51), FKEY | SPCLKEY | fkey_action(50), FKEY | SPCLKEY | fkey_action(57), 'b'});
    EXPECT_EQ(typed[0], "b") << "Page Up, Up and End moved the view only";
    EXPECT_TRUE(scr_[0].status & BUFFER_SAVED);
    lock_state = 0;
    type({SPCLKEY | SLK, FKEY | SPCLKEY | fkey_action(50)});
    EXPECT_FALSE(scr_[0].status & (SLKED | BUFFER_SAVED));
    EXPECT_EQ(typed[0], "b\x1b[A") << "without the lock, Up is a key again";
    sc_free_history_buffer(&scr_[0], ROWS);
}

TEST_F(ScKbd, KeysWithNowhereToGoAreDropped) {
    ttys[0].t_state = 0;
    type({'a', 'b'});
    EXPECT_EQ(typed[0], "");
    EXPECT_EQ(typed[1], "");
}

TEST_F(ScKbd, RawScreensGetCodes) {
    scr_[0].kbd_mode = K_RAW;
    type({0x9e, 0x1e});
    EXPECT_EQ(typed[0], "\x9e\x1e");
}

TEST_F(ScKbd, LockBitsFollowTheScreens) {
    lock_state = CLKED;
    ASSERT_EQ(save_kbd_state(&scr_[0]), 0);
    EXPECT_EQ(scr_[0].status & LOCK_MASK, CLKED);
    scr_[1].status |= NLKED;
    ASSERT_EQ(sc_switch_scr(&sc_, 1), 0);
    EXPECT_EQ(lock_state, NLKED) << "the shown screen's bits go to the keyboard";
    ASSERT_EQ(update_kbd_state(&scr_[1], SLKED, SLKED), 0);
    EXPECT_EQ(lock_state, NLKED | SLKED) << "a mask changes only its bits";
    ASSERT_EQ(update_kbd_leds(&scr_[1], 0xff), 0);
    EXPECT_EQ(kbd_.kb_led, LOCK_MASK);
    EXPECT_EQ(sc_kbd_erase_char(&sc_), 8) << "the map's backspace";
}

// The console's reader (the debugger's prompt) gets characters whatever mode a program left
// the shown screen's keyboard in, a function key as its string a byte a call, and -1 for
// nothing or a key without a character; the screen's mode is put back after each read.
TEST_F(ScKbd, TheConsoleReadsCharactersAndFunctionKeyStrings) {
    consdev* cn = nullptr;
    for (void** e = SET_BEGIN(cons_set); e < SET_LIMIT(cons_set); e++)
        if (strcmp(static_cast<consdev*>(*e)->cn_name, "sc") == 0) cn = static_cast<consdev*>(*e);
    ASSERT_NE(cn, nullptr);
    sc_console = &scr_[0];
    scr_[0].kbd_mode = K_RAW;
    keys = {FKEY | SPCLKEY | fkey_action(1), 'a', FKEY | SPCLKEY | fkey_action(70), MKEY | 'x'};
    std::string got;
    for (int i = 0; i < 4; i++) got += static_cast<char>(cn->cn_getc(cn));
    EXPECT_EQ(got, "\x1b[Ma") << "F1's string, then a";
    EXPECT_EQ(cn->cn_getc(cn), static_cast<int>(FKEY | fkey_action(70))) << "an empty string: the key itself";
    EXPECT_EQ(scr_[0].kbd_mode, K_RAW) << "the program's mode is put back";
    EXPECT_EQ(kbd_mode_set, K_RAW);
    EXPECT_EQ(cn->cn_getc(cn), -1) << "a meta key has no character here";
    EXPECT_EQ(cn->cn_checkc(cn), -1) << "nothing typed";
    keys = {FKEY | SPCLKEY | fkey_action(50)};
    EXPECT_EQ(cn->cn_checkc(cn), 0x1b);
    keys = {'z'};
    EXPECT_EQ(cn->cn_checkc(cn), '[') << "a pending string comes before the next key";
    EXPECT_EQ(cn->cn_checkc(cn), 'A');
    EXPECT_EQ(cn->cn_checkc(cn), 'z');
    EXPECT_TRUE(typed[0].empty()) << "nothing went to the screen's terminal";
}

// A unit configured to look for a keyboard (0x100) takes one that comes later within 25
// runs of its timer, and gives it the shown screen's mode and lock bits; without the flag it
// does not look.
TEST_F(ScKbd, ALaterKeyboardIsTakenByTheTimer) {
    ASSERT_EQ(kbd_release(sc_.kbd, &sc_.keyboard), 0);
    sc_.kbd = nullptr;
    sc_.keyboard = -1;
    sc_console = &scr_[0];
    scr_[0].status |= NLKED;
    kbd_mode_set = -1;
    for (int i = 0; i < 30; i++) scrn_timer(nullptr);
    EXPECT_EQ(sc_.kbd, nullptr) << "not asked to look";
    sc_.config = SC_AUTODETECT_KBD;
    int runs = 0;
    while (sc_.kbd == nullptr && runs < 30) {
        scrn_timer(nullptr);
        runs++;
    }
    EXPECT_LE(runs, 25);
    ASSERT_EQ(sc_.kbd, &kbd_);
    EXPECT_EQ(kbd_mode_set, K_XLATE);
    EXPECT_EQ(lock_state, NLKED);
    type({'k'});
    EXPECT_EQ(typed[0], "k") << "its keys arrive";
}

// A switch asked for by the emulator waits for the write to end and is then tried once: one
// to a screen that does not exist is dropped, not retried (with a bell) on every later write.
TEST_F(ScKbd, ASwitchWrittenToTheScreenIsTriedOnce) {
    term_stat ts{};
    void* tsp = &ts;
    ASSERT_EQ(sc_term_sc.te_init(&scr_[0], &tsp, SC_TE_COLD_INIT), 0);
    scr_[0].tsw = &sc_term_sc;
    scr_[0].ts = &ts;
    auto put = [&](const char* s) { sc_puts(&scr_[0], reinterpret_cast<const uint8_t*>(s), static_cast<int>(strlen(s))); };
    put("\x1b[99z");
    EXPECT_EQ(sc_.delayed_next_scr, 0) << "refused and forgotten";
    EXPECT_EQ(sc_.cur_scp, &scr_[0]);
    put("\x1b[1z");
    EXPECT_EQ(sc_.delayed_next_scr, 0);
    EXPECT_EQ(sc_.cur_scp, &scr_[1]) << "a screen that exists is switched to after the write";
    (void)sc_term_sc.te_term(&scr_[0], &tsp);
    scr_[0].tsw = nullptr;
    scr_[0].ts = nullptr;
}

TEST_F(ScKbd, AKeyboardGoingAwayIsForgotten) {
    EXPECT_EQ(kbd_unregister(&kbd_), 0);
    EXPECT_EQ(sc_.kbd, nullptr);
    EXPECT_EQ(sc_.keyboard, -1);
    EXPECT_EQ(scgetc(&sc_, SCGETC_NONBLOCK), static_cast<int>(NOKEY));
    EXPECT_EQ(save_kbd_state(&scr_[0]), ENODEV);
    EXPECT_EQ(sc_kbd_erase_char(&sc_), -1);
}

// The keyboard is the unit's and its maps are typed on every screen: a user on a screen of its
// own neither takes, gives up nor reprograms it; the superuser moves the console between
// keyboards, the screen's lock bits and mode going along, and without one the console reads
// nothing.
TEST_F(ScKbd, TheConsoleKeyboardIsTheSuperusers) {
    cred uc{};
    uc.cr_uid = 1000;
    uc.cr_ngroups = 1;
    proc_cred upc{&uc, 1000, 1000, 1000, 1000, 1, nullptr};
    proc user{};
    user.p_cred = &upc;
    auto io = [&](u_long cmd, void* arg, proc* p) {
        return sc_vt_kbd_ioctl(&scr_[0], &ttys[0], cmd, static_cast<caddr_t>(arg), 0, p);
    };
    auto io_int = [&](u_long cmd, int v, proc* p) { return io(cmd, &v, p); };
    constexpr u_long CONS_SETKBD = 0x2000636e, CONS_RELKBD = 0x2000636f;

    auto* other_map = new keymap_t(keymap_);
    other_map->key[30].map[0] = 'q';
    auto* no_accents = new accentmap_t{};
    fkeyarg_t evil{0, "rm -rf /\n", 9};
    const u_long refused[] = {PIO_KEYMAP, PIO_DEADKEYMAP, SETFKEY, CONS_RELKBD, CONS_SETKBD};
    for (u_long cmd : refused) {
        void* arg = cmd == PIO_KEYMAP ? static_cast<void*>(other_map)
                    : cmd == PIO_DEADKEYMAP ? static_cast<void*>(no_accents)
                    : cmd == SETFKEY        ? static_cast<void*>(&evil)
                                            : nullptr;
        int zero = 0;
        EXPECT_EQ(io(cmd, arg != nullptr ? arg : &zero, &user), EPERM) << std::hex << cmd;
    }
    EXPECT_EQ(keymap_.key[30].map[0], 'a');
    EXPECT_EQ(accents_.acc[1].accchar, 0xb4);
    fkeyarg_t f1{0, {}, 0};
    ASSERT_EQ(io(GETFKEY, &f1, &user), 0) << "reading is anyone's";
    EXPECT_EQ(std::string(f1.keydef, static_cast<size_t>(f1.flen)), "\x1b[M");
    EXPECT_EQ(sc_.kbd, &kbd_);
    EXPECT_TRUE(KBD_IS_BUSY(&kbd_));

    for (int bad : {-1, 99, 1 << 30, INT32_MIN}) EXPECT_EQ(io_int(CONS_SETKBD, bad, nullptr), EINVAL) << bad;
    EXPECT_EQ(io_int(CONS_SETKBD, sc_.keyboard, nullptr), 0) << "the keyboard it has";

    kbd_dev second{};
    kbd_init_struct(&second, "sckbdtest", KB_84, 1, 0, 0, 0);
    kbd_set_maps(&second, &keymap_, &accents_, const_cast<fkeytab_t*>(fkey_tab), ATKBD_FKEYS);
    int index = kbd_register(&second);
    ASSERT_GE(index, 0);
    int someone = 0;
    ASSERT_EQ(kbd_allocate("sckbdtest", 1, &someone, sckbdevent, &sc_), index);
    EXPECT_EQ(io_int(CONS_SETKBD, index, nullptr), EPERM) << "another client holds it";
    EXPECT_EQ(sc_.kbd, &kbd_);
    ASSERT_EQ(kbd_release(&second, &someone), 0);

    lock_state = CLKED;
    scr_[0].kbd_mode = K_CODE;
    mode_set = -1;
    ASSERT_EQ(io_int(CONS_SETKBD, index, nullptr), 0);
    EXPECT_EQ(sc_.kbd, &second);
    EXPECT_EQ(sc_.keyboard, index);
    EXPECT_FALSE(KBD_IS_BUSY(&kbd_)) << "the old keyboard is given back";
    EXPECT_EQ(scr_[0].status & LOCK_MASK, CLKED) << "its lock bits were saved first";
    EXPECT_EQ(mode_set, K_CODE) << "the new one gets the screen's mode";
    int type = -1;
    ASSERT_EQ(io(KDGKBTYPE, &type, &user), 0);
    EXPECT_EQ(type, KB_84);

    ASSERT_EQ(io_int(CONS_RELKBD, 0, nullptr), 0);
    EXPECT_EQ(sc_.kbd, nullptr);
    EXPECT_EQ(sc_.keyboard, -1);
    EXPECT_FALSE(KBD_IS_BUSY(&second));
    EXPECT_EQ(io_int(CONS_RELKBD, 0, nullptr), 0) << "nothing to give up";
    ASSERT_EQ(io(KDGKBTYPE, &type, &user), 0) << "no keyboard: type 0, no error";
    EXPECT_EQ(type, 0);
    keyboard_info_t info{};
    EXPECT_EQ(io(KDGKBINFO, &info, &user), ENODEV);
    EXPECT_EQ(io(GIO_KEYMAP, other_map, &user), ENODEV);
    keys.push_back('a');
    EXPECT_EQ(scgetc(&sc_, SCGETC_NONBLOCK), static_cast<int>(NOKEY));
    keys.clear();

    ASSERT_EQ(io_int(CONS_SETKBD, kbd_.kb_index, nullptr), 0) << "taken again";
    EXPECT_EQ(sc_.kbd, &kbd_);
    EXPECT_EQ(kbd_unregister(&second), 0);
    delete other_map;
    delete no_accents;
}

}  // namespace
}  // namespace rk
