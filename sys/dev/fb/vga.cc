// The VGA driver's adapters and modes: finding the adapters from the BIOS data and the CMOS,
// checking that their memory answers, the mode table, and loading and saving the registers
// that make a mode.
#include "dev/fb/vgareg.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

const vga_platform* vga_plat;
int vga_init_done;
int rows_offset = 1;
void (*vga_sub_configure)(int flags);

namespace {

constexpr int BIOS_SAVEPTR = 0x4a8, BIOS_DCC = 0x488, BIOS_MODE = 0x449;

struct mode_entry {
    int mode, flags, width, height, cwidth, cheight, depth, planes;
    uint32_t window;
    int model;
};

const mode_entry mode_table[] = {
    {0, 0x1, 40, 25, 8, 8, 2, 1, 0xb8000, 0},       {1, 0x1, 40, 25, 8, 8, 4, 1, 0xb8000, 0},
    {2, 0x1, 80, 25, 8, 8, 2, 1, 0xb8000, 0},       {3, 0x1, 80, 25, 8, 8, 4, 1, 0xb8000, 0},
    {19, 0x1, 40, 25, 8, 14, 2, 1, 0xb8000, 0},     {20, 0x1, 40, 25, 8, 14, 4, 1, 0xb8000, 0},
    {21, 0x1, 80, 25, 8, 14, 2, 1, 0xb8000, 0},     {22, 0x1, 80, 25, 8, 14, 4, 1, 0xb8000, 0},
    {23, 0x1, 40, 25, 8, 16, 4, 1, 0xb8000, 0},     {25, 0x0, 80, 25, 8, 16, 2, 1, 0xb0000, 0},
    {24, 0x1, 80, 25, 8, 16, 4, 1, 0xb8000, 0},     {7, 0x0, 80, 25, 8, 14, 2, 1, 0xb0000, 0},
    {112, 0x0, 80, 43, 8, 8, 2, 1, 0xb8000, 0},     {113, 0x1, 80, 43, 8, 8, 4, 1, 0xb8000, 0},
    {33, 0x0, 80, 30, 8, 16, 2, 1, 0xb0000, 0},     {32, 0x1, 80, 30, 8, 16, 4, 1, 0xb8000, 0},
    {31, 0x0, 80, 50, 8, 8, 2, 1, 0xb0000, 0},      {30, 0x1, 80, 50, 8, 8, 4, 1, 0xb8000, 0},
    {35, 0x0, 80, 60, 8, 8, 2, 1, 0xb0000, 0},      {34, 0x1, 80, 60, 8, 8, 4, 1, 0xb8000, 0},
    {4, 0x3, 320, 200, 8, 8, 2, 1, 0xb8000, 100},   {5, 0x3, 320, 200, 8, 8, 2, 1, 0xb8000, 100},
    {6, 0x3, 640, 200, 8, 8, 1, 1, 0xb8000, 100},   {13, 0x3, 320, 200, 8, 8, 4, 4, 0xa0000, 1},
    {14, 0x3, 640, 200, 8, 8, 4, 4, 0xa0000, 1},    {15, 0x2, 640, 350, 8, 14, 4, 4, 0xa0000, 1},
    {17, 0x2, 640, 350, 8, 14, 4, 4, 0xa0000, 1},   {16, 0x3, 640, 350, 8, 14, 2, 2, 0xa0000, 1},
    {18, 0x3, 640, 350, 8, 14, 4, 4, 0xa0000, 1},   {26, 0x3, 640, 480, 8, 16, 4, 4, 0xa0000, 1},
    {27, 0x3, 640, 480, 8, 16, 4, 4, 0xa0000, 1},   {28, 0x3, 320, 200, 8, 8, 8, 1, 0xa0000, 2},
    {37, 0x3, 320, 240, 8, 8, 8, 4, 0xa0000, 102},
};
constexpr int MODE_COUNT = sizeof mode_table / sizeof mode_table[0];
static_assert(MODE_COUNT == 33);

void fill_info(const mode_entry& e, int index, vid_info* info) {
    memset(info, 0, sizeof *info);
    info->vi_mode = e.mode;
    info->vi_flags = e.flags;
    info->vi_width = e.width;
    info->vi_height = e.height;
    info->vi_cwidth = e.cwidth;
    info->vi_cheight = e.cheight;
    info->vi_depth = e.depth;
    info->vi_planes = e.planes;
    info->vi_window = e.window;
    info->vi_window_size = info->vi_window_gran = index < 23 ? 32768 : 65536;
    info->vi_mem_model = e.model;
    info->vi_pixel_size = e.mode == 28 || e.mode == 37 ? 1 : 0;
}

struct adapter_init {
    int type;
    const char* name;
    int flags, io_base, io_size, crtc;
    uint32_t mem_base;
    int mem_size;
    uint32_t window;
    int bios_mode;
};
const adapter_init adapter_init_value[6] = {
    {KD_MONO, "mda", 0, 0x3b0, 12, 0x3b4, 0xb0000, 0x8000, 0xb0000, 7},
    {KD_CGA, "cga", V_ADP_COLOR, 0x3d0, 12, 0x3d4, 0xb8000, 0x8000, 0xb8000, 3},
    {KD_CGA, "cga", V_ADP_COLOR, 0x3d0, 12, 0x3d4, 0xb8000, 0x8000, 0xb8000, 3},
    {KD_EGA, "ega", 0, 0x3b0, 48, 0x3b4, 0xa0000, 0x20000, 0xb0000, 7},
    {KD_EGA, "ega", V_ADP_COLOR, 0x3b0, 48, 0x3d4, 0xa0000, 0x20000, 0xb8000, 3},
    {KD_EGA, "ega", V_ADP_COLOR, 0x3b0, 48, 0x3d4, 0xa0000, 0x20000, 0xb8000, 3},
};
const uint8_t dcc[12][2] = {{0, 4}, {0, 5}, {0, 5}, {0, 5}, {1, 3}, {2, 3},
                            {4, 0}, {5, 0}, {5, 0}, {5, 0}, {3, 1}, {3, 2}};

vid_adapter biosadapter[2];
int biosadapters;
uintptr_t video_mode_ptr, video_mode_ptr2;
uint8_t* mode_map[VGA_MAX_MODE + 1];
video_state adpstate, adpstate2;

uintptr_t isa(uint32_t phys) { return vga_plat->isa_addr(phys); }
uint8_t bios_byte(uint32_t off) { return *reinterpret_cast<volatile uint8_t*>(isa(off)); }
uint32_t bios_long(uint32_t off) {
    return *reinterpret_cast<volatile uint16_t*>(isa(off)) |
           static_cast<uint32_t>(*reinterpret_cast<volatile uint16_t*>(isa(off + 2))) << 16;
}
uint32_t far_to_linear(uint32_t p) { return ((p >> 16) << 4) + (p & 0xffff); }

void init_record(vid_adapter* adp, int which) {
    const adapter_init& v = adapter_init_value[which];
    memset(adp, 0, sizeof *adp);
    adp->va_type = v.type;
    adp->va_name = v.name;
    adp->va_flags = v.flags;
    adp->va_io_base = v.io_base;
    adp->va_io_size = v.io_size;
    adp->va_crtc_addr = v.crtc;
    adp->va_mem_base = v.mem_base;
    adp->va_mem_size = v.mem_size;
    adp->va_window = isa(v.window);
    adp->va_window_size = adp->va_window_gran = 32768;
    adp->va_initial_bios_mode = v.bios_mode;
}

int verify_adapter(vid_adapter* adp) {
    auto* w = reinterpret_cast<volatile uint16_t*>(adp->va_window);
    uint16_t saved = *w;
    *w = 0xa55a;
    bool ok = *w == 0xa55a;
    *w = saved;
    if (!ok) return ENXIO;
    switch (adp->va_type) {
    case KD_CGA:
        adp->va_flags |= V_ADP_COLOR | V_ADP_BORDER;
        [[fallthrough]];
    case KD_MONO:
        video_mode_ptr2 = isa(far_to_linear(bios_long(0x1d * 4)));
        break;
    case KD_EGA: {
        vga_out(static_cast<uint16_t>(adp->va_crtc_addr), 7);
        if (vga_in(static_cast<uint16_t>(adp->va_crtc_addr)) == 7) {
            adp->va_type = KD_VGA;
            adp->va_name = "vga";
            adp->va_flags |= V_ADP_STATESAVE | V_ADP_PALETTE;
        }
        adp->va_flags |= V_ADP_STATELOAD | V_ADP_BORDER;
        uint32_t save = far_to_linear(bios_long(BIOS_SAVEPTR));
        if (!(save <= 0xffc || (save >= 0xa0000 && save <= 0xffffc))) break;
        uint32_t table = far_to_linear(bios_long(save));
        if (!(table <= 0xfc0 || (table >= 0xa0000 && table <= 0xfffc0))) break;
        video_mode_ptr = isa(table);
        break;
    }
    default:
        break;
    }
    return 0;
}

void update_adapter_info(vid_adapter* adp, const vid_info* info) {
    adp->va_flags = (adp->va_flags & ~V_ADP_COLOR) | (info->vi_flags & V_INFO_COLOR);
    adp->va_crtc_addr = (info->vi_flags & V_INFO_COLOR) ? 0x3d4 : 0x3b4;
    adp->va_window = isa(info->vi_window);
    adp->va_window_size = info->vi_window_size;
    adp->va_window_gran = info->vi_window_gran;
    adp->va_window_orig = 0;
    adp->va_buffer = info->vi_buffer;
    adp->va_buffer_size = info->vi_buffer_size;
    if (info->vi_mem_model == V_INFO_MM_VGAX) {
        adp->va_line_width = info->vi_width / 2;
    } else if (info->vi_flags & V_INFO_GRAPHICS) {
        int bpp = info->vi_planes > 0 ? info->vi_depth / info->vi_planes : info->vi_depth;
        adp->va_line_width = bpp == 1 ? info->vi_width / 8 : bpp == 2 ? info->vi_width / 4
                           : bpp == 4 ? info->vi_width / 2 : info->vi_width;
    } else {
        adp->va_line_width = info->vi_width;
    }
    adp->va_disp_start_x = adp->va_disp_start_y = 0;
    adp->va_info = *info;
}

void clear_mode_map(vid_adapter* adp, int color) {
    for (int i = 0; i <= VGA_MAX_MODE; i++) {
        for (const mode_entry& e : mode_table)
            if (e.mode == i && (e.flags & V_INFO_COLOR) != color) mode_map[i] = nullptr;
    }
    (void)adp;
}

bool probe_done;

int probe_adapters() {
    if (probe_done) return biosadapters;
    probe_done = true;
    vga_init_done = 1;
    int primary, secondary;
    if (bios_long(BIOS_SAVEPTR) != 0) {
        int i = bios_byte(BIOS_DCC) & 0xf;
        primary = i < 12 ? dcc[i][0] : 0;
        secondary = i < 12 ? dcc[i][1] : 2;
    } else {
        switch ((vga_plat->rtcin(0x14) >> 4) & 3) {
        case 1: primary = 1; secondary = 0; break;
        case 2: primary = 2; secondary = 0; break;
        case 3: primary = 0; secondary = 2; break;
        default: {
            int i = bios_byte(BIOS_DCC) & 0xf;
            primary = i < 12 ? dcc[i][0] : 0;
            secondary = i < 12 ? dcc[i][1] : 2;
        }
        }
    }
    init_record(&biosadapter[0], primary);
    init_record(&biosadapter[1], secondary);
    biosadapters = 0;
    if (verify_adapter(&biosadapter[1]) == 0) {
        biosadapters++;
        biosadapter[1].va_flags |= V_ADP_PROBED;
        biosadapter[1].va_initial_mode = biosadapter[1].va_mode =
            map_bios_mode_num(biosadapter[1].va_type, biosadapter[1].va_flags & V_ADP_COLOR,
                              biosadapter[1].va_initial_bios_mode);
    } else {
        biosadapter[1].va_type = -1;
    }
    if (verify_adapter(&biosadapter[0]) == 0) {
        biosadapters++;
        biosadapter[0].va_flags |= V_ADP_PROBED;
        biosadapter[0].va_initial_bios_mode = bios_byte(BIOS_MODE);
        biosadapter[0].va_initial_mode = biosadapter[0].va_mode =
            map_bios_mode_num(biosadapter[0].va_type, biosadapter[0].va_flags & V_ADP_COLOR,
                              biosadapter[0].va_initial_bios_mode);
    } else {
        biosadapter[0] = biosadapter[1];
        biosadapter[1].va_type = -1;
    }
    if (biosadapters == 0) return 0;
    biosadapter[0].va_unit = 0;
    biosadapter[1].va_unit = 1;
    vga_crtc_write(&biosadapter[0], 0x0c, 0);
    vga_crtc_write(&biosadapter[0], 0x0d, 0);

    vid_adapter* adp = nullptr;
    if (biosadapter[0].va_type == KD_EGA || biosadapter[0].va_type == KD_VGA) adp = &biosadapter[0];
    else if (biosadapter[1].va_type == KD_EGA || biosadapter[1].va_type == KD_VGA) adp = &biosadapter[1];
    for (auto& m : mode_map) m = nullptr;
    if (adp != nullptr && adp->va_type == KD_VGA) {
        adp->va_flags |= V_ADP_PROBED;  // the save below needs it
        (void)vgavidsw.save_state(adp, &adpstate, sizeof adpstate);
        int init = adp->va_initial_mode;
        if (video_mode_ptr == 0) {
            if (init >= 0 && init <= VGA_MAX_MODE) mode_map[init] = adpstate.regs;
            rows_offset = 1;
        } else {
            for (int i = 0; i <= VGA_MAX_MODE; i++)
                mode_map[i] = reinterpret_cast<uint8_t*>(video_mode_ptr + V_MODE_PARAM_SIZE * i);
            uint8_t* bios = init >= 0 && init <= VGA_MAX_MODE ? mode_map[init] : nullptr;
            if (bios != nullptr) memcpy(adpstate2.regs, bios, V_MODE_PARAM_SIZE);
            switch (comp_adpregs(adpstate.regs, bios)) {
            case 0:
                rows_offset = adpstate.regs[1] - bios[1] + 1;
                break;
            case 1:
                rows_offset = adpstate.regs[1] - bios[1] + 1;
                mode_map[init] = adpstate.regs;
                adpstate.regs[1] = static_cast<uint8_t>(adpstate.regs[1] - (rows_offset - 1));
                break;
            default:
                video_mode_ptr = 0;
                for (auto& m : mode_map) m = nullptr;
                if (init >= 0 && init <= VGA_MAX_MODE) mode_map[init] = adpstate.regs;
                rows_offset = 1;
                break;
            }
        }
        adp->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
    } else if (adp != nullptr) {
        if (video_mode_ptr != 0) {
            for (int i = 0; i <= 22; i++)
                mode_map[i] = reinterpret_cast<uint8_t*>(video_mode_ptr + V_MODE_PARAM_SIZE * i);
            int init = adp->va_initial_mode;
            if (init >= 0 && init <= VGA_MAX_MODE && mode_map[init] != nullptr) {
                adp->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
            } else {
                video_mode_ptr = 0;
                for (auto& m : mode_map) m = nullptr;
            }
        }
        rows_offset = 1;
    }
    for (int i = 0; i < biosadapters; i++) {
        vid_adapter* a = &biosadapter[i];
        if (a->va_flags & V_ADP_MODECHANGE) {
            clear_mode_map(a, a->va_flags & V_ADP_COLOR);
            if (a->va_type == KD_EGA || a->va_type == KD_VGA) {
                a->va_io_base = (a->va_flags & V_ADP_COLOR) ? 0x3c0 : 0x3b0;
                a->va_io_size = 32;
            }
        }
    }
    for (int i = 0; i < biosadapters; i++) {
        vid_info info;
        if (vgavidsw.get_info(&biosadapter[i], biosadapter[i].va_initial_mode, &info) == 0) {
            info.vi_flags &= ~V_INFO_LINEAR;
            update_adapter_info(&biosadapter[i], &info);
        }
    }
    return biosadapters;
}

int vga_probe(int unit, vid_adapter** adpp, void*, int) {
    if (vga_plat == nullptr) return ENXIO;
    probe_adapters();
    if (unit < 0 || unit >= biosadapters) return ENXIO;
    *adpp = &biosadapter[unit];
    return 0;
}

int vga_init(int unit, vid_adapter* adp, int) {
    if (unit < 0 || unit >= biosadapters || adp == nullptr || !(adp->va_flags & V_ADP_PROBED)) return ENXIO;
    adp->va_flags |= V_ADP_INITIALIZED;
    if (!(adp->va_flags & V_ADP_REGISTERED)) {
        if (vid_register(adp) < 0) return ENXIO;
        adp->va_flags |= V_ADP_REGISTERED;
    }
    if (vga_sub_configure != nullptr) vga_sub_configure(0);
    return 0;
}

int vga_configure(int flags) {
    if (vga_plat == nullptr) return 0;
    probe_adapters();
    for (int i = 0; i < biosadapters; i++) {
        if (!(biosadapter[i].va_flags & V_ADP_PROBED)) continue;
        biosadapter[i].va_flags |= V_ADP_INITIALIZED;
        if (!(biosadapter[i].va_flags & V_ADP_REGISTERED) && vid_register(&biosadapter[i]) >= 0)
            biosadapter[i].va_flags |= V_ADP_REGISTERED;
    }
    if (vga_sub_configure != nullptr) vga_sub_configure(flags);
    return biosadapters;
}

int vga_get_info(vid_adapter* adp, int mode, vid_info* info) {
    if (!vga_init_done) return ENXIO;
    int n = map_gen_mode_num(adp->va_type, adp->va_flags & V_ADP_COLOR, mode);
    if (adp->va_flags & V_ADP_MODECHANGE) {
        if (get_mode_param(n) == nullptr) return EINVAL;
    } else if (n != adp->va_initial_mode) {
        return EINVAL;
    }
    for (int i = 0; i < MODE_COUNT; i++) {
        if (mode_table[i].mode != n) continue;
        fill_info(mode_table[i], i, info);
        info->vi_buffer_size = info->vi_window_size * info->vi_planes;
        return 0;
    }
    return EINVAL;
}

int vga_query_mode(vid_adapter* adp, vid_info* info) {
    if (!vga_init_done) return ENXIO;
    for (int i = 0; i < MODE_COUNT; i++) {
        const mode_entry& e = mode_table[i];
        if (info->vi_width != 0 && info->vi_width != e.width) continue;
        if (info->vi_height != 0 && info->vi_height != e.height) continue;
        if (info->vi_cwidth != 0 && info->vi_cwidth != e.cwidth) continue;
        if (info->vi_cheight != 0 && info->vi_cheight != e.cheight) continue;
        if (info->vi_depth != 0 && info->vi_depth != e.depth) continue;
        if (info->vi_planes != 0 && info->vi_planes != e.planes) continue;
        if (info->vi_flags != 0 && info->vi_flags != e.flags) continue;
        vid_info tmp;
        if (vga_get_info(adp, e.mode, &tmp) != 0) continue;
        *info = tmp;
        return 0;
    }
    return ENODEV;
}

void set_480_lines(video_state* s) {
    s->regs[9] |= 0xc0;
    s->regs[10 + 0x06] = 0x08;
    s->regs[10 + 0x07] = 0x3e;
    s->regs[10 + 0x10] = 0xea;
    s->regs[10 + 0x12] = 0xdf;
    s->regs[10 + 0x15] = 0xe7;
    s->regs[10 + 0x16] = 0x04;
}

int vga_set_mode(vid_adapter* adp, int mode) {
    if (!vga_init_done || !(adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
    int n = map_gen_mode_num(adp->va_type, adp->va_flags & V_ADP_COLOR, mode);
    vid_info info;
    if (vga_get_info(adp, n, &info) != 0) return EINVAL;
    video_state params;
    memcpy(params.sig, "bios", 4);
    memcpy(params.regs, get_mode_param(n), V_MODE_PARAM_SIZE);
    uint8_t* crtc = params.regs + 10;
    switch (n) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 13: case 14: case 16:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 28:
        break;
    case 32: case 33:
        crtc[9] = 0x4f;
        set_480_lines(&params);
        break;
    case 34: case 35:
        params.regs[2] = 8;
        crtc[9] = 0x47;
        set_480_lines(&params);
        break;
    case 112: case 113:
        crtc[0x12] = 0x57;
        [[fallthrough]];
    case 30: case 31:
        params.regs[2] = 8;
        crtc[9] = 0x07;
        break;
    case 37:
        params.regs[5 + 3] = static_cast<uint8_t>((params.regs[5 + 3] & 0xf7) | 0x04);
        crtc[0x14] &= 0xbf;
        crtc[0x17] |= 0x40;
        crtc[0x13] = 0x50;
        crtc[0x06] = 0x0d;
        crtc[0x07] = 0x3e;
        crtc[0x10] = 0xea;
        crtc[0x11] = 0xac;
        crtc[0x12] = 0xdf;
        crtc[0x15] = 0xe7;
        crtc[0x16] = 0x06;
        params.regs[9] = 0xe3;
        break;
    default:
        return EINVAL;
    }
    (void)vgavidsw.load_state(adp, &params);
    adp->va_mode = n;
    info.vi_flags &= ~V_INFO_LINEAR;
    update_adapter_info(adp, &info);
    (void)vgavidsw.set_hw_cursor(adp, -1, -1);
    return 0;
}

int vga_load_state(vid_adapter* adp, const void* buf) {
    if (!vga_init_done || !(adp->va_flags & V_ADP_STATELOAD)) return ENODEV;
    const auto* s = static_cast<const video_state*>(buf);
    if (memcmp(s->sig, "bios", 4) != 0) return EINVAL;
    const uint8_t* r = s->regs;
    uint16_t crtc = static_cast<uint16_t>(adp->va_crtc_addr);
    SplGuard g(splhigh);
    vga_out(0x3c4, 0x00);
    vga_out(0x3c5, 0x01);
    for (int i = 0; i < 4; i++) {
        vga_out(0x3c4, static_cast<uint8_t>(i + 1));
        vga_out(0x3c5, r[i + 5]);
    }
    vga_out(0x3c2, r[9]);
    vga_out(0x3c4, 0x00);
    vga_out(0x3c5, 0x03);
    vga_out(crtc, 0x11);
    vga_out(static_cast<uint16_t>(crtc + 1), vga_in(static_cast<uint16_t>(crtc + 1)) & 0x7f);
    for (int i = 0; i < 25; i++) {
        vga_out(crtc, static_cast<uint8_t>(i));
        vga_out(static_cast<uint16_t>(crtc + 1), r[i + 10]);
    }
    (void)vga_in(static_cast<uint16_t>(crtc + 6));
    for (int i = 0; i < 20; i++) {
        vga_out(0x3c0, static_cast<uint8_t>(i));
        vga_out(0x3c0, r[i + 35]);
    }
    for (int i = 0; i < 9; i++) {
        vga_out(0x3ce, static_cast<uint8_t>(i));
        vga_out(0x3cf, r[i + 55]);
    }
    (void)vga_in(static_cast<uint16_t>(crtc + 6));
    vga_out(0x3c0, 0x20);
    return 0;
}

int vga_save_state(vid_adapter* adp, void* buf, size_t size) {
    if (size == 0) return vga_init_done && (adp->va_flags & V_ADP_STATESAVE) ? static_cast<int>(sizeof(video_state)) : 0;
    if (!vga_init_done || !(adp->va_flags & V_ADP_STATESAVE)) return ENODEV;
    if (size < sizeof(video_state)) return EINVAL;
    auto* s = static_cast<video_state*>(buf);
    memcpy(s->sig, "bios", 4);
    memset(s->regs, 0, sizeof s->regs);
    uint8_t* r = s->regs;
    uint16_t crtc = static_cast<uint16_t>(adp->va_crtc_addr);
    {
        SplGuard g(splhigh);
        vga_out(0x3c4, 0x00);
        vga_out(0x3c5, 0x01);
        for (int i = 0; i < 4; i++) {
            vga_out(0x3c4, static_cast<uint8_t>(i + 1));
            r[i + 5] = vga_in(0x3c5);
        }
        r[9] = vga_in(0x3cc);
        vga_out(0x3c4, 0x00);
        vga_out(0x3c5, 0x03);
        for (int i = 0; i < 25; i++) {
            vga_out(crtc, static_cast<uint8_t>(i));
            r[i + 10] = vga_in(static_cast<uint16_t>(crtc + 1));
        }
        for (int i = 0; i < 20; i++) {
            (void)vga_in(static_cast<uint16_t>(crtc + 6));
            vga_out(0x3c0, static_cast<uint8_t>(i));
            r[i + 35] = vga_in(0x3c1);
        }
        for (int i = 0; i < 9; i++) {
            vga_out(0x3ce, static_cast<uint8_t>(i));
            r[i + 55] = vga_in(0x3cf);
        }
        (void)vga_in(static_cast<uint16_t>(crtc + 6));
        vga_out(0x3c0, 0x20);
    }
    vid_info info;
    if (vga_get_info(adp, adp->va_mode, &info) != 0) {
        printf("vga%d: %s: failed to obtain mode info. (vga_save_state())\n", adp->va_unit, adp->va_name);
        return 0;
    }
    int cols = info.vi_width, rows = info.vi_height;
    if (info.vi_flags & V_INFO_GRAPHICS) {
        cols = info.vi_width / info.vi_cwidth;
        rows = info.vi_height / info.vi_cheight;
    }
    r[0] = static_cast<uint8_t>(cols);
    r[1] = static_cast<uint8_t>(rows - 1);
    r[2] = static_cast<uint8_t>(info.vi_cheight);
    return 0;
}

void dump_buffer(const uint8_t* b, int len) {
    for (int i = 0; i < len; i++) {
        printf("%02x ", b[i]);
        if (i % 16 == 15) printf("\n");
    }
}

int vga_diag(vid_adapter* adp, int level) {
    if (!vga_init_done) return ENXIO;
    fb_dump_adp_info("vga", adp, level);
    if ((adp->va_type == KD_EGA || adp->va_type == KD_VGA) && video_mode_ptr == 0)
        printf("vga%d: %s: WARNING: video mode switching is not fully supported on this adapter\n", adp->va_unit,
               adp->va_name);
    if (level > 0 && adp->va_type == KD_VGA) {
        printf("VGA parameters upon power-up\n");
        dump_buffer(adpstate.regs, V_MODE_PARAM_SIZE);
        printf("VGA parameters in BIOS for mode %d\n", adp->va_initial_mode);
        dump_buffer(adpstate2.regs, V_MODE_PARAM_SIZE);
    }
    if (uint8_t* p = get_mode_param(adp->va_initial_mode); p != nullptr && level > 0) {
        printf("EGA/VGA parameters to be used for mode %d\n", adp->va_initial_mode);
        dump_buffer(p, V_MODE_PARAM_SIZE);
    }
    return 0;
}

}  // namespace

int map_mode_num(int mode) {
    static const int map[][2] = {{112, 21}, {113, 22}, {33, 25}, {32, 24}, {31, 25},
                                 {30, 24}, {35, 25}, {34, 24}, {37, 28}};
    for (const auto& m : map)
        if (m[0] == mode) return m[1];
    return mode;
}

int map_gen_mode_num(int type, int color, int mode) {
    static const int map[][3] = {{M_TEXT_80x30, 32, 33}, {M_TEXT_80x43, 113, 112},
                                 {M_TEXT_80x50, 30, 31}, {M_TEXT_80x60, 34, 35}};
    if (mode == M_TEXT_80x25) {
        switch (type) {
        case KD_CGA: return 3;
        case KD_EGA: return color ? 22 : 7;
        case KD_MONO: case KD_HERCULES: return 7;
        case KD_VGA: return color ? M_VGA_C80x25 : M_VGA_M80x25;
        default: return -1;
        }
    }
    for (const auto& m : map)
        if (m[0] == mode) return color ? m[1] : m[2];
    return mode;
}

int map_bios_mode_num(int type, int color, int bios_mode) {
    static const int ega[] = {19, 20, 21, 22, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18};
    static const int vga[] = {23, 23, 24, 24, 4, 5, 6, 25, 8, 9, 10, 11, 12, 13, 14, 17, 18, 26, 27, 28};
    switch (type) {
    case KD_MONO: case KD_HERCULES: return 7;
    case KD_CGA: return bios_mode >= 0 && bios_mode <= 6 ? bios_mode : 3;
    case KD_EGA: return bios_mode >= 0 && bios_mode <= 16 ? ega[bios_mode] : color ? 22 : 7;
    case KD_VGA: return bios_mode >= 0 && bios_mode <= 19 ? vga[bios_mode] : color ? 24 : 25;
    default: return -1;
    }
}

uint8_t* get_mode_param(int mode) {
    if (mode > VGA_MAX_MODE) mode = map_mode_num(mode);
    return mode >= 0 && mode <= VGA_MAX_MODE ? mode_map[mode] : nullptr;
}

int comp_adpregs(const uint8_t* a, const uint8_t* b) {
    static const uint8_t mask[V_MODE_PARAM_SIZE] = {
        0xff, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xf3, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff,
        0xff, 0xff, 0x7f, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x7f, 0xff, 0xff, 0x7f, 0xff,
        0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (a == nullptr || b == nullptr) return 2;
    int result = 0;
    for (int i = 0; i < V_MODE_PARAM_SIZE; i++) {
        if (mask[i] == 0) continue;
        if ((a[i] & mask[i]) != (b[i] & mask[i])) return 2;
        if (a[i] != b[i]) result = 1;
    }
    return result;
}

uint8_t vga_in(uint16_t port) { return vga_plat->inb(port); }
void vga_out(uint16_t port, uint8_t value) { vga_plat->outb(port, value); }
uint8_t vga_crtc_read(const vid_adapter* adp, int reg) {
    vga_out(static_cast<uint16_t>(adp->va_crtc_addr), static_cast<uint8_t>(reg));
    return vga_in(static_cast<uint16_t>(adp->va_crtc_addr + 1));
}
void vga_crtc_write(const vid_adapter* adp, int reg, uint8_t value) {
    vga_out(static_cast<uint16_t>(adp->va_crtc_addr), static_cast<uint8_t>(reg));
    vga_out(static_cast<uint16_t>(adp->va_crtc_addr + 1), value);
}

int vga_probe_unit(int unit, vid_adapter* buf, int flags) {
    video_switch* sw = vid_get_switch("vga");
    if (sw == nullptr) return 0;
    vid_adapter* adp;
    if (int error = sw->probe(unit, &adp, nullptr, flags); error != 0) return error;
    *buf = *adp;
    return 0;
}

int vga_attach_unit(int unit, vid_adapter** adpp, int flags) {
    video_switch* sw = vid_get_switch("vga");
    if (sw == nullptr) return ENXIO;
    if (int error = sw->probe(unit, adpp, nullptr, flags); error != 0) return error;
    return sw->init(unit, *adpp, flags);
}

void vga_reset_for_test() {
    probe_done = false;
    vga_init_done = 0;
    biosadapters = 0;
    video_mode_ptr = video_mode_ptr2 = 0;
    rows_offset = 1;
    for (auto& m : mode_map) m = nullptr;
    memset(biosadapter, 0, sizeof biosadapter);
}

video_switch vgavidsw = {
    vga_probe, vga_init, vga_get_info, vga_query_mode, vga_set_mode, vga_save_font, vga_load_font,
    vga_show_font, vga_save_palette, vga_load_palette, vga_set_border, vga_save_state, vga_load_state,
    vga_set_origin, vga_read_hw_cursor, vga_set_hw_cursor, vga_set_hw_cursor_shape, vga_blank_display,
    vga_mmap_buf, vga_dev_ioctl, vga_clear, vga_fill_rect, vga_bitblt, vga_error, vga_error, vga_diag,
};

namespace {
video_driver mda_driver = {"mda", &vgavidsw, nullptr};
video_driver cga_driver = {"cga", &vgavidsw, nullptr};
video_driver ega_driver = {"ega", &vgavidsw, nullptr};
video_driver vga_driver = {"vga", &vgavidsw, vga_configure};
}  // namespace
VIDEO_DRIVER(mda_driver);
VIDEO_DRIVER(cga_driver);
VIDEO_DRIVER(ega_driver);
VIDEO_DRIVER(vga_driver);

}  // namespace rk
