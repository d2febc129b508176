// FAT names and times: 8.3 short names in code page 850 with generation numbers, long names
// in UTF-16 slots, and local 2-second times. Local times come out and go in with the same
// zone, so a time round-trips whatever adjkerntz and the CMOS setting are.
#include "fs/msdosfs/msdosfs_format.h"
#include "kern/systm.h"
#include "machine/clock.h"

namespace rk {

namespace {

// Code page 850 0x80-0xff in ISO 8859-1; '?' where there is none.
constexpr uint8_t cp850_hi[128] = {
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, '?',
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
    '?',  '?',  '?',  '?',  '?',  0xc1, 0xc2, 0xc0, 0xa9, '?',  '?',  '?',  '?',  0xa2, 0xa5, '?',
    '?',  '?',  '?',  '?',  '?',  '?',  0xe3, 0xc3, '?',  '?',  '?',  '?',  '?',  '?',  '?',  0xa4,
    0xf0, 0xd0, 0xca, 0xcb, 0xc8, '?',  0xcd, 0xce, 0xcf, '?',  '?',  '?',  '?',  0xa6, 0xcc, '?',
    0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0xb4,
    0xad, 0xb1, '?',  0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, '?',  0xa0,
};

struct Table {
    uint8_t v[256];
};

constexpr Table make_dos2unix() {
    Table t{};
    for (int i = 0; i < 256; i++) t.v[i] = i < 0x20 ? '?' : i < 0x80 ? static_cast<uint8_t>(i) : cp850_hi[i - 0x80];
    return t;
}

constexpr Table make_u2l() {
    Table t{};
    for (int i = 0; i < 256; i++) {
        bool upper = (i >= 'A' && i <= 'Z') || (i >= 0xc0 && i <= 0xde && i != 0xd7);
        t.v[i] = static_cast<uint8_t>(upper ? i + 0x20 : i);
    }
    return t;
}

constexpr Table make_unix2dos() {
    Table t{};
    for (int i = 0; i < 256; i++) {
        uint8_t v;
        if (i < 0x20 || i == 0x7f || (i >= 0x80 && i <= 0xa0)) {
            v = 0;
        } else if (i < 0x80) {
            switch (i) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': v = 0; break;
            case '+': case ',': case ';': case '=': case '[': case ']': v = 1; break;
            case ' ': case '.': v = 2; break;
            default: v = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 0x20 : i); break;
            }
        } else {
            // A lower-case letter stores as its upper-case form's code.
            int up = (i >= 0xe0 && i <= 0xfe && i != 0xf7) ? i - 0x20 : i;
            v = 0;
            for (int c = 0; c < 128; c++)
                if (cp850_hi[c] == up) v = static_cast<uint8_t>(0x80 + c);
            if (v == 0)
                for (int c = 0; c < 128; c++)
                    if (cp850_hi[c] == i) v = static_cast<uint8_t>(0x80 + c);
        }
        t.v[i] = v;
    }
    return t;
}

constexpr Table dos2unix = make_dos2unix();
constexpr Table unix2dos = make_unix2dos();
constexpr Table u2l = make_u2l();
constexpr const Table& l2u = u2l;  // unix2dos folds both cases alike: short names are upper case

