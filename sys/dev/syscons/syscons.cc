// The system console: probing and attaching the unit, its screens and their terminal devices
// "ttyv0".."ttyvf" and "consolectl", kernel output through the console driver, user output
// through the emulator, and the console's general ioctls.
#include "dev/syscons/syscons.h"
#include "dev/syscons/scmouse.h"
#include "dev/syscons/scvt.h"

#include "dev/bus/hints.h"
#include "dev/fb/vgareg.h"
#include "dev/kbd/kbdreg.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/frame.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {

int sc_console_unit = -1;
scr_stat* sc_console;
tty* sc_console_tty;
void* kernel_console_ts;
int sc_malloc;
int scrn_blank_time;
int run_scrn_saver;
int saver_mode;
int enable_panic_key;
int shutdown_in_progress;
int sc_debugger;
int (*sc_user_ioctl)(tty* tp, u_long cmd, caddr_t data, int flag, proc* p);

SYSCTL_INT(_machdep, OID_AUTO, enable_panic_key, CTLFLAG_RW, &enable_panic_key, 0);

namespace {

// The console's storage before the allocator works: one 80x25 screen.
constexpr int SC_BUFFER_CELLS = 80 * 25;
sc_softc main_softc;
scr_stat main_console;
specinfo* main_devs[MAXCONS];
tty main_tty;
uint16_t sc_buffer[SC_BUFFER_CELLS];
uint8_t font_8[256 * 8], font_14[256 * 14], font_16[256 * 16];

struct {
    int cursor_start, cursor_end, shift_state, bell_pitch;
} bios_value;
bool bios_read;

constexpr u_long KDMKTONE = 0x20004b08, KIOCSOUND = 0x20004b3f, KDENABIO = 0x20004b3c, KDDISABIO = 0x20004b3d,
                 CONS_CURRENT = 0x40046300, CONS_IDLE = 0x4004630b, CONS_GETVERS = 0x4004634a,
                 CONS_BLANKTIME = 0x80046304, CONS_SAVERMODE = 0x8004630c, CONS_SAVERSTART = 0x8004630d,
                 CONS_CURSORTYPE = 0x80046307, CONS_BELLTYPE = 0x80046308, GIO_SCRNMAP = 0x41006b02,
                 PIO_SCRNMAP = 0x81006b03, GIO_FONT8x8 = 0x48006341, GIO_FONT8x14 = 0x4e006343,
                 GIO_FONT8x16 = 0x50006345, PIO_FONT8x8 = 0x88006340, PIO_FONT8x14 = 0x8e006342,
                 PIO_FONT8x16 = 0x90006344, CONS_GETINFO = 0xc0146349, CONS_SETTERM = 0x80686371,
                 CONS_GETTERM = 0xc0686370;
constexpr int MAX_BLANKTIME = 7 * 24 * 60 * 60;
constexpr uint32_t PSL_IOPL = 0x3000;

uint8_t bios_byte(uint32_t off) { return *reinterpret_cast<volatile uint8_t*>(vga_plat->isa_addr(off)); }

void sc_get_bios_values() {
    if (bios_read) return;
    bios_read = true;
    bios_value.bell_pitch = 800;
    if (vga_plat == nullptr) return;
    bios_value.cursor_start = bios_byte(0x461);
    bios_value.cursor_end = bios_byte(0x460);
    int shift = bios_byte(0x417);
    bios_value.shift_state = ((shift & 0x40) ? 0x1 : 0) | ((shift & 0x20) ? NLKED : 0) | ((shift & 0x10) ? SLKED : 0);
}

int scdevtounit(specinfo* dev) {
    int vty = minor(dev);
    if (vty == SC_CONSOLECTL) return sc_console != nullptr ? sc_console->sc->unit : -1;
    if (vty < 0 || vty >= sc_max_unit() * MAXCONS) return -1;
    // One unit has a softc: the hinted one, whatever its number.
    if (!(main_softc.flags & SC_INIT_DONE) || vty / MAXCONS != main_softc.unit) return -1;
    return vty / MAXCONS;
}

void scstart(tty* tp);
int scparam(tty* tp, termios* t);

int scvidprobe(int unit, int flags, bool cons) {
    (void)flags;
    vid_configure(cons ? 1 : 0);
    if (vid_find_adapter("*", unit) < 0) {
        if (bootverbose) printf("sc%d: no video adapter is found.\n", unit);
        return ENXIO;
    }
    return 0;
}

// The console works without a keyboard (one may come later): the answer does not matter.
bool sckbdprobe(int unit, int flags, bool cons) {
    (void)flags;
    constexpr int PROBE_ONLY = 0x10000;  // the console's probe: the hardware is set up later
    (void)kbd_configure(cons ? PROBE_ONLY : 0);
    return kbd_find_keyboard("*", unit) >= 0;
}

// The screen a device shows, made on first open; consolectl shows the console's.
scr_stat* alloc_scp(sc_softc* sc, int vty) {
    auto* scp = static_cast<scr_stat*>(malloc(sizeof(scr_stat), M_DEVBUF, M_WAITOK | M_ZERO));
    init_scp(sc, vty, scp);
    sc_alloc_scr_buffer(scp, 1, 1);
    if (sc_init_emulator(scp, nullptr) != 0) (void)sc_init_emulator(scp, "*");
    if (sc->adp->va_flags & V_ADP_FONT) sc_alloc_cut_buffer(scp, 1);
    (void)sc_alloc_history_buffer(scp, 0, 0, 1);
    return scp;
}

void scinit(int unit, int flags) {
    sc_get_bios_values();
    sc_softc* sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
    if (sc == nullptr) return;
    vid_adapter* old_adp = sc->adp;
    if (sc->adapter >= 0) {
        (void)vid_release(sc->adp, &sc->adapter);
        sc->adapter = -1;
        sc->adp = nullptr;
    }
    sc_kbd_release(sc);
    sc->adapter = vid_allocate("*", unit, &sc->adapter);
    sc->adp = vid_get_adapter(sc->adapter);
    sc_kbd_attach(sc);
    if (sc->adp == nullptr) return;
    video_switch* vsw = vidsw_of(sc->adp);

    if (!(sc->flags & SC_INIT_DONE) || old_adp != sc->adp) {
        sc->initial_mode = sc->adp->va_initial_mode;
        if (flags & SC_KERNEL_CONSOLE) {
            sc->font_8 = font_8;
            sc->font_14 = font_14;
            sc->font_16 = font_16;
        } else if (sc->font_8 == nullptr) {
            sc->font_8 = static_cast<uint8_t*>(malloc(sizeof font_8, M_DEVBUF, M_WAITOK));
            sc->font_14 = static_cast<uint8_t*>(malloc(sizeof font_14, M_DEVBUF, M_WAITOK));
            sc->font_16 = static_cast<uint8_t*>(malloc(sizeof font_16, M_DEVBUF, M_WAITOK));
        }
        int col = 0, row = 0;
        (void)vsw->read_hw_cursor(sc->adp, &col, &row);
        (void)vsw->set_hw_cursor(sc->adp, -1, -1);
        sc->first_vty = unit * MAXCONS;
        sc->vtys = MAXCONS;
        scr_stat* scp;
        sc->dev = main_devs;
        scp = &main_console;
        init_scp(sc, sc->first_vty, scp);
        // The static buffer holds 80x25 cells: a larger boot mode shows only the rows that fit
        // until the allocator gives the screen its whole size.
        if (scp->xsize > 0 && scp->xsize * scp->ysize > SC_BUFFER_CELLS) {
            scp->ysize = SC_BUFFER_CELLS / scp->xsize;
            scp->ypixel = scp->ysize * scp->font_size;
        }
        sc_vtb_init(&scp->vtb, VTB_MEMORY, scp->xsize, scp->ysize, sc_buffer, 0);
        if (sc_init_emulator(scp, "*") != 0) (void)sc_init_emulator(scp, "*");
        if (scp->tsw != nullptr) (*scp->tsw->te_default_attr)(scp, kernel_default.std_color, kernel_default.rev_color);
        sc->cur_scp = scp;
        sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void*>(sc->adp->va_window), 0);
        if (ISTEXTSC(scp)) sc_vtb_copy(&scp->scr, 0, &scp->vtb, 0, scp->xsize * scp->ysize);
        if (col >= scp->xsize) col = 0;
        if (row >= scp->ysize) row = scp->ysize - 1;
        scp->xpos = col;
        scp->ypos = row;
        scp->cursor_pos = scp->cursor_oldpos = row * scp->xsize + col;
        if (bios_value.cursor_end < scp->font_size) sc->cursor_base = static_cast<int8_t>(scp->font_size - bios_value.cursor_end - 1);
        else sc->cursor_base = 0;
        int h = bios_value.cursor_end - bios_value.cursor_start + 1;
        sc->cursor_height = static_cast<int8_t>(h < scp->font_size ? h : scp->font_size);
        scp->mouse_xpos = static_cast<int16_t>(scp->xoff * 8 + scp->xsize * 8 / 2);
        scp->mouse_ypos = static_cast<int16_t>((scp->ysize + scp->yoff) * scp->font_size / 2);
        if (ISTEXTSC(scp)) {
            sc_set_cursor_image(scp);
            sc_draw_cursor_image(scp);
        }
        if (sc->adp->va_flags & V_ADP_FONT) {
            sc->fonts_loaded = 0;
            if (scp->font_size == 8) {
                sc_save_font(scp, 0, 8, sc->font_8, 0, 256);
                sc->fonts_loaded = FONT_8;
            } else if (scp->font_size == 14) {
                sc_save_font(scp, 0, 14, sc->font_14, 0, 256);
                sc->fonts_loaded = FONT_14;
            } else if (scp->font_size == 16) {
                sc_save_font(scp, 0, 16, sc->font_16, 0, 256);
                sc->fonts_loaded = FONT_16;
            }
            sc_show_font(scp, 0);
        }
        (void)vsw->save_palette(sc->adp, sc->palette);
    }
    if (!(sc->flags & SC_INIT_DONE)) {
        for (int i = 0; i < 256; i++) sc->scr_map[i] = sc->scr_rmap[i] = static_cast<uint8_t>(i);
        sc->flags |= SC_INIT_DONE;
    }
}

