// The AT keyboard behind a fake i8042: probe and set-up (keyboard type by id, the command byte
// left), scan codes to keys (prefixes, fake shifts, pause, Alt+keypad entry, raw and key-code
// modes), LEDs and typematic on the wire, hostile ioctl values, and the controller's
// keyboard side (queues kept apart, self tests, the command byte).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "dev/atkbdc/atkbd.h"
#include "dev/atkbdc/atkbdc.h"
#include "fake_kbdc_output.h"
#include "kern/errno.h"

namespace rk {
namespace {

// A controller with an AT keyboard that acknowledges its commands; the mouse port is silent.
struct FakeKbdController : FakeKbdcOutput {
    int command_byte = 0x65;
    int pending = -1;  // controller command awaiting its data byte
    int kbd_arg = -1;  // keyboard command awaiting its argument
    int diag = 0x55, port_test = 0;
    bool keyboard = true, answers_id = true;
    uint16_t id = 0x83ab;
    std::vector<int> commands;     // controller commands in order
    std::vector<int> kbd_bytes;    // every byte the keyboard took
    std::vector<int> leds, rates, scansets;
    long waited_us = 0;                          // the driver's waits so far
    long self_test_us = 0;                       // from a reset to its completion code
    std::deque<std::pair<long, uint8_t>> later;  // keyboard bytes due at a time

    void push(uint8_t b, bool aux = false) { out.emplace_back(b, aux); }
    void keyboard_byte(uint8_t v) {
        kbd_bytes.push_back(v);
        if (!keyboard) return;
        if (kbd_arg != -1) {
            push(KBD_ACK);
            if (kbd_arg == KBDC_SET_LEDS) leds.push_back(v);
            if (kbd_arg == KBDC_SET_TYPEMATIC) rates.push_back(v);
            if (kbd_arg == KBDC_SET_SCANCODE_SET) scansets.push_back(v);
            kbd_arg = -1;
            return;
        }
        switch (v) {
        case KBD_ECHO: push(KBD_ECHO); break;
        case KBDC_RESET_KBD:
            push(KBD_ACK);
            if (self_test_us == 0) push(KBD_RESET_DONE);
            else later.emplace_back(waited_us + self_test_us, KBD_RESET_DONE);
            break;
        case KBDC_SEND_DEV_ID:
            push(KBD_ACK);
            if (answers_id) {
                push(static_cast<uint8_t>(id & 0xff));
                push(static_cast<uint8_t>(id >> 8));
            }
            break;
        case KBDC_SET_LEDS: case KBDC_SET_TYPEMATIC: case KBDC_SET_SCANCODE_SET: push(KBD_ACK); kbd_arg = v; break;
        default: push(KBD_ACK); break;
        }
    }
    static FakeKbdController* me(void* a) { return static_cast<FakeKbdController*>(a); }
    static uint8_t in_status(void* a) { return me(a)->status(); }
    static uint8_t in_data(void* a) { return me(a)->data(); }
    static void out_command(void* a, uint8_t c) {
        auto* f = me(a);
        f->commands.push_back(c);
        switch (c) {
        case KBDC_GET_COMMAND_BYTE: f->push(static_cast<uint8_t>(f->command_byte)); break;
        case KBDC_SET_COMMAND_BYTE: case KBDC_WRITE_TO_AUX: f->pending = c; break;
        case KBDC_DIAGNOSE: f->push(static_cast<uint8_t>(f->diag)); break;
        case KBDC_TEST_KBD_PORT: f->push(static_cast<uint8_t>(f->port_test)); break;
        default: break;
        }
    }
    static void out_data(void* a, uint8_t v) {
        auto* f = me(a);
        if (f->pending == KBDC_SET_COMMAND_BYTE) f->command_byte = v;
        else if (f->pending != KBDC_WRITE_TO_AUX) f->keyboard_byte(v);
        f->pending = -1;
    }
    static void delay(void* a, int us) {
        auto* f = me(a);
        f->waited_us += us;
        for (; !f->later.empty() && f->later.front().first <= f->waited_us; f->later.pop_front())
            f->push(f->later.front().second);
    }

