// Video adapters: the adapter record, the mode record, the video switch every adapter driver
// offers, the adapter registry and the frame-buffer ioctls common to all drivers.
#pragma once

#include "kern/linker/linker_set.h"
#include "kern/types.h"

namespace rk {

// Adapter types.
enum : int { KD_MONO = 1, KD_HERCULES = 2, KD_CGA = 3, KD_EGA = 4, KD_VGA = 5, KD_PC98 = 6, KD_TGA = 7 };

// Adapter flags.
constexpr int V_ADP_COLOR = 0x1, V_ADP_MODECHANGE = 0x2, V_ADP_STATESAVE = 0x4, V_ADP_STATELOAD = 0x8,
              V_ADP_FONT = 0x10, V_ADP_PALETTE = 0x20, V_ADP_BORDER = 0x40, V_ADP_PROBED = 0x10000,
              V_ADP_INITIALIZED = 0x20000, V_ADP_REGISTERED = 0x40000;

// Mode flags and memory models.
constexpr int V_INFO_COLOR = 0x1, V_INFO_GRAPHICS = 0x2, V_INFO_LINEAR = 0x4;
constexpr int V_INFO_MM_TEXT = 0, V_INFO_MM_PLANAR = 1, V_INFO_MM_PACKED = 2, V_INFO_MM_DIRECT = 3,
              V_INFO_MM_CGA = 100, V_INFO_MM_VGAX = 102;

// Generic mode numbers.
constexpr int M_VGA_C80x25 = 24, M_VGA_M80x25 = 25, M_TEXT_80x25 = 200, M_TEXT_80x30 = 201, M_TEXT_80x43 = 202,
              M_TEXT_80x50 = 203, M_TEXT_80x60 = 204;

// One mode, as user space sees it too.
struct vid_info {
    int32_t vi_mode;
    int32_t vi_flags;
    int32_t vi_width, vi_height;
    int32_t vi_cwidth, vi_cheight;
    int32_t vi_depth, vi_planes;
    uint32_t vi_window;  // physical address
    int32_t vi_window_size, vi_window_gran;
    uint32_t vi_buffer;
    int32_t vi_buffer_size;
    int32_t vi_mem_model;
    int32_t vi_pixel_size;
    int32_t vi_pixel_fields[4];
    int32_t vi_pixel_fsizes[4];
    uint8_t vi_reserved[64];
};
static_assert(sizeof(vid_info) == 156, "the mode record user space reads");

struct vid_adapter {
    int va_index;
    int va_type;
    const char* va_name;
    int va_unit;
    int va_flags;
    int va_io_base, va_io_size;
    int va_crtc_addr;
    uint32_t va_mem_base;
    int va_mem_size;
    uintptr_t va_window;  // kernel address
    int va_window_size, va_window_gran;
    uint32_t va_window_orig;
    uintptr_t va_buffer;
    int va_buffer_size;
    int va_initial_mode, va_initial_bios_mode, va_mode;
    vid_info va_info;
    int va_line_width;
    int va_disp_start_x, va_disp_start_y;
    void* va_token;  // owner, null when free
};

// The adapter information record of the 'F' 102 ioctl.
struct video_adapter_info {
    int32_t va_index, va_type;
    char va_name[16];
    int32_t va_unit, va_flags, va_io_base, va_io_size, va_crtc_addr;
    uint32_t va_mem_base;
    int32_t va_mem_size;
    uint32_t va_window;
    int32_t va_window_size, va_window_gran;
    uint32_t va_buffer;
    int32_t va_buffer_size, va_initial_mode, va_initial_bios_mode, va_mode, va_line_width;
    int32_t va_disp_start_x, va_disp_start_y;
    uint32_t va_window_orig;
    uint8_t va_reserved[64];
};
static_assert(sizeof(video_adapter_info) == 164, "the adapter record user space reads");

struct video_switch {
    int (*probe)(int unit, vid_adapter** adpp, void* arg, int flags);
    int (*init)(int unit, vid_adapter* adp, int flags);
    int (*get_info)(vid_adapter* adp, int mode, vid_info* info);
    int (*query_mode)(vid_adapter* adp, vid_info* info);
    int (*set_mode)(vid_adapter* adp, int mode);
    int (*save_font)(vid_adapter* adp, int page, int size, uint8_t* data, int ch, int count);
    int (*load_font)(vid_adapter* adp, int page, int size, const uint8_t* data, int ch, int count);
    int (*show_font)(vid_adapter* adp, int page);
    int (*save_palette)(vid_adapter* adp, uint8_t* palette);
    int (*load_palette)(vid_adapter* adp, const uint8_t* palette);
    int (*set_border)(vid_adapter* adp, int colour);
    int (*save_state)(vid_adapter* adp, void* buf, size_t len);
    int (*load_state)(vid_adapter* adp, const void* buf);
    int (*set_win_org)(vid_adapter* adp, uint32_t offset);
    int (*read_hw_cursor)(vid_adapter* adp, int* col, int* row);
    int (*set_hw_cursor)(vid_adapter* adp, int col, int row);
    int (*set_hw_cursor_shape)(vid_adapter* adp, int base, int height, int celsize, int blink);
    int (*blank_display)(vid_adapter* adp, int level);
    int (*mmap)(vid_adapter* adp, uint32_t offset);
    int (*ioctl)(vid_adapter* adp, u_long cmd, caddr_t arg);
    int (*clear)(vid_adapter* adp);
    int (*fill_rect)(vid_adapter* adp, int val, int x, int y, int cx, int cy);
    int (*bitblt)(vid_adapter* adp);
    int (*spare1)(vid_adapter* adp);
    int (*spare2)(vid_adapter* adp);
    int (*diag)(vid_adapter* adp, int level);
};

struct video_driver {
    const char* name;
    video_switch* vidsw;
    int (*configure)(int flags);
};
#define VIDEO_DRIVER(vd) DATA_SET(videodriver_set, vd)

// Frame-buffer ioctls.
constexpr u_long FBIO_ADAPTER = 0x40044664, FBIO_ADPTYPE = 0x40044665, FBIO_ADPINFO = 0x40a44666,
                 FBIO_MODEINFO = 0xc09c4667, FBIO_FINDMODE = 0xc09c4668, FBIO_GETMODE = 0x40044669,
                 FBIO_SETMODE = 0x8004466a, FBIO_GETWINORG = 0x4004466b, FBIO_SETWINORG = 0x8004466c,
                 FBIO_GETDISPSTART = 0x4008466d, FBIO_SETDISPSTART = 0x8008466e,
                 FBIO_GETLINEWIDTH = 0x4004466f, FBIO_SETLINEWIDTH = 0x80044670, FBIOGTYPE = 0x40184600,
                 FBIOGETCMAP = 0x80144604, FBIOPUTCMAP = 0x80144603, FBIO_GETPALETTE = 0x80184671,
                 FBIO_SETPALETTE = 0x80184672, FBIOGATTR = 0x40584606, FBIOSVIDEO = 0x80044607,
                 FBIOGVIDEO = 0x40044608, FBIOSCURSOR = 0x802c4618, FBIOGCURSOR = 0xc02c4619,
                 FBIOSCURPOS = 0x8004461a, FBIOGCURPOS = 0x8004461b, FBIOGCURMAX = 0x4004461c;

// Palette request of 'F' 3 and 4 (20 bytes) and of 'F' 113 and 114 (24 bytes).
struct fbcmap {
    int32_t index, count;
    uint32_t red, green, blue;  // user pointers
};
static_assert(sizeof(fbcmap) == 20);
struct video_color_palette {
    int32_t index, count;
    uint32_t red, green, blue, transparent;
};
static_assert(sizeof(video_color_palette) == 24);

// The 'F' 0 record.
struct fbtype {
    int32_t fb_type, fb_height, fb_width, fb_depth, fb_cmsize, fb_size;
};
static_assert(sizeof(fbtype) == 24);

// Registry.
void vid_init_struct(vid_adapter* adp, const char* name, int type, int unit);
int vid_register(vid_adapter* adp);
[[nodiscard]] int vid_unregister(vid_adapter* adp);
video_switch* vid_get_switch(const char* name);
int vid_find_adapter(const char* driver, int unit);
int vid_allocate(const char* driver, int unit, void* token);
[[nodiscard]] int vid_release(vid_adapter* adp, void* token);
vid_adapter* vid_get_adapter(int index);
video_switch* vid_switch_of(int index);
int vid_configure(int flags);
void vid_malloc_init(void*);  // start-up: the registry may grow from here on
void vid_reset_registry();  // tests: back to the empty registry of one static slot

void fb_dump_adp_info(const char* driver, const vid_adapter* adp, int level);
void fb_dump_mode_info(const char* driver, const vid_adapter* adp, const vid_info* info, int level);
int fb_type(int adp_type);
const char* adapter_name(int type);
[[nodiscard]] int fb_commonioctl(vid_adapter* adp, u_long cmd, caddr_t arg);

// The switch of a registered adapter, found by its index.
inline video_switch* vidsw_of(const vid_adapter* adp) { return vid_switch_of(adp->va_index); }

}  // namespace rk