constexpr uint16_t regyear[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint16_t leapyear[12] = {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr uint32_t DAYSTO1980 = 3652;  // 1 January 1980 in days since 1970

uint8_t to_dos(uint8_t c, const msdosfs_tables* t) {
    return (c & 0x80) && t != nullptr && t->u2w_loaded ? t->u2d[c & 0x7f] : unix2dos.v[c];
}
uint8_t to_unix(uint8_t c, const msdosfs_tables* t) {
    return (c & 0x80) && t != nullptr && t->u2w_loaded ? t->d2u[c & 0x7f] : dos2unix.v[c];
}
uint8_t lower(uint8_t c, const msdosfs_tables* t) {
    return (c & 0x80) && t != nullptr && t->ul_loaded ? t->ul[c & 0x7f] : u2l.v[c];
}
uint8_t upper(uint8_t c, const msdosfs_tables* t) {
    return (c & 0x80) && t != nullptr && t->ul_loaded ? t->lu[c & 0x7f] : l2u.v[c];
}
uint16_t to_unicode(uint8_t c, const msdosfs_tables* t) {
    return (c & 0x80) && t != nullptr && t->u2w_loaded ? t->u2w[c & 0x7f] : c;
}
// A stored UTF-16 character as a local one.
uint8_t from_unicode(uint16_t code, const msdosfs_tables* t) {
    if ((code & 0xff80) == 0) return static_cast<uint8_t>(code);
    if (t != nullptr && t->u2w_loaded) {
        for (int j = 0; j < 128; j++)
            if (t->u2w[j] == code) return static_cast<uint8_t>(j | 0x80);
        return '?';
    }
    return (code & 0xff00) ? '?' : static_cast<uint8_t>(code);
}

// The 13 character positions of a slot.
uint8_t* slot_char(winentry* wep, int k) {
    if (k < 5) return wep->wePart1 + 2 * k;
    if (k < 11) return wep->wePart2 + 2 * (k - 5);
    return wep->wePart3 + 2 * (k - 11);
}
const uint8_t* slot_char(const winentry* wep, int k) { return slot_char(const_cast<winentry*>(wep), k); }

// The caches of the last conversions.
uint32_t lasttime = 0xffffffff, lastday = 0xffffffff;
uint16_t lastdtime, lastddate;
uint32_t lastdosdate = 0xffffffff, lastseconds;

}  // namespace

fat_zone fat_zone_now() { return fat_zone{tz_minuteswest, adjkerntz, wall_cmos_clock}; }

void unix2dostime(const timespec* tsp, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp) {
    unix2dostime_zone(tsp, fat_zone_now(), ddp, dtp, dhp);
}

void dos2unixtime(uint32_t dd, uint32_t dt, uint32_t dh, timespec* tsp) {
    dos2unixtime_zone(dd, dt, dh, fat_zone_now(), tsp);
}

void unix2dostime_zone(const timespec* tsp, const fat_zone& z, uint16_t* ddp, uint16_t* dtp, uint8_t* dhp) {
    auto t = static_cast<uint32_t>(static_cast<int64_t>(tsp->tv_sec) - z.minuteswest * 60 -
                                   (z.wall_cmos_clock ? z.adjkerntz : 0));
    t &= ~1u;
    if (lasttime != t) {
        lasttime = t;
        lastdtime = static_cast<uint16_t>(((t / 2) % 30) | ((t / 60) % 60) << 5 | ((t / 3600) % 24) << 11);
    }
    if (dhp != nullptr) *dhp = static_cast<uint8_t>((tsp->tv_sec & 1) * 100 + tsp->tv_nsec / 10000000);
    if (dtp != nullptr) *dtp = lastdtime;
    uint32_t days = t / 86400;
    if (days != lastday) {
        lastday = days;
        uint32_t year = 1970;
        for (;; year++) {
            uint32_t inc = (year & 3) == 0 ? 366 : 365;
            if (days < inc) break;
            days -= inc;
        }
        const uint16_t* months = (year & 3) == 0 ? leapyear : regyear;
        uint32_t month = 0;
        while (month < 11 && days >= months[month]) month++;
        if (month > 0) days -= months[month - 1];
        uint32_t date = (days + 1) | (month + 1) << 5;
        if (year > 1980) date += (year - 1980) << 9;
        lastddate = static_cast<uint16_t>(date);
    }
    *ddp = lastddate;
}

void dos2unixtime_zone(uint32_t dd, uint32_t dt, uint32_t dh, const fat_zone& z, timespec* tsp) {
    if (dd == 0) {
        tsp->tv_sec = 0;
        tsp->tv_nsec = 0;
        return;
    }
    uint32_t seconds = ((dt & 0x1f) << 1) + ((dt >> 5) & 0x3f) * 60 + ((dt >> 11) & 0x1f) * 3600 + dh / 100;
    if (lastdosdate != dd) {
        lastdosdate = dd;
        uint32_t year = (dd >> 9) & 0x7f;
        uint32_t days = year * 365 + year / 4 + 1;
        if ((year & 3) == 0) days--;
        const uint16_t* months = (year & 3) == 0 ? leapyear : regyear;
        uint32_t month = (dd >> 5) & 0xf;
        if (month < 1 || month > 12) {
            printf("dos2unixtime(): month value out of range (%ld)\n", static_cast<long>(month));
            month = 1;
        }
        if (month > 1) days += months[month - 2];
        days += (dd & 0x1f) - 1;
        lastseconds = (days + DAYSTO1980) * 86400;
    }
    // The inverse of unix2dostime: the CMOS offset only when the CMOS keeps local time.
    tsp->tv_sec = static_cast<time_t>(static_cast<int64_t>(seconds) + lastseconds + z.minuteswest * 60 +
                                      (z.wall_cmos_clock ? z.adjkerntz : 0));
    tsp->tv_nsec = static_cast<long>((dh % 100) * 10000000);
}

int dos2unixfn(const uint8_t dn[11], uint8_t* un, int lower_flags, const msdosfs_tables* t) {
    int n = 0;
    for (int i = 0; i < 8 && dn[i] != ' '; i++) {
        uint8_t c = (i == 0 && dn[0] == SLOT_E5) ? SLOT_DELETED : dn[i];
        c = to_unix(c, t);
        if (lower_flags & LCASE_BASE) c = lower(c, t);
        un[n++] = c;
    }
    if (dn[8] != ' ') {
        un[n++] = '.';
        for (int i = 8; i < 11 && dn[i] != ' '; i++) {
            uint8_t c = to_unix(dn[i], t);
            if (lower_flags & LCASE_EXT) c = lower(c, t);
            un[n++] = c;
        }
    }
    un[n] = 0;
    return n;
}

int unix2dosfn(const uint8_t* un, uint8_t dn[12], int unlen, unsigned gen, const msdosfs_tables* t) {
    for (int i = 0; i < 11; i++) dn[i] = ' ';
    dn[11] = 0;
    if (unlen <= 0) return 0;
    if (un[0] == '.' && unlen == 1) {
        dn[0] = '.';
        return gen <= 1;
    }
    if (unlen == 2 && un[0] == '.' && un[1] == '.') {
        dn[0] = dn[1] = '.';
        return gen <= 1;
    }
    int i;
    for (i = 0; i < unlen; i++)
        if (un[i] != ' ' && un[i] != '.') break;
    if (i == unlen) return 0;
    for (i = 0; i < unlen; i++)
        if (to_dos(upper(un[i], t), t) == 0) return 0;

    // The extension starts after the last "." followed by something else than blanks and dots.
    int end = winLenFixup(un, unlen);  // trailing blanks and dots are no part of the name
    int ext = -1, dot = -1;
    for (i = 1; i < end; i++) {
        if (un[i] == '.') {
            if (dot < 0) dot = i + 1;
        } else if (un[i] != ' ') {
            if (dot >= 0) ext = dot;
            dot = -1;
        }
    }
    int conv = 1;
    int name_end;
    auto store = [&](uint8_t in, int& j) {
        uint8_t c = to_dos(upper(in, t), t);
        dn[j] = c;
        if (in != c && conv != 3) conv = 2;
        if (c == 1) {
            conv = 3;
            dn[j] = '_';
        } else if (c == 2) {
            conv = 3;
            dn[j--] = ' ';
        }
    };
    if (ext >= 0) {
        int l = end - ext;
        int k = 0, j = 8;
        for (; k < l && j < 11; k++, j++) store(un[ext + k], j);
        if (k < l) conv = 3;
        name_end = ext - 1;
    } else {
        name_end = end;
    }
    while (name_end > 0 && (un[name_end - 1] == ' ' || un[name_end - 1] == '.')) name_end--;
    int j = 0, k = 0;
    for (; k < name_end && j < 8; k++, j++) store(un[k], j);
    if (k < name_end) conv = 3;
    if (j == 0) dn[0] = '_';
    if (dn[0] == SLOT_DELETED) dn[0] = SLOT_E5;
    if (conv != 3) return gen > 1 ? 0 : conv;
    if (gen == 0) return conv;
    uint8_t gentext[6];
    int g = 6;
    for (; g > 0 && gen != 0; gen /= 10) gentext[--g] = static_cast<uint8_t>('0' + gen % 10);
    if (gen != 0) return 0;
    int glen = 6 - g;
    for (i = 8; i > 0 && dn[i - 1] == ' '; i--) {
    }
    if (glen + 1 > 8 - i) i = 8 - (glen + 1);
    dn[i++] = '~';
    while (g < 6) dn[i++] = gentext[g++];
    return 3;
}

int winLenFixup(const uint8_t* un, int unlen) {
    while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.')) unlen--;
    return unlen;
}

int winSlotCnt(const uint8_t* un, int unlen) {
    unlen = winLenFixup(un, unlen);
    if (unlen > WIN_MAXLEN) return 0;
    return (unlen + WIN_CHARS - 1) / WIN_CHARS;
}

uint8_t winChksum(const uint8_t* name) {
    uint8_t s = 0;
    for (int i = 0; i < 11; i++) s = static_cast<uint8_t>(((s & 1) ? 0x80 : 0) + (s >> 1) + name[i]);
    return s;
}

int unix2winfn(const uint8_t* un, int unlen, winentry* wep, int cnt, int chksum, const msdosfs_tables* t) {
    unlen = winLenFixup(un, unlen);
    memset(wep, 0xff, sizeof *wep);
    wep->weCnt = static_cast<uint8_t>(cnt);
    wep->weAttributes = ATTR_WIN95;
    wep->weReserved1 = 0;
    wep->weChksum = static_cast<uint8_t>(chksum);
    wep->weReserved2[0] = wep->weReserved2[1] = 0;
    int first = (cnt - 1) * WIN_CHARS;
    int left = unlen - first;
    for (int k = 0; k < WIN_CHARS; k++) {
        uint8_t* cp = slot_char(wep, k);
        if (k >= left) {
            cp[0] = cp[1] = 0;
            wep->weCnt |= WIN_LAST;
            return 0;
        }
        uint16_t code = to_unicode(un[first + k], t);
        cp[0] = static_cast<uint8_t>(code);
        cp[1] = static_cast<uint8_t>(code >> 8);
    }
    if (left == WIN_CHARS) {
        wep->weCnt |= WIN_LAST;
        return 0;
    }
    return left - WIN_CHARS;
}

int winChkName(const uint8_t* un, int unlen, const winentry* wep, int chksum, const msdosfs_tables* t) {
    if (wep->weCnt & WIN_LAST) chksum = wep->weChksum;
    else if (chksum != wep->weChksum) chksum = -1;
    if (chksum == -1) return -1;
    int first = ((wep->weCnt & WIN_CNT) - 1) * WIN_CHARS;
    int left = unlen - first;
    if ((wep->weCnt & WIN_CNT) == 0 || left <= 0) return -1;
    if ((wep->weCnt & WIN_LAST) && left > WIN_CHARS) return -1;
    for (int k = 0; k < WIN_CHARS; k++) {
        const uint8_t* cp = slot_char(wep, k);
        uint16_t code = static_cast<uint16_t>(cp[0] | cp[1] << 8);
        if (k >= left) return code == 0 ? chksum : -1;
        if (lower(from_unicode(code, t), t) != lower(un[first + k], t)) return -1;
    }
    return chksum;
}

int win2unixfn(const winentry* wep, winname* wn, int chksum, const msdosfs_tables* t) {
    int cnt = wep->weCnt & WIN_CNT;
    if (cnt == 0 || cnt > WIN_MAXSLOTS) return -1;
    if (wep->weCnt & WIN_LAST) {
        chksum = wep->weChksum;
        wn->len = cnt * WIN_CHARS;
    } else if (chksum != wep->weChksum) {
        chksum = -1;
    }
    if (chksum == -1) return -1;
    int first = (cnt - 1) * WIN_CHARS;
    for (int k = 0; k < WIN_CHARS; k++) {
        const uint8_t* cp = slot_char(wep, k);
        uint16_t code = static_cast<uint16_t>(cp[0] | cp[1] << 8);
        if (code == 0) {
            wn->len = first + k;
            return chksum;
        }
        if (code == '/') {
            wn->len = 0;
            return -1;
        }
        if (first + k >= WIN_MAXLEN) return -1;
        wn->name[first + k] = static_cast<char>(from_unicode(code, t));
    }
    if (wn->len > WIN_MAXLEN) return -1;
    return chksum;
}

}  // namespace rk
