// The adapter registry: adapters register under a driver name and are handed to one owner at
// a time; the frame-buffer ioctls every driver answers the same way.
#include "dev/fb/fbreg.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/grow_pair.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

SET_DECLARE(videodriver_set);

namespace rk {

MALLOC_DEFINE(M_FB, "fb");

namespace {

// The registry starts with one static slot, enough for the console's adapter before the
// allocator works; it grows in steps of four once memory can be had.
vid_adapter* adp_ini;
video_switch* vidsw_ini;
vid_adapter** adapter = &adp_ini;
video_switch** vidsw = &vidsw_ini;
int adapters = 1;
bool vid_malloc;

[[nodiscard]] int vid_realloc_array() {
    if (!vid_malloc) return ENOMEM;
    SplGuard g(spltty);
    if (int error = grow_pointer_pair(adapter, vidsw, adapters, M_FB, M_WAITOK); error != 0) return error;
    if (bootverbose) printf("fb: new array size %d\n", adapters);
    return 0;
}

video_driver* driver_named(const char* name) {
    for (void** e = SET_BEGIN(videodriver_set); e < SET_LIMIT(videodriver_set); e++) {
        auto* vd = static_cast<video_driver*>(*e);
        if (strcmp(vd->name, name) == 0) return vd;
    }
    return nullptr;
}

}  // namespace

void vid_init_struct(vid_adapter* adp, const char* name, int type, int unit) {
    adp->va_flags = 0;
    adp->va_name = name;
    adp->va_type = type;
    adp->va_unit = unit;
}

void vid_malloc_init(void*) { vid_malloc = true; }
SYSINIT(vid_mem, STARTUP_KMEM, STARTUP_ORDER_ANY, vid_malloc_init, nullptr);

int vid_register(vid_adapter* adp) {
    SplGuard g(spltty);
    int index = 0;
    while (index < adapters && adapter[index] != nullptr) index++;
    if (index >= adapters && vid_realloc_array() != 0) return -1;
    adp->va_index = index;
    adp->va_token = nullptr;
    video_driver* vd = driver_named(adp->va_name);
    if (vd == nullptr) return -1;
    adapter[index] = adp;
    vidsw[index] = vd->vidsw;
    return index;
}

int vid_unregister(vid_adapter* adp) {
    SplGuard g(spltty);
    if (adp->va_index < 0 || adp->va_index >= adapters || adapter[adp->va_index] != adp) return ENOENT;
    adapter[adp->va_index] = nullptr;
    vidsw[adp->va_index] = nullptr;
    return 0;
}

video_switch* vid_get_switch(const char* name) {
    video_driver* vd = driver_named(name);
    return vd != nullptr ? vd->vidsw : nullptr;
}

int vid_find_adapter(const char* driver, int unit) {
    for (int i = 0; i < adapters; i++) {
        vid_adapter* adp = adapter[i];
        if (adp == nullptr || !(adp->va_flags & V_ADP_REGISTERED)) continue;
        if (strcmp("*", driver) != 0 && strcmp(adp->va_name, driver) != 0) continue;
        if (unit != -1 && adp->va_unit != unit) continue;
        return i;
    }
    return -1;
}

int vid_allocate(const char* driver, int unit, void* token) {
    SplGuard g(spltty);
    int index = vid_find_adapter(driver, unit);
    if (index < 0) return -1;
    if (adapter[index]->va_token != nullptr) return -1;
    adapter[index]->va_token = token;
    return index;
}

int vid_release(vid_adapter* adp, void* token) {
    SplGuard g(spltty);
    if (adp->va_token == nullptr) return EINVAL;
    if (adp->va_token != token) return EPERM;
    adp->va_token = nullptr;
    return 0;
}

vid_adapter* vid_get_adapter(int index) { return index >= 0 && index < adapters ? adapter[index] : nullptr; }
video_switch* vid_switch_of(int index) { return index >= 0 && index < adapters ? vidsw[index] : nullptr; }

int vid_configure(int flags) {
    for (void** e = SET_BEGIN(videodriver_set); e < SET_LIMIT(videodriver_set); e++) {
        auto* vd = static_cast<video_driver*>(*e);
        if (vd->configure != nullptr) (void)vd->configure(flags);
    }
    return 0;
}

void vid_reset_registry() {
    if (adapters > 1) {
        free(adapter, M_FB);
        free(vidsw, M_FB);
    }
    adp_ini = nullptr;
    vidsw_ini = nullptr;
    adapter = &adp_ini;
    vidsw = &vidsw_ini;
    adapters = 1;
    vid_malloc = false;
}

const char* adapter_name(int type) {
    static const char* const names[] = {"MDA", "Hercules", "CGA", "EGA", "VGA", "PC-98x1", "TGA"};
    return type >= KD_MONO && type <= KD_TGA ? names[type - KD_MONO] : "Unknown";
}

int fb_type(int adp_type) { return adp_type >= KD_MONO && adp_type <= KD_TGA ? adp_type - KD_MONO + 20 : -1; }

void fb_dump_adp_info(const char* driver, const vid_adapter* adp, int level) {
    if (level <= 0) return;
    printf("%s%d: %s%d, %s, type:%s (%d), flags:0x%x\n", "fb", adp->va_index, driver, adp->va_unit, adp->va_name,
           adapter_name(adp->va_type), adp->va_type, adp->va_flags);
    printf("%s%d: port:0x%x-0x%x, crtc:0x%x, mem:0x%x 0x%x\n", "fb", adp->va_index, adp->va_io_base,
           adp->va_io_base + adp->va_io_size - 1, adp->va_crtc_addr, adp->va_mem_base, adp->va_mem_size);
    printf("%s%d: init mode:%d, bios mode:%d, current mode:%d\n", "fb", adp->va_index, adp->va_initial_mode,
           adp->va_initial_bios_mode, adp->va_mode);
    printf("%s%d: window:%p size:%dk gran:%dk, buf:%p size:%dk\n", "fb", adp->va_index,
           reinterpret_cast<void*>(adp->va_window), adp->va_window_size / 1024, adp->va_window_gran / 1024,
           reinterpret_cast<void*>(adp->va_buffer), adp->va_buffer_size / 1024);
}

void fb_dump_mode_info(const char* driver, const vid_adapter* adp, const vid_info* info, int level) {
    if (level <= 0) return;
    printf("%s%d: %s, mode:%d, flags:0x%x ", driver, adp->va_unit, adp->va_name, info->vi_mode, info->vi_flags);
    if (info->vi_flags & V_INFO_GRAPHICS)
        printf("G %dx%dx%d, %d plane(s), font:%dx%d, ", info->vi_width, info->vi_height, info->vi_depth,
               info->vi_planes, info->vi_cwidth, info->vi_cheight);
    else
        printf("T %dx%d, font:%dx%d, ", info->vi_width, info->vi_height, info->vi_cwidth, info->vi_cheight);
    printf("win:0x%x\n", info->vi_window);
}

// The window and buffer as physical addresses: the adapter memory sits in the first
// megabyte, which the kernel maps at KERNBASE.
static uint32_t kva_to_phys(uintptr_t va) {
    return va >= KERNBASE && va < KERNBASE + 0x100000 ? static_cast<uint32_t>(va - KERNBASE) : static_cast<uint32_t>(va);
}

int fb_commonioctl(vid_adapter* adp, u_long cmd, caddr_t arg) {
    video_switch* sw = vidsw_of(adp);
    SplGuard g(spltty);
    switch (cmd) {
    case FBIO_ADAPTER:
        *reinterpret_cast<int*>(arg) = adp->va_index;
        return 0;
    case FBIO_ADPTYPE:
        *reinterpret_cast<int*>(arg) = adp->va_type;
        return 0;
    case FBIO_ADPINFO: {
        auto* info = reinterpret_cast<video_adapter_info*>(arg);
        info->va_index = adp->va_index;
        info->va_type = adp->va_type;
        memset(info->va_name, 0, sizeof info->va_name);
        strlcpy(info->va_name, adp->va_name, sizeof info->va_name);
        info->va_unit = adp->va_unit;
        info->va_flags = adp->va_flags;
        info->va_io_base = adp->va_io_base;
        info->va_io_size = adp->va_io_size;
        info->va_crtc_addr = adp->va_crtc_addr;
        info->va_mem_base = adp->va_mem_base;
        info->va_mem_size = adp->va_mem_size;
        info->va_window = kva_to_phys(adp->va_window);
        info->va_window_size = adp->va_window_size;
        info->va_window_gran = adp->va_window_gran;
        info->va_buffer = adp->va_buffer != 0 ? kva_to_phys(adp->va_buffer) : 0;
        info->va_buffer_size = adp->va_buffer_size;
        info->va_initial_mode = adp->va_initial_mode;
        info->va_initial_bios_mode = adp->va_initial_bios_mode;
        info->va_mode = adp->va_mode;
        info->va_line_width = adp->va_line_width;
        info->va_disp_start_x = adp->va_disp_start_x;
        info->va_disp_start_y = adp->va_disp_start_y;
        info->va_window_orig = adp->va_window_orig;
        return 0;
    }
    case FBIO_MODEINFO:
        return sw->get_info(adp, reinterpret_cast<vid_info*>(arg)->vi_mode, reinterpret_cast<vid_info*>(arg)) != 0
                   ? ENODEV
                   : 0;
    case FBIO_FINDMODE:
        return sw->query_mode(adp, reinterpret_cast<vid_info*>(arg));
    case FBIO_GETMODE:
        *reinterpret_cast<int*>(arg) = adp->va_mode;
        return 0;
    case FBIO_SETMODE:
        return sw->set_mode(adp, *reinterpret_cast<int*>(arg)) != 0 ? ENODEV : 0;
    case FBIO_GETWINORG:
        *reinterpret_cast<int*>(arg) = static_cast<int>(adp->va_window_orig);
        return 0;
    case FBIO_GETDISPSTART:
        reinterpret_cast<int*>(arg)[0] = adp->va_disp_start_x;
        reinterpret_cast<int*>(arg)[1] = adp->va_disp_start_y;
        return 0;
    case FBIO_GETLINEWIDTH:
        *reinterpret_cast<int*>(arg) = adp->va_line_width;
        return 0;
    default:
        return ENODEV;
    }
}

}  // namespace rk
