// The floppy controller "fdc" and its drives "fd": requests queued per controller and run by
// an interrupt-driven state machine (motor, seek, ISA DMA of one sector at a time, read, write
// or format, recovery by re-seek, recalibration and controller reset).
#include "chassis/crv_re.h"
#include "dev/bus/hints.h"
#include "dev/bus/rman.h"
#include "dev/disk/disklabel.h"
#include "dev/disk/diskslice.h"
#include "dev/fdc/fd.h"
#include "dev/isa/isavar.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/page/vm_page.h"

#include <stdarg.h>

namespace rk {

namespace {

// Registers from the port base (plus the port offset).
constexpr u_int FDOUT = 2, FDSTS = 4, FDDATA = 5, FDCTL = 7;
constexpr uint8_t FDO_FDSEL = 0x03, FDO_FRST = 0x04, FDO_FDMAEN = 0x08, FDO_MOEN0 = 0x10;
constexpr uint8_t NE7_RQM = 0x80, NE7_DIO = 0x40;
constexpr uint8_t NE7CMD_SPECIFY = 0x03, NE7CMD_SENSED = 0x04, NE7CMD_SEEK = 0x0f, NE7CMD_RECAL = 0x07,
                  NE7CMD_SENSEI = 0x08, NE7CMD_VERSION = 0x10, NE7CMD_CONFIGURE = 0x13, NE7CMD_READ = 0xe6,
                  NE7CMD_WRITE = 0xc5, NE7CMD_FORMAT = 0x4d;
constexpr uint8_t NE7_SPEC_1 = 0xdf, NE7_SPEC_2 = 0x02;
constexpr int FDC_NE765 = 0, FDC_I82077 = 1, FDC_NE72065 = 2, FDC_UNKNOWN = -1;
constexpr int FDC_ATTACHED = 0x01, FDC_STAT_VALID = 0x08, FDC_HAS_FIFO = 0x10, FDC_NEEDS_RESET = 0x20;
constexpr int FD_OPEN = 0x01, FD_MOTOR = 0x04, FD_MOTOR_WAIT = 0x08;
constexpr int FD_MAJOR = 9, FD_BMAJOR = 2;
constexpr int FIFO_THRESHOLD = 8;
constexpr int FD_MAXUNITS = 4;

enum fdc_state : int {
    DEVIDLE = 0, FINDWORK, DOSEEK, SEEKCOMPLETE, IOCOMPLETE, RECALCOMPLETE, STARTRECAL, RESETCTLR, SEEKWAIT,
    RECALWAIT, MOTORWAIT, IOTIMEDOUT, RESETCOMPLETE,
};

struct fd_data;

struct fdc_data {
    int unit;
    device* dev;
    int dmachan;
    int flags;
    fd_data* fd;       // the drive in use
    int fdu;           // its drive-select number, -1 none
    int state;
    int retry;
    uint8_t fdout;
    disk_queue head;
    buf* bp;           // in progress
    uint8_t status[7];
    int fdct;
    int fdc_errs;
    int port_off;
    u_int port;        // base + offset
    u_int ctl;
    resource* res_ioport;
    resource* res_ctl;
    resource* res_irq;
    resource* res_drq;
    int rid_ioport, rid_ctl, rid_irq, rid_drq;
    bool isapnp;
    void* ih;
};

struct fd_data {
    fdc_data* fdc;
    int fdsu;          // drive number on the controller
    int fdu;           // unit
    int type;          // 0 none
    fd_type ft;        // current format
    int flags;
    int track;         // -2 unknown
    int skip;
    int hddrv;
    int options;
    callout_handle toffhandle;
    callout_handle tohandle;
    devstat device_stats;
    specinfo* dev;
    device* device;
    buf* format_bp;    // the format request in progress, if any
    const fd_formb* format_rec;
};
constexpr int FD_TRACK_UNKNOWN = -2;

// The status registers' bit names for %b (base 16, then bit numbers from 1 = lowest).
constexpr const char* FD_ST0_BITS = "\20\10invld\7abnrml\6seek_cmplt\5equ_chck\4drive_notrdy\3top_head";
constexpr const char* FD_ST1_BITS = "\20\10end_of_cyl\6bad_crc\5data_overrun\3sec_not_fnd\2write_protect\1no_am";
constexpr const char* FD_ST2_BITS = "\20\7ctrl_mrk\6bad_crc\5wrong_cyl\4scn_eq\3scn_not_fnd\2bad_cyl\1no_dam";
constexpr const char* FD_ST3_BITS = "\20\10fault\7write_protect\6drdy\5tk0\4two_side\3side_sel";

// The kernel printf's %b (a value, then its bit names), which the compiler's format check does
// not know: the registers are passed as int.
void fd_printf_bits(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

fd_data* fd_units[FD_MAXUNITS];
bool fifo_tried;

uint8_t rd(fdc_data* fdc, u_int reg) { return fdc_ports.in8(fdc->port + reg); }
void wr(fdc_data* fdc, u_int reg, uint8_t v) { fdc_ports.out8(fdc->port + reg, v); }
void fdout_wr(fdc_data* fdc, uint8_t v) { wr(fdc, FDOUT, v); }

int fdc_err(fdc_data* fdc, const char* s) {
    fdc->fdc_errs++;
    if (s != nullptr) {
        if (fdc->fdc_errs < 100) device_printf(fdc->dev, "%s", s);
        else if (fdc->fdc_errs == 100) device_printf(fdc->dev, "too many errors, not logging any more\n");
    }
    return -1;
}

int out_fdc(fdc_data* fdc, int x) {
    int i = 100000;
    while ((rd(fdc, FDSTS) & NE7_DIO) && i-- > 0) {}
    if (i <= 0) return fdc_err(fdc, "direction bit not set\n");
    i = 100000;
    while (!(rd(fdc, FDSTS) & NE7_RQM) && i-- > 0) {}
    if (i <= 0) return fdc_err(fdc, bootverbose ? "output ready timeout\n" : nullptr);
    wr(fdc, FDDATA, static_cast<uint8_t>(x));
    return 0;
}

int fd_in(fdc_data* fdc, int* ptr) {
    int j = 100000;
    uint8_t st = 0;
    while ((st = rd(fdc, FDSTS) & (NE7_DIO | NE7_RQM)) != (NE7_DIO | NE7_RQM) && j-- > 0)
        if (st == NE7_RQM) return fdc_err(fdc, "ready for output in input\n");
    if (j <= 0) return fdc_err(fdc, bootverbose ? "input ready timeout\n" : nullptr);
    int v = rd(fdc, FDDATA);
    if (ptr != nullptr) *ptr = v;
    return 0;
}

// Sends n_out bytes, then reads n_in results into the pointers.
int fd_cmd(fdc_data* fdc, int n_out, const int* out, int n_in, int** in) {
    char msg[64];
    for (int i = 0; i < n_out; i++) {
        if (out_fdc(fdc, out[i]) < 0) {
            snprintf(msg, sizeof msg, "cmd %x failed at out byte %d of %d\n", out[0], i + 1, n_out);
            return fdc_err(fdc, msg);
        }
    }
    for (int i = 0; i < n_in; i++) {
        if (fd_in(fdc, in[i]) < 0) {
            snprintf(msg, sizeof msg, "cmd %02x failed at in byte %d of %d\n", out[0], i + 1, n_in);
            return fdc_err(fdc, msg);
        }
    }
    return 0;
}

template <size_t N> int fd_send(fdc_data* fdc, const int (&out)[N]) { return fd_cmd(fdc, N, out, 0, nullptr); }

int fd_sense_int(fdc_data* fdc, int* st0p, int* cylp) {
    int st0 = 0;
    const int cmd[] = {NE7CMD_SENSEI};
    int* in[] = {&st0};
    if (fd_cmd(fdc, 1, cmd, 1, in) != 0) return fdc_err(fdc, "sense intr err reading stat reg 0\n");
    if (st0p != nullptr) *st0p = st0;
    if ((st0 & 0xc0) == 0x80) return -2;  // invalid command: no interrupt was pending
    int cyl = 0;
    if (fd_in(fdc, &cyl) < 0) return fdc_err(fdc, "can't get cyl num\n");
    if (cylp != nullptr) *cylp = cyl;
    return 0;
}

int fd_sense_drive_status(fd_data* fd, int* st3p) {
    const int cmd[] = {NE7CMD_SENSED, fd->hddrv};
    int st3 = 0;
    int* in[] = {&st3};
    if (fd_cmd(fd->fdc, 2, cmd, 1, in) != 0) return fdc_err(fd->fdc, "Sense Drive Status failed\n");
    if (st3p != nullptr) *st3p = st3;
    return 0;
}

int fd_read_status(fdc_data* fdc) {
    for (int i = 0; i < 7; i++) {
        int v = 0;
        if (fd_in(fdc, &v) != 0) {
            fdc->flags &= ~FDC_STAT_VALID;
            return -1;
        }
        fdc->status[i] = static_cast<uint8_t>(v);
    }
    fdc->flags |= FDC_STAT_VALID;
    return 0;
}

int fdc_specify(fdc_data* fdc) {
    const int cmd[] = {NE7CMD_SPECIFY, NE7_SPEC_1, NE7_SPEC_2};
    return fd_send(fdc, cmd);
}

void fdc_reset(fdc_data* fdc) {
    fdout_wr(fdc, fdc->fdout & ~(FDO_FRST | FDO_FDMAEN));
    DELAY(100);
    fdout_wr(fdc, fdc->fdout & ~FDO_FDMAEN);
    DELAY(100);
    fdout_wr(fdc, fdc->fdout);
    if (fdc_specify(fdc) != 0) (void)fdc_err(fdc, nullptr);
    if (fdc->flags & FDC_HAS_FIFO) {
        const int cmd[] = {NE7CMD_CONFIGURE, 0, (FIFO_THRESHOLD - 1) & 0xf, 0};
        if (fd_send(fdc, cmd) != 0) (void)fdc_err(fdc, "Re-enable FIFO failed\n");
    }
}

int enable_fifo(fdc_data* fdc) {
    if (fdc->flags & FDC_HAS_FIFO) {
        const int cmd[] = {NE7CMD_CONFIGURE, 0, (FIFO_THRESHOLD - 1) & 0xf, 0};
        if (fd_send(fdc, cmd) != 0) return fdc_err(fdc, "Re-enable FIFO failed\n");
        return 0;
    }
    if (out_fdc(fdc, NE7CMD_CONFIGURE) < 0) return fdc_err(fdc, "Enable FIFO failed\n");
    for (int i = 0; i < 100000; i++) {
        uint8_t st = rd(fdc, FDSTS) & (NE7_DIO | NE7_RQM);
        if (st == (NE7_DIO | NE7_RQM)) {
            // It answers with a result: the command is unknown here.
            fdc_reset(fdc);
            return -1;
        }
        if (st == NE7_RQM) {
            if (out_fdc(fdc, 0) < 0 || out_fdc(fdc, (FIFO_THRESHOLD - 1) & 0xf) < 0 || out_fdc(fdc, 0) < 0) {
                fdc_reset(fdc);
                return fdc_err(fdc, "Enable FIFO failed\n");
            }
            fdc->flags |= FDC_HAS_FIFO;
            return 0;
        }
    }
    fdc_reset(fdc);
    return fdc_err(fdc, "Enable FIFO failed\n");
}

void set_motor(fdc_data* fdc, int fdsu, bool on) {
    uint8_t fdout = fdc->fdout;
    const bool needspecify = !(fdout & FDO_FRST);
    if (on) {
        fdout = static_cast<uint8_t>((fdout & ~FDO_FDSEL) | fdsu | (FDO_MOEN0 << fdsu));
    } else {
        fdout = static_cast<uint8_t>(fdout & ~(FDO_MOEN0 << fdsu));
    }
    if (fdout & 0xf0) fdout |= FDO_FRST | FDO_FDMAEN;
    else fdout &= ~(FDO_FRST | FDO_FDMAEN);
    fdc->fdout = fdout;
    fdout_wr(fdc, fdout);
    if (needspecify && (fdout & FDO_FRST)) {
        (void)fdc_specify(fdc);
        if (fdc->flags & FDC_HAS_FIFO) (void)enable_fifo(fdc);
    }
}

int fdstate(fdc_data* fdc);

void fdc_intr(void* arg) {
    auto* fdc = static_cast<fdc_data*>(arg);
    while (fdstate(fdc)) {}
}

void fd_pseudointr(void* arg) {
    intrmask_t s = splbio();
    fdc_intr(arg);
    splx(s);
}

void fd_motor_on(void* arg) {
    auto* fd = static_cast<fd_data*>(arg);
    intrmask_t s = splbio();
    fd->flags &= ~FD_MOTOR_WAIT;
    if (fd->fdc->fd == fd && fd->fdc->state == MOTORWAIT) fdc_intr(fd->fdc);
    splx(s);
}

void fd_turnoff(void* arg) {
    auto* fd = static_cast<fd_data*>(arg);
    intrmask_t s = splbio();
    if (fd->fdc->bp != nullptr && fd->fdc->fd == fd) {
        fd->toffhandle = timeout(fd_turnoff, fd, 4 * hz);
        splx(s);
        return;
    }
    fd->flags &= ~FD_MOTOR;
    set_motor(fd->fdc, fd->fdsu, false);
    splx(s);
}

void fd_turnon(fd_data* fd) {
    if (fd->flags & FD_MOTOR) return;
    fd->flags |= FD_MOTOR | FD_MOTOR_WAIT;
    set_motor(fd->fdc, fd->fdsu, true);
    (void)timeout(fd_motor_on, fd, hz);
}

void fd_iotimeout(void* arg) {
    auto* fdc = static_cast<fdc_data*>(arg);
    intrmask_t s = splbio();
    // A drive without a medium never completes its command.
    fdc->status[0] = 0x80;
    fdc->flags &= ~FDC_STAT_VALID;
    fdc->state = IOTIMEDOUT;
    fdc_intr(fdc);
    splx(s);
}

void fdstart(fdc_data* fdc) {
    intrmask_t s = splbio();
    if (fdc->state == DEVIDLE) fdc_intr(fdc);
    splx(s);
}

void fd_done(fdc_data* fdc, buf* bp, fd_data* fd) {
    fdc->bp = nullptr;
    fd->skip = 0;
    devstat_end_transaction_buf(&fd->device_stats, bp);
    if (bp == fd->format_bp) fd->format_bp = nullptr;
    biodone(bp);
    fdc->fd = nullptr;
    fdc->fdu = -1;
    fdc->state = FINDWORK;
}

int retrier(fdc_data* fdc) {
    buf* bp = fdc->bp;
    fd_data* fd = fdc->fd;
    if ((fd->options & FDOPT_NORETRY) || fdc->retry > 7) {
        printf("fd%dc: hard error %sing fsbn %d", fd->fdu, (bp->b_flags & B_READ) ? "read" : "writ",
               fd->skip / DEV_BSIZE);
        if (fdc->flags & FDC_STAT_VALID)
            fd_printf_bits(" (ST0 %b ST1 %b ST2 %b cyl %u hd %u sec %u)\n", int{fdc->status[0]}, FD_ST0_BITS,
                           int{fdc->status[1]}, FD_ST1_BITS, int{fdc->status[2]}, FD_ST2_BITS, u_int{fdc->status[3]},
                           u_int{fdc->status[4]}, u_int{fdc->status[5]});
        else
            printf(" (No status)\n");
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        // What was not moved: the sectors from skip to the end of what was asked (a request cut
        // at the medium's end had its cut part in the residual already).
        const long asked = bp->b_bcount - bp->b_resid;
        bp->b_resid += asked > fd->skip ? asked - fd->skip : 0;
        fdc->retry = 0;
        fd_done(fdc, bp, fd);
        fdc->flags |= FDC_NEEDS_RESET;
        return 1;
    }
    if (fdc->retry <= 2) fdc->state = SEEKCOMPLETE;
    else if (fdc->retry <= 5) fdc->state = STARTRECAL;
    else if (fdc->retry == 6) fdc->state = RESETCTLR;
    fdc->retry++;
    return 1;
}

int fdstate(fdc_data* fdc) {
    buf* bp = fdc->bp;
    if (bp == nullptr) {
        bp = bufq_take_first(&fdc->head);
        if (bp != nullptr) fdc->bp = bp;
    }
    if (bp == nullptr) {
        fdc->state = DEVIDLE;
        if (fdc->fd != nullptr) {
            device_printf(fdc->dev, "unexpected valid fd pointer\n");
            fdc->fd = nullptr;
            fdc->fdu = -1;
        }
        return 0;
    }
    const int fdu = minor(bp->b_dev) >> 6;
    fd_data* fd = fdu < FD_MAXUNITS ? fd_units[fdu] : nullptr;
    if (fd == nullptr) return 0;
    if (fdc->fd != nullptr && fdc->fd != fd) {
        device_printf(fdc->dev, "confused fd pointers\n");
        fdc->fd = nullptr;
    }
    const bool format = bp == fd->format_bp;
    const bool read = (bp->b_flags & B_READ) != 0;
    untimeout(fd_turnoff, fd, fd->toffhandle);
    fd->toffhandle = timeout(fd_turnoff, fd, 4 * hz);
    const int secsize = 128 << fd->ft.secsize;
    const int blknum = static_cast<int>(bp->b_blkno) * DEV_BSIZE / secsize + (format ? 0 : fd->skip / secsize);
    const fd_chs at = fd_sector_chs(fd->ft, blknum);
    int st0 = 0, cyl = 0, st3 = 0;
    switch (fdc->state) {
    case DEVIDLE:
    case FINDWORK:
        fdc->retry = 0;
        fd->skip = 0;
        fdc->fd = fd;
        fdc->fdu = fd->fdsu;
        fdc_ports.out8(fdc->ctl, static_cast<uint8_t>(fd->ft.trans));
        if (fd->flags & FD_MOTOR_WAIT) {
            fdc->state = MOTORWAIT;
            return 0;
        }
        if (!(fd->flags & FD_MOTOR)) {
            fdc->state = MOTORWAIT;
            fd_turnon(fd);
            return 0;
        }
        set_motor(fdc, fd->fdsu, true);
        if (fdc->flags & FDC_NEEDS_RESET) {
            fdc->state = RESETCTLR;
            fdc->flags &= ~FDC_NEEDS_RESET;
        } else {
            fdc->state = DOSEEK;
        }
        return 1;
    case DOSEEK:
        if (at.cylinder == fd->track) {
            fdc->state = SEEKCOMPLETE;
            return 1;
        }
        {
            const int cmd[] = {NE7CMD_SEEK, fd->fdsu, at.cylinder * fd->ft.steptrac};
            if (fd_send(fdc, cmd) != 0) {
                fdc->retry = 6;
                return retrier(fdc);
            }
        }
        fd->track = FD_TRACK_UNKNOWN;
        fdc->state = SEEKWAIT;
        return 0;
    case SEEKWAIT:
        (void)timeout(fd_pseudointr, fdc, hz / 16 > 0 ? hz / 16 : 1);
        fdc->state = SEEKCOMPLETE;
        return 0;
    case SEEKCOMPLETE: {
        if (fd->track == FD_TRACK_UNKNOWN) {
            int r;
            do {
                r = fd_sense_int(fdc, &st0, &cyl);
                if (r == -2 || (r == 0 && (st0 & 0xc0) == 0xc0 && fdc->fdct == FDC_NE765)) return 0;
            } while (r == 0 && (st0 & 0xc0) == 0xc0);
            if (r != 0 && r != -2) {
                fdc->retry = fdc->retry > 3 ? fdc->retry : 3;
                return retrier(fdc);
            }
            if (at.cylinder == 0) {
                if (fd_sense_drive_status(fd, &st3) != 0 || !(st3 & 0x10)) {
                    fd_printf_bits("fd%d: Seek to cyl 0, but not really there (ST3 = %b)\n", fd->fdu, st3, FD_ST3_BITS);
                    if (fdc->retry < 3) fdc->retry = 3;
                    return retrier(fdc);
                }
            }
            if (cyl != at.cylinder * fd->ft.steptrac) {
                printf("fd%d: Seek to cyl %d failed; am at cyl %d (ST0 = 0x%x)\n", fd->fdu,
                       at.cylinder * fd->ft.steptrac, cyl, st0);
                if (fdc->retry < 3) fdc->retry = 3;
                return retrier(fdc);
            }
        }
        fd->track = at.cylinder;
        const int dmalen = format ? static_cast<int>(bp->b_bcount) : secsize;
        caddr_t dmaaddr = format ? bp->b_data : bp->b_data + fd->skip;
        isa_dmastart(read ? ISADMA_READ : ISADMA_WRITE, dmaaddr, static_cast<u_int>(dmalen), fdc->dmachan);
        fd->hddrv = (at.head << 2) | fd->fdsu;
        if (!read) {
            if (fd_sense_drive_status(fd, &st3) != 0) {
                isa_dmadone(read ? ISADMA_READ : ISADMA_WRITE, dmaaddr, dmalen, fdc->dmachan);
                fdc->retry = 6;
                return retrier(fdc);
            }
            if (st3 & 0x40) {
                // Write-protected: a hard error at once.
                fdc->status[0] = 0x40;
                fdc->status[1] = 0x02;
                fdc->status[2] = 0;
                fdc->status[3] = static_cast<uint8_t>(fd->track);
                fdc->status[4] = static_cast<uint8_t>(at.head);
                fdc->status[5] = static_cast<uint8_t>(at.sector);
                fdc->flags |= FDC_STAT_VALID;
                fdc->retry = 8;
                fdc->state = IOTIMEDOUT;
                return 1;
            }
        }
        int err;
        if (format) {
            const fd_formb* f = fd->format_rec;
            const int cmd[] = {NE7CMD_FORMAT, fd->hddrv, f->fd_formb_fmt.secsize, f->fd_formb_fmt.nsecs,
                               f->fd_formb_fmt.gaplen, f->fd_formb_fmt.fillbyte};
            err = fd_send(fdc, cmd);
        } else {
            const int cmd[] = {read ? NE7CMD_READ : NE7CMD_WRITE, fd->hddrv, fd->track, at.head, at.sector,
                               fd->ft.secsize, fd->ft.sectrac, fd->ft.gap, fd->ft.datalen};
            err = fd_send(fdc, cmd);
        }
        if (err != 0) {
            isa_dmadone(read ? ISADMA_READ : ISADMA_WRITE, dmaaddr, dmalen, fdc->dmachan);
            fdc->retry = 6;
            return retrier(fdc);
        }
        fdc->state = IOCOMPLETE;
        fd->tohandle = timeout(fd_iotimeout, fdc, hz);
        return 0;
    }
    case IOCOMPLETE:
        untimeout(fd_iotimeout, fdc, fd->tohandle);
        if (fd_read_status(fdc) != 0) {
            isa_dmadone(read ? ISADMA_READ : ISADMA_WRITE, format ? bp->b_data : bp->b_data + fd->skip,
                        format ? static_cast<int>(bp->b_bcount) : secsize, fdc->dmachan);
            if (fdc->retry < 6) fdc->retry = 6;
            return retrier(fdc);
        }
        fdc->state = IOTIMEDOUT;
        [[fallthrough]];
    case IOTIMEDOUT:
        isa_dmadone(read ? ISADMA_READ : ISADMA_WRITE, format ? bp->b_data : bp->b_data + fd->skip,
                    format ? static_cast<int>(bp->b_bcount) : secsize, fdc->dmachan);
        if (fdc->status[0] & 0xc0) {
            if ((fdc->status[0] & 0xc0) == 0x40 && (fdc->status[1] & 0x10)) {
                fdc->state = SEEKCOMPLETE;
                return 1;
            }
            if ((fdc->status[0] & 0xc0) == 0x80 && fdc->retry < 6) fdc->retry = 6;
            else if ((fdc->status[0] & 0xc0) == 0x40 && (fdc->status[2] & 0x10) && fdc->retry < 3) fdc->retry = 3;
            return retrier(fdc);
        }
        fd->skip += secsize;
        if (!format && fd->skip < bp->b_bcount - bp->b_resid) {
            fdc->state = DOSEEK;
        } else {
            fd_done(fdc, bp, fd);
        }
        return 1;
    case RESETCTLR:
        fdc_reset(fdc);
        fdc->retry++;
        fdc->state = RESETCOMPLETE;
        return 0;
    case RESETCOMPLETE:
        for (int i = 0; i < 4; i++) (void)fd_sense_int(fdc, nullptr, nullptr);
        fdc->state = STARTRECAL;
        [[fallthrough]];
    case STARTRECAL: {
        const int cmd[] = {NE7CMD_RECAL, fd->fdsu};
        if (fd_send(fdc, cmd) != 0) {
            fdc->retry = 6;
            return retrier(fdc);
        }
        fdc->state = RECALWAIT;
        return 0;
    }
    case RECALWAIT:
        (void)timeout(fd_pseudointr, fdc, hz / 8 > 0 ? hz / 8 : 1);
        fdc->state = RECALCOMPLETE;
        return 0;
    case RECALCOMPLETE: {
        int r;
        do {
            r = fd_sense_int(fdc, &st0, &cyl);
            if (r == -2 || (r == 0 && (st0 & 0xc0) == 0xc0 && fdc->fdct == FDC_NE765)) return 0;
        } while (r == 0 && (st0 & 0xc0) == 0xc0);
        if (r != 0 || st0 >= 0x40 || cyl != 0) {
            if (fdc->retry > 3) fd_printf_bits("fd%d: recal failed ST0 %b cyl %d\n", fd->fdu, st0, FD_ST0_BITS, cyl);
            if (fdc->retry < 3) fdc->retry = 3;
            return retrier(fdc);
        }
        fd->track = 0;
        fdc->state = DOSEEK;
        return 1;
    }
    case MOTORWAIT:
        if (fd->flags & FD_MOTOR_WAIT) return 0;
        if (fdc->flags & FDC_NEEDS_RESET) {
            fdc->state = RESETCTLR;
            fdc->flags &= ~FDC_NEEDS_RESET;
        } else {
            fdc->state = RESETCOMPLETE;
        }
        return 1;
    default:
        device_printf(fdc->dev, "unexpected FD int->");
        if (fd_read_status(fdc) == 0)
            printf("FDC status :%x %x %x %x %x %x %x   ", fdc->status[0], fdc->status[1], fdc->status[2],
                   fdc->status[3], fdc->status[4], fdc->status[5], fdc->status[6]);
        else
            printf("No status available   ");
        if (fd_sense_int(fdc, &st0, &cyl) != 0) printf("[controller is dead now]\n");
        else printf("ST0 = %x, PCN = %x\n", st0, cyl);
        return 0;
    }
}

// ---- device switch

int Fdopen(specinfo* dev, int flags, int fmt, proc* p);
int fdclose(specinfo* dev, int flags, int fmt, proc* p);
int fd_rw(specinfo* dev, uio* uio, int flags) { return physio(dev, uio, flags); }
int fdioctl(specinfo* dev, u_long cmd, caddr_t addr, int flag, proc* p);
void fdstrategy(buf* bp);

cdevsw fd_cdevsw = {
    Fdopen, fdclose, fd_rw, fd_rw, fdioctl, seltrue, nommap, fdstrategy, "fd", FD_MAJOR,
    nodump, nopsize, D_DISK, FD_BMAJOR,
};

fd_data* fd_of(specinfo* dev) {
    int fdu = minor(dev) >> 6;
    return fdu < FD_MAXUNITS ? fd_units[fdu] : nullptr;
}

int Fdopen(specinfo* dev, int, int, proc*) {
    fd_data* fd = fd_of(dev);
    if (fd == nullptr || fd->type == 0) return ENXIO;
    const int subtype = minor(dev) & 0x3f;
    if (subtype > 10) return ENXIO;
    const int type = fd_subtype_format(fd->type, subtype);
    if (type < 0) return ENXIO;
    fd->ft = fd_types[type - 1];
    fd->flags |= FD_OPEN;
    device_busy(fd->device);
    device_busy(fd->fdc->dev);
    return 0;
}

int fdclose(specinfo* dev, int, int, proc*) {
    fd_data* fd = fd_of(dev);
    if (fd == nullptr) return ENXIO;
    fd->flags &= ~FD_OPEN;
    fd->options &= ~FDOPT_NORETRY;
    device_unbusy(fd->device);
    device_unbusy(fd->fdc->dev);
    return 0;
}

void fail_buf(buf* bp, int error) {
    bp->b_error = error;
    bp->b_flags |= B_ERROR;
    biodone(bp);
}

void fdstrategy(buf* bp) {
    fd_data* fd = fd_of(bp->b_dev);
    if (fd == nullptr) panic("fdstrategy: buf for nonexistent device (%#lx, %#lx)", static_cast<u_long>(0),
                             static_cast<u_long>(minor(bp->b_dev)));
    if (fd->type == 0) return fail_buf(bp, ENXIO);
    const int secsize = 128 << fd->ft.secsize;
    if (bp != fd->format_bp) {
        if (bp->b_blkno < 0) {
            printf("fd%d: fdstrat: bad request blkno = %lu, bcount = %ld\n", fd->fdu,
                   static_cast<u_long>(bp->b_blkno), static_cast<long>(bp->b_bcount));
            return fail_buf(bp, EINVAL);
        }
        if (bp->b_bcount % secsize != 0) return fail_buf(bp, EINVAL);
    }
    if (bp->b_blkno > 20000000) return fail_buf(bp, EINVAL);
    bp->b_resid = 0;
    if (bp != fd->format_bp) {
        const int64_t nblocks = fd->ft.size;
        const int64_t sector = bp->b_blkno * DEV_BSIZE / secsize;
        if (sector + bp->b_bcount / secsize > nblocks) {
            if (sector > nblocks) return fail_buf(bp, EINVAL);
            bp->b_resid = bp->b_bcount - static_cast<long>((nblocks - sector) * secsize);
            if (sector == nblocks) {
                biodone(bp);
                return;
            }
        }
    }
    bp->b_pblkno = bp->b_blkno;
    intrmask_t s = splbio();
    bufqdisksort(&fd->fdc->head, bp);
    untimeout(fd_turnoff, fd, fd->toffhandle);
    devstat_start_transaction(&fd->device_stats);
    fdstart(fd->fdc);
    splx(s);
}

int fdformat(specinfo* dev, fd_formb* finfo, proc*) {
    fd_data* fd = fd_of(dev);
    auto* bp = static_cast<buf*>(malloc(sizeof(buf), M_TEMP, M_NOWAIT | M_ZERO));
    if (bp == nullptr) return ENOBUFS;
    new (bp) buf{};
    bp->b_flags = B_PHYS;
    bp->b_dev = dev;
    const int secsize = 128 << fd->ft.secsize;
    bp->b_blkno = (fd->ft.sectrac * (finfo->cyl * fd->ft.heads + finfo->head) * secsize) / DEV_BSIZE;
    bp->b_bcount = 4 * finfo->fd_formb_fmt.nsecs;
    bp->b_data = reinterpret_cast<caddr_t>(finfo->fd_formb_fmt.idfields);
    fd->format_rec = finfo;
    fd->format_bp = bp;
    fdstrategy(bp);
    int error = 0;
    intrmask_t s = splbio();
    while (!(bp->b_flags & B_DONE)) {
        if (tsleep(bp, PRIBIO, "fdform", 20 * hz) == EWOULDBLOCK) {
            error = EIO;
            break;
        }
    }
    splx(s);
    if (error == EIO && !(bp->b_flags & B_DONE)) {
        // The controller never answered: take the request back, from the controller or from
        // the queue it still waits in.
        s = splbio();
        if (fd->fdc->bp == bp) {
            fd->fdc->bp = nullptr;
            fd->fdc->state = FINDWORK;
        } else {
            bufq_remove(&fd->fdc->head, bp);
        }
        fd->format_bp = nullptr;
        splx(s);
    } else if (bp->b_flags & B_ERROR) {
        error = bp->b_error;
    }
    free(bp, M_TEMP);
    return error;
}

int fdioctl(specinfo* dev, u_long cmd, caddr_t addr, int flag, proc* p) {
    fd_data* fd = fd_of(dev);
    if (fd == nullptr) return ENXIO;
    switch (cmd) {
    case FD_GOPTS: *reinterpret_cast<int*>(addr) = fd->options; return 0;
    case FD_SOPTS: fd->options = *reinterpret_cast<int*>(addr); return 0;
    case FD_GTYPE: *reinterpret_cast<fd_type*>(addr) = fd->ft; return 0;
    case FD_STYPE: {
        if (p != nullptr) {
            if (int error = suser(p); error != 0) return EPERM;
        }
        const fd_type* ft = reinterpret_cast<const fd_type*>(addr);
        // What is stored here drives the controller and the DMA: nothing it cannot take.
        if (!fd_type_valid(*ft)) return EINVAL;
        fd->ft = *ft;
        return 0;
    }
    case FD_FORM: {
        if (!(flag & FWRITE)) return EBADF;
        auto* f = reinterpret_cast<fd_formb*>(addr);
        if (f->format_version != FD_FORMAT_VERSION) return EINVAL;
        // The record goes to the controller as it stands: a count past its id fields, or a
        // track past the medium, would have the DMA read beyond it.
        if (f->fd_formb_fmt.nsecs < 1 || f->fd_formb_fmt.nsecs > FD_MAX_NSEC || f->cyl < 0 ||
            f->cyl >= fd->ft.tracks || f->head < 0 || f->head >= fd->ft.heads)
            return EINVAL;
        return fdformat(dev, f, p);
    }
    case DIOCGDINFO: {
        // What the medium's label says, over the geometry of the current format.
        disklabel dl{};
        dl.d_secsize = static_cast<uint32_t>(128 << fd->ft.secsize);
        dl.d_secpercyl = fd->ft.tracks > 0 ? static_cast<uint32_t>(fd->ft.size / fd->ft.tracks) : 0;
        dl.d_type = DTYPE_FLOPPY;
        if (readdisklabel(dev, &dl) != nullptr) return EINVAL;
        memcpy(addr, &dl, sizeof dl);
        return 0;
    }
    case DIOCWLABEL:
    case DIOCSDINFO:
        return (flag & FWRITE) ? 0 : EBADF;
    case DIOCWDINFO: {
        if (!(flag & FWRITE)) return EBADF;
        disklabel dl{};
        if (int error = setdisklabel(&dl, reinterpret_cast<disklabel*>(addr), 0); error != 0) return error;
        return writedisklabel(dev, &dl);
    }
    default:
        return ENOTTY;
    }
}

// ---- newbus

isa_pnp_id fdc_ids[] = {
    {0x0007d041, "PC standard floppy disk controller"},
    {0x0107d041, "Standard floppy controller supporting MS Device Bay Spec"},
    {0, nullptr},
};

void fdc_release_resources(fdc_data* fdc) {
    device* dev = fdc->dev;
    if (fdc->res_irq != nullptr) (void)bus_release_resource(dev, SYS_RES_IRQ, fdc->rid_irq, fdc->res_irq);
    if (fdc->res_ctl != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, fdc->rid_ctl, fdc->res_ctl);
    if (fdc->res_ioport != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, fdc->rid_ioport, fdc->res_ioport);
    if (fdc->res_drq != nullptr) (void)bus_release_resource(dev, SYS_RES_DRQ, fdc->rid_drq, fdc->res_drq);
    fdc->res_irq = fdc->res_ctl = fdc->res_ioport = fdc->res_drq = nullptr;
}

int fdc_alloc_resources(fdc_data* fdc) {
    device* dev = fdc->dev;
    fdc->rid_ioport = 0;
    fdc->res_ioport = bus_alloc_resource(dev, SYS_RES_IOPORT, &fdc->rid_ioport, 0, ~0ul, fdc->isapnp ? 1 : 6,
                                         RF_ACTIVE);
    if (fdc->res_ioport == nullptr) {
        device_printf(dev, "cannot reserve I/O port range\n");
        return ENXIO;
    }
    const u_long nports = fdc->res_ioport->r_end - fdc->res_ioport->r_start + 1;
    fdc->port_off = nports == 4 ? -2 : 0;
    fdc->port = fdc->res_ioport->r_start + static_cast<u_int>(fdc->port_off);
    fdc->rid_ctl = 1;
    u_long start = 0, count = 0;
    if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0) {
        fdc->res_ctl = bus_alloc_resource(dev, SYS_RES_IOPORT, &fdc->rid_ctl, fdc->port + FDCTL, fdc->port + FDCTL,
                                          1, RF_ACTIVE);
    } else {
        fdc->res_ctl = bus_alloc_resource(dev, SYS_RES_IOPORT, &fdc->rid_ctl, 0, ~0ul, 1, RF_ACTIVE);
    }
    if (fdc->res_ctl == nullptr) {
        device_printf(dev, "cannot reserve control I/O port range\n");
        return ENXIO;
    }
    fdc->ctl = fdc->res_ctl->r_start;
    fdc->rid_irq = 0;
    fdc->res_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &fdc->rid_irq, 0, ~0ul, 1, RF_ACTIVE);
    if (fdc->res_irq == nullptr) {
        device_printf(dev, "cannot reserve interrupt line\n");
        return ENXIO;
    }
    fdc->rid_drq = 0;
    fdc->res_drq = bus_alloc_resource(dev, SYS_RES_DRQ, &fdc->rid_drq, 0, ~0ul, 1, RF_ACTIVE);
    if (fdc->res_drq == nullptr) {
        device_printf(dev, "cannot reserve DMA request line\n");
        return ENXIO;
    }
    fdc->dmachan = static_cast<int>(fdc->res_drq->r_start);
    return 0;
}

int fdc_probe(device* dev) {
    // Of the routing engines only the vask model carries a floppy controller.
    if (crv_re_type != 0 && crv_product_type != CRV_PRODUCT_VASK) return ENXIO;
    auto* fdc = static_cast<fdc_data*>(device_get_softc(dev));
    new (fdc) fdc_data{};
    fdc->dev = dev;
    fdc->fdu = -1;
    fdc->fdct = FDC_UNKNOWN;
    int error = ISA_PNP_PROBE(device_get_parent(dev), dev, fdc_ids);
    if (error == ENXIO) return ENXIO;
    fdc->isapnp = error == 0;
    if (fdc_ports.in8 == nullptr) return ENXIO;
    if ((error = fdc_alloc_resources(fdc)) != 0) {
        fdc_release_resources(fdc);
        return error;
    }
    fdout_wr(fdc, 0);
    DELAY(100);
    fdout_wr(fdc, FDO_FRST);
    if (fdc_specify(fdc) != 0) {
        fdc_release_resources(fdc);
        return ENXIO;
    }
    int ic_type = 0;
    const int cmd[] = {NE7CMD_VERSION};
    int* in[] = {&ic_type};
    if (fd_cmd(fdc, 1, cmd, 1, in) == 0) {
        switch (ic_type & 0xff) {
        case 0x80: device_set_desc(dev, "NEC 765 or clone"); fdc->fdct = FDC_NE765; break;
        case 0x81: device_set_desc(dev, "Intel 82077 or clone"); fdc->fdct = FDC_I82077; break;
        case 0x90: device_set_desc(dev, "NEC 72065B or clone"); fdc->fdct = FDC_NE72065; break;
        default: device_set_desc(dev, "generic floppy controller"); break;
        }
    } else {
        device_set_desc(dev, "generic floppy controller");
    }
    fdc_release_resources(fdc);
    return 0;
}

int fdc_attach(device* dev) {
    auto* fdc = static_cast<fdc_data*>(device_get_softc(dev));
    fdc->dev = dev;
    if (fdc_alloc_resources(fdc) != 0) {
        device_printf(dev, "cannot re-aquire resources\n");
        fdc_release_resources(fdc);
        return ENXIO;
    }
    constexpr int INTR_TYPE_BIO = 2;
    if (bus_setup_intr(dev, fdc->res_irq, INTR_TYPE_BIO, fdc_intr, fdc, &fdc->ih) != 0) {
        device_printf(dev, "cannot setup interrupt\n");
        fdc_release_resources(fdc);
        return ENXIO;
    }
    fdc->flags |= FDC_ATTACHED;
    if (isa_dma_acquire(fdc->dmachan) == 0) isa_dmainit(fdc->dmachan, 1024);
    fdc->state = DEVIDLE;
    fdc->fdout = 0;
    fdout_wr(fdc, 0);
    bufq_init(&fdc->head);
    char at[16];
    snprintf(at, sizeof at, "%s", device_get_nameunit(dev));
    for (int i = resource_query_string(-1, "at", at); i != -1; i = resource_query_string(i, "at", at)) {
        const char* name = resource_query_name(i);
        int unit = resource_query_unit(i);
        device* child = device_add_child(dev, name, unit);
        if (child == nullptr) continue;
        int drive = 0, disabled = 0;
        (void)resource_int_value(name, unit, "drive", &drive);
        device_set_ivars(child, reinterpret_cast<void*>(static_cast<uintptr_t>(drive)));
        if (resource_int_value(name, unit, "disabled", &disabled) == 0 && disabled) device_disable(child);
    }
    return bus_generic_attach(dev);
}

int fdc_print_child(device* me, device* child) {
    int n = bus_print_child_header(me, child);
    return n + printf(" on %s drive %d\n", device_get_nameunit(me),
                      static_cast<int>(reinterpret_cast<uintptr_t>(device_get_ivars(child))));
}

int fdc_read_ivar(device*, device* child, int which, uintptr_t* result) {
    if (which != 0) return ENOENT;
    *result = reinterpret_cast<uintptr_t>(device_get_ivars(child));
    return 0;
}

// How often the probe asks a drive whether it is done: each look is a short command, and a
// coarse step would be waited out in full by every drive, prompt or not.
constexpr int FD_POLL_US = 1000;

// Waits up to usec for the seek or recalibration to end: its sense-interrupt answer, or -2
// (no interrupt pending) when the time ran out. A drive that answers early is not waited for.
int wait_sense(fdc_data* fdc, int usec, int* st0, int* cyl) {
    int r = -2;
    for (int waited = 0; waited < usec; waited += FD_POLL_US) {
        DELAY(FD_POLL_US);
        if ((r = fd_sense_int(fdc, st0, cyl)) != -2) return r;
    }
    return r;
}

int fd_probe(device* dev) {
    auto* fd = static_cast<fd_data*>(device_get_softc(dev));
    new (fd) fd_data{};
    fd->device = dev;
    fd->fdc = static_cast<fdc_data*>(device_get_softc(device_get_parent(dev)));
    fd->fdsu = static_cast<int>(reinterpret_cast<uintptr_t>(device_get_ivars(dev)));
    fd->fdu = device_get_unit(dev);
    fdc_data* fdc = fd->fdc;
    int fdt;
    if (fd->fdsu == 0) fdt = fdc_ports.cmos(0x10) & 0xf0;
    else if (fd->fdsu == 1) fdt = (fdc_ports.cmos(0x10) << 4) & 0xf0;
    else return ENXIO;
    if (fd->fdsu == 0 && (device_get_flags(fdc->dev) & 0x1)) fdt = 0x40;
    if (fd->fdu >= FD_MAXUNITS) return ENXIO;
    set_motor(fdc, fd->fdsu, true);
    fd->hddrv = fd->fdsu;
    // Up to a second for the motor; a drive that says it is ready is not waited for (every
    // boot probes the drives, and most have no motor to wait for).
    for (int waited = 0, st3 = 0; waited < 1000000; waited += FD_POLL_US) {
        DELAY(FD_POLL_US);
        if (fd_sense_drive_status(fd, &st3) == 0 && (st3 & 0x20)) break;
    }
    if (!fifo_tried && fdc->fdct != FDC_NE765 && fdc->fdct != FDC_UNKNOWN && !(device_get_flags(fdc->dev) & 0x4)) {
        fifo_tried = true;
        if (enable_fifo(fdc) == 0)
            device_printf(device_get_parent(fdc->dev), "FIFO enabled, %d bytes threshold\n", FIFO_THRESHOLD);
    }
    fd->hddrv = fd->fdsu;
    int st0 = 0, st3 = 0, cyl = 0;
    if (fd_sense_drive_status(fd, &st3) == 0 && (st3 & 0x10)) {
        const int seek[] = {NE7CMD_SEEK, fd->fdsu, 10};
        if (fd_send(fdc, seek) == 0) (void)wait_sense(fdc, 300000, nullptr, nullptr);
    }
    for (int i = 0; i < 2; i++) {
        const int recal[] = {NE7CMD_RECAL, fd->fdsu};
        if (fd_send(fdc, recal) != 0) break;
        if (wait_sense(fdc, i == 0 ? 1000000 : 300000, &st0, &cyl) == 0 && !(st0 & 0x10)) break;
    }
    set_motor(fdc, fd->fdsu, false);
    if (st0 & 0x10) return ENXIO;
    fd->track = FD_TRACK_UNKNOWN;
    switch (fdt) {
    case 0x10: device_set_desc(dev, "360-KB 5.25\" drive"); fd->type = FD_360; break;
    case 0x20: device_set_desc(dev, "1200-KB 5.25\" drive"); fd->type = FD_1200; break;
    case 0x30: device_set_desc(dev, "720-KB 3.5\" drive"); fd->type = FD_720; break;
    case 0x40: device_set_desc(dev, "1440-KB 3.5\" drive"); fd->type = FD_1440; break;
    case 0x50:
    case 0x60: device_set_desc(dev, "2880-KB 3.5\" drive (in 1440-KB mode)"); fd->type = FD_1440; break;
    default: return ENXIO;
    }
    fd->ft = fd_types[fd->type - 1];
    return 0;
}

int fd_attach(device* dev) {
    auto* fd = static_cast<fd_data*>(device_get_softc(dev));
    if (cdevsw_table[FD_MAJOR] != &fd_cdevsw && cdevsw_add(&fd_cdevsw) != 0) return ENXIO;
    fd_units[fd->fdu] = fd;
    fd->dev = make_dev(&fd_cdevsw, fd->fdu << 6, UID_ROOT, GID_OPERATOR, 0640, "rfd%d", fd->fdu);
    fd->dev->si_iosize_max = 64 * 1024;
    devstat_add_entry(&fd->device_stats, device_get_name(dev), fd->fdu, 512, DEVSTAT_NO_ORDERED_TAGS, 0x3e, 0x40);
    return 0;
}

device_method fdc_methods[] = {
    DEVMETHOD(device_probe, fdc_probe),
    DEVMETHOD(device_attach, fdc_attach),
    DEVMETHOD(device_shutdown, bus_generic_shutdown),
    DEVMETHOD(bus_print_child, fdc_print_child),
    DEVMETHOD(bus_read_ivar, fdc_read_ivar),
    DEVMETHOD_END,
};
driver fdc_driver = {"fdc", fdc_methods, sizeof(fdc_data), nullptr, nullptr, 0};
driver* fdc_drivers[] = {&fdc_driver};

device_method fd_methods[] = {
    DEVMETHOD(device_probe, fd_probe),
    DEVMETHOD(device_attach, fd_attach),
    DEVMETHOD_END,
};
driver fd_driver = {"fd", fd_methods, sizeof(fd_data), nullptr, nullptr, 0};
driver* fd_drivers[] = {&fd_driver};

}  // namespace

devclass* fdc_devclass;
devclass* fd_devclass;
driver_module_data fdc_mod = {nullptr, nullptr, "isa", fdc_drivers, 1, &fdc_devclass};
moduledata fdc_module = {"isa/fdc", driver_module_handler, &fdc_mod};
DECLARE_MODULE(isa_fdc, fdc_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);
driver_module_data fd_mod = {nullptr, nullptr, "fdc", fd_drivers, 1, &fd_devclass};
moduledata fd_module = {"fdc/fd", driver_module_handler, &fd_mod};
DECLARE_MODULE(fdc_fd, fd_module, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
