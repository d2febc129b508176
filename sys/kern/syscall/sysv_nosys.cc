// The System V IPC calls of a kernel built without them. A looping program must not flood the
// log, so the attempts are logged through the rate limiter.
#include "kern/proc/proc.h"
#include "kern/support/ratelimit.h"
#include "kern/syscall/sysv_ipc.h"
#include "kern/systm.h"

namespace rk {

static int sysv_nosys(proc* p, void* uap, const char* facility) {
    static crv_ratelimit_cookie limit;
    if (crv_ratelimit_throttle_allows(&limit))
        log(LOG_ERR, "cmd %s pid %d tried to use non-present %s\n", p->p_comm, p->p_pid, facility);
    return nosys(p, uap);
}

int semsys(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSEM"); }
int __semctl(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSEM"); }
int semget(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSEM"); }
int semop(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSEM"); }
int msgsys(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVMSG"); }
int msgctl(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVMSG"); }
int msgget(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVMSG"); }
int msgsnd(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVMSG"); }
int msgrcv(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVMSG"); }
int shmsys(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSHM"); }
int shmat(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSHM"); }
int shmctl(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSHM"); }
int shmdt(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSHM"); }
int shmget(proc* p, void* uap) { return sysv_nosys(p, uap, "SYSVSHM"); }

void semexit(proc*) {}
void shmfork(proc*, proc*) {}
void shmexit(vmspace*) {}

}  // namespace rk