    kbdc_io io{in_data, in_status, out_data, out_command, delay, this};
    kbdc_state* kbdc = atkbdc_get_softc(0);
    FakeKbdController() {
        kbdc->io = nullptr;  // a fresh controller: empty queues, no cached command byte
        atkbdc_setup(kbdc, &io);
    }
    ~FakeKbdController() { kbdc->io = nullptr; }
    void type(std::initializer_list<int> scancodes) {
        for (int s : scancodes) push(static_cast<uint8_t>(s));
    }
};

// A keyboard unit of its own, gone at the end.
struct AtKeyboard {
    kbd_dev* kbd = nullptr;
    explicit AtKeyboard(int flags = 0, int unit = 1) {
        int arg[2] = {0, 1};
        EXPECT_EQ(atkbdsw.probe(unit, arg, flags), 0);
        EXPECT_EQ(atkbdsw.init(unit, &kbd, arg, flags), 0);
        if (kbd != nullptr) EXPECT_EQ(atkbdsw.enable(kbd), 0);
    }
    ~AtKeyboard() {
        if (kbd != nullptr) EXPECT_EQ(atkbdsw.term(kbd), 0);
    }
    uint32_t key() { return atkbdsw.read_char(kbd, 0); }
    int ioctl(u_long cmd, int v) { return atkbdsw.ioctl(kbd, cmd, reinterpret_cast<caddr_t>(&v)); }
    atkbd_state* st() { return static_cast<atkbd_state*>(kbd->kb_data); }
};

TEST(AtkbdInit, TypeByIdAndTheCommandByteLeft) {
    struct Case {
        bool answers;
        uint16_t id;
        int type;
    } cases[] = {{true, 0x83ab, KB_101}, {true, 0x41ab, KB_101}, {false, 0, KB_84}, {true, 0x1234, KB_OTHER}};
    for (const Case& c : cases) {
        FakeKbdController f;
        f.answers_id = c.answers;
        f.id = c.id;
        AtKeyboard k;
        ASSERT_NE(k.kbd, nullptr);
        EXPECT_EQ(k.kbd->kb_type, c.type) << std::hex << c.id;
        EXPECT_TRUE(KBD_HAS_DEVICE(k.kbd));
        EXPECT_TRUE(KBD_IS_CONFIGURED(k.kbd));
        EXPECT_EQ(f.command_byte, (0x65 & 0x48) | 0x01 | (0x65 & ~0x59)) << "port and interrupt on, translation kept";
        EXPECT_FALSE(f.kbdc->lock);
        EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBDC_RESET_KBD), 1);
    }
}

// Every boot probes the keyboard twice, so the waits end when the keyboard answers: a prompt
// one costs a few milliseconds, a slow self test is still waited for up to the old bound (five
// waits of 200 ms, each with a read that waits 200 ms), and one slower than that fails.
TEST(AtkbdInit, WaitsAsLongAsTheKeyboardTakesAndNoLonger) {
    {
        FakeKbdController f;
        AtKeyboard k;
        EXPECT_LT(f.waited_us, 60000) << "probe and set-up of a prompt keyboard";
    }
    struct Case {
        long self_test_us;
        int reset;
    } cases[] = {{0, 1}, {150000, 1}, {700000, 1}, {1800000, 1}, {2500000, 0}};
    for (const Case& c : cases) {
        FakeKbdController f;
        f.self_test_us = c.self_test_us;
        EXPECT_EQ(reset_kbd(f.kbdc), c.reset) << c.self_test_us;
        if (c.reset) EXPECT_LT(f.waited_us, c.self_test_us + 10000) << "no wait past the answer";
        else EXPECT_GE(f.waited_us, 1900000) << "the whole bound before giving up";
    }
}

