// The AT keyboard's default tables: a US-English key map of 109 keys, the ISO 8859-1 accent
// map and the function-key strings.
#include "dev/atkbdc/atkbd.h"

namespace rk {

namespace {

constexpr uint8_t SP = 0xff;  // every column an action

// Columns: plain, shift, control, shift+control, alt, alt+shift, alt+control, all three.
struct col8 {
    uint8_t v[NUM_STATES];
    uint8_t spcl;
};

constexpr keyent_t ent(col8 c, uint8_t flgs = 0) {
    keyent_t k{};
    for (int i = 0; i < NUM_STATES; i++) k.map[i] = c.v[i];
    k.spcl = c.spcl;
    k.flgs = flgs;
    return k;
}

constexpr keyent_t action(int a) {
    uint8_t b = static_cast<uint8_t>(a);
    return ent({{b, b, b, b, b, b, b, b}, SP});
}

// A character key: ctrl < 0 means control gives nothing (action 0).
constexpr keyent_t chr(char plain, char shifted, int ctrl = -1) {
    uint8_t p = static_cast<uint8_t>(plain), s = static_cast<uint8_t>(shifted);
    uint8_t c = ctrl < 0 ? 0 : static_cast<uint8_t>(ctrl);
    uint8_t spcl = ctrl < 0 ? 0x33 : 0;  // the control columns
    return ent({{p, s, c, c, p, s, c, c}, spcl});
}

constexpr keyent_t letter(char c) {
    uint8_t l = static_cast<uint8_t>(c), u = static_cast<uint8_t>(c - 'a' + 'A'),
            k = static_cast<uint8_t>(c - 'a' + 1);
    return ent({{l, u, k, k, l, u, k, k}, 0}, FLAG_LOCK_C);
}

// Plain and shifted one character, control another.
constexpr keyent_t ctl_pair(uint8_t plain, uint8_t ctrl) {
    return ent({{plain, plain, ctrl, ctrl, plain, plain, ctrl, ctrl}, 0});
}

constexpr keyent_t fkey(int n) {
    auto f = [](int x) { return static_cast<uint8_t>(fkey_action(x)); };
    auto s = [](int x) { return static_cast<uint8_t>(scr_action(x)); };
    uint8_t alt = s(n), alt_shift = s(n <= 6 ? n + 10 : n);
    if (n > 10) alt = alt_shift = s(n);  // F11, F12: screens 11 and 12 in every alt column
    return ent({{f(n), f(n + 12), f(n + 24), f(n + 36), alt, alt_shift, alt, alt_shift}, SP});
}

constexpr keyent_t keypad(char c, int action_code) {
    uint8_t ch = static_cast<uint8_t>(c), a = static_cast<uint8_t>(action_code);
    return ent({{a, ch, ch, ch, ch, ch, ch, ch}, 0x80}, FLAG_LOCK_N);
}

constexpr keymap_t make_keymap() {
    keymap_t m{};
    m.n_keys = ATKBD_DEFAULT_KEYS;
    for (int i = 0; i < NUM_KEYS; i++) m.key[i] = action(NOP);
    m.key[1] = ent({{27, 27, 27, 27, 27, 27, DBG, 27}, 0x02});
    const char* digits = "1234567890";
    const char* shifted = "!@#$%^&*()";
    for (int i = 0; i < 10; i++) m.key[2 + i] = chr(digits[i], shifted[i], i == 1 ? 0 : i == 5 ? 0x1e : -1);
    m.key[12] = chr('-', '_', 0x1f);
    m.key[13] = chr('=', '+');
    m.key[14] = ctl_pair(8, 127);
    m.key[15] = ent({{9, BTAB, NOP, NOP, 9, BTAB, NOP, NOP}, 0x77});
    const char* row1 = "qwertyuiop";
    for (int i = 0; i < 10; i++) m.key[16 + i] = letter(row1[i]);
    m.key[26] = chr('[', '{', 0x1b);
    m.key[27] = chr(']', '}', 0x1d);
    m.key[28] = ctl_pair(13, 10);
    m.key[29] = action(LCTR);
    const char* row2 = "asdfghjkl";
    for (int i = 0; i < 9; i++) m.key[30 + i] = letter(row2[i]);
    m.key[39] = chr(';', ':');
    m.key[40] = chr('\'', '"');
    m.key[41] = chr('`', '~');
    m.key[42] = action(LSH);
    m.key[43] = chr('\\', '|', 0x1c);
    const char* row3 = "zxcvbnm";
    for (int i = 0; i < 7; i++) m.key[44 + i] = letter(row3[i]);
    m.key[51] = chr(',', '<');
    m.key[52] = chr('.', '>');
    m.key[53] = chr('/', '?');
    m.key[54] = action(RSH);
    m.key[55] = ent({{'*', '*', '*', '*', '*', '*', '*', '*'}, 0});
    m.key[56] = action(LALT);
    m.key[57] = ent({{' ', ' ', 0, 0, ' ', ' ', SUSP, ' '}, 0x02});
    m.key[58] = action(CLK);
    for (int n = 1; n <= 10; n++) m.key[58 + n] = fkey(n);
    m.key[69] = action(NLK);
    m.key[70] = action(SLK);
    const char* pad = "789-456+1230";
    for (int i = 0; i < 12; i++) m.key[71 + i] = keypad(pad[i], fkey_action(49 + i));
    m.key[83] = ent({{127, '.', '.', '.', '.', '.', RBT, RBT}, 0x03}, FLAG_LOCK_N);
    m.key[87] = fkey(11);
    m.key[88] = fkey(12);
    m.key[89] = ctl_pair(13, 10);
    m.key[90] = action(RCTR);
    m.key[91] = ent({{'/', '/', '/', '/', '/', '/', '/', '/'}, 0}, FLAG_LOCK_N);
    m.key[92] = ent({{NEXT, NEXT, DBG, DBG, NOP, NOP, NOP, NOP}, SP});
    m.key[93] = action(RALT);
    constexpr int cursor[] = {49, 50, 51, 53, 55, 57, 58, 59, 60, 61};
    for (int i = 0; i < 10; i++) m.key[94 + i] = action(fkey_action(cursor[i]));
    m.key[103].map[6] = RBT;
    m.key[104] = ent({{SLK, SPSC, SLK, SPSC, SUSP, NOP, SUSP, NOP}, SP});
    for (int i = 0; i < 3; i++) m.key[105 + i] = action(fkey_action(62 + i));
    return m;
}

struct accent_def {
    uint8_t accchar;
    const char* bases;
    uint8_t accented[12];
};

constexpr accent_def accents[NUM_DEADKEYS] = {
    {0x60, "aAeEiIoOuU", {0xe0, 0xc0, 0xe8, 0xc8, 0xec, 0xcc, 0xf2, 0xd2, 0xf9, 0xd9}},
    {0xb4, "aAeEiIoOuUyY", {0xe1, 0xc1, 0xe9, 0xc9, 0xed, 0xcd, 0xf3, 0xd3, 0xfa, 0xda, 0xfd, 0xdd}},
    {0x5e, "aAeEiIoOuU", {0xe2, 0xc2, 0xea, 0xca, 0xee, 0xce, 0xf4, 0xd4, 0xfb, 0xdb}},
    {0x7e, "aAnNoO", {0xe3, 0xc3, 0xf1, 0xd1, 0xf5, 0xd5}},
    {0, "", {}},
    {0, "", {}},
    {0, "", {}},
    {0xa8, "aAeEiIoOuUy", {0xe4, 0xc4, 0xeb, 0xcb, 0xef, 0xcf, 0xf6, 0xd6, 0xfc, 0xdc, 0xff}},
    {0, "", {}},
    {0xb0, "aA", {0xe5, 0xc5}},
    {0xb8, "cC", {0xe7, 0xc7}},
    {0, "", {}},
    {0, "", {}},
    {0, "", {}},
    {0, "", {}},
};

constexpr accentmap_t make_accentmap() {
    accentmap_t m{};
    m.n_accs = NUM_DEADKEYS;
    for (int a = 0; a < NUM_DEADKEYS; a++) {
        m.acc[a].accchar = accents[a].accchar;
        for (int i = 0; accents[a].bases[i] != '\0'; i++) {
            m.acc[a].map[i][0] = static_cast<uint8_t>(accents[a].bases[i]);
            m.acc[a].map[i][1] = accents[a].accented[i];
        }
    }
    return m;
}

constexpr fkeytab_t fk(const char* s) {
    fkeytab_t f{};
    uint8_t n = 0;
    while (s[n] != '\0') {
        f.str[n] = static_cast<uint8_t>(s[n]);
        n++;
    }
    f.len = n;
    return f;
}

constexpr fkeytab_t esc_bracket(char c) {
    fkeytab_t f{};
    f.str[0] = 27;
    f.str[1] = '[';
    f.str[2] = static_cast<uint8_t>(c);
    f.len = 3;
    return f;
}

struct fkey_table {
    fkeytab_t t[ATKBD_FKEYS];
};

constexpr fkey_table make_fkeytab() {
    fkey_table f{};
    for (int i = 0; i < 14; i++) f.t[i] = esc_bracket(static_cast<char>(0x4d + i));
    for (int i = 0; i < 26; i++) f.t[14 + i] = esc_bracket(static_cast<char>(0x61 + i));
    const char last8[] = {0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x7b};
    for (int i = 0; i < 8; i++) f.t[40 + i] = esc_bracket(last8[i]);
    // Cursor and keypad keys 49-64: the single bytes stand for the keypad's minus, plus, delete.
    const char cursor[] = "HAI-DEC+FBGL\x7fJ~}";
    for (int i = 0; i < 16; i++) {
        char c = cursor[i];
        f.t[48 + i] = (c == '-' || c == '+' || c == 0x7f) ? fk(c == '-' ? "-" : c == '+' ? "+" : "\x7f")
                                                          : esc_bracket(c);
    }
    return f;
}

constexpr fkey_table atkbd_fkeys = make_fkeytab();

}  // namespace

constinit const keymap_t key_map = make_keymap();
constinit const accentmap_t accent_map = make_accentmap();
const fkeytab_t* const fkey_tab = atkbd_fkeys.t;

}  // namespace rk