void scterm_unit(int unit, int flags) {
    sc_softc* sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
    if (sc == nullptr) return;
    sc_kbd_release(sc);
    if (sc->adapter >= 0) (void)vid_release(sc->adp, &sc->adapter);
    scr_stat* scp = sc->dev != nullptr ? &main_console : nullptr;
    if (scp != nullptr && scp->tsw != nullptr) {
        (*scp->tsw->te_term)(scp, &scp->ts);
        if (scp->ts != nullptr && scp->ts != kernel_console_ts) free(scp->ts, M_DEVBUF);
        scp->ts = nullptr;
    }
    memset(sc, 0, sizeof *sc);
    sc->keyboard = sc->adapter = -1;
}

// Memory for the console screen once the allocator works: its full size, and a history.
void scmeminit(void*) {
    if (sc_malloc) return;
    sc_malloc = 1;
    scr_stat* scp = sc_console;
    if (scp == nullptr || scp->sc->adp == nullptr) return;
    vid_info info;
    if (vidsw_of(scp->sc->adp)->get_info(scp->sc->adp, scp->mode, &info) == 0 && !(info.vi_flags & V_INFO_GRAPHICS)) {
        scp->ysize = info.vi_height;
        scp->ypixel = scp->ysize * scp->font_size;
    }
    sc_alloc_scr_buffer(scp, 1, 0);
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void*>(scp->sc->adp->va_window), 0);
    if (scp->sc->adp->va_flags & V_ADP_FONT) sc_alloc_cut_buffer(scp, 1);
    (void)sc_alloc_history_buffer(scp, 0, 0, 1);
}
SYSINIT(sc_mem, STARTUP_KMEM, STARTUP_ORDER_MIDDLE + 1, scmeminit, nullptr);