// The console's early configuration of unit 0 (probe, then a probe-only init) and the bus's
// later probe and attach ask the keyboard for its echo once in all; the set-up still runs.
TEST(AtkbdInit, UnitZeroIsProbedOnce) {
    FakeKbdController f;
    int arg[2] = {0, 1};
    kbd_dev* kbd = nullptr;
    ASSERT_EQ(atkbdsw.probe(ATKBD_DEFAULT, arg, 0), 0);
    ASSERT_EQ(atkbdsw.init(ATKBD_DEFAULT, &kbd, arg, KB_CONF_PROBE_ONLY), 0);
    ASSERT_NE(kbd, nullptr);
    EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBD_ECHO), 1);
    EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBDC_RESET_KBD), 0) << "probe only";
    EXPECT_EQ(atkbdsw.probe(ATKBD_DEFAULT, arg, 0), 0);
    kbd_dev* again = nullptr;
    EXPECT_EQ(atkbdsw.init(ATKBD_DEFAULT, &again, arg, 0), 0);
    EXPECT_EQ(again, kbd);
    EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBD_ECHO), 1);
    EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBDC_RESET_KBD), 1);
    EXPECT_TRUE(KBD_HAS_DEVICE(kbd));
    EXPECT_FALSE(f.kbdc->lock);
    EXPECT_EQ(atkbdsw.term(kbd), 0);
}

