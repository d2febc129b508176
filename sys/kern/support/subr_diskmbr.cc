// MBR slice table reader. Every table comes from the disk, so every entry is outside input:
// starts and sizes are checked against the disk's size, the extended chain's depth is bounded
// and the Disk Manager's table is looked for once only.
#include "kern/support/diskmbr.h"

#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int dsi_debug;

namespace {

// The table that old installers wrote, which describes no real disk.
constexpr uint8_t historical_bogus_partition_table[NDOSPART * sizeof(dos_partition)] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x80, 0, 1, 0, DOSPTYP_NATIVE, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x50, 0xc3, 0, 0,  // 50000
};

// One sector's table: its four entries (copied out: they are not aligned in the sector).
struct Table {
    dos_partition dp[NDOSPART];
    uint8_t raw[sizeof dp];
};

enum class Read { Ok, Error, NoMagic };

Read read_table(const mbr_disk* disk, uint32_t sector, Table* t) {
    auto* buf = static_cast<u_char*>(malloc(disk->md_secsize, M_DEVBUF, M_WAITOK));
    Read r = Read::Error;
    if (buf != nullptr && disk->md_read(disk->md_priv, sector, buf) == 0) {
        r = Read::NoMagic;
        if (buf[DOSMAGICOFF] == DOSMAGIC[0] && buf[DOSMAGICOFF + 1] == DOSMAGIC[1]) {
            memcpy(t->raw, buf + DOSPARTOFF, sizeof t->raw);
            memcpy(t->dp, buf + DOSPARTOFF, sizeof t->dp);
            r = Read::Ok;
        }
    }
    if (buf != nullptr) free(buf, M_DEVBUF);
    return r;
}

bool entry_is_empty(const dos_partition* dp) {
    return dp->dp_shd == 0 && dp->dp_ssect == 0 && dp->dp_scyl == 0 && dp->dp_start == 0 &&
           dp->dp_size == 0;
}

// The slice's name in messages: the disk's name, then s1 for slice 2 and so on.
void slice_name(const mbr_disk* disk, int slice, char (&name)[32]) {
    snprintf(name, sizeof name, "%ss%d", disk->md_name, slice - 1);
}

// A C/H/S address as a sector number, 32-bit wrapping as the check wants.
uint32_t chs_sector(unsigned cyl, unsigned head, unsigned sect, uint32_t nsectors,
                    uint32_t secpercyl, uint32_t mbr_offset) {
    return sect - 1 + head * nsectors + cyl * secpercyl + mbr_offset;
}

// Whether a C/H/S value that disagrees with the LBA one is still taken: a value clamped at
// the last cylinder, or one that lost the cylinder's bits above 1023, or none given at all.
bool chs_allowed(uint32_t chs, uint32_t lba, unsigned cyl, unsigned head, unsigned sect,
                 const uint8_t* bytes, uint32_t nsectors, uint32_t ntracks, uint32_t secpercyl) {
    if (bytes[0] == 0xff && bytes[1] == 0xff && bytes[2] == 0xff) return true;
    if (chs >= lba) return false;
    if (sect == nsectors && head == ntracks - 1 && cyl == 1023) return true;
    return secpercyl != 0 && (lba - chs) % (1024 * secpercyl) == 0;
}

// The extended entries of one table, in entry order.
struct Links {
    int n;
    uint32_t offset[NDOSPART];
    uint32_t size[NDOSPART];
};

struct Chain {
    const mbr_disk* disk;
    mbr_slices* ss;
    uint32_t nsectors, ntracks, mbr_offset;
};

void mbr_extended(const Chain& c, uint32_t ext_offset, uint32_t ext_size, uint32_t base_ext_offset,
                  int level);

}  // namespace

