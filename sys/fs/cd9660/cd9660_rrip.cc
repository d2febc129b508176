// Rock Ridge: the SUSP entries of a directory record's system use area and its continuation
// areas. Every entry is checked against the end of its area before a field is read, and a walk
// follows at most RRIP_MAXHOPS continuation areas, so a crafted chain that loops ends.
#include "fs/cd9660/iso.h"
#include "kern/conf/conf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

enum : int {
    RR_ATTR = 0x1, RR_DEVICE = 0x2, RR_SLINK = 0x4, RR_ALTNAME = 0x8, RR_CLINK = 0x10, RR_PLINK = 0x20,
    RR_RELDIR = 0x40, RR_TSTAMP = 0x80, RR_IDFLAG = 0x100, RR_EXTREF = 0x200, RR_CONT = 0x400, RR_STOP = 0x1000,
};

struct rrip_analysis {
    iso_node* inop;
    iso_mount* imp;
    const iso_directory_record* isodir;
    int fields;
    char* outbuf;
    uint16_t* outlen;
    uint16_t maxlen;
    uint32_t* inump;
    int cont;
    uint32_t ce_blk, ce_off, ce_len;
};

using rrip_fn = int (*)(const uint8_t* p, int len, rrip_analysis* ana);
using rrip_def = void (*)(rrip_analysis* ana);

struct rrip_table {
    char type[2];
    rrip_fn func;
    rrip_def func2;
    int result;
};

int cd9660_rrip_attr(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 32) return 0;
    iso_node* ip = ana->inop;
    ip->inode.iso_mode = static_cast<uint16_t>(isonum_733(p + 4));
    ip->inode.iso_links = static_cast<int16_t>(isonum_733(p + 12));
    ip->inode.iso_uid = isonum_733(p + 20);
    ip->inode.iso_gid = isonum_733(p + 28);
    ana->fields &= ~RR_ATTR;
    return RR_ATTR;
}

void cd9660_rrip_defattr(rrip_analysis* ana) {
    printf("RRIP without PX field?\n");
    cd9660_defattr(ana->isodir, ana->inop, nullptr, VOLTYPE_ROCKRIDGE);
}

int cd9660_rrip_device(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 16) return 0;
    uint32_t high = isonum_733(p + 4), low = isonum_733(p + 12);
    ana->inop->inode.iso_rdev = high == 0 ? makeudev(umajor(low), uminor(low))
                                          : makeudev(static_cast<int>(high), uminor(low));
    ana->fields &= ~RR_DEVICE;
    return RR_DEVICE;
}

int cd9660_rrip_tstamp(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 5) return 0;
    int flags = p[4];
    int size = (flags & 0x80) ? 17 : 7;
    int at = 5;
    iso_node* ip = ana->inop;
    auto take = [&](int bit, timespec* out) {
        if ((flags & bit) == 0 || at + size > len) return false;
        if (size == 17) (void)cd9660_tstamp_conv17(p + at, out);
        else (void)cd9660_tstamp_conv7(p + at, out, VOLTYPE_ROCKRIDGE);
        at += size;
        return true;
    };
    if (flags & 1) at += size;  // creation: not kept
    if (!take(2, &ip->inode.iso_mtime)) ip->inode.iso_mtime = {0, 0};
    if (!take(4, &ip->inode.iso_atime)) ip->inode.iso_atime = ip->inode.iso_mtime;
    if (!take(8, &ip->inode.iso_ctime)) ip->inode.iso_ctime = ip->inode.iso_mtime;
    ana->fields &= ~RR_TSTAMP;
    return RR_TSTAMP;
}

void cd9660_rrip_deftstamp(rrip_analysis* ana) { cd9660_deftstamp(ana->isodir, ana->inop, nullptr, VOLTYPE_ROCKRIDGE); }

int cd9660_rrip_reldir(const uint8_t*, int, rrip_analysis* ana) {
    *ana->outlen = 0;
    ana->fields = 0;
    return RR_RELDIR | RR_ALTNAME | RR_CLINK | RR_PLINK;
}

