// ISO 9660 names (version suffixes, upper case, Joliet's 16-bit characters) and time stamps.
#include "fs/cd9660/iso.h"

namespace rk {

int isochar(const uint8_t* isofn, const uint8_t* isoend, int joliet_level, uint8_t* c) {
    *c = isofn[0];
    if (joliet_level == 0 || isofn + 1 == isoend) return 1;
    // Only the Latin-1 page: anything else reads as "?".
    *c = isofn[0] == 0 ? isofn[1] : '?';
    return 2;
}

int isofncmp(const uint8_t* fn, int fnlen, const uint8_t* isofn, int isolen, int joliet_level) {
    const uint8_t* isoend = isofn + isolen;
    uint8_t c;
    while (--fnlen >= 0) {
        if (isofn == isoend) return *fn;
        isofn += isochar(isofn, isoend, joliet_level, &c);
        if (c == ';') {
            if (*fn++ != ';') return fn[-1];
            // Versions as long as a name may be: the arithmetic wraps, it never overflows.
            uint32_t i = 0;
            for (; --fnlen >= 0; fn++) {
                if (*fn < '0' || *fn > '9') return -1;
                i = i * 10 + static_cast<uint32_t>(*fn - '0');
            }
            uint32_t j = 0;
            while (isofn < isoend) {
                isofn += isochar(isofn, isoend, joliet_level, &c);
                j = j * 10 + static_cast<uint32_t>(c - '0');
            }
            return static_cast<int>(i - j);
        }
        if (c != *fn) {
            if (c >= 'A' && c <= 'Z') {
                if (c + ('a' - 'A') != *fn) {
                    if (*fn >= 'a' && *fn <= 'z') return *fn - ('a' - 'A') - c;
                    return *fn - c;
                }
            } else {
                return *fn - c;
            }
        }
        fn++;
    }
    if (isofn != isoend) {
        isofn += isochar(isofn, isoend, joliet_level, &c);
        switch (c) {
        default: return -c;
        case '.':
            if (isofn != isoend) {
                (void)isochar(isofn, isoend, joliet_level, &c);
                if (c == ';') return 0;
            }
            return -1;
        case ';': return 0;
        }
    }
    return 0;
}

void isofntrans(const uint8_t* infn, int infnlen, uint8_t* outfn, uint16_t* outfnlen, int original, int assoc,
                int joliet_level) {
    int fnidx = 0;
    const uint8_t* infnend = infn + infnlen;
    if (assoc) {
        *outfn++ = '=';
        fnidx++;
    }
    uint8_t c = 0;
    for (; infn != infnend; fnidx++) {
        infn += isochar(infn, infnend, joliet_level, &c);
        if (!original && joliet_level == 0 && c >= 'A' && c <= 'Z') *outfn++ = static_cast<uint8_t>(c + ('a' - 'A'));
        else if (!original && c == ';') {
            if (fnidx > 0 && outfn[-1] == '.') fnidx--;
            break;
        } else {
            *outfn++ = c;
        }
    }
    *outfnlen = static_cast<uint16_t>(fnidx);
}

int cd9660_chars2ui(const uint8_t* begin, int len) {
    int rc = 0;
    for (; len > 0; len--, begin++) rc = rc * 10 + (*begin - '0');
    return rc;
}

int cd9660_tstamp_conv7(const uint8_t* pi, timespec* pu, int ftype) {
    int y = pi[0] + 1900, m = pi[1], d = pi[2], hour = pi[3], minute = pi[4], sec = pi[5];
    if (y < 1970) {
        pu->tv_sec = 0;
        pu->tv_nsec = 0;
        return 0;
    }
    int32_t days = 367 * (y - 1960) - 7 * (y + (m + 9) / 12) / 4 - 3 * ((y + (m + 9) / 12 - 1) / 100 + 1) / 4 +
                   275 * m / 9 + d - 239;
    int64_t crtime = ((static_cast<int64_t>(days) * 24 + hour) * 60 + minute) * 60 + sec;
    if (ftype != VOLTYPE_HIGH_SIERRA) {
        int tz = static_cast<int8_t>(pi[6]);
        if (tz >= -48 && tz <= 52) crtime -= tz * 15 * 60;
    }
    pu->tv_sec = static_cast<time_t>(crtime);
    pu->tv_nsec = 0;
    return 1;
}

int cd9660_tstamp_conv17(const uint8_t* pi, timespec* pu) {
    uint8_t buf[7];
    buf[0] = static_cast<uint8_t>(cd9660_chars2ui(pi, 4) - 1900);
    buf[1] = static_cast<uint8_t>(cd9660_chars2ui(pi + 4, 2));
    buf[2] = static_cast<uint8_t>(cd9660_chars2ui(pi + 6, 2));
    buf[3] = static_cast<uint8_t>(cd9660_chars2ui(pi + 8, 2));
    buf[4] = static_cast<uint8_t>(cd9660_chars2ui(pi + 10, 2));
    buf[5] = static_cast<uint8_t>(cd9660_chars2ui(pi + 12, 2));
    buf[6] = pi[16];
    return cd9660_tstamp_conv7(buf, pu, VOLTYPE_DEFAULT);
}

}  // namespace rk
