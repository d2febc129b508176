// The keyboard framework: the registry and its owner tokens, the shared ioctls with hostile
// indexes, and key translation under the AT keyboard's default map as a table of cases
// (shift, control, alt, caps and num lock, function and screen keys, dead keys, lock-shift
// keys, AltGr and the alt lock).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dev/atkbdc/atkbd.h"
#include "dev/kbd/kbdreg.h"
#include "kern/errno.h"

namespace rk {
namespace {

// A driver whose switch records LED requests and state clears.
std::vector<int> leds_set;
int clears;
int fake_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    if (cmd == KDSETLED) {
        leds_set.push_back(*reinterpret_cast<int*>(arg));
        kbd->kb_led = *reinterpret_cast<int*>(arg);
        return 0;
    }
    return genkbd_commonioctl(kbd, cmd, arg);
}
void fake_clear(kbd_dev*) { clears++; }
keyboard_switch fake_sw = [] {
    keyboard_switch sw{};
    sw.ioctl = fake_ioctl;
    sw.clear_state = fake_clear;
    return sw;
}();
kbddriver fake_driver = {nullptr, "fakekbd", &fake_sw, nullptr};

struct Keyboard {
    kbd_dev kbd{};
    keymap_t keymap = key_map;
    accentmap_t accents = accent_map;
    fkeytab_t fkeys[ATKBD_FKEYS];
    int state = 0, accent = 0;