int cd9660_rrip_idflag(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 5) return 0;
    ana->fields &= p[4] | ~0xff;
    if (ana->fields & RR_RELDIR) return cd9660_rrip_reldir(p, len, ana);
    return RR_IDFLAG;
}

int cd9660_rrip_cont(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 24) return 0;
    ana->ce_blk = isonum_733(p + 4);
    ana->ce_off = isonum_733(p + 12);
    ana->ce_len = isonum_733(p + 20);
    return RR_CONT;
}

int cd9660_rrip_stop(const uint8_t*, int, rrip_analysis*) { return RR_STOP; }

int cd9660_rrip_extref(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 8) return 0;
    int idlen = p[4];
    if (idlen != 10 || 8 + idlen > len || p[7] != 1 || memcmp(p + 8, "RRIP_1991A", 10) != 0) return 0;
    ana->fields &= ~RR_EXTREF;
    return RR_EXTREF;
}

// Appends n bytes to the output; false (and nothing appended) when they do not fit.
bool append(rrip_analysis* ana, const char* s, int n) {
    if (*ana->outlen + n > ana->maxlen) return false;
    memcpy(ana->outbuf + *ana->outlen, s, static_cast<size_t>(n));
    *ana->outlen = static_cast<uint16_t>(*ana->outlen + n);
    return true;
}

int cd9660_rrip_altname(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 5) return 0;
    int flags = p[4];
    const char* in;
    int n;
    switch (flags) {
    case 0:
    case 1:
        in = reinterpret_cast<const char*>(p + 5);
        n = len - 5;
        break;
    case 2: in = "."; n = 1; break;
    case 4: in = ".."; n = 2; break;
    case 0x20:
        in = hostname;
        n = static_cast<int>(strnlen(hostname, sizeof hostname));
        break;
    default:
        printf("RRIP with incorrect NM flags?\n");
        in = "";
        n = ana->maxlen + 1;
        break;
    }
    if (!append(ana, in, n)) {
        *ana->outlen = 0;
        ana->fields &= ~RR_ALTNAME;
        return 0;
    }
    return (flags & 1) ? 0 : RR_ALTNAME;
}

void cd9660_rrip_defname(rrip_analysis* ana) {
    const iso_directory_record* d = ana->isodir;
    if (d->name_len == 1 && d->name[0] == 0) {
        ana->outbuf[0] = '.';
        *ana->outlen = 1;
    } else if (d->name_len == 1 && d->name[0] == 1) {
        ana->outbuf[0] = ana->outbuf[1] = '.';
        *ana->outlen = 2;
    } else {
        isofntrans(d->name, d->name_len, reinterpret_cast<uint8_t*>(ana->outbuf), ana->outlen, 1,
                   (d->flags & ISO_FLAG_ASSOC) != 0, ana->imp->joliet_level);
    }
}

int cd9660_rrip_pclink(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 8) return 0;
    *ana->inump = isonum_733(p + 4) << ana->imp->im_bshift;
    ana->fields &= ~(RR_CLINK | RR_PLINK);
    return p[0] == 'C' ? RR_CLINK : RR_PLINK;
}