// A drain ends after one quiet 2 ms wait whatever time it is asked for, and still takes every
// byte of a packet that was on the wire when it began (bytes 1.1 ms apart at the slowest clock).
TEST(KbdcDrain, TakesAPacketInFlightAndWaitsOnceWhenQuiet) {
    struct Case {
        const char* what;
        int ms;
        std::vector<long> due_us;  // keyboard bytes arriving at these times
        long waited_us;
    } cases[] = {
        {"nothing comes, 10 ms asked", 10, {}, 2000},
        {"nothing comes, 200 ms asked", 200, {}, 2000},
        {"no time asked: only what is waiting", 0, {}, 0},
        {"a packet in flight", 10, {1100, 2200, 3300}, 3 * 7 + 3 * 2000},
        {"a byte just before the quiet wait ends", 10, {1999}, 7 + 2 * 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeKbdController f;
        for (long t : c.due_us) f.later.emplace_back(t, 0x1e);
        empty_both_buffers(f.kbdc, c.ms);
        EXPECT_EQ(f.waited_us, c.waited_us);
        EXPECT_TRUE(f.later.empty() && f.out.empty()) << "every byte taken";
        EXPECT_FALSE(kbdc_data_ready(f.kbdc)) << "and dropped";
    }
}

TEST(AtkbdInit, FlagsAndMissingKeyboards) {
    {
        FakeKbdController f;
        AtKeyboard k(KB_CONF_NO_RESET | KB_CONF_ALT_SCANSET);
        EXPECT_EQ(std::count(f.kbd_bytes.begin(), f.kbd_bytes.end(), KBDC_RESET_KBD), 0);
        EXPECT_EQ(f.scansets, std::vector<int>{1});
        EXPECT_EQ(f.command_byte & KBD_TRANSLATION, 0) << "set 1 comes untranslated";
    }
    {
        FakeKbdController f;
        f.keyboard = false;
        int arg[2] = {0, 1};
        kbd_dev* kbd = nullptr;
        EXPECT_EQ(atkbdsw.probe(1, arg, KB_CONF_FAIL_IF_NO_KBD), ENXIO);
        EXPECT_EQ(atkbdsw.init(1, &kbd, arg, KB_CONF_FAIL_IF_NO_KBD), ENXIO);
        EXPECT_FALSE(f.kbdc->lock);
        AtKeyboard absent;  // without the flag it registers, absent
        ASSERT_NE(absent.kbd, nullptr);
        EXPECT_FALSE(KBD_HAS_DEVICE(absent.kbd));
        size_t sent = f.kbd_bytes.size();
        EXPECT_EQ(absent.ioctl(KDSETLED, CLKED), 0);
        EXPECT_EQ(f.kbd_bytes.size(), sent) << "nothing is sent to a missing keyboard";
        EXPECT_EQ(absent.kbd->kb_led, CLKED);
    }
    {
        FakeKbdController f;
        int arg[2] = {1, -1};
        EXPECT_EQ(atkbdsw.probe(1, arg, 0), ENXIO) << "no controller 1";
    }
}

TEST(AtkbdRead, ScanCodesToKeys) {
    struct Case {
        const char* what;
        std::vector<int> scancodes;
        std::vector<uint32_t> want;  // each key read until none is left
    } cases[] = {
        {"a", {0x1e, 0x9e}, {'a'}},
        {"shift a", {0x2a, 0x1e, 0x9e, 0xaa}, {SPCLKEY | LSH, 'A', SPCLKEY | RELKEY | LSH}},
        {"control c", {0x1d, 0x2e, 0xae, 0x9d}, {SPCLKEY | LCTR, 3, SPCLKEY | RELKEY | LCTR}},
        {"F1", {0x3b, 0xbb}, {FKEY | SPCLKEY | fkey_action(1), SPCLKEY | RELKEY | fkey_action(1)}},
        {"fake shift then up", {0xe0, 0x2a, 0xe0, 0x48, 0xe0, 0xc8, 0xe0, 0xaa},
         {FKEY | SPCLKEY | fkey_action(50), SPCLKEY | RELKEY | fkey_action(50)}},
        {"keypad 8 under num lock", {0x45, 0xc5, 0x48}, {SPCLKEY | NLK, SPCLKEY | RELKEY | NLK, '8'}},
        {"right control", {0xe0, 0x1d, 0x1e}, {SPCLKEY | RCTR, 1}},
        {"keypad enter", {0xe0, 0x1c}, {13}},
        {"pause", {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {SPCLKEY | SLK, SPCLKEY | RELKEY | SLK}},
        {"alt 6 5 alt", {0x38, 0x4d, 0xcd, 0x4c, 0xcc, 0xb8}, {SPCLKEY | LALT, SPCLKEY | RELKEY | LALT, 65}},
        {"alt 3 0 0", {0x38, 0x51, 0xd1, 0x52, 0xd2, 0x52, 0xd2, 0x52, 0xb8},
         {SPCLKEY | LALT, ERRKEY, ERRKEY, SPCLKEY | RELKEY | LALT}},
        {"alt 2 then a", {0x38, 0x50, 0x1e}, {SPCLKEY | LALT, ERRKEY}},
        {"alt cursor home", {0x38, 0xe0, 0x47}, {SPCLKEY | LALT, FKEY | SPCLKEY | fkey_action(49)}},
    };
    for (const Case& c : cases) {
        FakeKbdController f;
        AtKeyboard k;
        ASSERT_NE(k.kbd, nullptr);
        f.out.clear();
        for (int s : c.scancodes) f.push(static_cast<uint8_t>(s));
        std::vector<uint32_t> got;
        for (uint32_t r; (r = k.key()) != NOKEY && got.size() < 20;) got.push_back(r);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(k.kbd->kb_count, c.scancodes.size()) << c.what;
    }
}

// The poll calls the interrupt entry for any waiting byte, the mouse's too: an absent
// keyboard is set up again only once it sends something, and the mouse keeps its bytes.
TEST(AtkbdIntr, AnAbsentKeyboardComesBackOnlyWhenItTypes) {
    FakeKbdController f;
    f.keyboard = false;
    AtKeyboard k;
    ASSERT_NE(k.kbd, nullptr);
    ASSERT_FALSE(KBD_HAS_DEVICE(k.kbd));
    f.keyboard = true;
    size_t sent = f.kbd_bytes.size();
    f.out.clear();
    f.push(0x08, true);
    f.push(0x01, true);
    EXPECT_EQ(atkbdsw.intr(k.kbd, nullptr), 0);
    EXPECT_EQ(f.kbd_bytes.size(), sent) << "no set-up for a mouse byte";
    EXPECT_EQ(read_aux_data_no_wait(f.kbdc), 0x08);
    EXPECT_EQ(read_aux_data_no_wait(f.kbdc), 0x01);
    EXPECT_FALSE(KBD_HAS_DEVICE(k.kbd));
    f.push(0x1e);
    EXPECT_EQ(atkbdsw.intr(k.kbd, nullptr), 0);
    EXPECT_TRUE(KBD_HAS_DEVICE(k.kbd)) << "a key from it: set up again";
    EXPECT_GT(f.kbd_bytes.size(), sent);
}

TEST(AtkbdRead, ManyDigitsNeverWrapIntoACharacter) {
    FakeKbdController f;
    AtKeyboard k;
    f.out.clear();
    f.push(0x38);
    for (int i = 0; i < 12; i++) f.push(0x4c);  // 5, twelve times: far past 2^32
    f.push(0xb8);
    std::vector<uint32_t> got;
    for (uint32_t r; (r = k.key()) != NOKEY;) got.push_back(r);
    ASSERT_GE(got.size(), 2u);
    for (size_t i = 1; i + 1 < got.size(); i++) EXPECT_EQ(got[i], ERRKEY);
    EXPECT_EQ(got.back(), SPCLKEY | RELKEY | LALT);
}

TEST(AtkbdRead, RawAndKeyCodeModes) {
    FakeKbdController f;
    AtKeyboard k;
    f.out.clear();
    ASSERT_EQ(k.ioctl(KDSKBMODE, K_RAW), 0);
    f.type({0xe0, 0x48, 0xe0, 0xc8});
    std::vector<uint32_t> got;
    for (uint32_t r; (r = k.key()) != NOKEY;) got.push_back(r);
    EXPECT_EQ(got, (std::vector<uint32_t>{0xe0, 0x48, 0xe0, 0xc8}));
    ASSERT_EQ(k.ioctl(KDSKBMODE, K_CODE), 0);
    f.type({0xe0, 0x48, 0xe0, 0xc8, 0x1e});
    got.clear();
    for (uint32_t r; (r = k.key()) != NOKEY;) got.push_back(r);
    EXPECT_EQ(got, (std::vector<uint32_t>{0x5f, 0xdf, 0x1e}));
    int mode = -1;
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, KDGKBMODE, reinterpret_cast<caddr_t>(&mode)), 0);
    EXPECT_EQ(mode, K_CODE);
}

