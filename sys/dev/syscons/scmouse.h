// The console mouse's requests, the cut buffer shared by the screens, and the sysmouse device
// that passes every event on as a standard mouse byte stream.
#pragma once

#include "kern/types.h"

namespace rk {

struct scr_stat;
struct sc_softc;
struct tty;
struct proc;

// Operations of the console's mouse ioctl.
enum : int32_t {
    MOUSE_SHOW = 1, MOUSE_HIDE = 2, MOUSE_MOVEABS = 3, MOUSE_MOVEREL = 4, MOUSE_GETINFO = 5, MOUSE_MODE = 6,
    MOUSE_ACTION = 7, MOUSE_MOTION_EVENT = 8, MOUSE_BUTTON_EVENT = 9, MOUSE_MOUSECHAR = 10,
};

struct mouse_info {
    int32_t operation;
    union {
        struct {
            int32_t x, y, z, buttons;
        } data;
        struct {
            int32_t id, value;  // button, click count
        } event;
        struct {
            int32_t pid, signal;
        } mode;
        int32_t mouse_char;
    } u;
};
static_assert(sizeof(mouse_info) == 20);

struct old_mouse_info {
    int32_t operation;
    union {
        struct {
            int32_t x, y, buttons;
        } data;
        struct {
            int32_t pid, signal;
        } mode;
    } u;
};
static_assert(sizeof(old_mouse_info) == 16);

constexpr u_long CONS_MOUSECTL = 0xc014630a, OLD_CONS_MOUSECTL = 0xc010630a;

extern uint8_t* cut_buffer;
extern int cut_buffer_size;

int sc_mouse_ioctl(tty* tp, u_long cmd, caddr_t data, int flag, proc* p);
void sc_mouse_move(scr_stat* scp, int x, int y);
void set_mouse_pos(scr_stat* scp);
void sc_draw_mouse_image(scr_stat* scp);
void sc_remove_mouse_image(scr_stat* scp);
void sc_remove_all_mouse(sc_softc* sc);
void sc_remove_all_cutmarkings(sc_softc* sc);
void sc_alloc_cut_buffer(scr_stat* scp, int wait);
void mouse_cut(scr_stat* scp);
void mouse_cut_start(scr_stat* scp);
void mouse_cut_end(scr_stat* scp);
void mouse_cut_word(scr_stat* scp);
void mouse_cut_line(scr_stat* scp);
void mouse_cut_extend(scr_stat* scp);
void mouse_paste(scr_stat* scp);
void sc_paste(scr_stat* scp, const uint8_t* p, int count);

// sysmouse: the accumulated status flags of the event (0: nothing to report).
int sysmouse_event(const mouse_info* info);
// The bytes of one event at the level (5 or 8); for the tests.
int sysmouse_packet(uint8_t* buf, int level, int buttons, int dx, int dy, int dz);

}  // namespace rk
