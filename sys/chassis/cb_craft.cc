// The CB's craft panel. The craft semaphore serialises whole user operations; each register
// access takes the GBUS node's lock, so GBUS users and the panel interleave per register.
// Positions come from the file offset: a negative one is refused before anything is sent.
#include "chassis/cb_craft.h"

#include "chassis/cb.h"
#include "chassis/cb_gbus.h"
#include "chassis/crv_slots.h"
#include "kern/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/kernel.h"
#include "kern/shutdown.h"

namespace rk {

uint8_t shadow_buf[CRAFT_CHARS];
int panel_installed, panel_in_count, panel_init_failed, craft_reads, craft_writes, lcd_busy_err;
int custom_char_flag;
int (*craft_sleep)(const void* chan, int pri, const char* wmesg, int timo) = tsleep;

const uint8_t craft_custom_chars[8][8] = {
    {0x00, 0x00, 0x00, 0x1f, 0x1f, 0x0e, 0x04, 0x00}, {0x00, 0x04, 0x0e, 0x1f, 0x1f, 0x00, 0x00, 0x00},
    {0x00, 0x0c, 0x0e, 0x0f, 0x0e, 0x0c, 0x00, 0x00}, {0x00, 0x06, 0x0e, 0x1e, 0x0e, 0x06, 0x00, 0x00},
    {0x00, 0x00, 0x0f, 0x11, 0x11, 0x0f, 0x01, 0x0e}, {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0c},
    {0x00, 0x00, 0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x0e},
};

int log2phy_disp_pos(int pos) {
    if (pos < 20) return pos;
    if (pos < 40) return pos + 44;
    if (pos < 60) return pos - 20;
    return pos + 24;
}

namespace {

constexpr uint8_t SLOT_SEMA = 1, SLOT_BUS = 4, SLOT_RAW = 8;
constexpr int CRAFT_NSLOTS = 10, LCD_POLLS = 5, CRAFT_PRI = 15;
constexpr const char* INIT_MSG = "init fpm lcd display:";
constexpr char DESCENDERS[4] = {'g', 'j', 'p', 'y'};

crv_slots craft_slots = {CRAFT_NSLOTS, CRAFT_CHARS, nullptr, nullptr};
crv_buslock craft_busy = {nullptr, "craftsem"};
uint8_t led_red, led_green, led_system, led_sib_red, led_sib_green;
int ch_prs_shadow, craft_initial_attach;

bool present_bit() { return (cb_rd8(CB_PRESENCE) & CB_PRESENCE_FPM) != 0; }

void craft_delay(int usec) {
    if (craft_initial_attach || usec < 100) {
        DELAY(usec);
        return;
    }
    int t = static_cast<int>(static_cast<int64_t>(usec) * hz / 1000000);
    (void)craft_sleep(&craft_initial_attach, CRAFT_PRI, "devbsy", t + 1);
}

[[nodiscard]] int lcd_busy() {
    if (!cb_master()) return EBUSY;
    for (int i = 0; i < LCD_POLLS; i++) {
        uint32_t v;
        if (int e = gbus_read_word("LCD BUSYWAIT", FPM_BASE + FPM_LCD_INSTR, &v); e != 0) return e;
        if (!(v & LCD_BUSY)) return 0;
        DELAY(20);
    }
    lcd_busy_err++;
    return EBUSY;
}

// One register access under the GBUS lock, then the register's settling wait.
[[nodiscard]] int reg_write(crv_slot* s, const char* msg, uint32_t reg, uint32_t v, bool wait_lcd, int usec) {
    if (int e = crv_buslock_take(&gbus_lock, s, SLOT_BUS); e != 0) return e;
    int error = wait_lcd ? lcd_busy() : 0;
    if (error == 0) error = gbus_write_word(msg, FPM_BASE + reg, v);
    if (int e = crv_buslock_release(&gbus_lock, s, SLOT_BUS); e != 0 && error == 0) error = e;
    if (error == 0) craft_delay(usec);
    return error;
}

[[nodiscard]] int reg_read(crv_slot* s, const char* msg, uint32_t reg, bool wait_lcd, uint8_t* out) {
    if (int e = crv_buslock_take(&gbus_lock, s, SLOT_BUS); e != 0) return e;
    uint32_t v = 0;
    int error = wait_lcd ? lcd_busy() : 0;
    if (error == 0) error = gbus_read_word(msg, FPM_BASE + reg, &v);
    if (int e = crv_buslock_release(&gbus_lock, s, SLOT_BUS); e != 0 && error == 0) error = e;
    *out = static_cast<uint8_t>(v);
    return error;
}

uint8_t to_lcd(uint8_t c) {
    if (custom_char_flag)
        for (int i = 0; i < 4; i++)
            if (c == DESCENDERS[i]) return static_cast<uint8_t>(4 + i);
    return c;
}

uint8_t from_lcd(uint8_t c) { return custom_char_flag && c >= 4 && c <= 7 ? static_cast<uint8_t>(DESCENDERS[c - 4]) : c; }

// Raw mode addresses the character memory; otherwise the display positions 0-79.
[[nodiscard]] int set_cursor(crv_slot* s, int64_t pos, bool raw) {
    uint32_t instr;
    if (raw) {
        if (pos < 0 || pos >= 0x40) return EIO;
        instr = 0x40 | static_cast<uint32_t>(pos);
    } else {
        if (pos < 0 || pos >= CRAFT_CHARS) return EIO;
        instr = 0x80 | static_cast<uint32_t>(log2phy_disp_pos(static_cast<int>(pos)));
    }
    return reg_write(s, "FPM SETCURSOR", FPM_LCD_INSTR, instr, true, 40);
}

[[nodiscard]] int put_char(crv_slot* s, int64_t pos, uint8_t c, bool raw) {
    if (int e = set_cursor(s, pos, raw); e != 0) return e;
    if (int e = reg_write(s, "CRAFT(WR)", FPM_LCD_DATA, to_lcd(c), true, 40); e != 0) return e;
    craft_writes++;
    return 0;
}

[[nodiscard]] int sema_take(crv_slot* s) { return crv_buslock_take(&craft_busy, s, SLOT_SEMA); }
void sema_release(crv_slot* s) { (void)crv_buslock_release(&craft_busy, s, SLOT_SEMA); }

[[nodiscard]] int init_step(crv_slot* s, const char* what, uint32_t reg, uint32_t v, bool wait_lcd, int usec) {
    int e = reg_write(s, "init fpm lcd display:", reg, v, wait_lcd, usec);
    if (e != 0) log(LOG_ERR, "%s %s - craft panel %s\n", INIT_MSG, "GBUS write error", what);
    return e;
}

[[nodiscard]] int load_custom_chars(crv_slot* s) {
    custom_char_flag = 0;
    if (int e = init_step(s, "custom character address", FPM_LCD_INSTR, 0x40, true, 64); e != 0) return e;
    for (int row = 0; row < 64; row++) {
        if (reg_write(s, "init fpm lcd display:", FPM_LCD_DATA, craft_custom_chars[row / 8][row % 8], true, 64) != 0) {
            log(LOG_WARNING, "%s %s - craft panel custom character load (char # %d)\n", INIT_MSG, "GBUS write error", row);
            return 0;
        }
    }
    custom_char_flag = 1;
    return 0;
}

[[nodiscard]] int init_steps(crv_slot* s) {
    if (int e = init_step(s, "enable power", FPM_POWER, 0x11, false, 100000); e != 0) return e;
    for (int i = 0; i < 3; i++)
        if (int e = init_step(s, "init", FPM_LCD_INSTR, 0x38, false, 5000); e != 0) return e;
    static const struct {
        const char* what;
        uint32_t instr;
        int usec;
    } setup[] = {{"display off cmd", 0x08, 64}, {"display on cmd", 0x0c, 64}, {"inc addr cmd", 0x06, 64},
                 {"clear display cmd", 0x01, 10000}};
    for (const auto& st : setup)
        if (int e = init_step(s, st.what, FPM_LCD_INSTR, st.instr, true, st.usec); e != 0) return e;
    if (int e = load_custom_chars(s); e != 0) return e;
    if (int e = init_step(s, "set display data cmd", FPM_LCD_INSTR, 0x80, true, 64); e != 0) return e;
    const uint32_t leds[3][2] = {{FPM_LED_RED, led_red}, {FPM_LED_GREEN, led_green}, {FPM_LED_SYSTEM, led_system}};
    for (const auto& l : leds)
        if (int e = init_step(s, "LED cmd", l[0], l[1], false, 10); e != 0) return e;
    for (int p = 0; p < CRAFT_CHARS; p++)
        if (shadow_buf[p] != 0)
            if (int e = put_char(s, p, shadow_buf[p], false); e != 0) return e;
    return 0;
}

[[nodiscard]] int init_panel(crv_slot* s) {
    if (!gbus_init_done) return ENXIO;
    if (s == nullptr) return EINVAL;
    if (int e = sema_take(s); e != 0) {
        log(LOG_ERR, "%s request craft semaphore failed\n", INIT_MSG);
        return e;
    }
    int error = init_steps(s);
    if (error == EBUSY) log(LOG_ERR, "%s busy timeout\n", INIT_MSG);
    sema_release(s);
    return error;
}

bool panel_present(crv_slot* s) {
    if (!present_bit() || !cb_master()) {
        panel_installed = 0;
        return false;
    }
    if (panel_installed) return true;
    if (init_panel(s) == 0) {
        panel_installed = 1;
        panel_in_count++;
    } else {
        panel_init_failed++;
    }
    return panel_installed != 0;
}

int craft_open(proc* p) {
    if (!gbus_init_done) return ENXIO;
    return crv_slots_open(&craft_slots, p->p_pid);
}

int craft_close() {
    crv_slots_close(&craft_slots);
    return 0;
}

[[nodiscard]] int craft_write(crv_slot* s, uio* uio) {
    int64_t off = uio->uio_offset;
    bool raw = s->flags & SLOT_RAW;
    int n = uio->uio_resid < CRAFT_CHARS ? uio->uio_resid : CRAFT_CHARS;
    if (int e = uiomove(craft_slots.data, n, uio); e != 0) return e;
    int error = 0;
    for (int i = 0; i < n && error == 0; i++) {
        int64_t p = off + i;
        uint8_t c = craft_slots.data[i];
        if (!raw && p >= CRAFT_CHARS) error = EIO;
        else if (raw || c != shadow_buf[p]) {
            error = put_char(s, p, c, raw);
            if (error == 0 && !raw) shadow_buf[p] = c;
        }
    }
    return error;
}

[[nodiscard]] int craft_read(crv_slot* s, uio* uio) {
    int64_t off = uio->uio_offset;
    bool raw = s->flags & SLOT_RAW;
    int n = uio->uio_resid < CRAFT_CHARS ? uio->uio_resid : CRAFT_CHARS;
    for (int i = 0; i < n; i++) {
        int64_t p = off + i;
        if (int e = set_cursor(s, p, raw); e != 0) return e;
        uint8_t c;
        if (int e = reg_read(s, "CRAFT(RD)", FPM_LCD_DATA, true, &c); e != 0) return e;
        craft_delay(40);
        c = from_lcd(c);
        craft_reads++;
        if (!raw) shadow_buf[p] = c;
        craft_slots.data[i] = c;
    }
    return uiomove(craft_slots.data, n, uio);
}

int craft_rw(uio* uio, proc* p) {
    crv_slot* s = crv_slots_find(&craft_slots, p->p_pid);
    if (s == nullptr || uio->uio_offset < 0) return EINVAL;
    if (!panel_present(s)) return EAGAIN;
    // Every position from here on is past the display: the first byte would fail.
    if (uio->uio_offset >= CRAFT_CHARS && uio->uio_resid > 0) return EIO;
    if (int e = sema_take(s); e != 0) return e;
    int error = uio->uio_rw == UIO_WRITE ? craft_write(s, uio) : craft_read(s, uio);
    sema_release(s);
    return error;
}

// A panel instruction or register write under the semaphore.
[[nodiscard]] int panel_write(crv_slot* s, uint32_t reg, uint32_t v, int usec) {
    if (!panel_present(s)) return EAGAIN;
    if (int e = sema_take(s); e != 0) return e;
    int error = reg_write(s, "FPD ioctl:", reg, v, true, usec);
    sema_release(s);
    return error;
}

[[nodiscard]] int panel_read(crv_slot* s, uint32_t reg, uint8_t* out) {
    if (!panel_present(s)) return EAGAIN;
    if (int e = sema_take(s); e != 0) return e;
    int error = reg_read(s, reg == FPM_INFO ? "GET FP INFO" : "FPD ioctl:", reg, false, out);
    sema_release(s);
    return error;
}

[[nodiscard]] int set_led(crv_slot* s, uint32_t reg, uint8_t* shadow, uint8_t v) {
    int e = panel_write(s, reg, v, 10);
    if (e == 0) *shadow = v;
    return e;
}

[[nodiscard]] int copy_byte_out(caddr_t data, uint8_t v) {
    void* to;
    memcpy(&to, data, sizeof to);
    return copyout(&v, to, 1);
}

[[nodiscard]] int readback(crv_slot* s, caddr_t data, uint32_t reg, uint8_t mask) {
    uint8_t v;
    if (int e = panel_read(s, reg, &v); e != 0) return e;
    return copy_byte_out(data, static_cast<uint8_t>(v & mask));
}

[[nodiscard]] int display_command(crv_slot* s, uint8_t cmd) {
    static const struct {
        uint8_t cmd, instr;
        int usec;
    } table[] = {{CRAFT_CMD_CLEAR, 0x01, 1640}, {CRAFT_CMD_HOME, 0x02, 1640}, {CRAFT_CMD_ON_BLINK, 0x0f, 40},
                 {CRAFT_CMD_ON_CURSOR, 0x0e, 40}, {CRAFT_CMD_OFF, 0x08, 40}, {CRAFT_CMD_ON, 0x0c, 40}};
    if (cmd == CRAFT_CMD_COOKED) s->flags &= static_cast<uint8_t>(~SLOT_RAW);
    if (cmd == CRAFT_CMD_RAW) s->flags |= SLOT_RAW;
    for (const auto& t : table) {
        if (t.cmd != cmd) continue;
        int e = panel_write(s, FPM_LCD_INSTR, t.instr, t.usec);
        if (e == 0 && cmd == CRAFT_CMD_CLEAR) memset(shadow_buf, ' ', sizeof shadow_buf);
        return e;
    }
    return 0;
}

[[nodiscard]] int craft_stats_out(caddr_t data) {
    craft_stats st = {craft_reads, craft_writes, lcd_busy_err, panel_installed, panel_in_count, panel_init_failed,
                      crv_slots_live(&craft_slots), 0};
    void* to;
    memcpy(&to, data, sizeof to);
    return copyout(&st, to, sizeof st);
}

int craft_ioctl(u_long cmd, caddr_t data, proc* p) {
    crv_slot* s = crv_slots_find(&craft_slots, p->p_pid);
    if (s == nullptr) return EINVAL;
    auto b = static_cast<uint8_t>(data[0]);
    switch (cmd) {
    case CRAFTIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case CRAFTIOC_SIZE: {
        const uint16_t size[2] = {CRAFT_COLS, CRAFT_ROWS};
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(size, to, sizeof size);
    }
    case CRAFTIOC_DISPLAY: return display_command(s, b);
    case CRAFTIOC_RED: return set_led(s, FPM_LED_RED, &led_red, b);
    case CRAFTIOC_GREEN: return set_led(s, FPM_LED_GREEN, &led_green, b);
    case CRAFTIOC_SYSTEM: return set_led(s, FPM_LED_SYSTEM, &led_system, b);
    case CRAFTIOC_INFO: return readback(s, data, FPM_INFO, 0x0f);
    case CRAFTIOC_STATS: return craft_stats_out(data);
    case CRAFTIOC_RD_RED: return readback(s, data, FPM_LED_RED, 0xff);
    case CRAFTIOC_RD_GREEN: return readback(s, data, FPM_LED_GREEN, 0xff);
    case CRAFTIOC_RD_SYSTEM: return readback(s, data, FPM_LED_SYSTEM, 0xff);
    case CRAFTIOC_SYSBIT: {
        if (b < 1 || b > 16) return EINVAL;
        auto bit = static_cast<uint8_t>(1u << ((b - 1) / 2));
        auto v = static_cast<uint8_t>((b & 1) ? led_system | bit : led_system & ~bit);
        return set_led(s, FPM_LED_SYSTEM, &led_system, v);
    }
    case CRAFTIOC_SIB_RED: return set_led(s, FPM_LED_SIB_RED, &led_sib_red, b & 0x1f);
    case CRAFTIOC_RD_SIB_RED: return readback(s, data, FPM_LED_SIB_RED, 0x1f);
    case CRAFTIOC_SIB_GREEN: return set_led(s, FPM_LED_SIB_GREEN, &led_sib_green, b & 0x1f);
    case CRAFTIOC_RD_SIB_GREEN: return readback(s, data, FPM_LED_SIB_GREEN, 0x1f);
    case CRAFTIOC_REINIT:
        memset(shadow_buf, 0, sizeof shadow_buf);
        return init_panel(s);
    default: return ENODEV;
    }
}

bool craft_reads_only(u_long cmd) {
    switch (cmd) {
    case CRAFTIOC_SIZE:
    case CRAFTIOC_INFO:
    case CRAFTIOC_STATS:
    case CRAFTIOC_RD_RED:
    case CRAFTIOC_RD_GREEN:
    case CRAFTIOC_RD_SYSTEM:
    case CRAFTIOC_RD_SIB_RED:
    case CRAFTIOC_RD_SIB_GREEN: return true;
    default: return false;
    }
}

int craft_attach() {
    craft_forget();
    if (!gbus_init_done) {
        log(LOG_ERR, "%s craft driver depends on GBUS driver, cannot attach\n", INIT_MSG);
        return ENXIO;
    }
    if (cb_fpga_map == nullptr) {
        log(LOG_ERR, "%s craft driver depends on CB FPGA driver, cannot attach\n", INIT_MSG);
        return ENXIO;
    }
    (void)make_dev(&cb_cdevsw, 3, UID_ROOT, GID_WHEEL, 0600, "craft");
    craft_initial_attach = 1;
    crv_slot boot = {};
    boot.pid = 1;
    if (panel_present(&boot)) ch_prs_shadow = 1;
    craft_initial_attach = 0;
    return 0;
}

}  // namespace

const cb_subdev cb_craft_sw = {craft_attach, craft_open, craft_close, craft_rw, craft_ioctl, craft_reads_only};

bool cb_craft_presence_changed() {
    if (cb_fpga_map == nullptr) return false;
    int bit = present_bit() ? 1 : 0;
    if (bit == ch_prs_shadow) return false;
    if (!bit) panel_installed = 0;
    ch_prs_shadow = bit;
    return true;
}

void craft_forget() {
    crv_slots_close(&craft_slots);
    memset(shadow_buf, ' ', sizeof shadow_buf);
    craft_busy.holder = nullptr;
    panel_installed = panel_in_count = panel_init_failed = craft_reads = craft_writes = lcd_busy_err = 0;
    custom_char_flag = 0;
    led_red = led_green = led_system = led_sib_red = led_sib_green = 0;
    ch_prs_shadow = 0;
}

}  // namespace rk