void scshutdown(void*, int) {
    sc_touch_scrn_saver();
    if (!cold && sc_console != nullptr && sc_console->sc->cur_scp->smode.mode == VT_AUTO &&
        sc_console->smode.mode == VT_AUTO)
        (void)sc_switch_scr(sc_console->sc, sc_console->index);
    shutdown_in_progress = 1;
}

// --- console driver

void sccnprobe(consdev* cp) {
    int unit = 0, flags = 0;
    cp->cn_pri = static_cast<int16_t>(sc_get_cons_priority(&unit, &flags));
    if (cp->cn_pri == 0) return;
    if (scvidprobe(unit, flags, true) != 0) {
        cp->cn_pri = 0;
        return;
    }
    (void)sckbdprobe(unit, flags, true);
    cp->cn_dev = makedev(SC_CDEV_MAJOR, SC_CONSOLECTL);
}

void sccninit(consdev* cp) {
    (void)cp;
    int unit = 0, flags = 0;
    (void)sc_get_cons_priority(&unit, &flags);
    scinit(unit, flags | SC_KERNEL_CONSOLE);
    sc_softc* sc = sc_get_softc(unit, SC_KERNEL_CONSOLE);
    if (sc == nullptr || sc->adp == nullptr) return;
    sc_console_unit = unit;
    sc_console = sc->cur_scp;
}

void sccnterm(consdev*) {
    if (sc_console_unit < 0) return;
    scterm_unit(sc_console_unit, SC_KERNEL_CONSOLE);
    sc_console_unit = -1;
    sc_console = nullptr;
}

void sccnputc(consdev*, int c) {
    scr_stat* scp = sc_console;
    if (scp == nullptr || scp->tsw == nullptr) return;
    if (scp == scp->sc->cur_scp && (scp->status & SLKED)) {
        scp->status &= ~SLKED;
        if (scp->status & BUFFER_SAVED) {
            if (sc_hist_restore(scp) == 0) sc_remove_cutmarking(scp);
            scp->status &= ~BUFFER_SAVED;
            scp->status |= CURSOR_ENABLED;
            sc_draw_cursor_image(scp);
        }
        if (tty* tp = sc_get_tty(scp->sc->dev[0]); tp != nullptr && (tp->t_state & TS_ISOPEN)) scstart(tp);
    }
    void* save = scp->ts;
    if (kernel_console_ts != nullptr) scp->ts = kernel_console_ts;
    uint8_t b = static_cast<uint8_t>(c);
    sc_puts(scp, &b, 1);
    scp->ts = save;
    SplGuard g(spltty);
    sccnupdate(scp);
}

// A function key's string read at the console (the debugger's prompt) comes a byte a call.
uint8_t cn_fkey[16];
int cn_fkey_len, cn_fkey_next;

int sccngetch(int flags) {
    scr_stat* scp = sc_console;
    if (scp == nullptr) return -1;
    SplGuard g(spltty);
    sc_softc* sc = scp->sc;
    sc_touch_scrn_saver();
    sccnupdate(sc->cur_scp);
    if (cn_fkey_next < cn_fkey_len) return cn_fkey[cn_fkey_next++];
    if (sc->kbd == nullptr) return -1;
    // Whatever a program set the screen's keyboard to, the console reads characters.
    keyboard_switch* sw = kbdsw_of(sc->kbd);
    scr_stat* cur = sc->cur_scp;
    int mode = cur->kbd_mode, xlate = K_XLATE;
    if (sw->enable != nullptr) (void)sw->enable(sc->kbd);
    cur->kbd_mode = K_XLATE;
    (void)sc_kbd_ioctl(sc, KDSKBMODE, &xlate);
    if (sw->poll != nullptr) (void)sw->poll(sc->kbd, 1);
    int c = scgetc(sc, SCGETC_CN | flags);
    if (sw->poll != nullptr) (void)sw->poll(sc->kbd, 0);
    cur->kbd_mode = mode;
    (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
    if (sw->disable != nullptr) (void)sw->disable(sc->kbd);
    if (c == static_cast<int>(NOKEY) || c < 0) return -1;
    if (KEYFLAGS(static_cast<uint32_t>(c)) == 0) return c;
    if (KEYFLAGS(static_cast<uint32_t>(c)) != FKEY) return -1;
    size_t len = 0;
    const uint8_t* s = sw->get_fkeystr != nullptr ? sw->get_fkeystr(sc->kbd, static_cast<int>(KEYCHAR(c)), &len) : nullptr;
    if (s == nullptr || len == 0) return c;
    if (len > sizeof cn_fkey) len = sizeof cn_fkey;
    memcpy(cn_fkey, s, len);
    cn_fkey_len = static_cast<int>(len);
    cn_fkey_next = 1;
    return cn_fkey[0];
}

int sccngetc(consdev*) { return sccngetch(0); }
int sccncheckc(consdev*) { return sccngetch(SCGETC_NONBLOCK); }

void sccndbctl(consdev*, int on) {
    if (on) {
        if (sc_debugger++ == 0) {
            scrn_timer(nullptr);
            if (!cold && sc_console != nullptr && sc_console->sc->cur_scp->smode.mode == VT_AUTO &&
                sc_console->smode.mode == VT_AUTO) {
                sc_console->sc->cur_scp->status |= MOUSE_HIDDEN;
                (void)sc_switch_scr(sc_console->sc, sc_console->index);
            }
        }
    } else if (sc_debugger > 0) {
        sc_debugger--;
    }
}

// User output written to the console follows kernel output onto the console screen.
void sccnwrite(consdev*, const char* buf, int len) {
    scr_stat* scp = sc_console;
    if (scp == nullptr || scp->tsw == nullptr) return;
    for (int i = 0; i < len; i++) {
        static const uint8_t cr = '\r';
        if (buf[i] == '\n') sc_puts(scp, &cr, 1);
        sc_puts(scp, reinterpret_cast<const uint8_t*>(buf + i), 1);
    }
    SplGuard g(spltty);
    sccnupdate(scp);
}

consdev sc_consdev = {"sc", sccninit, sccncheckc, sccnputc, nullptr, sccnprobe, sccnterm,
                      sccngetc, sccndbctl, 0, sccnwrite};

// --- devices

int scopen(specinfo* dev, int flag, int, proc* p);
int scclose(specinfo* dev, int flag, int, proc*);
int scread(specinfo* dev, uio* uio, int flag);
int scioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p);
int scmmap(specinfo* dev, vm_offset_t offset, int prot);

