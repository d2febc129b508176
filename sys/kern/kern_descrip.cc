// Signal-owner records (stand-in: no process table yet, so any id is taken as it is).
#include "kern/malloc.h"
#include "kern/sigio.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

void funsetown(sigio* sigio) {
    if (sigio == nullptr) return;
    {
        SplGuard g(splhigh);
        *sigio->sio_myref = nullptr;
    }
    free(sigio, M_SIGIO);
}

int fsetown(pid_t id, sigio** sigiop) {
    funsetown(*sigiop);
    if (id == 0) return 0;
    auto* s = static_cast<sigio*>(malloc(sizeof(sigio), M_SIGIO, M_WAITOK));
    s->sio_pgid = id;
    s->sio_myref = sigiop;
    SplGuard g(splhigh);
    *sigiop = s;
    return 0;
}

pid_t fgetown(sigio* sigio) { return sigio != nullptr ? sigio->sio_pgid : 0; }

}  // namespace rk
