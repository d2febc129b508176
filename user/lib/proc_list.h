// Every process as one line from kern.proc.all: what a program left behind, for whoever
// must find out why it is still there (state 2 runs, 3 sleeps, 4 stopped, 5 zombie).
#pragma once

#include "utest.h"

namespace proc_list {

constexpr size_t RECORD = 1056, EPROC = 408;
constexpr size_t FLAG = 40, STATE = 44, PID = 48, SIGLIST = 208, COMM = 323, XSTAT = 368;
constexpr size_t PPID = EPROC + 572, PGID = EPROC + 576, WMESG = EPROC + 596;
constexpr size_t MAX_RECORDS = 300;  // the process table's 276 and room to grow meanwhile

inline void field(const char* name, uint32_t v, bool hex) {
    char t[12];
    if (hex) {
        for (int i = 0; i < 8; i++) t[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
        t[8] = '\0';
    } else {
        utoa(v, t);
    }
    ut_print(name);
    ut_print(t);
}

inline uint32_t word(const uint8_t* r, size_t off) {
    uint32_t v;
    memcpy(&v, r + off, 4);
    return v;
}

// The process table's records (a buffer of its own), their number in *n; false when the
// call failed, with errno.
inline const uint8_t* table(size_t* n) {
    static uint8_t recs[RECORD * MAX_RECORDS];
    int mib[3] = {1, 14, 0};  // kern.proc.all
    size_t len = sizeof recs;
    *n = 0;
    if (__sysctl(mib, 3, recs, &len, nullptr, 0) != 0) return nullptr;
    *n = len / RECORD;
    return recs;
}

// "PREFIX pid N ppid N pgid N state N flag X sig X xstat N wait W comm C" a process.
inline void print(const char* prefix) {
    size_t n;
    const uint8_t* recs = table(&n);
    if (recs == nullptr) {
        ut_print(prefix);
        field(" kern.proc.all failed, errno ", static_cast<uint32_t>(errno), false);
        ut_print("\n");
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const uint8_t* r = recs + i * RECORD;
        char wmesg[9] = {}, comm[17] = {};
        memcpy(wmesg, r + WMESG, 8);
        memcpy(comm, r + COMM, 16);
        ut_print(prefix);
        field(" pid ", word(r, PID), false);
        field(" ppid ", word(r, PPID), false);
        field(" pgid ", word(r, PGID), false);
        field(" state ", r[STATE], false);
        field(" flag ", word(r, FLAG), true);
        field(" sig ", word(r, SIGLIST), true);
        field(" xstat ", static_cast<uint32_t>(r[XSTAT] | r[XSTAT + 1] << 8), false);
        ut_print(" wait ");
        ut_print(wmesg[0] != '\0' ? wmesg : "-");
        ut_print(" comm ");
        ut_print(comm);
        ut_print("\n");
    }
}

}  // namespace proc_list
