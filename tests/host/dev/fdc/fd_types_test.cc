// The floppy formats: which density subtypes a drive opens in (and the format each gives), the
// check a format passes before the set-format ioctl stores it, and a sector's place on the
// medium.
#include <gtest/gtest.h>

#include "dev/fdc/fd.h"

namespace rk {
namespace {

TEST(FdTypes, SubtypesEachDriveOpens) {
    struct Case {
        int drive, subtype, want;
    } cases[] = {
        {FD_1440, 0, FD_1440},  {FD_1440, FD_1440, FD_1440}, {FD_1440, FD_1720, FD_1720}, {FD_1440, FD_1200, FD_1200},
        {FD_1440, FD_720, FD_720}, {FD_1440, FD_360, -1},    {FD_1440, FD_1232, -1},      {FD_720, FD_1440, -1},
        {FD_720, FD_640, FD_640}, {FD_720, FD_820, FD_820},  {FD_1200, FD_720, 15},       {FD_1200, FD_1480, 11},
        {FD_1200, FD_360, 16},    {FD_1200, FD_1232, FD_1232}, {FD_1200, FD_1720, -1},    {FD_360, FD_720, -1},
        {FD_360, 0, FD_360},      {FD_1440, 11, -1},          {FD_1440, -1, -1},           {0, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fd_subtype_format(c.drive, c.subtype), c.want) << "drive " << c.drive << " subtype " << c.subtype;
}

TEST(FdTypes, EveryBuiltInFormatPassesTheCheck) {
    for (int i = 0; i < FD_NTYPES; i++) EXPECT_TRUE(fd_type_valid(fd_types[i])) << "type " << i + 1;
}

TEST(FdTypes, TheCheckRefusesWhatTheControllerCannotTake) {
    const fd_type base = fd_types[FD_1440 - 1];
    struct Case {
        int fd_type::*field;
        int value;
    } cases[] = {
        {&fd_type::sectrac, 0},  {&fd_type::sectrac, 37},  {&fd_type::secsize, 4},   {&fd_type::secsize, -1},
        {&fd_type::datalen, 256}, {&fd_type::gap, -1},     {&fd_type::tracks, 0},    {&fd_type::tracks, 256},
        {&fd_type::size, 2881},  {&fd_type::size, 0},      {&fd_type::steptrac, 3},  {&fd_type::trans, 4},
        {&fd_type::heads, 0},    {&fd_type::heads, 3},     {&fd_type::f_gap, 256},   {&fd_type::f_inter, -5},
    };
    for (const Case& c : cases) {
        fd_type t = base;
        t.*(c.field) = c.value;
        EXPECT_FALSE(fd_type_valid(t)) << c.value;
    }
    fd_type doubled = base;
    doubled.tracks = 160;
    doubled.steptrac = 2;
    doubled.size = 18 * 2 * 160;
    EXPECT_FALSE(fd_type_valid(doubled)) << "a seek past cylinder 255";
}

TEST(FdTypes, SectorPlaces) {
    const fd_type& ft = fd_types[FD_1440 - 1];
    struct Case {
        int sector, cyl, head, sec;
    } cases[] = {{0, 0, 0, 1}, {17, 0, 0, 18}, {18, 0, 1, 1}, {36, 1, 0, 1}, {2879, 79, 1, 18}};
    for (const Case& c : cases) {
        fd_chs p = fd_sector_chs(ft, c.sector);
        EXPECT_EQ(p.cylinder, c.cyl) << c.sector;
        EXPECT_EQ(p.head, c.head) << c.sector;
        EXPECT_EQ(p.sector, c.sec) << c.sector;
    }
}

}  // namespace
}  // namespace rk