TEST(AtkbdIoctl, LedsAndTypematicOnTheWire) {
    FakeKbdController f;
    AtKeyboard k;
    f.leds.clear();
    ASSERT_EQ(k.ioctl(KDSETLED, CLKED | SLKED), 0);
    EXPECT_EQ(f.leds, std::vector<int>{4 | 1});
    ASSERT_EQ(k.ioctl(KDSETLED, ALKED), 0);
    EXPECT_EQ(f.leds.back(), 0) << "109 keys: no AltGr half, the alt lock lights nothing";
    k.kbd->kb_keymap->n_keys = 256;
    ASSERT_EQ(k.ioctl(KDSETLED, ALKED), 0);
    EXPECT_EQ(f.leds.back(), 4) << "with an AltGr half the caps LED shows the alt lock";
    int v = -1;
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, KDGETLED, reinterpret_cast<caddr_t>(&v)), 0);
    EXPECT_EQ(v, ALKED) << "the record keeps the bits given, not the lamp standing in";
    ASSERT_EQ(k.ioctl(KDSKBMODE, K_RAW), 0);
    ASSERT_EQ(k.ioctl(KDSKBMODE, K_XLATE), 0);
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, KDGKBSTATE, reinterpret_cast<caddr_t>(&v)), 0);
    EXPECT_EQ(v, ALKED) << "translation resumes with the alt lock and no caps lock";
    ASSERT_EQ(k.ioctl(KDSKBSTATE, NLKED), 0);
    EXPECT_EQ(f.leds.back(), 2);
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, KDGKBSTATE, reinterpret_cast<caddr_t>(&v)), 0);
    EXPECT_EQ(v, NLKED);

    int dr[2] = {600, 70};
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, KDSETREPEAT, reinterpret_cast<caddr_t>(dr)), 0);
    EXPECT_EQ(f.rates.back(), 0x28);
    EXPECT_EQ(k.kbd->kb_delay1, 500);
    EXPECT_EQ(k.kbd->kb_delay2, 68);

    (void)kbdc_lock(f.kbdc, true);
    EXPECT_EQ(k.ioctl(KDSETLED, 0), EBUSY) << "the controller is held";
    (void)kbdc_lock(f.kbdc, false);
}

