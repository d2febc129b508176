// Host names, the host id and system identification: the calls' argument records.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;

constexpr size_t SYS_NMLN = 32;  // one field of the uname record

struct utsname {
    char sysname[SYS_NMLN];
    char nodename[SYS_NMLN];
    char release[SYS_NMLN];
    char version[SYS_NMLN];
    char machine[SYS_NMLN];
};
static_assert(sizeof(utsname) == 160);

// The version field of uname from a kernel version text: from its first '#' up to the next
// ':' or its end, cut to fit the field with its NUL.
void uname_version(const char* text, char out[SYS_NMLN]);

}  // namespace rk