int check_part(const char* sname, const dos_partition* dp, uint32_t offset, uint32_t nsectors,
               uint32_t ntracks, uint32_t mbr_offset) {
    uint32_t secpercyl = nsectors * ntracks;
    const uint8_t start_bytes[3] = {dp->dp_shd, dp->dp_ssect, dp->dp_scyl};
    const uint8_t end_bytes[3] = {dp->dp_ehd, dp->dp_esect, dp->dp_ecyl};

    unsigned scyl = dp_cyl(dp->dp_scyl, dp->dp_ssect), shd = dp->dp_shd, ssect = dp_sect(dp->dp_ssect);
    uint32_t ssector = chs_sector(scyl, shd, ssect, nsectors, secpercyl, mbr_offset);
    uint32_t ssector1 = offset + dp->dp_start;
    if (ssector != ssector1 &&
        chs_allowed(ssector, ssector1, scyl, shd, ssect, start_bytes, nsectors, ntracks, secpercyl)) {
        if (dsi_debug)
            printf("%s: C/H/S start %d/%d/%d, start %lu: allow\n", sname, scyl, shd, ssect, u_long{ssector1});
        ssector = ssector1;
    }

    unsigned ecyl = dp_cyl(dp->dp_ecyl, dp->dp_esect), ehd = dp->dp_ehd, esect = dp_sect(dp->dp_esect);
    uint32_t esector = chs_sector(ecyl, ehd, esect, nsectors, secpercyl, mbr_offset);
    uint32_t esector1 = ssector1 + dp->dp_size - 1;
    if (esector != esector1 &&
        chs_allowed(esector, esector1, ecyl, ehd, esect, end_bytes, nsectors, ntracks, secpercyl)) {
        if (dsi_debug)
            printf("%s: C/H/S end %d/%d/%d, end %lu: allow\n", sname, ecyl, ehd, esect, u_long{esector1});
        esector = esector1;
    }

    int error = ssector == ssector1 && esector == esector1 ? 0 : EINVAL;
    if (bootverbose) {
        printf("%s: type 0x%x, start %lu, end = %lu, size %lu %s\n", sname, dp->dp_typ, u_long{ssector1},
               u_long{esector1}, u_long{dp->dp_size}, error != 0 ? "" : ": OK");
        if (ssector != ssector1)
            printf("%s: C/H/S start %d/%d/%d (%lu) != start %lu: invalid\n", sname, scyl, shd, ssect,
                   u_long{ssector}, u_long{ssector1});
        if (esector != esector1)
            printf("%s: C/H/S end %d/%d/%d (%lu) != end %lu: invalid\n", sname, ecyl, ehd, esect,
                   u_long{esector}, u_long{esector1});
    }
    return error;
}

int mbr_setslice(const char* sname, uint32_t secperunit, mbr_slice* sp, const dos_partition* dp,
                 uint32_t base) {
    uint32_t offset = base + dp->dp_start;
    if (offset > secperunit || offset < base) {
        printf("%s: slice starts beyond end of the disk: rejecting it\n", sname);
        return 1;
    }
    uint32_t size = secperunit - offset;
    if (size >= dp->dp_size) {
        size = dp->dp_size;
    } else {
        printf("%s: slice extends beyond end of disk: truncating from %lu to %lu sectors\n", sname,
               u_long{dp->dp_size}, u_long{size});
    }
    sp->ds_offset = offset;
    sp->ds_size = size;
    sp->ds_type = dp->dp_typ;
    return 0;
}

namespace {

// Reads the extended table at ext_offset: its ordinary entries become the next slices, its
// links are returned. Kept out of mbr_extended's frame, which the recursion stacks 15 deep.
[[gnu::noinline]] void scan_extended(const Chain& c, uint32_t ext_offset, uint32_t base_ext_offset,
                                     Links* links) {
    const mbr_disk* disk = c.disk;
    Table t;
    Read r = read_table(disk, ext_offset, &t);
    if (r == Read::Error) {
        printf("%s: reading extended partition table: error\n", disk->md_name);
        return;
    }
    if (r == Read::NoMagic) {
        if (bootverbose) printf("%s: invalid extended partition table: no magic\n", disk->md_name);
        return;
    }
    int slice = c.ss->dss_nslices;
    for (const dos_partition& entry : t.dp) {
        const dos_partition* dp = &entry;
        if (entry_is_empty(dp)) continue;
        char name[32];
        if (dos_type_is_extended(dp->dp_typ)) {
            // Links count from the outermost extended slice.
            snprintf(name, sizeof name, strlen(disk->md_name) < 21 ? "%s<extended>" : "%s", disk->md_name);
            (void)check_part(name, dp, base_ext_offset, c.nsectors, c.ntracks, c.mbr_offset);
            links->offset[links->n] = base_ext_offset + dp->dp_start;
            links->size[links->n++] = dp->dp_size;
            continue;
        }
        // Ordinary entries count from the table that holds them.
        slice_name(disk, slice, name);
        (void)check_part(name, dp, ext_offset, c.nsectors, c.ntracks, c.mbr_offset);
        if (slice >= MAX_SLICES) {
            printf("%s: too many slices\n", name);
            slice++;
            continue;
        }
        if (mbr_setslice(name, disk->md_secperunit, &c.ss->dss_slices[slice], dp, ext_offset) == 0)
            slice++;
    }
    c.ss->dss_nslices = slice;
}

void mbr_extended(const Chain& c, uint32_t ext_offset, uint32_t ext_size, uint32_t base_ext_offset,
                  int level) {
    (void)ext_size;  // the chain's tables are not bounded by it: entries are checked one by one
    if (level >= MBR_MAX_LEVEL) {
        printf("%s: excessive recursion in search for slices; aborting search\n", c.disk->md_name);
        return;
    }
    Links links{};
    scan_extended(c, ext_offset, base_ext_offset, &links);
    // Each link one level deeper than the one before it.
    for (int i = 0; i < links.n; i++)
        mbr_extended(c, links.offset[i], links.size[i], base_ext_offset, ++level);
}

// The geometry from the four entries' ends, empty ones included.
void guess_geometry(const Table& t, uint32_t* nsectors, uint32_t* ntracks) {
    *nsectors = 0;
    *ntracks = 0;
    for (const dos_partition& dp : t.dp) {
        if (dp_sect(dp.dp_esect) > *nsectors) *nsectors = dp_sect(dp.dp_esect);
        if (dp.dp_ehd + 1u > *ntracks) *ntracks = dp.dp_ehd + 1u;
    }
}

}  // namespace

