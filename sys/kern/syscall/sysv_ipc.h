// System V IPC, which this system does not provide: the calls log the attempt and fail like a
// missing system call; the exit, fork and teardown hooks do nothing.
#pragma once

#include "kern/syscall/sysent.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct vmspace;

int semsys(proc* p, void* uap);
int __semctl(proc* p, void* uap);
int semget(proc* p, void* uap);
int semop(proc* p, void* uap);
int msgsys(proc* p, void* uap);
int msgctl(proc* p, void* uap);
int msgget(proc* p, void* uap);
int msgsnd(proc* p, void* uap);
int msgrcv(proc* p, void* uap);
int shmsys(proc* p, void* uap);
int shmat(proc* p, void* uap);
int shmctl(proc* p, void* uap);
int shmdt(proc* p, void* uap);
int shmget(proc* p, void* uap);

void semexit(proc* p);
void shmfork(proc* p1, proc* p2);
void shmexit(vmspace* vm);

}  // namespace rk