int cd9660_rrip_slink(const uint8_t* p, int len, rrip_analysis* ana) {
    if (len < 5) return 0;
    int cont = ana->cont;
    for (int at = 5; at + 2 <= len;) {
        int cflag = p[at], clen = p[at + 1];
        if (at + 2 + clen > len) break;  // a component past the entry's end
        const uint8_t* comp = p + at + 2;
        at += 2 + clen;
        if (!cont && *ana->outlen < ana->maxlen) ana->outbuf[(*ana->outlen)++] = '/';
        cont = 0;
        const char* in = "";
        int n = 0;
        switch (cflag) {
        case 0:
        case 1:
            in = reinterpret_cast<const char*>(comp);
            n = clen;
            cont = cflag & 1;
            break;
        case 2: in = "."; n = 1; break;
        case 4: in = ".."; n = 2; break;
        case 8: *ana->outlen = 0; break;
        case 0x10: {
            *ana->outlen = 0;
            const char* mnt = ana->imp->im_mountp->mnt_stat.f_mntonname;
            in = mnt;
            n = static_cast<int>(strnlen(mnt, MNAMELEN));
            break;
        }
        case 0x20:
            in = hostname;
            n = static_cast<int>(strnlen(hostname, sizeof hostname));
            break;
        default:
            printf("RRIP with incorrect flags?");
            n = ana->maxlen + 1;
            break;
        }
        if (!append(ana, in, n)) {
            *ana->outlen = 0;
            ana->cont = 1;
            ana->fields = 0;
            return 0;
        }
    }
    ana->cont = cont;
    if (p[4] == 0) {
        ana->fields &= ~RR_SLINK;
        return RR_SLINK;
    }
    return 0;
}

const rrip_table rrip_table_analyze[] = {
    {{'P', 'X'}, cd9660_rrip_attr, cd9660_rrip_defattr, RR_ATTR},   {{'T', 'F'}, cd9660_rrip_tstamp, cd9660_rrip_deftstamp, RR_TSTAMP},
    {{'P', 'N'}, cd9660_rrip_device, nullptr, RR_DEVICE},   {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_IDFLAG},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CONT},       {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};
const rrip_table rrip_table_getname[] = {
    {{'N', 'M'}, cd9660_rrip_altname, cd9660_rrip_defname, RR_ALTNAME},
    {{'C', 'L'}, cd9660_rrip_pclink, nullptr, RR_CLINK | RR_PLINK},
    {{'P', 'L'}, cd9660_rrip_pclink, nullptr, RR_CLINK | RR_PLINK},
    {{'R', 'E'}, cd9660_rrip_reldir, nullptr, RR_RELDIR},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_IDFLAG},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CONT},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};
const rrip_table rrip_table_getsymname[] = {
    {{'S', 'L'}, cd9660_rrip_slink, nullptr, RR_SLINK}, {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RR_IDFLAG},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CONT},   {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};
const rrip_table rrip_table_extref[] = {
    {{'E', 'R'}, cd9660_rrip_extref, nullptr, RR_EXTREF},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RR_CONT},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RR_STOP},
    {{0, 0}, nullptr, nullptr, 0},
};

// Offset of the system use area in the record.
int susp_start(const iso_directory_record* isodir, const iso_mount* imp) {
    int n = isodir->name_len;
    int start = ISO_DIRREC_MIN + n + ((n & 1) ? 0 : 1);
    bool root_dot = n == 1 && isodir->name[0] == 0 && isonum_733(isodir->extent) == imp->root_extent;
    return start + (root_dot ? imp->rr_skip0 : imp->rr_skip);
}