TEST(AtkbdIoctl, HostileValuesChangeNothing) {
    FakeKbdController f;
    AtKeyboard k;
    ASSERT_EQ(k.ioctl(KDSKBSTATE, CLKED), 0);
    size_t sent = f.kbd_bytes.size();
    struct Case {
        u_long cmd;
        int v;
    } cases[] = {{KDSKBMODE, 3}, {KDSKBMODE, -1}, {KDSETLED, 16}, {KDSETLED, -1}, {KDSKBSTATE, 16},
                 {KDSKBSTATE, INT32_MIN}, {KDSETRAD, 128}, {KDSETRAD, -5}};
    for (const Case& c : cases) EXPECT_EQ(k.ioctl(c.cmd, c.v), EINVAL) << std::hex << c.cmd << " " << c.v;
    EXPECT_EQ(f.kbd_bytes.size(), sent);
    EXPECT_EQ(k.st()->ks_state & LOCK_MASK, CLKED);
    EXPECT_EQ(k.st()->ks_mode, K_XLATE);
    EXPECT_EQ(k.kbd->kb_led, CLKED);
}

// A dead key pending across a change of the maps would compose under tables it was not typed
// with: each of the three writers drops it.
TEST(AtkbdIoctl, WritingAMapDropsAPendingAccent) {
    FakeKbdController f;
    AtKeyboard k;
    keyarg_t acute{105, {{DACU, DACU, DACU, DACU, DACU, DACU, DACU, DACU}, 0xff, 0}};
    ASSERT_EQ(atkbdsw.ioctl(k.kbd, PIO_KEYMAPENT, reinterpret_cast<caddr_t>(&acute)), 0);
    auto* km = new keymap_t(*k.kbd->kb_keymap);
    auto* am = new accentmap_t(*k.kbd->kb_accentmap);
    const std::pair<u_long, void*> writers[] = {{PIO_KEYMAPENT, &acute}, {PIO_DEADKEYMAP, am}, {PIO_KEYMAP, km}};
    for (const auto& [cmd, arg] : writers) {
        f.out.clear();
        f.type({0xe0, 0x5b});  // the left windows key, now an acute accent
        EXPECT_EQ(k.key(), NOKEY);
        ASSERT_EQ(k.st()->ks_accents, 2) << std::hex << cmd;
        ASSERT_EQ(atkbdsw.ioctl(k.kbd, cmd, reinterpret_cast<caddr_t>(arg)), 0);
        EXPECT_EQ(k.st()->ks_accents, 0) << std::hex << cmd;
        f.type({0x12, 0x92});
        EXPECT_EQ(k.key(), static_cast<uint32_t>('e')) << std::hex << cmd;
        ASSERT_EQ(atkbdsw.ioctl(k.kbd, PIO_DEADKEYMAP, reinterpret_cast<caddr_t>(am)), 0);
    }
    delete km;
    delete am;
}