    explicit Keyboard(int unit = 0) {
        std::memcpy(fkeys, fkey_tab, sizeof(fkeys));
        kbd_init_struct(&kbd, "fakekbd", KB_101, unit, 0x10003, 0x60, 5);
        kbd_set_maps(&kbd, &keymap, &accents, fkeys, ATKBD_FKEYS);
        EXPECT_GE(kbd_register(&kbd), 0);
        leds_set.clear();
    }
    ~Keyboard() {
        if (KBD_IS_BUSY(&kbd)) (void)kbd_release(&kbd, kbd.kb_token);
        if (KBD_IS_VALID(&kbd)) EXPECT_EQ(kbd_unregister(&kbd), 0);
    }
    uint32_t press(int key) { return genkbd_keyaction(&kbd, key, 0, &state, &accent); }
    uint32_t release(int key) { return genkbd_keyaction(&kbd, key, 1, &state, &accent); }
    void set_key(int key, keyent_t e) {
        keyarg_t k{static_cast<uint16_t>(key), e};
        ASSERT_EQ(genkbd_commonioctl(&kbd, PIO_KEYMAPENT, reinterpret_cast<caddr_t>(&k)), 0);
    }
};

class KbdTest : public ::testing::Test {
  protected:
    void SetUp() override { (void)kbd_add_driver(&fake_driver); }
    void TearDown() override { kbd_delete_driver(&fake_driver); }
};

keyent_t all_actions(int a) {
    keyent_t e{};
    for (auto& m : e.map) m = static_cast<uint8_t>(a);
    e.spcl = 0xff;
    return e;
}

constexpr int K_ESC = 1, K_1 = 2, K_2 = 3, K_6 = 7, K_BS = 14, K_TAB = 15, K_Q = 16, K_ENTER = 28, K_LCTRL = 29,
              K_A = 30, K_LSHIFT = 42, K_Z = 44, K_RSHIFT = 54, K_LALT = 56, K_SPACE = 57, K_CAPS = 58, K_F1 = 59,
              K_F7 = 65, K_NUM = 69, K_KP7 = 71, K_KPDEL = 83, K_F11 = 87, K_F12 = 88, K_RCTRL = 90, K_PRTSC = 92,
              K_HOME = 94, K_DEL = 103, K_PAUSE = 104, K_LWIN = 105;
constexpr uint32_t FN = FKEY | SPCLKEY;

// Modifiers held (by their keys) while one key is pressed.
TEST_F(KbdTest, DefaultMapTranslatesAsTheTableSays) {
    struct Case {
        std::vector<int> held;
        int key;
        uint32_t want;
    } cases[] = {
        {{}, K_A, 'a'}, {{K_LSHIFT}, K_A, 'A'}, {{K_RSHIFT}, K_Z, 'Z'}, {{K_LCTRL}, K_A, 1},
        {{K_RCTRL, K_LSHIFT}, K_Q, 0x11}, {{K_LALT}, K_A, 'a'}, {{K_LALT, K_LCTRL}, K_A, 1},
        {{}, K_1, '1'}, {{K_LSHIFT}, K_1, '!'}, {{K_LCTRL}, K_1, SPCLKEY | NOP}, {{K_LCTRL}, K_2, 0},
        {{K_LCTRL}, K_6, 0x1e}, {{}, K_BS, 8}, {{K_LCTRL}, K_BS, 127}, {{}, K_ENTER, 13},
        {{K_LCTRL}, K_ENTER, 10}, {{}, K_TAB, 9}, {{K_LSHIFT}, K_TAB, BKEY | SPCLKEY | BTAB},
        {{K_LCTRL}, K_TAB, SPCLKEY | NOP}, {{K_LALT}, K_TAB, 9}, {{}, K_ESC, 27},
        {{K_LCTRL, K_LALT}, K_ESC, SPCLKEY | DBG}, {{K_LCTRL}, K_SPACE, 0}, {{K_LCTRL, K_LALT}, K_SPACE, SPCLKEY | SUSP},
        {{}, K_F1, FN | 27}, {{K_LSHIFT}, K_F1, FN | 39}, {{K_LCTRL}, K_F1, FN | 51},
        {{K_LCTRL, K_LSHIFT}, K_F1, FN | 63}, {{K_LALT}, K_F1, SPCLKEY | 11}, {{K_LALT, K_LSHIFT}, K_F1, SPCLKEY | 21},
        {{K_LALT, K_LSHIFT}, K_F7, SPCLKEY | 17}, {{K_LALT, K_LCTRL}, K_F7, SPCLKEY | 17}, {{}, K_F11, FN | 37},
        {{K_LSHIFT}, K_F12, FN | 50}, {{K_LALT}, K_F12, SPCLKEY | 22}, {{}, K_KP7, FN | 75}, {{K_LSHIFT}, K_KP7, '7'},
        {{}, K_KPDEL, 127}, {{K_LSHIFT}, K_KPDEL, '.'}, {{K_LCTRL, K_LALT}, K_KPDEL, SPCLKEY | RBT},
        {{}, K_HOME, FN | 75}, {{}, K_DEL, FN | 87}, {{K_LCTRL, K_LALT}, K_DEL, SPCLKEY | RBT},
        {{}, K_PRTSC, SPCLKEY | NEXT}, {{K_LCTRL}, K_PRTSC, SPCLKEY | DBG}, {{K_LSHIFT}, K_PAUSE, SPCLKEY | SPSC},
        {{K_LALT}, K_PAUSE, SPCLKEY | SUSP}, {{}, K_LWIN, FN | 88}, {{}, 0, SPCLKEY | NOP}, {{}, 86, SPCLKEY | NOP},
    };
    for (const Case& c : cases) {
        Keyboard k;
        for (int m : c.held) EXPECT_EQ(k.press(m) & ~0xffu, SPCLKEY);
        EXPECT_EQ(k.press(c.key), c.want) << "key " << c.key << " with " << c.held.size() << " modifiers";
        EXPECT_EQ(k.release(c.key) & 0xffff00u, (c.want & SPCLKEY) ? SPCLKEY | RELKEY : NOKEY) << "key " << c.key;
        for (int m : c.held) EXPECT_EQ(k.release(m) & ~0xffu, SPCLKEY | RELKEY);
        EXPECT_EQ(k.state, 0) << "every modifier let go, key " << c.key;
    }
}

TEST_F(KbdTest, LocksToggleOnPressOnlyAndSetTheLeds) {
    Keyboard k;
    EXPECT_EQ(k.press(K_CAPS), SPCLKEY | CLK);
    EXPECT_EQ(k.press(K_CAPS), SPCLKEY | CLK) << "a held lock key repeats without toggling";
    EXPECT_EQ(leds_set, std::vector<int>{CLKED});
    EXPECT_EQ(k.press(K_A), 'A');
    EXPECT_EQ(k.press(K_1), '1') << "the caps lock leaves keys without the flag alone";
    EXPECT_EQ(k.press(K_LSHIFT), SPCLKEY | LSH);
    EXPECT_EQ(k.press(K_A), 'a') << "shift under caps lock";
    (void)k.release(K_LSHIFT);
    EXPECT_EQ(k.release(K_CAPS), SPCLKEY | RELKEY | CLK);
    (void)k.press(K_NUM);
    EXPECT_EQ(k.press(K_KP7), '7');
    EXPECT_EQ(k.press(K_A), 'A');
    (void)k.press(K_LSHIFT);
    EXPECT_EQ(k.press(K_KP7), FN | 75) << "shift under num lock gives the cursor key";
    (void)k.release(K_LSHIFT);
    (void)k.release(K_NUM);
    (void)k.press(K_CAPS);
    EXPECT_EQ(k.state & LOCK_MASK, NLKED);
    EXPECT_EQ(leds_set, (std::vector<int>{CLKED, CLKED | NLKED, NLKED}));
}

TEST_F(KbdTest, DeadKeysCompose) {
    Keyboard k;
    keyent_t acute{};
    for (auto& m : acute.map) m = DACU;
    acute.spcl = 0xff;
    k.set_key(K_LWIN, acute);
    k.set_key(K_LWIN + 1, all_actions(DMAC));  // accent 5: empty in the default map
    struct Case {
        std::vector<int> keys;  // each pressed and released
        std::vector<uint32_t> want;
        bool shift_last;
    } cases[] = {
        {{K_LWIN, 18 /* e */}, {NOKEY, 0xe9}, false},
        {{K_LWIN, 18}, {NOKEY, 0xc9}, true},
        {{K_LWIN, K_SPACE}, {NOKEY, 0xb4}, false},
        {{K_LWIN, K_LWIN}, {NOKEY, 0xb4}, false},
        {{K_LWIN, 45 /* x */, 45}, {NOKEY, ERRKEY, 'x'}, false},
        {{K_LWIN, K_F1}, {NOKEY, ERRKEY}, false},
        {{K_LWIN + 1, K_A}, {ERRKEY, 'a'}, false},
    };
    for (const Case& c : cases) {
        Keyboard kb;
        kb.keymap = k.keymap;
        for (size_t i = 0; i < c.keys.size(); i++) {
            bool shift = c.shift_last && i + 1 == c.keys.size();
            if (shift) (void)kb.press(K_LSHIFT);
            EXPECT_EQ(kb.press(c.keys[i]), c.want[i]) << "step " << i << " of case starting " << c.keys[0];
            (void)kb.release(c.keys[i]);
            if (shift) (void)kb.release(K_LSHIFT);
        }
        EXPECT_EQ(kb.accent, 0);
    }
}

TEST_F(KbdTest, LockShiftAloneTogglesTheAltLock) {
    Keyboard k;
    k.set_key(K_LSHIFT, all_actions(LSHA));
    EXPECT_EQ(k.press(K_LSHIFT), SPCLKEY | LSH);
    EXPECT_EQ(k.release(K_LSHIFT), SPCLKEY | RELKEY | LSH);
    EXPECT_EQ(k.state, ALKED) << "pressed and let go alone";
    EXPECT_EQ(leds_set, std::vector<int>{ALKED});
    (void)k.press(K_LSHIFT);
    EXPECT_EQ(k.press(K_A), SPCLKEY | NOP) << "shifted in the AltGr half, which the default map leaves empty";
    (void)k.release(K_A);
    (void)k.release(K_LSHIFT);
    EXPECT_EQ(k.state, ALKED) << "another key in between: it only shifted";
    // The alt lock selects the upper half; AltGr held with it goes back to the lower one.
    keyent_t x{};
    for (auto& m : x.map) m = 'x';
    k.set_key(ALTGR_OFFSET + K_A, x);
    EXPECT_EQ(k.press(K_A), 'x');
    k.set_key(K_RCTRL, all_actions(ASH));
    k.set_key(ALTGR_OFFSET + K_RCTRL, all_actions(ASH));
    (void)k.press(K_RCTRL);
    EXPECT_EQ(k.state & AGRS, AGRS1);
    EXPECT_EQ(k.press(K_A), 'a');
    (void)k.release(K_RCTRL);
    EXPECT_EQ(k.state & AGRS, 0);
}

TEST_F(KbdTest, MetaMarksCharacters) {
    Keyboard k;
    k.set_key(K_LALT, all_actions(META));
    (void)k.press(K_LALT);
    EXPECT_EQ(k.press(K_A), MKEY | 'a');
    (void)k.release(K_LALT);
    EXPECT_EQ(k.press(K_A), 'a');
}

TEST_F(KbdTest, RegistryAllocationAndOwners) {
    std::vector<std::unique_ptr<Keyboard>> kbds;
    for (int u = 0; u < 6; u++) kbds.push_back(std::make_unique<Keyboard>(u));  // past the static slot
    for (int u = 0; u < 6; u++) EXPECT_EQ(kbd_find_keyboard("fakekbd", u), kbds[u]->kbd.kb_index);
    EXPECT_EQ(kbd_find_keyboard("fakekbd", 9), -1);
    EXPECT_EQ(kbd_find_keyboard("other", -1), -1);
    EXPECT_EQ(kbd_get_keyboard(kbds[3]->kbd.kb_index), &kbds[3]->kbd);
    EXPECT_EQ(kbd_get_keyboard(-1), nullptr);
    EXPECT_EQ(kbd_get_keyboard(1 << 20), nullptr);

    static int events, refuse;
    static bool keep;
    auto cb = [](kbd_dev* kbd, int event, void* arg) -> int {
        events++;
        if (event != KBDIO_UNLOADING || refuse != 0 || keep) return refuse;
        return kbd_release(kbd, arg);
    };
    int token, other;
    kbd_dev* k2 = &kbds[2]->kbd;
    EXPECT_EQ(kbd_allocate("fakekbd", 2, &token, nullptr, nullptr), -1) << "no callback";
    clears = 0;
    EXPECT_EQ(kbd_allocate("fakekbd", 2, &token, cb, &token), k2->kb_index);
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(kbd_allocate("fakekbd", 2, &other, cb, &other), -1) << "busy";
    EXPECT_EQ(kbd_release(k2, &other), EPERM);
    EXPECT_EQ(kbd_change_callback(k2, &other, cb, nullptr), EPERM);
    EXPECT_EQ(kbd_change_callback(k2, &token, nullptr, nullptr), EINVAL);
    EXPECT_EQ(kbd_release(&kbds[1]->kbd, &token), EINVAL) << "not allocated";
    refuse = EBUSY;
    EXPECT_EQ(kbd_unregister(k2), EBUSY) << "the owner keeps it";
    refuse = -1;
    EXPECT_EQ(kbd_unregister(k2), -1) << "the owner's answer is returned";
    refuse = 0;
    keep = true;
    EXPECT_EQ(kbd_unregister(k2), EBUSY) << "the owner agrees but still holds it";
    keep = false;
    events = 0;
    EXPECT_EQ(kbd_unregister(k2), 0) << "the owner lets it go";
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(KBD_IS_VALID(k2));
    EXPECT_EQ(kbd_unregister(k2), ENOENT);
    EXPECT_EQ(kbd_find_keyboard("fakekbd", 2), -1);

    kbd_dev lone{};
    kbd_init_struct(&lone, "nodriver", 0, 0, 0, 0, 0);
    EXPECT_EQ(kbd_register(&lone), -1);
    EXPECT_FALSE(KBD_IS_VALID(&lone)) << "a record without a driver is not marked registered";
    EXPECT_EQ(kbd_add_driver(&fake_driver), EINVAL) << "already on the list";
}

TEST_F(KbdTest, CommonIoctlsRefuseHostileIndexes) {
    Keyboard k;
    auto io = [&](u_long cmd, auto* arg) { return genkbd_commonioctl(&k.kbd, cmd, reinterpret_cast<caddr_t>(arg)); };
    keymap_t before = k.keymap;
    for (int n : {256, 0xffff}) {
        keyarg_t ka{static_cast<uint16_t>(n), {}};
        EXPECT_EQ(io(GIO_KEYMAPENT, &ka), EINVAL);
        EXPECT_EQ(io(PIO_KEYMAPENT, &ka), EINVAL);
        fkeyarg_t fa{static_cast<uint16_t>(n), {}, 3};
        EXPECT_EQ(io(GETFKEY, &fa), EINVAL);
        EXPECT_EQ(io(SETFKEY, &fa), EINVAL);
    }
    fkeyarg_t fa{ATKBD_FKEYS, {}, 3};
    EXPECT_EQ(io(SETFKEY, &fa), EINVAL);
    EXPECT_EQ(std::memcmp(&before, &k.keymap, sizeof(before)), 0);

    // A length byte beyond the string is cut to its 16 bytes.
    for (char flen : {static_cast<char>(200), static_cast<char>(-1), static_cast<char>(17)}) {
        fkeyarg_t set{95, {}, flen};
        std::memset(set.keydef, 'q', sizeof(set.keydef));
        ASSERT_EQ(io(SETFKEY, &set), 0);
        fkeyarg_t get{95, {}, 0};
        ASSERT_EQ(io(GETFKEY, &get), 0);
        EXPECT_EQ(get.flen, 16);
    }
    size_t len;
    EXPECT_EQ(genkbd_get_fkeystr(&k.kbd, F_FN + 95, &len), k.fkeys[95].str);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(genkbd_get_fkeystr(&k.kbd, F_FN + 96, &len), nullptr);
    EXPECT_EQ(genkbd_get_fkeystr(&k.kbd, F_FN - 1, &len), nullptr);
    const uint8_t* up = genkbd_get_fkeystr(&k.kbd, fkey_action(50), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(up), len), "\x1b[A");
    up = genkbd_get_fkeystr(&k.kbd, fkey_action(52), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(up), len), "-");

    keyboard_info_t info{};
    ASSERT_EQ(io(KDGKBINFO, &info), 0);
    EXPECT_STREQ(info.kb_name, "fakekbd");
    EXPECT_EQ(info.kb_type, KB_101);
    EXPECT_EQ(info.kb_config, 3) << "the probe-only bit is never stored";
    int repeat[2];
    ASSERT_EQ(io(KDGETREPEAT, repeat), 0);
    EXPECT_EQ(repeat[0], 500);
    EXPECT_EQ(repeat[1], 100);
    int dummy = 0;
    EXPECT_EQ(io(0x20004b99ul, &dummy), ENOIOCTL);
}

