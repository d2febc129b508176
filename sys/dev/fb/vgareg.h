// The VGA driver (also MDA, CGA and EGA): its video switch, its register-state buffer and the
// port and memory access it goes through, which the machine's glue fills in (or a test's
// model of the adapter).
#pragma once

#include "dev/fb/fbreg.h"

namespace rk {

struct vga_platform {
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint16_t port, uint8_t value);
    uint8_t (*rtcin)(int reg);
    uintptr_t (*isa_addr)(uint32_t phys);  // kernel address of a physical address below 1 MB
    int (*sysbeep)(int pitch, int period);  // null: no speaker
    int (*tone)(int hz);                     // EBUSY when the timer is taken; 0 hz: off
};
// Null: no ISA video (the adapters are not probed).
extern const vga_platform* vga_plat;

constexpr int V_MODE_PARAM_SIZE = 64;
struct video_state {
    uint8_t sig[4];  // "bios"
    uint8_t regs[V_MODE_PARAM_SIZE];
};
static_assert(sizeof(video_state) == 68);

constexpr int VGA_MAX_MODE = 28;  // mode numbers with their own register table

extern video_switch vgavidsw;
extern int vga_init_done;
extern int rows_offset;
extern void (*vga_sub_configure)(int flags);

int map_mode_num(int mode);
int map_gen_mode_num(int type, int color, int mode);
int map_bios_mode_num(int type, int color, int bios_mode);
uint8_t* get_mode_param(int mode);
int comp_adpregs(const uint8_t* a, const uint8_t* b);
int vga_probe_unit(int unit, vid_adapter* buf, int flags);
int vga_attach_unit(int unit, vid_adapter** adpp, int flags);
void vga_reset_for_test();  // tests: the driver as before its first probe

// Switch entries defined beside the fonts and palettes.
int vga_save_font(vid_adapter* adp, int page, int size, uint8_t* data, int ch, int count);
int vga_load_font(vid_adapter* adp, int page, int size, const uint8_t* data, int ch, int count);
int vga_show_font(vid_adapter* adp, int page);
int vga_save_palette(vid_adapter* adp, uint8_t* palette);
int vga_load_palette(vid_adapter* adp, const uint8_t* palette);
int vga_set_border(vid_adapter* adp, int colour);
int vga_set_origin(vid_adapter* adp, uint32_t offset);
int vga_read_hw_cursor(vid_adapter* adp, int* col, int* row);
int vga_set_hw_cursor(vid_adapter* adp, int col, int row);
int vga_set_hw_cursor_shape(vid_adapter* adp, int base, int height, int celsize, int blink);
int vga_blank_display(vid_adapter* adp, int level);
int vga_mmap_buf(vid_adapter* adp, uint32_t offset);
int vga_dev_ioctl(vid_adapter* adp, u_long cmd, caddr_t arg);
int vga_clear(vid_adapter* adp);
int vga_fill_rect(vid_adapter* adp, int val, int x, int y, int cx, int cy);
int vga_bitblt(vid_adapter* adp);
int vga_error(vid_adapter* adp);

// Register access shared by the two halves of the driver.
uint8_t vga_in(uint16_t port);
void vga_out(uint16_t port, uint8_t value);
uint8_t vga_crtc_read(const vid_adapter* adp, int reg);
void vga_crtc_write(const vid_adapter* adp, int reg, uint8_t value);

}  // namespace rk
