// A screen's video mode: switching it to another text or graphics mode, and the video ioctls
// of the console devices, most of them passed on to the adapter.
#include "dev/syscons/syscons.h"

#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

namespace {

constexpr u_long KDSETMODE = 0x20004b0a, KDGETMODE = 0x40044b09, KDSBORDER = 0x20004b0d, SW_BASE = 0x20005300,
                 CONS_GET = 0x40046302, CONS_CURRENTADP = 0x40046364, CONS_ADPTYPE = 0x40046301,
                 CONS_ADPINFO = 0xc0a46365, CONS_ADPINFO88 = 0xc0586365, CONS_ADPINFO48 = 0xc0306365,
                 CONS_MODEINFO = 0xc09c6366, CONS_MODEINFO52 = 0xc0346366, CONS_FINDMODE = 0xc09c6367,
                 CONS_FINDMODE52 = 0xc0346367, CONS_SETWINORG = 0x20006368;
constexpr int KD_TEXT = 0, KD_GRAPHICS = 1, KD_TEXT1 = 2;

bool text_mode_number(int m) {
    return (m >= 0 && m <= 3) || m == 7 || (m >= 19 && m <= 25) || (m >= 30 && m <= 35) || (m >= 40 && m <= 49) ||
           m == 112 || m == 113 || (m >= 200 && m <= 204);
}
bool graphics_mode_number(int m) {
    return (m >= 4 && m <= 6) || m == 13 || m == 14 || m == 16 || m == 18 || (m >= 26 && m <= 28) || m == 37;
}

void resize_tty(tty* tp, int cols, int rows, int xpixel, int ypixel) {
    if (tp == nullptr) return;
    if (tp->t_winsize.ws_col == cols && tp->t_winsize.ws_row == rows && tp->t_winsize.ws_xpixel == xpixel &&
        tp->t_winsize.ws_ypixel == ypixel)
        return;
    tp->t_winsize.ws_col = static_cast<unsigned short>(cols);
    tp->t_winsize.ws_row = static_cast<unsigned short>(rows);
    tp->t_winsize.ws_xpixel = static_cast<unsigned short>(xpixel);
    tp->t_winsize.ws_ypixel = static_cast<unsigned short>(ypixel);
    if (tp->t_pgrp != nullptr) pgsignal(tp->t_pgrp, SIGWINCH, 1);
}

bool is_current_only(u_long cmd) {
    switch (cmd) {
    case 0x4004466b: case 0x8004466c: case 0x4004466f: case 0x4008466d: case 0x8008466e: case 0x80044670:
    case 0x40184600: case 0x40584606: case 0x80044607: case 0x40044608: case 0x802c4618: case 0xc02c4619:
    case 0x8004461a: case 0x8004461b: case 0x4004461c: case 0x80144603: case 0x80144604: case 0x80184671:
    case 0x80184672:
        return true;
    default:
        return false;
    }
}

}  // namespace

int sc_set_text_mode(scr_stat* scp, tty* tp, int mode, int xsize, int ysize, int fontsize) {
    sc_softc* sc = scp->sc;
    vid_info info;
    if (vidsw_of(sc->adp)->get_info(sc->adp, mode, &info) != 0) return ENODEV;
    if (fontsize <= 0) fontsize = info.vi_cheight;
    const uint8_t* font;
    if (fontsize <= 13) {
        if (!(sc->fonts_loaded & FONT_8)) return EINVAL;
        font = sc->font_8;
        fontsize = 8;
    } else if (fontsize <= 15) {
        if (!(sc->fonts_loaded & FONT_14)) return EINVAL;
        font = sc->font_14;
        fontsize = 14;
    } else {
        if (!(sc->fonts_loaded & FONT_16)) return EINVAL;
        font = sc->font_16;
        fontsize = 16;
    }
    if (xsize <= 0 || xsize > info.vi_width) xsize = info.vi_width;
    if (ysize <= 0 || ysize > info.vi_height) ysize = info.vi_height;
    {
        SplGuard g(spltty);
        if (int error = sc_clean_up(scp); error != 0) return error;
        sc_rndr_sw* rndr = sc_render_match(scp, sc->adp->va_name, 0);
        if (rndr == nullptr) return ENODEV;
        if (scp->history != nullptr) sc_hist_save(scp);
        int prev_ysize = scp->ysize;
        scp->status = (scp->status & static_cast<int>(0xffee3fef)) | UNKNOWN_MODE | MOUSE_HIDDEN;
        scp->mode = mode;
        scp->xsize = xsize;
        scp->ysize = ysize;
        scp->xoff = scp->yoff = 0;
        scp->xpixel = xsize * 8;
        scp->ypixel = ysize * fontsize;
        scp->font = font;
        scp->font_size = fontsize;
        scp->rndr = rndr;
        sc_alloc_scr_buffer(scp, 0, 1);
        if (!sc_vtb_valid(&scp->vtb) || scp->vtb.vtb_size != xsize * ysize) sc_alloc_scr_buffer(scp, 1, 1);
        (void)sc_init_emulator(scp, nullptr);
        sc_remove_cutmarking(scp);
        (void)sc_alloc_history_buffer(scp, 0, prev_ysize, 0);
    }
    if (scp == sc->cur_scp) (void)set_mode(scp);
    scp->status &= ~UNKNOWN_MODE;
    resize_tty(tp, scp->xsize, scp->ysize, tp != nullptr ? tp->t_winsize.ws_xpixel : 0,
               tp != nullptr ? tp->t_winsize.ws_ypixel : 0);
    return 0;
}

