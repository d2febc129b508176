// Stand-in: the superuser test, waiting for credentials. Every process counts as the
// superuser unless a test names an effective uid through suser_standin_euid.
#include "kern/shutdown.h"
#include "kern/systm.h"

namespace rk {

int (*suser_standin_euid)(proc* p);

int suser(proc* p) {
    int euid = p != nullptr && suser_standin_euid != nullptr ? suser_standin_euid(p) : 0;
    return euid == 0 ? 0 : EPERM;
}

}  // namespace rk