cdevsw sc_cdevsw = {
    scopen, scclose, scread, ttywrite, scioctl, ttypoll, scmmap, nostrategy,
    "sc", SC_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

void set_tty_screen(tty* tp, scr_stat* scp) { tp->t_sc = scp; }

int scopen(specinfo* dev, int flag, int, proc* p) {
    int unit = scdevtounit(dev);
    sc_softc* sc = sc_get_softc(unit, unit == sc_console_unit ? SC_KERNEL_CONSOLE : 0);
    if (sc == nullptr || sc->adp == nullptr) return ENXIO;
    int vty = minor(dev);
    tty* tp;
    if (vty == SC_CONSOLECTL) {
        tp = sc_console_tty;
    } else {
        tp = dev->si_un.tty.si_tty = ttymalloc(dev->si_un.tty.si_tty);
    }
    if (tp == nullptr) return ENXIO;
    tp->t_oproc = scstart;
    tp->t_param = scparam;
    tp->t_stop = nottystop;
    tp->t_dev = dev2udev(dev);
    if (!(tp->t_state & TS_ISOPEN)) {
        ttychars(tp);
        int erase = sc_kbd_erase_char(sc);
        if (erase >= 0) tp->t_termios.c_cc[VERASE] = static_cast<cc_t>(erase);
        tp->t_termios.c_iflag = 0x6b02;
        tp->t_termios.c_oflag = 0x3;
        tp->t_termios.c_cflag = 0x4b00;
        tp->t_termios.c_lflag = 0x5cb;
        tp->t_termios.c_ispeed = tp->t_termios.c_ospeed = 9600;
        (void)scparam(tp, &tp->t_termios);
        (void)linesw[tp->t_line].l_modem(tp, 1);
    } else if ((tp->t_state & TS_XCLUDE) && suser(p) != 0) {
        return EBUSY;
    }
    int error = linesw[tp->t_line].l_open(dev, tp);
    scr_stat* scp;
    if (vty == SC_CONSOLECTL) {
        scp = sc_console;
    } else {
        scp = static_cast<scr_stat*>(dev->si_drv1);
        if (scp == nullptr) {
            scp = vty == sc->first_vty && sc == sc_console->sc ? sc_console : alloc_scp(sc, vty);
            dev->si_drv1 = scp;
        }
    }
    set_tty_screen(tp, scp);
    if (tp->t_winsize.ws_col == 0 && tp->t_winsize.ws_row == 0) {
        tp->t_winsize.ws_col = static_cast<unsigned short>(scp->xsize);
        tp->t_winsize.ws_row = static_cast<unsigned short>(scp->ysize);
    }
    return error;
}

int scclose(specinfo* dev, int flag, int, proc*) {
    tty* tp = sc_get_tty(dev);
    if (tp == nullptr) return 0;
    scr_stat* scp = sc_get_scr_stat(dev);
    if (minor(dev) != SC_CONSOLECTL && scp != nullptr) {
        SplGuard g(spltty);
        sc_vt_close(scp);
        scp->kbd_mode = K_XLATE;
    }
    int error = linesw[tp->t_line].l_close(tp, flag);
    (void)ttyclose(tp);
    return error;
}

int scread(specinfo* dev, uio* uio, int flag) {
    sc_touch_scrn_saver();
    return ttyread(dev, uio, flag);
}

int scmmap(specinfo* dev, vm_offset_t offset, int) {
    scr_stat* scp = sc_get_scr_stat(dev);
    if (scp == nullptr || scp != scp->sc->cur_scp || scp->sc->adp == nullptr) return -1;
    return vidsw_of(scp->sc->adp)->mmap(scp->sc->adp, static_cast<uint32_t>(offset));
}

int font_ioctl(scr_stat* scp, u_long cmd, caddr_t data) {
    sc_softc* sc = scp->sc;
    if (!(sc->adp->va_flags & V_ADP_FONT)) return ENXIO;
    int height, flag;
    uint8_t* buf;
    switch (cmd) {
    case GIO_FONT8x8: case PIO_FONT8x8: height = 8; flag = FONT_8; buf = sc->font_8; break;
    case GIO_FONT8x14: case PIO_FONT8x14: height = 14; flag = FONT_14; buf = sc->font_14; break;
    default: height = 16; flag = FONT_16; buf = sc->font_16; break;
    }
    size_t len = static_cast<size_t>(256 * height);
    if (cmd == GIO_FONT8x8 || cmd == GIO_FONT8x14 || cmd == GIO_FONT8x16) {
        if (!(sc->fonts_loaded & flag)) return ENXIO;
        memcpy(data, buf, len);
        return 0;
    }
    memcpy(buf, data, len);
    sc->fonts_loaded |= flag;
    scr_stat* cur = sc->cur_scp;
    if (ISTEXTSC(cur) && sc_font_height(cur->font_size) == height) sc_load_font(cur, 0, height, buf, 0, 256);
    return 0;
}

int general_ioctl(scr_stat* scp, u_long cmd, caddr_t data, proc* p) {
    sc_softc* sc = scp->sc;
    int* ip = reinterpret_cast<int*>(data);
    switch (cmd) {
    case KDMKTONE: {
        int v = *ip;
        if (v == 0) {
            sc_bell(scp, scp->bell_pitch, scp->bell_duration);
        } else {
            int duration = ((v >> 16) & 0xffff) * hz / 1000;
            sc_bell(scp, v & 0xffff, duration);
        }
        return 0;
    }
    case KIOCSOUND: {
        int v = *ip;
        // The timer counts 16 bits at 1,193,182 Hz: below 19 Hz the divisor does not fit.
        if (v < 0 || (v > 0 && (v < 19 || v > 1193182))) return EINVAL;
        return scp == sc->cur_scp ? sc_tone(v) : 0;
    }
    case KDENABIO: {
        if (int error = suser(p); error != 0) return error;
        if (securelevel > 0) return EPERM;
        if (p->p_md_regs != nullptr) p->p_md_regs->tf_eflags |= PSL_IOPL;
        return 0;
    }
    case KDDISABIO:
        if (p->p_md_regs != nullptr) p->p_md_regs->tf_eflags &= ~PSL_IOPL;
        return 0;
    case CONS_CURRENT:
        *ip = sc->adp->va_flags & V_ADP_COLOR;
        return 0;
    case CONS_IDLE:
        *ip = (sc->flags & SC_SCRN_IDLE) && (!ISGRAPHSC(sc->cur_scp) || (sc->cur_scp->status & SAVER_RUNNING)) ? 1 : 0;
        return 0;
    case CONS_GETVERS:
        *ip = 0x200;
        return 0;
    case CONS_BLANKTIME: {
        if (*ip < 0 || *ip > MAX_BLANKTIME) return EINVAL;
        SplGuard g(spltty);
        scrn_blank_time = *ip;
        run_scrn_saver = scrn_blank_time != 0;
        return 0;
    }
    case CONS_SAVERMODE:
        if (*ip == 1) {
            saver_mode = 1;
            run_scrn_saver = 1;
            sc->cur_scp->status |= SAVER_RUNNING;
        } else if (*ip == 0) {
            if (saver_mode == 1) sc->cur_scp->status &= ~SAVER_RUNNING;
            saver_mode = 0;
        } else {
            return EINVAL;
        }
        return 0;
    case CONS_SAVERSTART: {
        SplGuard g(spltty);
        run_scrn_saver = *ip != 0;
        if (run_scrn_saver) sc->last_activity -= scrn_blank_time;
        return 0;
    }
    case CONS_CURSORTYPE: {
        if (*ip & ~3) return EINVAL;
        SplGuard g(spltty);
        if (ISTEXTSC(sc->cur_scp)) sc_remove_cursor_image(sc->cur_scp);
        sc->flags = (sc->flags & ~(SC_BLINK_CURSOR | SC_CHAR_CURSOR)) | ((*ip & 1) ? SC_BLINK_CURSOR : 0) |
                    ((*ip & 2) ? SC_CHAR_CURSOR : 0);
        if (ISTEXTSC(sc->cur_scp)) {
            sc_set_cursor_image(sc->cur_scp);
            sc_draw_cursor_image(sc->cur_scp);
        }
        return 0;
    }
    case CONS_BELLTYPE:
        if (*ip & ~3) return EINVAL;
        sc->flags = (sc->flags & ~(SC_VISUAL_BELL | SC_QUIET_BELL)) | ((*ip & 1) ? SC_VISUAL_BELL : 0) |
                    ((*ip & 2) ? SC_QUIET_BELL : 0);
        return 0;
    case GIO_SCRNMAP:
        memcpy(data, sc->scr_map, sizeof sc->scr_map);
        return 0;
    case PIO_SCRNMAP:
        memcpy(sc->scr_map, data, sizeof sc->scr_map);
        for (int i = 0; i < 256; i++) sc->scr_rmap[sc->scr_map[i]] = static_cast<uint8_t>(i);
        return 0;
    case GIO_FONT8x8: case GIO_FONT8x14: case GIO_FONT8x16: case PIO_FONT8x8: case PIO_FONT8x14: case PIO_FONT8x16:
        return font_ioctl(scp, cmd, data);
    case CONS_GETINFO: {
        auto* b = reinterpret_cast<uint8_t*>(data);
        if (*reinterpret_cast<uint16_t*>(b) != 20) return EINVAL;
        auto* w = reinterpret_cast<uint16_t*>(b);
        w[1] = static_cast<uint16_t>(sc->cur_scp->index);
        w[2] = static_cast<uint16_t>(scp->ypos);
        w[3] = static_cast<uint16_t>(scp->xpos);
        w[4] = static_cast<uint16_t>(scp->ysize);
        w[5] = static_cast<uint16_t>(scp->xsize);
        b[16] = b[17] = 0;
        b[18] = scp->border;
        if (scp == sc->cur_scp) (void)save_kbd_state(scp);  // the keyboard's bits are the shown screen's
        b[19] = static_cast<uint8_t>(scp->status & LOCK_MASK);
        return 0;
    }
    case CONS_SETTERM: {
        char name[33];
        memcpy(name, data + 8, 32);
        name[32] = '\0';
        SplGuard g(spltty);
        return sc_init_emulator(scp, name);
    }
    case CONS_GETTERM: {
        auto* w = reinterpret_cast<int32_t*>(data);
        int index = w[0];
        sc_term_sw* sw = index == 0 ? scp->tsw : sc_term_match_by_number(index);
        w[1] = 0;
        memset(data + 8, 0, 32 + 64);
        if (sw == nullptr) return EINVAL;
        strlcpy(data + 8, sw->te_name, 32);
        strlcpy(data + 40, sw->te_desc, 64);
        return 0;
    }
    default:
        return ENOIOCTL;
    }
}

int scioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p) {
    tty* tp = sc_get_tty(dev);
    scr_stat* scp = sc_get_scr_stat(dev);
    if (tp == nullptr || scp == nullptr) return ENXIO;
    int error;
    if (sc_user_ioctl != nullptr && (error = sc_user_ioctl(tp, cmd, data, flag, p)) != ENOIOCTL) return error;
    if ((error = sc_vid_ioctl(scp, tp, cmd, data, flag, p)) != ENOIOCTL) return error;
    if ((error = sc_hist_ioctl(scp, tp, cmd, data, flag, p)) != ENOIOCTL) return error;
    if ((error = sc_mouse_ioctl(tp, cmd, data, flag, p)) != ENOIOCTL) return error;
    if (scp->tsw != nullptr && (error = (*scp->tsw->te_ioctl)(scp, tp, cmd, data, flag, p)) != ENOIOCTL)
        return error;
    if ((error = general_ioctl(scp, cmd, data, p)) != ENOIOCTL) return error;
    if ((error = sc_vt_kbd_ioctl(scp, tp, cmd, data, flag, p)) != ENOIOCTL) return error;
    error = linesw[tp->t_line].l_ioctl(tp, cmd, data, flag, p);
    if (error != ENOIOCTL) return error;
    error = ttioctl(tp, cmd, data, flag);
    return error != ENOIOCTL ? error : ENOTTY;
}

