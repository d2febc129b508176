// The open-file leaves: kern.file (the list head, then every open-file record), the
// system-wide and per-process limits, the open count and the table-growth count.
#include "kern/fd/file.h"
#include "kern/sysctl/sysctl.h"

namespace rk {

constexpr int KERN_MAXFILES = 7;
constexpr int KERN_FILE = 15;
constexpr int KERN_MAXFILESPERPROC = 27;
constexpr int KERN_FILE_SLACK = 10;  // records a sizing answer allows for new files

int sysctl_kern_file(SYSCTL_HANDLER_ARGS) {
    (void)oidp;
    (void)arg1;
    (void)arg2;
    if (req->oldptr == nullptr)
        return SYSCTL_OUT(req, nullptr, sizeof(file*) + (nfiles + KERN_FILE_SLACK) * sizeof(file));
    file* head = filehead.first();
    if (int error = SYSCTL_OUT(req, &head, sizeof head); error != 0) return error;
    for (file* fp : filehead)
        if (int error = SYSCTL_OUT(req, fp, sizeof(file)); error != 0) return error;
    return 0;
}

SYSCTL_PROC(_kern, KERN_FILE, file, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_file, "S,file");
SYSCTL_INT(_kern, KERN_MAXFILES, maxfiles, CTLFLAG_RW, &maxfiles, 0);
SYSCTL_INT(_kern, KERN_MAXFILESPERPROC, maxfilesperproc, CTLFLAG_RW, &maxfilesperproc, 0);
SYSCTL_INT(_kern, OID_AUTO, openfiles, CTLFLAG_RD, &nfiles, 0);
SYSCTL_INT(_debug, OID_AUTO, fdexpand, CTLFLAG_RD, &fdexpand, 0);

}  // namespace rk
