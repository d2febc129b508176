// Stand-in until the sysctl tree lands: the request calls by name and the identity texts
// its kern and hw leaves serve, with the same interfaces.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

enum : int { CTL_KERN = 1, CTL_HW = 6 };
enum : int { KERN_OSTYPE = 1, KERN_OSRELEASE = 2, KERN_HOSTNAME = 10 };
enum : int { HW_MACHINE = 1 };

[[nodiscard]] int kernel_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, const void* newp,
                                size_t newlen, size_t* retval);
[[nodiscard]] int userland_sysctl(proc* p, int* name, u_int namelen, void* old, size_t* oldlenp, int inkernel,
                                  const void* newp, size_t newlen, size_t* retval);

extern char ostype[];
extern char osrelease[];
extern char machine[];
extern char hostname[256];
extern char domainname[256];
extern int hostid;

}  // namespace rk
