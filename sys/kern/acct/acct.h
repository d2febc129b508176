// Process accounting: the record every exiting process appends while accounting is on.
#pragma once

#include "kern/proc/proc.h"
#include "kern/time/callout.h"

namespace rk {

struct vnode;

// One accounting record, little-endian, appended whole.
struct acct_record {
    char ac_comm[16];
    uint16_t ac_utime;  // compressed times (encode_comp_t)
    uint16_t ac_stime;
    uint16_t ac_etime;
    uint16_t ac_pad0;
    uint32_t ac_btime;  // start, seconds
    uint32_t ac_uid;
    uint32_t ac_gid;
    uint16_t ac_mem;    // average kilobytes
    uint16_t ac_io;     // compressed blocks
    uint32_t ac_tty;    // controlling terminal's device, NOUDEV for none
    uint8_t ac_flag;
    uint8_t ac_pad1[3];
};
static_assert(sizeof(acct_record) == 48);

extern vnode* acctp;     // the file being written, or null
extern vnode* savacctp;  // the file while accounting is suspended for space
extern callout_handle acctwatch_handle;
extern int acctsuspend, acctresume, acctchkfreq;

// 13-bit mantissa of 1/64 seconds with a base-8 exponent in the top 3 bits, rounded.
uint16_t encode_comp_t(uint32_t s, uint32_t us);
// The space check: suspends or resumes, drops a file whose vnode died, re-arms itself.
void acctwatch(void*);
// Appends p's record; 0 without accounting, else the write's result.
int acct_process(proc* p);

}  // namespace rk
