// The system console: one video adapter and one keyboard made into 16 virtual terminals per
// unit. The records every part of the console shares, its text buffers, emulators and
// renderers, and the entry points the keyboard side and the screen switch attach to.
#pragma once

#include "dev/fb/fbreg.h"
#include "dev/kbd/kbdio.h"
#include "kern/linker/linker_set.h"
#include "kern/types.h"

namespace rk {

struct tty;
struct proc;
struct specinfo;
struct kbd_dev;  // the keyboard framework's record

constexpr int MAXCONS = 16;
constexpr int SC_CDEV_MAJOR = 12;
constexpr int SC_CONSOLECTL = 255;

// Unit configuration and flags.
constexpr int SC_KERNEL_CONSOLE = 0x200, SC_AUTODETECT_KBD = 0x100;
constexpr int SC_VISUAL_BELL = 0x1, SC_QUIET_BELL = 0x2, SC_BLINK_CURSOR = 0x4, SC_CHAR_CURSOR = 0x8,
              SC_MOUSE_ENABLED = 0x10, SC_SCRN_IDLE = 0x20, SC_SCRN_BLANKED = 0x40, SC_INIT_DONE = 0x10000;
// Screen status bits.
constexpr int UNKNOWN_MODE = 0x10, SWITCH_WAIT_REL = 0x80, SWITCH_WAIT_ACQ = 0x100,
              BUFFER_SAVED = 0x200, CURSOR_ENABLED = 0x400, MOUSE_MOVED = 0x1000, MOUSE_CUTTING = 0x2000,
              MOUSE_VISIBLE = 0x4000, GRAPHICS_MODE = 0x8000, PIXEL_MODE = 0x10000, SAVER_RUNNING = 0x20000,
              VR_CURSOR_BLINK = 0x40000, VR_CURSOR_ON = 0x80000, MOUSE_HIDDEN = 0x100000;

// A text buffer: memory, a view of the frame buffer, or a ring of lines.
constexpr int VTB_MEMORY = 1, VTB_FRAMEBUFFER = 2, VTB_RINGBUFFER = 3;
constexpr int VTB_VALID = 0x1;
struct sc_vtb {
    int vtb_flags;
    int vtb_type;
    int vtb_cols, vtb_rows;
    int vtb_size;
    uintptr_t vtb_buffer;
    int vtb_tail;  // ring position
};

void sc_vtb_init(sc_vtb* vtb, int type, int cols, int rows, void* buffer, int wait);
void sc_vtb_destroy(sc_vtb* vtb);
size_t sc_vtb_size(int cols, int rows);
inline bool sc_vtb_valid(const sc_vtb* vtb) { return vtb->vtb_flags & VTB_VALID; }
uint16_t* sc_vtb_pointer(const sc_vtb* vtb, int at);
int sc_vtb_pos(const sc_vtb* vtb, int pos, int offset);
int sc_vtb_getc(const sc_vtb* vtb, int at);
int sc_vtb_geta(const sc_vtb* vtb, int at);
void sc_vtb_putc(sc_vtb* vtb, int at, int c, int a);
uint16_t* sc_vtb_putchar(sc_vtb* vtb, uint16_t* p, int c, int a);
void sc_vtb_clear(sc_vtb* vtb, int c, int attr);
void sc_vtb_copy(const sc_vtb* from, int from_at, sc_vtb* to, int to_at, int count);
void sc_vtb_append(const sc_vtb* from, int from_at, sc_vtb* to, int count);
void sc_vtb_seek(sc_vtb* vtb, int pos);
void sc_vtb_erase(sc_vtb* vtb, int at, int count, int c, int attr);
void sc_vtb_move(sc_vtb* vtb, int from, int to, int count);
void sc_vtb_delete(sc_vtb* vtb, int at, int count, int c, int attr);
void sc_vtb_ins(sc_vtb* vtb, int at, int count, int c, int attr);
inline int sc_vtb_tail(const sc_vtb* vtb) { return vtb->vtb_tail; }
inline int sc_vtb_rows(const sc_vtb* vtb) { return vtb->vtb_rows; }
inline int sc_vtb_cols(const sc_vtb* vtb) { return vtb->vtb_cols; }

struct sc_softc;
struct scr_stat;
struct sc_term_sw;

// A renderer: the drawing operations of one adapter in one kind of mode.
struct sc_rndr_sw {
    void (*clear)(scr_stat* scp, int c, int attr);
    void (*draw_border)(scr_stat* scp, int colour);
    void (*draw)(scr_stat* scp, int from, int count, int flip);
    void (*set_cursor)(scr_stat* scp, int base, int height, int blink);
    void (*draw_cursor)(scr_stat* scp, int at, int blink, int on, int flip);
    void (*blink_cursor)(scr_stat* scp, int at, int flip);
    void (*set_mouse)(scr_stat* scp);
    void (*draw_mouse)(scr_stat* scp, int x, int y, int on);
};
struct sc_renderer {
    const char* name;
    int mode;
    sc_rndr_sw* rndrsw;
    sc_renderer* next;
};
#define RENDERER(r) DATA_SET(scrndr_set, r)

// The VT mode record ('v' 2, 'v' 3).
struct vt_mode {
    int8_t mode;
    int8_t waitv;
    int16_t relsig, acqsig, frsig;
};
static_assert(sizeof(vt_mode) == 8);
constexpr int VT_AUTO = 0, VT_PROCESS = 1;


struct scr_stat {
    int index;
    sc_softc* sc;
    sc_rndr_sw* rndr;
    sc_vtb scr;  // display view
    sc_vtb vtb;  // text buffer
    int xpos, ypos;
    int xsize, ysize;
    int xpixel, ypixel;
    int xoff, yoff;
    const uint8_t* font;
    int font_size;
    int start, end;  // dirty range
    sc_term_sw* tsw;
    void* ts;
    int status;
    int kbd_mode;
    int cursor_pos, cursor_oldpos;
    uint16_t cursor_saveunder_char, cursor_saveunder_attr;
    int8_t curs_base, curs_height;
    int mouse_pos, mouse_oldpos;
    int16_t mouse_xpos, mouse_ypos, mouse_oldxpos, mouse_oldypos;
    int16_t mouse_buttons;
    int mouse_cut_start, mouse_cut_end;
    proc* mouse_proc;
    int mouse_pid, mouse_signal;
    uint16_t bell_duration, bell_pitch;
    uint8_t border;
    int mode;
    int pid;
    proc* proc;
    vt_mode smode;
    sc_vtb* history;
    int history_pos;
};

using sc_screen = scr_stat;  // a virtual terminal's screen

struct sc_softc {
    int unit;
    int config;
    int flags;
    int keyboard;  // index, -1 none
    kbd_dev* kbd;
    int adapter;  // index, -1 none
    vid_adapter* adp;
    int initial_mode;
    int first_vty, vtys;
    specinfo** dev;
    scr_stat* cur_scp;
    scr_stat* new_scp;
    scr_stat* old_scp;
    int delayed_next_scr;
    int8_t font_loading_in_progress;
    int8_t switch_in_progress;
    int8_t videoio_in_progress;
    int8_t write_in_progress;
    int blink_in_progress;
    int last_activity;
    int8_t cursor_base, cursor_height;
    uint8_t scr_map[256];
    uint8_t scr_rmap[256];
    uint8_t palette[768];
    int fonts_loaded;
    uint8_t* font_8;
    uint8_t* font_14;
    uint8_t* font_16;
    uint8_t cursor_char;
    uint8_t mouse_char;
};
constexpr int FONT_8 = 0x2, FONT_14 = 0x4, FONT_16 = 0x8;

// An emulator.
struct sc_term_sw {
    sc_term_sw* next;
    const char* te_name;
    const char* te_desc;
    const char* te_renderer;
    size_t te_size;
    int te_refcount;
    int (*te_init)(scr_stat* scp, void** tcp, int code);
    int (*te_term)(scr_stat* scp, void** tcp);
    void (*te_puts)(scr_stat* scp, const uint8_t* buf, int len);
    int (*te_ioctl)(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int flag, proc* p);
    int (*te_reset)(scr_stat* scp, int code);
    void (*te_default_attr)(scr_stat* scp, int norm, int rev);
    int (*te_clear)(scr_stat* scp);
    void (*te_notify)(scr_stat* scp, int event);
    int (*te_input)(scr_stat* scp, int c, tty* tp);
};
#define SCTERM_MODULE(t) DATA_SET(scterm_set, t)
constexpr int SC_TE_COLD_INIT = 0, SC_TE_WARM_INIT = 1;

int sc_term_add(sc_term_sw* sw);
int sc_term_remove(sc_term_sw* sw);
sc_term_sw* sc_term_match(const char* name);
sc_term_sw* sc_term_match_by_number(int index);
extern sc_term_sw sc_term_sc;

int sc_render_add(sc_renderer* rndr);
int sc_render_remove(sc_renderer* rndr);
sc_rndr_sw* sc_render_match(scr_stat* scp, const char* name, int mode);

// Text attributes: kernel messages and user output, normal and reverse.
constexpr int SC_NORM_ATTR = 0x07, SC_NORM_REV_ATTR = 0x70, SC_KERNEL_CONS_ATTR = 0x0f,
              SC_KERNEL_CONS_REV_ATTR = 0x70;
struct default_attr {
    int std_color, rev_color;
};
inline constexpr default_attr kernel_default = {SC_KERNEL_CONS_ATTR, SC_KERNEL_CONS_REV_ATTR};
inline constexpr default_attr user_default = {SC_NORM_ATTR, SC_NORM_REV_ATTR};

// Core.
extern int sc_console_unit;
extern scr_stat* sc_console;
extern tty* sc_console_tty;
extern void* kernel_console_ts;
extern int sc_malloc;
extern int scrn_blank_time;
extern int run_scrn_saver;
extern int saver_mode;
extern int enable_panic_key;
extern int shutdown_in_progress;
extern int sc_debugger;
extern int (*sc_user_ioctl)(tty* tp, u_long cmd, caddr_t data, int flag, proc* p);

sc_softc* sc_get_softc(int unit, int flags);
sc_softc* sc_find_softc(vid_adapter* adp, kbd_dev* kbd);
int sc_get_cons_priority(int* unit, int* flags);
int sc_probe_unit(int unit, int flags);
int sc_attach_unit(int unit, int flags);
int sc_resume_unit(int unit);
int sc_max_unit();  // the size of the unit table of the console's device class
void sc_puts(scr_stat* scp, const uint8_t* buf, int len);
int sc_clean_up(scr_stat* scp);
void sc_alloc_scr_buffer(scr_stat* scp, int wait, int discard);
int sc_init_emulator(scr_stat* scp, const char* name);
void sc_move_cursor(scr_stat* scp, int x, int y);
void sc_clear_screen(scr_stat* scp);
void init_scp(sc_softc* sc, int vty, scr_stat* scp);
scr_stat* sc_get_scr_stat(specinfo* dev);
tty* sc_get_tty(specinfo* dev);
inline bool ISTEXTSC(const scr_stat* scp) { return !(scp->status & (GRAPHICS_MODE | PIXEL_MODE | UNKNOWN_MODE)); }
inline bool ISGRAPHSC(const scr_stat* scp) { return scp->status & (GRAPHICS_MODE | PIXEL_MODE); }
inline int sc_font_height(int cheight) { return cheight <= 13 ? 8 : cheight <= 15 ? 14 : 16; }
inline void mark_all(scr_stat* scp) {
    scp->start = 0;
    scp->end = scp->xsize * scp->ysize - 1;
}
void sc_start_output(scr_stat* scp);  // restarts output held by the scroll lock or a blink
void sc_remove_cutmarking(scr_stat* scp);
int sc_inside_cutmark(const scr_stat* scp, int pos);
bool sc_cutmark_range(const scr_stat* scp, int* start, int* end);  // false without a mark

// Drawing, cursor, bell.
void scrn_timer(void* arg);
void sc_touch_scrn_saver();
void sccnupdate(scr_stat* scp);
void scrn_update(scr_stat* scp, int show_cursor);
bool and_region(int* s1, int* e1, int s2, int e2);
void sc_draw_cursor_image(scr_stat* scp);
void sc_remove_cursor_image(scr_stat* scp);
void sc_set_cursor_image(scr_stat* scp);
void update_cursor_image(scr_stat* scp);
int set_mode(scr_stat* scp);
void sc_set_border(scr_stat* scp, int colour);
void sc_load_font(scr_stat* scp, int page, int size, const uint8_t* font, int base, int count);
void sc_save_font(scr_stat* scp, int page, int size, uint8_t* font, int base, int count);
void sc_show_font(scr_stat* scp, int page);
void sc_bell(scr_stat* scp, int pitch, int duration);
int sc_tone(int hz);

// Video modes and the video ioctls.
int sc_set_text_mode(scr_stat* scp, tty* tp, int mode, int xsize, int ysize, int fontsize);
int sc_set_graphics_mode(scr_stat* scp, tty* tp, int mode);
int sc_set_pixel_mode(scr_stat* scp, tty* tp, int xsize, int ysize, int fontsize);
int sc_vid_ioctl(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int flag, proc* p);

// History.
extern int extra_history_size;
int sc_alloc_history_buffer(scr_stat* scp, int lines, int prev_ysize, int wait);
void sc_free_history_buffer(scr_stat* scp, int prev_ysize);
void sc_hist_save(scr_stat* scp);
int sc_hist_restore(scr_stat* scp);
void sc_hist_home(scr_stat* scp);
void sc_hist_end(scr_stat* scp);
int sc_hist_up_line(scr_stat* scp);
int sc_hist_down_line(scr_stat* scp);
int sc_hist_ioctl(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int flag, proc* p);
inline void sc_hist_save_one_line(scr_stat* scp, int from) {
    if (scp->history != nullptr && sc_vtb_valid(scp->history))
        sc_vtb_append(&scp->vtb, from, scp->history, scp->xsize);
}

// Where the keyboard and the screen switch attach (the keyboard side fills these in):
// the key reader, the keyboard's callback, the switch between screens and its ioctls.
constexpr int SCGETC_CN = 0x1, SCGETC_NONBLOCK = 0x2;
int scgetc(sc_softc* sc, int flags);
int sckbdevent(kbd_dev* kbd, int event, void* arg);
int sc_switch_scr(sc_softc* sc, int next_scr);
void sc_run_delayed_switch(sc_softc* sc);  // carries out a switch held back, once
void exchange_scr(sc_softc* sc);
int sc_vt_kbd_ioctl(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int flag, proc* p);
void sc_vt_close(scr_stat* scp);  // a virtual terminal's device closes: its VT owner goes
void sc_kbd_attach(sc_softc* sc);   // the unit initialises: take a keyboard when there is one
void sc_kbd_release(sc_softc* sc);  // the unit ends: give it back
int sc_kbd_erase_char(sc_softc* sc);  // the erase character of the keymap, -1 when unknown

}  // namespace rk
