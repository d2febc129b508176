// The floppy controller "fdc" (NEC µPD765 family, on the ISA bus) and its drives "fd": the
// formats a drive can be opened in, the controller and drive records, and the arithmetic the
// interrupt-driven state machine needs. Requests run one at a time per controller at splbio.
#pragma once

#include "dev/bus/bus.h"
#include "dev/disk/devstat.h"
#include "dev/disk/disk.h"
#include "kern/time/callout.h"

namespace rk {

struct specinfo;
struct buf;
struct resource;

// A format, as the get- and set-format ioctls carry it (11 words).
struct fd_type {
    int sectrac;   // sectors per track
    int secsize;   // size code: 128 << code bytes
    int datalen;   // data length when the size code is 0
    int gap;       // read/write gap
    int tracks;    // cylinders
    int size;      // total sectors
    int steptrac;  // steps per cylinder
    int trans;     // data rate code
    int heads;
    int f_gap;     // format gap
    int f_inter;   // interleave
};
static_assert(sizeof(fd_type) == 44);

constexpr int FD_NTYPES = 17;
extern const fd_type fd_types[FD_NTYPES];

// Drive kinds (the index + 1 of the drive's own format).
constexpr int FD_1720 = 1, FD_1480 = 2, FD_1440 = 3, FD_1200 = 4, FD_820 = 5, FD_800 = 6, FD_720 = 7, FD_360 = 8,
              FD_640 = 9, FD_1232 = 10;
constexpr int FD_NO_CHANGE = 0;

// The format an open of subtype (0: the drive's own) gets on a drive of that kind: its
// fd_types type, or -1 when the drive cannot take it (ENXIO).
int fd_subtype_format(int drive_type, int subtype);
// A format a process may make current: every field in the range the controller and the DMA
// bounce buffer take, and the size the product of the geometry.
bool fd_type_valid(const fd_type& ft);

// A sector's place on the medium.
struct fd_chs {
    int cylinder;
    int head;
    int sector;  // from 1
};
fd_chs fd_sector_chs(const fd_type& ft, int sector);

// Ioctls.
constexpr u_long FD_GOPTS = 0x40044640, FD_SOPTS = 0x80044641, FD_GTYPE = 0x402c463e, FD_STYPE = 0x802c463f,
                 FD_FORM = 0x80a4463d;
constexpr int FDOPT_NORETRY = 0x1;
constexpr int FD_FORMAT_VERSION = 110;
constexpr int FD_MAX_NSEC = 36;

struct fd_idfield {
    uint8_t cylno, head, secno, secsize;
};
struct fd_formb {
    int format_version;
    int cyl, head;
    int transfer_rate;
    struct {
        uint8_t secsize, nsecs, gaplen, fillbyte;
        fd_idfield idfields[FD_MAX_NSEC];
    } fd_formb_fmt;
};
static_assert(sizeof(fd_formb) == 164);

// The controller's and the CMOS's ports, replaceable by a model.
struct fdc_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
    int (*cmos)(int reg);
};
extern fdc_port_ops fdc_ports;

}  // namespace rk
