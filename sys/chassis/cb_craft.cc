// The craft panel. The craft semaphore serialises whole user operations; each register access
// takes the bus node's lock, so bus users and the panel interleave per register. Positions
// come from the file offset: a negative one is refused before anything is sent.
#include "chassis/cb_craft.h"

#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"

namespace rk {

uint8_t shadow_buf[CRAFT_CHARS];
int panel_installed, panel_in_count, panel_init_failed, craft_reads, craft_writes, lcd_busy_err;
int custom_char_flag;
const craft_panel* craft_attached;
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

const craft_panel* panel() { return craft_attached; }
bool present_bit() { return panel()->presence_bit(); }
bool master() { return panel()->master == nullptr || panel()->master(); }

void craft_delay(int usec) {
    if (craft_initial_attach || usec < 100) {
        DELAY(usec);
        return;
    }
    int t = static_cast<int>(static_cast<int64_t>(usec) * hz / 1000000);
    (void)craft_sleep(&craft_initial_attach, CRAFT_PRI, "devbsy", t + 1);
}

[[nodiscard]] int lcd_busy() {
    if (!master()) return EBUSY;
    for (int i = 0; i < LCD_POLLS; i++) {
        uint8_t v;
        if (int e = panel()->read("LCD BUSYWAIT", panel()->instr, &v); e != 0) return e;
        if (!(v & LCD_BUSY)) return 0;
        DELAY(20);
    }
    lcd_busy_err++;
    return EBUSY;
}

// One register access under the bus lock, then the register's settling wait.
[[nodiscard]] int reg_write(crv_slot* s, const char* msg, uint32_t reg, uint32_t v, bool wait_lcd, int usec) {
    if (int e = crv_buslock_take(panel()->lock, s, SLOT_BUS); e != 0) return e;
    int error = wait_lcd ? lcd_busy() : 0;
    if (error == 0) error = panel()->write(msg, reg, v);
    if (int e = crv_buslock_release(panel()->lock, s, SLOT_BUS); e != 0 && error == 0) error = e;
    if (error == 0) craft_delay(usec);
    return error;
}

[[nodiscard]] int reg_read(crv_slot* s, const char* msg, uint32_t reg, bool wait_lcd, uint8_t* out) {
    if (int e = crv_buslock_take(panel()->lock, s, SLOT_BUS); e != 0) return e;
    *out = 0;
    int error = wait_lcd ? lcd_busy() : 0;
    if (error == 0) error = panel()->read(msg, reg, out);
    if (int e = crv_buslock_release(panel()->lock, s, SLOT_BUS); e != 0 && error == 0) error = e;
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
    return reg_write(s, "FPM SETCURSOR", panel()->instr, instr, true, 40);
}

[[nodiscard]] int put_char(crv_slot* s, int64_t pos, uint8_t c, bool raw) {
    if (int e = set_cursor(s, pos, raw); e != 0) return e;
    if (int e = reg_write(s, "CRAFT(WR)", panel()->data, to_lcd(c), true, 40); e != 0) return e;
    craft_writes++;
    return 0;
}

[[nodiscard]] int sema_take(crv_slot* s) { return crv_buslock_take(&craft_busy, s, SLOT_SEMA); }
void sema_release(crv_slot* s) { (void)crv_buslock_release(&craft_busy, s, SLOT_SEMA); }

[[nodiscard]] int init_step(crv_slot* s, const char* what, uint32_t reg, uint32_t v, bool wait_lcd, int usec) {
    int e = reg_write(s, "init fpm lcd display:", reg, v, wait_lcd, usec);
    if (e != 0) log(LOG_ERR, "%s %s - craft panel %s\n", INIT_MSG, panel()->bus_err, what);
    return e;
}

[[nodiscard]] int load_custom_chars(crv_slot* s) {
    custom_char_flag = 0;
    if (int e = init_step(s, "custom character address", panel()->instr, 0x40, true, 64); e != 0) return e;
    for (int row = 0; row < 64; row++) {
        if (reg_write(s, "init fpm lcd display:", panel()->data, craft_custom_chars[row / 8][row % 8], true, 64) != 0) {
            log(LOG_WARNING, "%s %s - craft panel custom character load (char # %d)\n", INIT_MSG, panel()->bus_err,
                row);
            return 0;
        }
    }
    custom_char_flag = 1;
    return 0;
}

[[nodiscard]] int init_steps(crv_slot* s) {
    const craft_panel* pn = panel();
    if (int e = init_step(s, "enable power", pn->power, 0x11, false, 100000); e != 0) return e;
    for (int i = 0; i < 3; i++)
        if (int e = init_step(s, "init", pn->instr, 0x38, false, 5000); e != 0) return e;
    static const struct {
        const char* what;
        uint32_t instr;
        int usec;
    } setup[] = {{"display off cmd", 0x08, 64}, {"display on cmd", 0x0c, 64}, {"inc addr cmd", 0x06, 64},
                 {"clear display cmd", 0x01, 10000}};
    for (const auto& st : setup)
        if (int e = init_step(s, st.what, pn->instr, st.instr, true, st.usec); e != 0) return e;
    if (int e = load_custom_chars(s); e != 0) return e;
    if (int e = init_step(s, "set display data cmd", pn->instr, 0x80, true, 64); e != 0) return e;
    const uint32_t leds[3][2] = {{pn->red, led_red}, {pn->green, led_green}, {pn->system, led_system}};
    for (const auto& l : leds)
        if (int e = init_step(s, "LED cmd", l[0], l[1], false, 10); e != 0) return e;
    for (int p = 0; p < CRAFT_CHARS; p++)
        if (shadow_buf[p] != 0)
            if (int e = put_char(s, p, shadow_buf[p], false); e != 0) return e;
    return 0;
}

[[nodiscard]] int init_panel(crv_slot* s) {
    if (!*panel()->bus_ready) return ENXIO;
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
    if (!present_bit() || !master()) {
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
    if (craft_attached == nullptr || !*panel()->bus_ready) return ENXIO;
    return crv_slots_open(&craft_slots, p->p_pid);
}

int craft_close() {
    crv_slots_close(&craft_slots);
    wakeup(&craft_busy);
    if (panel() != nullptr) wakeup(panel()->lock);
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
        if (int e = reg_read(s, "CRAFT(RD)", panel()->data, true, &c); e != 0) return e;
        craft_delay(40);
        c = from_lcd(c);
        craft_reads++;
        if (!raw) shadow_buf[p] = c;
        craft_slots.data[i] = c;
    }
    return uiomove(craft_slots.data, n, uio);
}

int craft_rw(uio* uio, proc* p) {
    crv_slot_use use(&craft_slots, p->p_pid);
    crv_slot* s = use.slot();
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
    if (reg == CRAFT_NO_REG) return ENODEV;
    if (!panel_present(s)) return EAGAIN;
    if (int e = sema_take(s); e != 0) return e;
    int error = reg_write(s, "FPD ioctl:", reg, v, true, usec);
    sema_release(s);
    return error;
}

[[nodiscard]] int panel_read(crv_slot* s, uint32_t reg, uint8_t* out) {
    if (reg == CRAFT_NO_REG) return ENODEV;
    if (!panel_present(s)) return EAGAIN;
    if (int e = sema_take(s); e != 0) return e;
    int error = reg_read(s, reg == panel()->info ? "GET FP INFO" : "FPD ioctl:", reg, false, out);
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
        int e = panel_write(s, panel()->instr, t.instr, t.usec);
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
    crv_slot_use use(&craft_slots, p->p_pid);
    crv_slot* s = use.slot();
    if (s == nullptr) return EINVAL;
    auto b = static_cast<uint8_t>(data[0]);
    const craft_panel* pn = panel();
    switch (cmd) {
    case CRAFTIOC_NOWAIT: s->flags |= CRV_SLOT_NOWAIT; return 0;
    case CRAFTIOC_SIZE: {
        const uint16_t size[2] = {CRAFT_COLS, CRAFT_ROWS};
        void* to;
        memcpy(&to, data, sizeof to);
        return copyout(size, to, sizeof size);
    }
    case CRAFTIOC_DISPLAY: return display_command(s, b);
    case CRAFTIOC_RED: return set_led(s, pn->red, &led_red, b);
    case CRAFTIOC_GREEN: return set_led(s, pn->green, &led_green, b);
    case CRAFTIOC_SYSTEM: return set_led(s, pn->system, &led_system, b);
    case CRAFTIOC_INFO: return readback(s, data, pn->info, 0x0f);
    case CRAFTIOC_STATS: return craft_stats_out(data);
    case CRAFTIOC_RD_RED: return readback(s, data, pn->red, 0xff);
    case CRAFTIOC_RD_GREEN: return readback(s, data, pn->green, 0xff);
    case CRAFTIOC_RD_SYSTEM: return readback(s, data, pn->system, 0xff);
    case CRAFTIOC_SYSBIT: {
        if (b < 1 || b > 16) return EINVAL;
        auto bit = static_cast<uint8_t>(1u << ((b - 1) / 2));
        auto v = static_cast<uint8_t>((b & 1) ? led_system | bit : led_system & ~bit);
        return set_led(s, pn->system, &led_system, v);
    }
    case CRAFTIOC_SIB_RED: return set_led(s, pn->sib_red, &led_sib_red, b & 0x1f);
    case CRAFTIOC_RD_SIB_RED: return readback(s, data, pn->sib_red, 0x1f);
    case CRAFTIOC_SIB_GREEN: return set_led(s, pn->sib_green, &led_sib_green, b & 0x1f);
    case CRAFTIOC_RD_SIB_GREEN: return readback(s, data, pn->sib_green, 0x1f);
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

int craft_attach(const craft_panel* pn) {
    if (craft_attached != nullptr) return EBUSY;
    craft_forget();
    if (!*pn->bus_ready) {
        log(LOG_ERR, "%s craft driver depends on %s driver, cannot attach\n", INIT_MSG, pn->bus);
        return ENXIO;
    }
    if (!pn->mapped()) {
        log(LOG_ERR, "%s craft driver depends on %s driver, cannot attach\n", INIT_MSG, pn->board);
        return ENXIO;
    }
    craft_attached = pn;
    (void)make_dev(pn->node, 3, UID_ROOT, GID_WHEEL, 0600, "craft");
    craft_initial_attach = 1;
    crv_slot boot = {};
    boot.pid = 1;
    if (panel_present(&boot)) ch_prs_shadow = 1;
    else if (pn->log_absent) log(LOG_ERR, "%s panel not present\n", INIT_MSG);
    craft_initial_attach = 0;
    return 0;
}

int cb_craft_attach() { return craft_attach(&cb_panel); }
int mcs_craft_attach() { return craft_attach(&mcs_panel); }
int scs_craft_attach() { return craft_attach(&scs_panel); }

}  // namespace

const cb_subdev cb_craft_sw = {cb_craft_attach, craft_open, craft_close, craft_rw, craft_ioctl, craft_reads_only};
const cb_subdev mcs_craft_sw = {mcs_craft_attach, craft_open, craft_close, craft_rw, craft_ioctl, craft_reads_only};
const cb_subdev scs_craft_sw = {scs_craft_attach, craft_open, craft_close, craft_rw, craft_ioctl, craft_reads_only};

bool craft_presence_changed() {
    if (craft_attached == nullptr || !panel()->mapped()) return false;
    int bit = present_bit() ? 1 : 0;
    if (bit == ch_prs_shadow) return false;
    if (!bit) panel_installed = 0;
    ch_prs_shadow = bit;
    return true;
}

void craft_forget() {
    craft_attached = nullptr;
    crv_slots_close(&craft_slots);
    memset(shadow_buf, ' ', sizeof shadow_buf);
    craft_busy.holder = nullptr;
    panel_installed = panel_in_count = panel_init_failed = craft_reads = craft_writes = lcd_busy_err = 0;
    custom_char_flag = 0;
    led_red = led_green = led_system = led_sib_red = led_sib_green = 0;
    ch_prs_shadow = 0;
}

}  // namespace rk
