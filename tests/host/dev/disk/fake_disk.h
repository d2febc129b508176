// A fake drive for the disk layer's tests: an image in host memory behind a driver switch
// registered through disk_create, and a fixture that checks the layer gives back what it
// allocated and leaves no device record pointing at a dead disk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/disk/disk.h"
#include "dev/disk/disklabel.h"
#include "dev/disk/diskslice.h"
#include "host.h"
#include "kern/fd/fcntl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk::test {

constexpr int FAKE_MAJ = 200;

struct FakeDrive {
    uint32_t secsize = 512;
    std::vector<uint8_t> image;
    disk dk{};
    specinfo* raw = nullptr;
    int opens = 0, closes = 0;
    int64_t bad = -1;  // a sector that cannot be read

    uint32_t sectors() const { return secsize != 0 ? static_cast<uint32_t>(image.size() / secsize) : 0; }
    uint8_t* sector(uint32_t s) { return image.data() + static_cast<size_t>(s) * secsize; }
};

inline FakeDrive* g_drive;

inline int fake_open(specinfo*, int, int, proc*) {
    FakeDrive* d = g_drive;
    d->opens++;
    d->dk.d_label = disklabel{};
    d->dk.d_label.d_secsize = d->secsize;
    d->dk.d_label.d_secperunit = d->sectors();
    return 0;
}

inline int fake_close(specinfo*, int, int, proc*) {
    g_drive->closes++;
    return 0;
}

inline void fake_strategy(buf* bp) {
    FakeDrive* d = g_drive;
    size_t off = static_cast<size_t>(bp->b_pblkno) * d->secsize;
    size_t len = static_cast<size_t>(bp->b_bcount);
    if (bp->b_pblkno == d->bad) {
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
    } else if (off > d->image.size() || len > d->image.size() - off) {
        ADD_FAILURE() << "request past the image: sector " << bp->b_pblkno << " bytes " << len;
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
    } else if (bp->b_flags & B_READ) {
        memcpy(bp->b_data, d->image.data() + off, len);
    } else {
        memcpy(d->image.data() + off, bp->b_data, len);
    }
    bp->b_resid = 0;
    biodone(bp);
}

inline int fake_ioctl(specinfo*, u_long, caddr_t, int, proc*) { return ENOTTY; }

class DiskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        (void)host::console_take();
        devbuf_ = M_DEVBUF->ks_memuse;
        tables_ = M_DISK->ks_memuse;
        sw_ = cdevsw{};
        sw_.d_open = fake_open;
        sw_.d_close = fake_close;
        sw_.d_ioctl = fake_ioctl;
        sw_.d_strategy = fake_strategy;
        sw_.d_name = "fk";
        sw_.d_maj = FAKE_MAJ;
        sw_.d_bmaj = -1;
        sw_.d_flags = D_DISK;
        proto_ = cdevsw{};
        g_drive = &drive_;
    }
    void TearDown() override {
        disk_invalidate(&drive_.dk);
        disk_destroy(drive_.raw);
        (void)cdevsw_remove(&proto_);
        // Records outlive the test: none may keep this drive.
        for (int slice = 0; slice < MAX_SLICES; slice++)
            for (int part = 0; part < MAXPARTITIONS; part++) {
                specinfo* d = dev(slice, part);
                d->si_un.disk.si_disk = nullptr;
                d->si_drv1 = d->si_drv2 = nullptr;
                d->si_devsw = nullptr;
            }
        g_drive = nullptr;
        EXPECT_EQ(M_DEVBUF->ks_memuse, devbuf_) << "the disk layer leaked";
        EXPECT_EQ(M_DISK->ks_memuse, tables_) << "a slice table or label leaked";
        (void)host::console_take();
    }

    // An image of n sectors, created as a disk of unit 0.
    void make(uint32_t nsectors, uint32_t flags = 0, uint32_t secsize = 512) {
        drive_.secsize = secsize;
        drive_.image.assign(static_cast<size_t>(nsectors) * secsize, 0);
        drive_.raw = disk_create(0, &drive_.dk, flags, &sw_, &proto_);
    }
    static specinfo* dev(int slice, int part) { return makedev(FAKE_MAJ, dkmakeminor(0, slice, part)); }
    int open(int slice, int part) { return diskopen(dev(slice, part), FREAD | FWRITE, DEVTYPE_CHR, nullptr); }
    int close(int slice, int part) { return diskclose(dev(slice, part), FREAD | FWRITE, DEVTYPE_CHR, nullptr); }
    diskslices* table() { return drive_.dk.d_slice; }
    int ioctl(int slice, int part, u_long cmd, void* data, int flags = FREAD | FWRITE) {
        return diskioctl(dev(slice, part), cmd, static_cast<caddr_t>(data), flags, nullptr);
    }
    int io(int slice, int part, int64_t blkno, void* data, long len, bool read) {
        return disk_sector_io(dev(slice, part), blkno, data, len, read);
    }

    // An MBR in sector 0 of the image.
    void mbr(const std::vector<dos_partition>& entries, uint32_t at = 0) {
        uint8_t* s = drive_.sector(at);
        memset(s + DOSPARTOFF, 0, NDOSPART * sizeof(dos_partition));
        memcpy(s + DOSPARTOFF, entries.data(), entries.size() * sizeof(dos_partition));
        s[DOSMAGICOFF] = DOSMAGIC[0];
        s[DOSMAGICOFF + 1] = DOSMAGIC[1];
    }

    FakeDrive drive_;
    cdevsw sw_{}, proto_{};
    int32_t devbuf_ = 0, tables_ = 0;
};

// An MBR entry by start and size only (C/H/S all 0xff: not checked).
inline dos_partition mbr_entry(uint8_t type, uint32_t start, uint32_t size) {
    return {0, 0xff, 0xff, 0xff, type, 0xff, 0xff, 0xff, start, size};
}

// A sound label for a slice of `size` sectors: 'c' covers it, the others as given
// (slice-relative starts).
inline disklabel make_label(uint32_t size, std::initializer_list<partition> parts = {}) {
    disklabel l{};
    l.d_magic = l.d_magic2 = DISKMAGIC;
    l.d_secsize = 512;
    l.d_nsectors = 32;
    l.d_ntracks = 64;
    l.d_secpercyl = 32 * 64;
    l.d_secperunit = size;
    l.d_npartitions = MAXPARTITIONS;
    l.d_bbsize = BBSIZE;
    l.d_sbsize = SBSIZE;
    int i = 0;
    for (const partition& p : parts) {
        if (i == RAW_PART) i++;
        l.d_partitions[i++] = p;
    }
    l.d_partitions[RAW_PART] = {size, 0, 0, 0, 0, 0};
    disklabel_sum(&l);
    return l;
}

}  // namespace rk::test
