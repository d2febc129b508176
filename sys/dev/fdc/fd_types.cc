// The floppy formats and the rules of which a drive may be opened in, and the check a format
// passes before a process may make it the drive's current one.
#include "dev/fdc/fd.h"

namespace rk {

fdc_port_ops fdc_ports;

const fd_type fd_types[FD_NTYPES] = {
    {21, 2, 0xff, 0x04, 82, 3444, 1, 0, 2, 0x0c, 2},  // 1.72M in HD 3.5in
    {18, 2, 0xff, 0x1b, 82, 2952, 1, 0, 2, 0x6c, 1},  // 1.48M in HD 3.5in
    {18, 2, 0xff, 0x1b, 80, 2880, 1, 0, 2, 0x6c, 1},  // 1.44M in HD 3.5in
    {15, 2, 0xff, 0x1b, 80, 2400, 1, 0, 2, 0x54, 1},  // 1.2M in HD 5.25
    {10, 2, 0xff, 0x10, 82, 1640, 1, 2, 2, 0x2e, 1},  // 820K in HD
    {10, 2, 0xff, 0x10, 80, 1600, 1, 2, 2, 0x2e, 1},  // 800K in HD
    {9, 2, 0xff, 0x20, 80, 1440, 1, 2, 2, 0x50, 1},   // 720K in HD
    {9, 2, 0xff, 0x2a, 40, 720, 1, 2, 2, 0x50, 1},    // 360K in DD 5.25
    {8, 2, 0xff, 0x2a, 80, 1280, 1, 2, 2, 0x50, 1},   // 640K in DD
    {8, 3, 0xff, 0x35, 77, 1232, 1, 0, 2, 0x74, 1},   // 1.23M in HD 5.25
    {18, 2, 0xff, 0x02, 82, 2952, 1, 0, 2, 0x02, 2},  // 1.48M in HD 5.25
    {18, 2, 0xff, 0x02, 80, 2880, 1, 0, 2, 0x02, 2},  // 1.44M in HD 5.25
    {10, 2, 0xff, 0x10, 82, 1640, 1, 1, 2, 0x2e, 1},  // 820K in HD 5.25
    {10, 2, 0xff, 0x10, 80, 1600, 1, 1, 2, 0x2e, 1},  // 800K in HD 5.25
    {9, 2, 0xff, 0x20, 80, 1440, 1, 1, 2, 0x50, 1},   // 720K in HD 5.25
    {9, 2, 0xff, 0x23, 40, 720, 2, 1, 2, 0x50, 1},    // 360K in HD 5.25
    {8, 2, 0xff, 0x2a, 80, 1280, 1, 1, 2, 0x50, 1},   // 640K in HD 5.25
};

int fd_subtype_format(int drive_type, int subtype) {
    if (drive_type <= 0 || drive_type > FD_NTYPES || subtype < 0 || subtype > 10) return -1;
    if (subtype == FD_NO_CHANGE || subtype == drive_type) return drive_type;
    switch (drive_type) {
    case FD_1440:
        return subtype == FD_1720 || subtype == FD_1480 || subtype == FD_1200 || subtype == FD_820 || subtype == FD_800 ||
                       subtype == FD_720 || subtype == FD_640
                   ? subtype
                   : -1;
    case FD_720:
        return subtype == FD_820 || subtype == FD_800 || subtype == FD_640 ? subtype : -1;
    case FD_1200:
        switch (subtype) {
        case FD_1480: return 11;
        case FD_1440: return 12;
        case FD_820: return 13;
        case FD_800: return 14;
        case FD_720: return 15;
        case FD_360: return 16;
        case FD_640: return 17;
        case FD_1232: return FD_1232;
        default: return -1;
        }
    default:
        return -1;
    }
}

bool fd_type_valid(const fd_type& ft) {
    // The controller's registers are bytes; one sector must fit the 1 KB bounce buffer, a
    // track's id fields the format record; the state machine divides by the geometry.
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    return in(ft.sectrac, 1, FD_MAX_NSEC) && in(ft.secsize, 0, 3) && in(ft.datalen, 0, 255) && in(ft.gap, 0, 255) &&
           in(ft.tracks, 1, 255) && in(ft.steptrac, 1, 2) && in(ft.trans, 0, 3) && in(ft.heads, 1, 2) &&
           in(ft.f_gap, 0, 255) && in(ft.f_inter, 0, 255) && ft.size == ft.sectrac * ft.heads * ft.tracks &&
           ft.tracks * ft.steptrac <= 255;
}

fd_chs fd_sector_chs(const fd_type& ft, int sector) {
    const int per_cyl = ft.sectrac * ft.heads;
    return {sector / per_cyl, (sector % per_cyl) / ft.sectrac, sector % ft.sectrac + 1};
}

}  // namespace rk
