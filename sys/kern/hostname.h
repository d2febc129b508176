// Host names, the host id and system identification: the calls' argument records.
#pragma once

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

struct name_args {
    char* name;    // user pointer
    uint32_t len;  // unsigned: a negative size from user space is out of range
};
struct sethostid_args { int32_t hostid; };
struct uname_args { utsname* name; };

int ogethostname(proc* p, void* uap);
int osethostname(proc* p, void* uap);
int ogethostid(proc* p, void* uap);
int osethostid(proc* p, void* uap);
int getdomainname(proc* p, void* uap);
int setdomainname(proc* p, void* uap);
int uname(proc* p, void* uap);
int oquota(proc* p, void* uap);

// The version field of uname from a kernel version text: from its first '#' up to the next
// ':' or its end, cut to fit the field with its NUL.
void uname_version(const char* text, char out[SYS_NMLN]);

}  // namespace rk