int sc_set_graphics_mode(scr_stat* scp, tty* tp, int mode) {
    sc_softc* sc = scp->sc;
    vid_info info;
    if (vidsw_of(sc->adp)->get_info(sc->adp, mode, &info) != 0) return ENODEV;
    {
        SplGuard g(spltty);
        if (int error = sc_clean_up(scp); error != 0) return error;
        sc_rndr_sw* rndr = sc_render_match(scp, sc->adp->va_name, GRAPHICS_MODE);
        if (rndr == nullptr) return ENODEV;
        scp->status = (scp->status & static_cast<int>(0xffee3fef)) | GRAPHICS_MODE | UNKNOWN_MODE | MOUSE_HIDDEN;
        scp->mode = mode;
        scp->xoff = scp->yoff = 0;
        scp->xpixel = info.vi_width;
        scp->ypixel = info.vi_height;
        scp->font = nullptr;
        scp->font_size = 0;
        scp->rndr = rndr;
        scp->mouse_xpos = static_cast<int16_t>(scp->xpixel / 2);
        scp->mouse_ypos = static_cast<int16_t>(scp->ypixel / 2);
        (void)sc_init_emulator(scp, nullptr);
    }
    if (scp == sc->cur_scp) (void)set_mode(scp);
    scp->status &= ~UNKNOWN_MODE;
    if (tp != nullptr) resize_tty(tp, tp->t_winsize.ws_col, tp->t_winsize.ws_row, info.vi_width, info.vi_height);
    return 0;
}

int sc_set_pixel_mode(scr_stat*, tty*, int, int, int) { return ENODEV; }