void scstart(tty* tp) {
    auto* scp = static_cast<scr_stat*>(tp->t_sc);
    if (scp == nullptr) return;
    if ((scp->status & SLKED) || (scp == scp->sc->cur_scp && scp->sc->blink_in_progress)) return;
    intrmask_t s = spltty();
    if (!(tp->t_state & (TS_BUSY | TS_TIMEOUT | TS_TTSTOP))) {
        tp->t_state |= TS_BUSY;
        uint8_t buf[128];
        while (tp->t_outq.c_cc > 0) {
            int len = q_to_b(&tp->t_outq, buf, sizeof buf);
            splx(s);
            sc_puts(scp, buf, len);
            s = spltty();
        }
        tp->t_state &= ~TS_BUSY;
        ttwwakeup(tp);
    }
    splx(s);
}

int scparam(tty* tp, termios* t) {
    tp->t_termios.c_ispeed = t->c_ispeed;
    tp->t_termios.c_ospeed = t->c_ospeed;
    tp->t_termios.c_cflag = t->c_cflag;
    return 0;
}

// "ttyv%r": the screen's number in base 32 (unit 1's screens are ttyvg..ttyvv).
char vty_digit(int i) { return static_cast<char>(i < 10 ? '0' + i : 'a' + i - 10); }


}  // namespace

