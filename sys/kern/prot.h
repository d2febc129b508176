// The identity system calls: argument records of the calls that take arguments.
#pragma once

#include "kern/pgrp.h"  // the login-name calls
#include "kern/types.h"

namespace rk {

struct proc;

struct id_args { int32_t id; };
struct reid_args { int32_t rid; int32_t eid; };
struct resid_args { int32_t rid; int32_t eid; int32_t sid; };
struct getresid_args { int32_t* rid; int32_t* eid; int32_t* sid; };
struct groups_args { uint32_t gidsetsize; int32_t* gidset; };

int getpid(proc* p, void* uap);
int getppid(proc* p, void* uap);
int getuid(proc* p, void* uap);
int geteuid(proc* p, void* uap);
int getgid(proc* p, void* uap);
int getegid(proc* p, void* uap);
int getgroups(proc* p, void* uap);
int issetugid(proc* p, void* uap);
int getresuid(proc* p, void* uap);
int getresgid(proc* p, void* uap);
int setuid(proc* p, void* uap);
int seteuid(proc* p, void* uap);
int setgid(proc* p, void* uap);
int setegid(proc* p, void* uap);
int setgroups(proc* p, void* uap);
int setreuid(proc* p, void* uap);
int setregid(proc* p, void* uap);
int setresuid(proc* p, void* uap);
int setresgid(proc* p, void* uap);

}  // namespace rk