TEST_F(KbdTest, ReplacingTheKeyMapEmptiesTheAccentMap) {
    Keyboard k;
    auto* nm = new keymap_t(key_map);
    nm->key[K_A].map[0] = 'b';
    ASSERT_EQ(genkbd_commonioctl(&k.kbd, PIO_KEYMAP, reinterpret_cast<caddr_t>(nm)), 0);
    EXPECT_EQ(k.press(K_A), 'b');
    accentmap_t zero{};
    EXPECT_EQ(std::memcmp(&k.accents, &zero, sizeof(zero)), 0);
    auto* am = new accentmap_t(accent_map);
    ASSERT_EQ(genkbd_commonioctl(&k.kbd, PIO_DEADKEYMAP, reinterpret_cast<caddr_t>(am)), 0);
    accentmap_t back{};
    ASSERT_EQ(genkbd_commonioctl(&k.kbd, GIO_DEADKEYMAP, reinterpret_cast<caddr_t>(&back)), 0);
    EXPECT_EQ(back.acc[1].accchar, 0xb4);
    delete nm;
    delete am;
}

TEST(DefaultTables, FunctionKeysAndAccents) {
    const fkeytab_t* f = fkey_tab;
    auto str = [&](int n) { return std::string(reinterpret_cast<const char*>(f[n - 1].str), f[n - 1].len); };
    EXPECT_EQ(str(1), "\x1b[M");
    EXPECT_EQ(str(14), "\x1b[Z");
    EXPECT_EQ(str(15), "\x1b[a");
    EXPECT_EQ(str(40), "\x1b[z");
    EXPECT_EQ(str(41), "\x1b[@");
    EXPECT_EQ(str(48), "\x1b[{");
    EXPECT_EQ(str(49), "\x1b[H");
    EXPECT_EQ(str(56), "+");
    EXPECT_EQ(str(61), "\x7f");
    EXPECT_EQ(str(64), "\x1b[}");
    EXPECT_EQ(f[64].len, 0);
    EXPECT_EQ(key_map.n_keys, 109);
    EXPECT_EQ(accent_map.n_accs, 15);
    EXPECT_EQ(accent_map.acc[10].map[1][1], 0xc7);
    EXPECT_EQ(accent_map.acc[4].accchar, 0);
}

}  // namespace
}  // namespace rk