int mbr_read(const mbr_disk* disk, mbr_slices* ss, mbr_geometry* geom) {
    if (disk->md_secsize < DOSSECTOR_MIN) return EINVAL;
    Table t;
    uint32_t offset = DOSBBSECTOR;
    for (;;) {
        Read r = read_table(disk, offset, &t);
        if (r == Read::Error) {
            printf("%s: reading primary partition table: error\n", disk->md_name);
            return EIO;
        }
        if (r == Read::NoMagic) {
            if (bootverbose) printf("%s: invalid primary partition table: no magic\n", disk->md_name);
            return EINVAL;
        }
        bool dm = false;
        for (const dos_partition& dp : t.dp) dm |= dp.dp_typ == DOSPTYP_ONTRACK;
        // The Disk Manager's own table is taken as it stands, whatever it holds.
        if (!dm || offset == DOSDMSECTOR) break;
        if (bootverbose) printf("%s: Found \"Ontrack Disk Manager\" on this disk.\n", disk->md_name);
        offset = DOSDMSECTOR;
    }
    if (memcmp(t.raw, historical_bogus_partition_table, sizeof t.raw) == 0) {
        if (dsi_debug) printf("%s: invalid primary partition table: historical\n", disk->md_name);
        return EINVAL;
    }

    uint32_t nsectors = 0, ntracks = 0;
    guess_geometry(t, &nsectors, &ntracks);
    for (int i = 0; i < NDOSPART; i++) {
        if (entry_is_empty(&t.dp[i])) continue;
        char name[32];
        slice_name(disk, BASE_SLICE + i, name);
        (void)check_part(name, &t.dp[i], offset, nsectors, ntracks, offset);
    }
    *geom = {};
    if (nsectors * ntracks != 0) {
        geom->secpertrack = nsectors;
        geom->ntracks = ntracks;
        geom->secpercyl = nsectors * ntracks;
        geom->ncylinders = disk->md_secperunit / geom->secpercyl;
    }

    *ss = {};
    for (int i = 0; i < NDOSPART; i++) {
        char name[32];
        slice_name(disk, BASE_SLICE + i, name);
        (void)mbr_setslice(name, disk->md_secperunit, &ss->dss_slices[BASE_SLICE + i], &t.dp[i], offset);
    }
    ss->dss_nslices = BASE_SLICE + NDOSPART;
    Chain c{disk, ss, nsectors, ntracks, offset};
    for (int i = BASE_SLICE; i < BASE_SLICE + NDOSPART; i++) {
        const mbr_slice& sp = ss->dss_slices[i];
        if (dos_type_is_extended(sp.ds_type)) mbr_extended(c, sp.ds_offset, sp.ds_size, sp.ds_offset, 1);
    }
    if (ss->dss_nslices > MAX_SLICES) ss->dss_nslices = MAX_SLICES;
    return 0;
}

}  // namespace rk