TEST(AtkbdIoctl, StateRecordOnlyForItsOwnController) {
    FakeKbdController f;
    AtKeyboard k;
    EXPECT_EQ(atkbdsw.get_state(k.kbd, nullptr, 0), static_cast<int>(sizeof(atkbd_state)));
    atkbd_state s{};
    EXPECT_EQ(atkbdsw.get_state(k.kbd, &s, sizeof(s) - 1), -1);
    ASSERT_EQ(atkbdsw.get_state(k.kbd, &s, sizeof(s)), 0);
    atkbd_state forged = s;
    forged.kbdc = nullptr;
    EXPECT_EQ(atkbdsw.set_state(k.kbd, &forged, sizeof(forged)), ENOMEM);
    EXPECT_EQ(atkbdsw.set_state(k.kbd, &s, sizeof(s) - 1), ENOMEM);
    EXPECT_EQ(atkbdsw.set_state(k.kbd, &s, sizeof(s)), 0);
}

TEST(Typematic, CodesFromDelayAndRate) {
    struct Case {
        int delay, rate, code;
    } cases[] = {{600, 70, 0x28}, {0, 0, 0}, {250, 34, 0}, {1000, 504, 0x7f}, {5000, 9999, 0x7f},
                 {-1, -1, 0},     {749, 100, 0x2c}};
    for (const Case& c : cases) EXPECT_EQ(typematic(c.delay, c.rate), c.code) << c.delay << " " << c.rate;
    EXPECT_EQ(typematic_delay(0x28), 500);
    EXPECT_EQ(typematic_rate(0x28), 68);
    EXPECT_EQ(typematic_delay(0x7f), 1000);
    EXPECT_EQ(typematic_rate(0x7f), 504);
}

TEST(KbdcKeyboardSide, QueuesSelfTestsAndTheCommandByte) {
    FakeKbdController f;
    // A mouse byte that arrives while the keyboard's acknowledgement is awaited stays for the mouse.
    f.push(0x08, true);
    EXPECT_EQ(send_kbd_command(f.kbdc, KBDC_ENABLE_KBD), KBD_ACK);
    EXPECT_EQ(read_aux_data_no_wait(f.kbdc), 0x08);
    // And a keyboard byte read past while waiting for the mouse stays for the keyboard.
    f.push(0x1e);
    f.push(0x42, true);
    EXPECT_EQ(read_aux_data(f.kbdc), 0x42);
    EXPECT_TRUE(kbdc_data_ready(f.kbdc));
    EXPECT_EQ(read_kbd_data_no_wait(f.kbdc), 0x1e);
    EXPECT_FALSE(kbdc_data_ready(f.kbdc));
    EXPECT_EQ(read_kbd_data_no_wait(f.kbdc), -1);

    EXPECT_TRUE(test_controller(f.kbdc));
    f.diag = 0x54;
    EXPECT_FALSE(test_controller(f.kbdc));
    EXPECT_EQ(test_kbd_port(f.kbdc), 0);
    f.port_test = 3;
    EXPECT_EQ(test_kbd_port(f.kbdc), 3);
    EXPECT_EQ(reset_kbd(f.kbdc), 1);
    f.keyboard = false;
    EXPECT_EQ(reset_kbd(f.kbdc), 0);

    f.commands.clear();
    ASSERT_EQ(set_controller_command_byte(f.kbdc, KBD_KBD_CONTROL_BITS, KBD_DISABLE_KBD_PORT), 1);
    ASSERT_GE(f.commands.size(), 3u);
    EXPECT_EQ(f.commands[f.commands.size() - 2], KBDC_DISABLE_KBD_PORT) << "the port goes off first";
    EXPECT_EQ(f.commands.back(), KBDC_SET_COMMAND_BYTE);
    EXPECT_EQ(f.command_byte, (0x65 & ~0x11) | 0x10);
    f.commands.clear();
    ASSERT_EQ(setup_kbd_port(f.kbdc, true, true), 1);
    EXPECT_EQ(f.commands, std::vector<int>{KBDC_SET_COMMAND_BYTE});
    EXPECT_EQ(get_controller_command_byte(f.kbdc), (0x65 & ~0x11) | 0x01);
}

}  // namespace
}  // namespace rk