int sc_vid_ioctl(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int, proc*) {
    if (scp == nullptr) return ENOIOCTL;
    sc_softc* sc = scp->sc;
    vid_adapter* adp = sc->adp;
    if (adp == nullptr) return ENODEV;
    video_switch* vsw = vidsw_of(adp);
    int* ip = reinterpret_cast<int*>(data);

    if (cmd > SW_BASE && cmd <= SW_BASE + 0xff && (cmd & ~0xffUL) == SW_BASE) {
        int m = static_cast<int>(cmd & 0xff);
        if (!(adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
        if (text_mode_number(m)) return sc_set_text_mode(scp, tp, m, 0, 0, 0);
        if (graphics_mode_number(m)) return sc_set_graphics_mode(scp, tp, m);
        return ENOIOCTL;
    }
    if (cmd == SW_BASE) {
        if (!(adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
        return sc_set_text_mode(scp, tp, 0, 0, 0, 0);
    }
    if (is_current_only(cmd)) {
        if (scp != sc->cur_scp) return ENODEV;
        return vsw->ioctl(adp, cmd, data);
    }
    switch (cmd) {
    case KDSETMODE:
        switch (*ip) {
        case KD_TEXT:
        case KD_TEXT1: {
            if (scp->status & GRAPHICS_MODE) return EINVAL;
            if (*ip == KD_TEXT && scp == sc->cur_scp) {
                (void)vsw->load_palette(adp, sc->palette);
                (void)vsw->set_hw_cursor(adp, -1, -1);
            }
            {
                SplGuard g(spltty);
                if (int error = sc_clean_up(scp); error != 0) return error;
                scp->status |= UNKNOWN_MODE | MOUSE_HIDDEN;
            }
            if (scp == sc->cur_scp) (void)set_mode(scp);
            sc_clear_screen(scp);
            scp->status &= ~UNKNOWN_MODE;
            return 0;
        }
        case KD_GRAPHICS: {
            SplGuard g(spltty);
            if (int error = sc_clean_up(scp); error != 0) return error;
            scp->status |= UNKNOWN_MODE | MOUSE_HIDDEN;
            return 0;
        }
        default:
            return EINVAL;
        }
    case KDGETMODE:
        *ip = (scp->status & (GRAPHICS_MODE | UNKNOWN_MODE)) ? KD_GRAPHICS : KD_TEXT;
        return 0;
    case KDSBORDER:
        if (*ip < 0 || *ip > 0xff) return EINVAL;
        scp->border = static_cast<uint8_t>(*ip);
        if (scp == sc->cur_scp) sc_set_border(scp, scp->border);
        return 0;
    case FBIO_SETMODE: {
        if (!(adp->va_flags & V_ADP_MODECHANGE)) return ENODEV;
        vid_info info;
        info.vi_mode = *ip;
        // A mode the adapter does not know is refused as a bad argument.
        if (vsw->get_info(adp, *ip, &info) != 0) return EINVAL;
        return (info.vi_flags & V_INFO_GRAPHICS) ? sc_set_graphics_mode(scp, tp, *ip)
                                                 : sc_set_text_mode(scp, tp, *ip, 0, 0, 0);
    }
    case FBIO_GETMODE: case CONS_GET:
        *ip = scp->mode;
        return 0;
    case FBIO_ADAPTER: case CONS_CURRENTADP:
        return vsw->ioctl(adp, FBIO_ADAPTER, data);
    case FBIO_ADPTYPE: case CONS_ADPTYPE:
        return vsw->ioctl(adp, FBIO_ADPTYPE, data);
    case FBIO_ADPINFO: case CONS_ADPINFO: case CONS_ADPINFO88: case CONS_ADPINFO48: {
        int index = *ip;
        vid_adapter* a = index < 0 ? adp : vid_get_adapter(index);
        if (a == nullptr) return ENODEV;
        video_adapter_info info;
        memcpy(&info, data, cmd == CONS_ADPINFO48 ? 48 : cmd == CONS_ADPINFO88 ? 88 : sizeof info);
        if (cmd == CONS_ADPINFO48) {
            auto* w = reinterpret_cast<uint32_t*>(data);
            w[0] = static_cast<uint32_t>(a->va_index);
            w[1] = static_cast<uint32_t>(a->va_type);
            w[2] = static_cast<uint32_t>(a->va_flags);
            w[3] = static_cast<uint32_t>(a->va_crtc_addr);
            w[4] = static_cast<uint32_t>(a->va_window);
            w[5] = static_cast<uint32_t>(a->va_window_size);
            w[6] = static_cast<uint32_t>(a->va_window_gran);
            w[7] = static_cast<uint32_t>(a->va_buffer);
            w[8] = static_cast<uint32_t>(a->va_buffer_size);
            w[9] = static_cast<uint32_t>(a->va_initial_mode);
            w[10] = static_cast<uint32_t>(a->va_initial_bios_mode);
            w[11] = static_cast<uint32_t>(a->va_mode);
            return 0;
        }
        video_switch* asw = vidsw_of(a);
        if (asw == nullptr) return ENODEV;
        int error = asw->ioctl(a, FBIO_ADPINFO, reinterpret_cast<caddr_t>(&info));
        if (error == 0) memcpy(data, &info, cmd == CONS_ADPINFO88 ? 88 : sizeof info);
        return error;
    }
    case FBIO_MODEINFO: case CONS_MODEINFO:
        return vsw->ioctl(adp, FBIO_MODEINFO, data);
    case CONS_MODEINFO52: {
        vid_info info;
        memset(&info, 0, sizeof info);
        info.vi_mode = *ip;
        int error = vsw->ioctl(adp, FBIO_MODEINFO, reinterpret_cast<caddr_t>(&info));
        if (error == 0) memcpy(data, &info, 52);
        return error;
    }
    case FBIO_FINDMODE: case CONS_FINDMODE:
        return vsw->ioctl(adp, FBIO_FINDMODE, data);
    case CONS_FINDMODE52: {
        vid_info info;
        memset(&info, 0, sizeof info);
        memcpy(&info, data, 52);
        int error = vsw->ioctl(adp, FBIO_FINDMODE, reinterpret_cast<caddr_t>(&info));
        if (error == 0) memcpy(data, &info, 52);
        return error;
    }
    case CONS_SETWINORG:
        if (scp != sc->cur_scp) return ENODEV;
        return vsw->ioctl(adp, FBIO_SETWINORG, data);
    default:
        return ENOIOCTL;
    }
}

}  // namespace rk