CONS_DRIVER(sc_consdev);

void sc_start_output(scr_stat* scp) {
    if (scp->sc->dev == nullptr) return;
    int i = scp->index - scp->sc->first_vty;
    if (i < 0 || i >= scp->sc->vtys) return;
    tty* tp = sc_get_tty(scp->sc->dev[i]);
    if (tp != nullptr && (tp->t_state & TS_ISOPEN) && tp->t_sc == scp) scstart(tp);
}

// The console unit (the hints' choice, 0 or 1) has the static softc; no other unit is
// attached, so none has one.
sc_softc* sc_get_softc(int unit, int flags) {
    if (unit < 0 || unit > 1) return nullptr;  // the adapters: a primary and a secondary
    if (!(flags & SC_KERNEL_CONSOLE) && unit != sc_console_unit &&
        (main_softc.flags & SC_INIT_DONE) && unit != main_softc.unit)
        return nullptr;
    sc_softc* sc = &main_softc;
    sc->unit = unit;
    if (!(sc->flags & SC_INIT_DONE)) {
        sc->keyboard = -1;
        sc->adapter = -1;
        sc->cursor_char = 7;
        sc->mouse_char = 208;
    }
    return sc;
}

sc_softc* sc_find_softc(vid_adapter* adp, kbd_dev* kbd) {
    sc_softc* sc = &main_softc;
    if ((adp == nullptr || adp == sc->adp) && (kbd == nullptr || kbd == sc->kbd)) return sc;
    return nullptr;
}

int sc_get_cons_priority(int* unit, int* flags) {
    *unit = -1;
    for (int i = resource_locate(-1, "sc"); i >= 0; i = resource_locate(i, "sc")) {
        int u = resource_query_unit(i);
        int disabled = 0, f = 0;
        if (resource_int_value("sc", u, "disabled", &disabled) == 0 && disabled != 0) continue;
        (void)resource_int_value("sc", u, "flags", &f);
        if (*unit < 0 || (f & SC_KERNEL_CONSOLE)) {
            *unit = u;
            *flags = f;
            if (f & SC_KERNEL_CONSOLE) break;
        }
    }
    return *unit < 0 ? 0 : 2;
}

int sc_probe_unit(int unit, int flags) {
    if (scvidprobe(unit, flags, false) != 0) return ENXIO;
    (void)sckbdprobe(unit, flags, false);
    return 0;
}

