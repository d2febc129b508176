// The superuser test and the system's security level.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct ucred;

constexpr int PRISON_ROOT = 1;  // a jail's superuser is enough

extern int securelevel;  // -1 at load; raised, never lowered, from user space

// 0 when the process (or the credential) is the superuser, else EPERM.
[[nodiscard]] int suser(proc* p);
[[nodiscard]] int suser_xxx(ucred* cred, proc* p, int flag);

// Until credentials exist (kern_prot_standin.cc): the effective uid of a process, 0 when unset.
extern int (*suser_standin_euid)(proc* p);

}  // namespace rk