int cd9660_rrip_loop(const iso_directory_record* isodir, rrip_analysis* ana, const rrip_table* table) {
    iso_mount* imp = ana->imp;
    const auto* area = reinterpret_cast<const uint8_t*>(isodir);
    int pos = susp_start(isodir, imp), end = isodir->length;
    buf* bp = nullptr;
    int result = 0;
    for (int hops = 0;; hops++) {
        ana->ce_len = 0;
        while (pos >= 0 && end - pos >= 4) {
            const uint8_t* p = area + pos;
            int len = p[2];
            if (len < 4 || len > end - pos) break;
            if (p[3] == 1) {
                for (const rrip_table* t = table; t->func != nullptr; t++) {
                    if (t->type[0] == p[0] && t->type[1] == p[1]) {
                        result |= t->func(p, len, ana);
                        break;
                    }
                }
                if (ana->fields == 0) break;
            }
            if (result & RR_STOP) {
                result &= ~RR_STOP;
                break;
            }
            pos += len;
        }
        if (ana->fields == 0 || ana->ce_len == 0 || hops >= RRIP_MAXHOPS) break;
        if (ana->ce_blk >= imp->volume_space_size || ana->ce_off > static_cast<uint32_t>(imp->logical_block_size) ||
            ana->ce_len > static_cast<uint32_t>(imp->logical_block_size) - ana->ce_off)
            break;
        if (bp != nullptr) brelse(bp);
        bp = nullptr;
        auto blkno = static_cast<daddr_t>(ana->ce_blk << (imp->im_bshift - 9));
        if (bread(imp->im_devvp, blkno, imp->logical_block_size, nullptr, &bp) != 0) {
            brelse(bp);
            bp = nullptr;
            break;
        }
        area = reinterpret_cast<const uint8_t*>(bp->b_data) + ana->ce_off;
        pos = 0;
        end = static_cast<int>(ana->ce_len);
    }
    if (bp != nullptr) brelse(bp);
    for (const rrip_table* t = table; t->func2 != nullptr; t++)
        if ((result & t->result) == 0) t->func2(ana);
    return result;
}

}  // namespace

int cd9660_rrip_analyze(const iso_directory_record* isodir, iso_node* inop, iso_mount* imp) {
    rrip_analysis ana{};
    ana.inop = inop;
    ana.imp = imp;
    ana.isodir = isodir;
    ana.fields = RR_ATTR | RR_TSTAMP | RR_DEVICE;
    return cd9660_rrip_loop(isodir, &ana, rrip_table_analyze);
}

int cd9660_rrip_getname(const iso_directory_record* isodir, char* outbuf, uint16_t* outlen, uint32_t* inump,
                        iso_mount* imp) {
    rrip_analysis ana{};
    ana.imp = imp;
    ana.isodir = isodir;
    ana.outbuf = outbuf;
    ana.outlen = outlen;
    ana.maxlen = 255;
    ana.inump = inump;
    ana.fields = RR_ALTNAME | RR_RELDIR | RR_CLINK | RR_PLINK;
    *outlen = 0;
    const rrip_table* tab = rrip_table_getname;
    if (isodir->name_len >= 1 && (isodir->name[0] == 0 || isodir->name[0] == 1)) {
        cd9660_rrip_defname(&ana);
        ana.fields &= ~RR_ALTNAME;
        tab++;
    }
    return cd9660_rrip_loop(isodir, &ana, tab);
}

int cd9660_rrip_getsymname(const iso_directory_record* isodir, char* outbuf, uint16_t* outlen, iso_mount* imp) {
    rrip_analysis ana{};
    ana.imp = imp;
    ana.isodir = isodir;
    ana.outbuf = outbuf;
    ana.outlen = outlen;
    ana.maxlen = 1024;
    ana.cont = 1;
    ana.fields = RR_SLINK;
    *outlen = 0;
    return cd9660_rrip_loop(isodir, &ana, rrip_table_getsymname) & RR_SLINK;
}

int cd9660_rrip_offset(const iso_directory_record* isodir, iso_mount* imp) {
    static const uint8_t sp[] = {'S', 'P', 7, 1, 0xbe, 0xef};
    const auto* rec = reinterpret_cast<const uint8_t*>(isodir);
    int at = ISO_DIRREC_MIN + 1;
    imp->rr_skip0 = 0;
    if (at + 7 > isodir->length || memcmp(rec + at, sp, sizeof sp) != 0) {
        at += 15;
        if (at + 7 > isodir->length || memcmp(rec + at, sp, sizeof sp) != 0) return -1;
        imp->rr_skip0 = 15;
    }
    rrip_analysis ana{};
    ana.imp = imp;
    ana.isodir = isodir;
    ana.fields = RR_EXTREF;
    if ((cd9660_rrip_loop(isodir, &ana, rrip_table_extref) & RR_EXTREF) == 0) return -1;
    return rec[at + 6];
}

}  // namespace rk