int sc_resume_unit(int unit) {
    sc_softc* sc = sc_get_softc(unit, unit == sc_console_unit ? SC_KERNEL_CONSOLE : 0);
    if (sc != nullptr && sc->kbd != nullptr) kbdsw_of(sc->kbd)->clear_state(sc->kbd);
    return 0;
}

int sc_attach_unit(int unit, int flags) {
    // The console is the unit the console probe chose, whatever its hinted flags say.
    flags &= ~SC_KERNEL_CONSOLE;
    if (unit == sc_console_unit) flags |= SC_KERNEL_CONSOLE;
    sc_softc* sc = sc_get_softc(unit, flags & SC_KERNEL_CONSOLE);
    if (sc == nullptr) return ENXIO;
    static bool registered;
    if (!registered) {
        if (cdevsw_add(&sc_cdevsw) != 0) {
            printf("sc%d: major %d is taken\n", unit, SC_CDEV_MAJOR);
            return ENXIO;
        }
        registered = true;
    }
    if (flags & SC_KERNEL_CONSOLE) {
        scmeminit(nullptr);
        scinit(unit, flags | SC_KERNEL_CONSOLE);
        scr_stat* scp = sc_console;
        if (scp != nullptr && scp->tsw != nullptr && scp->tsw->te_size > 0) {
            kernel_console_ts = scp->ts;
            void* ts = malloc(static_cast<unsigned long>(scp->tsw->te_size), M_DEVBUF, M_WAITOK | M_ZERO);
            memcpy(ts, scp->ts, scp->tsw->te_size);
            scp->ts = ts;
            (*scp->tsw->te_default_attr)(scp, user_default.std_color, user_default.rev_color);
        }
    } else {
        scinit(unit, flags & ~SC_KERNEL_CONSOLE);
    }
    if (sc->adp == nullptr) return ENXIO;
    sc->config = flags;
    scr_stat* scp = sc->cur_scp;
    if (sc_console == nullptr) sc_console = scp;
    if (ISTEXTSC(scp)) update_cursor_image(scp);
    scrn_timer(sc);
    int mode = scp->kbd_mode;
    (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
    (void)update_kbd_state(scp, scp->status, LOCK_MASK);
    static const char* const names[] = {"MDA", "Hercules", "CGA", "EGA", "VGA", "PC-98x1", "TGA"};
    int type = sc->adp->va_type;
    const char* name = type >= KD_MONO && type <= KD_TGA ? names[type - KD_MONO] : "Unknown";
    bool mono = !(sc->adp->va_flags & V_ADP_COLOR) && (type == KD_EGA || type == KD_VGA);
    printf("sc%d: %s%s <%d virtual consoles, flags=0x%x>\n", unit, name, mono ? " (mono)" : "", sc->vtys, sc->config);
    if (bootverbose) {
        printf("sc%d:", unit);
        if (sc->adapter >= 0) printf(" fb%d", sc->adapter);
        if (sc->keyboard >= 0) printf(", kbd%d", sc->keyboard);
        if (scp->tsw != nullptr) printf(", terminal emulator: %s (%s)", scp->tsw->te_name, scp->tsw->te_desc);
        printf("\n");
    }
    if (sc->config & SC_KERNEL_CONSOLE)
        (void)eventhandler_register(nullptr, "shutdown_pre_sync", scshutdown, nullptr, 10000);
    for (int i = 0; i < sc->vtys; i++) {
        specinfo* dev = make_dev(&sc_cdevsw, sc->first_vty + i, UID_ROOT, GID_WHEEL, 0600, "ttyv%c", vty_digit(sc->first_vty + i));
        sc->dev[i] = dev;
        if (i == 0 && sc == sc_console->sc) {
            dev->si_drv1 = sc_console;
            ttyregister(&main_tty);
            dev->si_un.tty.si_tty = &main_tty;
        }
    }
    specinfo* ctl = make_dev(&sc_cdevsw, SC_CONSOLECTL, UID_ROOT, GID_WHEEL, 0600, "consolectl");
    sc_console_tty = ttymalloc(nullptr);
    ctl->si_un.tty.si_tty = sc_console_tty;
    ctl->si_drv1 = sc_console;
    return 0;
}

scr_stat* sc_get_scr_stat(specinfo* dev) {
    if (dev == nullptr) return nullptr;
    if (minor(dev) == SC_CONSOLECTL) return sc_console;
    return static_cast<scr_stat*>(dev->si_drv1);
}

tty* sc_get_tty(specinfo* dev) { return dev != nullptr ? dev->si_un.tty.si_tty : nullptr; }

void init_scp(sc_softc* sc, int vty, scr_stat* scp) {
    memset(scp, 0, sizeof *scp);
    scp->index = vty;
    scp->sc = sc;
    scp->mode = sc->initial_mode;
    vid_info info;
    if (sc->adp == nullptr || vidsw_of(sc->adp)->get_info(sc->adp, scp->mode, &info) != 0) {
        info = {};
        info.vi_width = 80;
        info.vi_height = 25;
        info.vi_cheight = 16;
    }
    if (info.vi_flags & V_INFO_GRAPHICS) {
        scp->status |= GRAPHICS_MODE;
        scp->xpixel = info.vi_width;
        scp->ypixel = info.vi_height;
        scp->xsize = info.vi_width / 8;
        scp->ysize = info.vi_cheight > 0 ? info.vi_height / info.vi_cheight : 0;
        scp->font_size = 0;
        scp->font = nullptr;
    } else {
        scp->xsize = info.vi_width;
        scp->ysize = info.vi_height;
        scp->xpixel = scp->xsize * 8;
        scp->ypixel = scp->ysize * info.vi_cheight;
        scp->font_size = sc_font_height(info.vi_cheight);
        scp->font = scp->font_size == 8 ? sc->font_8 : scp->font_size == 14 ? sc->font_14 : sc->font_16;
        scp->ypixel = scp->ysize * info.vi_cheight;
    }
    sc_vtb_init(&scp->vtb, VTB_MEMORY, 0, 0, nullptr, 0);
    scp->vtb.vtb_flags = 0;
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, 0, 0, nullptr, 0);
    scp->scr.vtb_flags = 0;
    scp->xoff = scp->yoff = 0;
    scp->xpos = scp->ypos = 0;
    scp->start = scp->xsize * scp->ysize - 1;
    scp->end = 0;
    scp->tsw = nullptr;
    scp->ts = nullptr;
    scp->rndr = nullptr;
    scp->border = 0;
    // A base above the cell (ESC [ = 0 ; 31 C) would invert rows past the glyph.
    scp->curs_base = sc->cursor_base < 0 ? 0 : sc->cursor_base;
    scp->curs_height = sc->cursor_height < scp->font_size ? sc->cursor_height : static_cast<int8_t>(scp->font_size);
    scp->mouse_cut_start = scp->xsize * scp->ysize;
    scp->mouse_cut_end = -1;
    scp->mouse_signal = 0;
    scp->mouse_pid = 0;
    scp->mouse_proc = nullptr;
    scp->kbd_mode = K_XLATE;
    scp->bell_pitch = static_cast<uint16_t>(bios_value.bell_pitch);
    scp->bell_duration = 5;
    scp->status |= CURSOR_ENABLED | MOUSE_HIDDEN | (bios_value.shift_state & NLKED);
    scp->pid = 0;
    scp->proc = nullptr;
    scp->smode.mode = VT_AUTO;
    scp->history = nullptr;
    scp->history_pos = 0;
}

