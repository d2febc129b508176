// The shutdown and crash-dump settings in the sysctl tree.
#include "kern/shutdown/shutdown.h"
#include "kern/sysctl/sysctl.h"

namespace rk {

SYSCTL_INT(_debug, OID_AUTO, debugger_on_panic, CTLFLAG_RW, &debugger_on_panic, 0);
SYSCTL_INT(_machdep, OID_AUTO, do_dump, CTLFLAG_RW, &dodump, 0);
SYSCTL_INT(_machdep, OID_AUTO, dumpall, CTLFLAG_RW, &dump_all, 0);
SYSCTL_NODE(_kern, OID_AUTO, shutdown, CTLFLAG_RW, nullptr);
SYSCTL_INT(_kern_shutdown, OID_AUTO, poweroff_delay, CTLFLAG_RW, &poweroff_delay, 0);
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_shutdown_wait, CTLFLAG_RW, &kproc_shutdown_wait, 0);

// The device number goes through setdumpdev, which refuses what is no dump partition.
static int sysctl_kern_dumpdev_req(SYSCTL_HANDLER_ARGS) {
    dev_t dev = dumpdev;
    int error = SYSCTL_OUT(req, &dev, sizeof dev);
    if (error != 0 || req->newptr == nullptr) return error;
    error = SYSCTL_IN(req, &dev, sizeof dev);
    if (error != 0) return error;
    return sysctl_kern_dumpdev(req->p, nullptr, nullptr, &dev, sizeof dev);
}
SYSCTL_PROC(_kern, OID_AUTO, dumpdev, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_kern_dumpdev_req, "T,dev_t");

}  // namespace rk