void sc_alloc_scr_buffer(scr_stat* scp, int wait, int discard) {
    sc_vtb old = scp->vtb;
    sc_vtb fresh;
    sc_vtb_init(&fresh, VTB_MEMORY, scp->xsize, scp->ysize, nullptr, wait);
    if (!sc_vtb_valid(&fresh)) return;  // no memory without sleeping: the old buffer stays
    if (!discard && sc_vtb_valid(&old)) {
        int n = old.vtb_size < fresh.vtb_size ? old.vtb_size : fresh.vtb_size;
        scp->cursor_oldpos = scp->cursor_pos;
        sc_vtb_copy(&old, 0, &fresh, 0, n);
    }
    scp->vtb = fresh;
    sc_vtb_destroy(&old);
    // The pointer's cell too: one left from a larger screen would lie past the new buffer.
    sc_mouse_move(scp, scp->xoff * 8 + scp->xsize * 8 / 2, (scp->ysize + scp->yoff) * scp->font_size / 2);
}

int sc_init_emulator(scr_stat* scp, const char* name) {
    sc_term_sw* sw;
    if (name == nullptr) {
        sw = scp->tsw;
        if (sw == nullptr) sw = sc_term_match("*");
    } else {
        sw = sc_term_match(name);
    }
    if (sw == nullptr) return EINVAL;
    sc_softc* sc = scp->sc;
    int mode = scp->status & (GRAPHICS_MODE | PIXEL_MODE);
    sc_rndr_sw* rndr = nullptr;
    if (strcmp(sw->te_renderer, "*") != 0) rndr = sc_render_match(scp, sw->te_renderer, mode);
    if (rndr == nullptr && sc->adp != nullptr) rndr = sc_render_match(scp, sc->adp->va_name, mode);
    if (rndr == nullptr) return ENODEV;
    if (sw == scp->tsw) {
        (void)(*sw->te_init)(scp, &scp->ts, SC_TE_WARM_INIT);
        scp->rndr = rndr;
        sc_clear_screen(scp);
        return 0;
    }
    void* ts = nullptr;
    if (sc_malloc && sw->te_size > 0) {
        ts = malloc(static_cast<unsigned long>(sw->te_size), M_DEVBUF, M_NOWAIT | M_ZERO);
        if (ts == nullptr) return ENOMEM;
    }
    if (int error = (*sw->te_init)(scp, &ts, SC_TE_COLD_INIT); error != 0) {
        if (ts != nullptr) free(ts, M_DEVBUF);
        return error;
    }
    if (scp->tsw != nullptr) {
        void* old = scp->ts;
        (*scp->tsw->te_term)(scp, &old);
        if (old != nullptr && old != kernel_console_ts && sc_malloc) free(old, M_DEVBUF);
    }
    scp->tsw = sw;
    scp->ts = ts;
    scp->rndr = rndr;
    (*sw->te_default_attr)(scp, user_default.std_color, user_default.rev_color);
    sc_clear_screen(scp);
    return 0;
}

void sc_puts(scr_stat* scp, const uint8_t* buf, int len) {
    if (scp->tsw == nullptr || !sc_vtb_valid(&scp->vtb)) return;
    (*scp->tsw->te_puts)(scp, buf, len);
    sc_softc* sc = scp->sc;
    sc_run_delayed_switch(sc);
}

// The switch held back while the screen was written or blinking is tried once: a refused one
// (a screen number written by a program, ESC [ 99 z) must not be retried on every output.
void sc_run_delayed_switch(sc_softc* sc) {
    if (sc->delayed_next_scr == 0) return;
    int next = sc->delayed_next_scr - 1;
    sc->delayed_next_scr = 0;
    (void)sc_switch_scr(sc, next);
}

int sc_clean_up(scr_stat* scp) {
    sc_softc* sc = scp->sc;
    if (sc->blink_in_progress) {
        sc->blink_in_progress = 0;
        mark_all(scp);
    }
    sc_touch_scrn_saver();
    return 0;
}

}  // namespace rk
