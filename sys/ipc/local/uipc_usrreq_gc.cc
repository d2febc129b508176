// The collector of descriptors in flight that no process can receive any more: files whose
// every reference comes from messages queued on local sockets that are themselves only
// reachable through such messages (a socket sent over itself, or a cycle of them). Mark and
// sweep over the open-file list. Runs in the closing process; it may sleep only in the
// allocation of the sweep array, and never runs twice at once (unp_gcing).
#include "ipc/local/unpcb.h"
#include "ipc/socket/socketvar.h"
#include "kern/fd/file.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

int unp_defer;
bool unp_gcing;

extern domain localdomain;

namespace {

// Only references from messages: no descriptor reaches the file.
bool only_in_flight(const file* fp) { return fp->f_count == fp->f_msgcount; }

// The receive buffer of a local socket that passes rights, or null.
socket* rights_socket(const file* fp) {
    if (fp->f_type != DTYPE_SOCKET || fp->f_data == nullptr) return nullptr;
    auto* so = static_cast<socket*>(fp->f_data);
    if (so->so_proto->pr_domain != &localdomain || !(so->so_proto->pr_flags & PR_RIGHTS)) return nullptr;
    return so;
}

// One pass: marks what a descriptor reaches and scans marked sockets for what they carry.
void mark_pass() {
    for (file* fp : filehead) {
        if (fp->f_count == 0) continue;
        if (fp->f_flag & FDEFER) {
            fp->f_flag &= ~FDEFER;
            unp_defer--;
        } else {
            if ((fp->f_flag & FMARK) || only_in_flight(fp)) continue;
            fp->f_flag |= FMARK;
        }
        if (socket* so = rights_socket(fp)) unp_scan(so->so_rcv.sb_mb, unp_mark);
    }
}

}  // namespace

void unp_mark(file* fp) {
    if (fp->f_flag & FMARK) return;
    unp_defer++;
    fp->f_flag |= FMARK | FDEFER;
}

void unp_gc() {
    if (unp_gcing) return;
    unp_gcing = true;
    // The array first: while the allocation sleeps, files are opened, sent and closed, and
    // marks taken before it would no longer tell what is reachable. From here to the sweep
    // nothing sleeps. The list may still grow: take no more than there is room for.
    int room = nfiles;
    auto** unref = static_cast<file**>(malloc(static_cast<size_t>(room) * sizeof(file*) + sizeof(file*), M_FILE, M_WAITOK));
    unp_defer = 0;
    for (file* fp : filehead) fp->f_flag &= ~(FMARK | FDEFER);
    do {
        mark_pass();
    } while (unp_defer != 0);
    int n = 0;
    for (file* fp : filehead) {
        if (n == room) break;
        if (fp->f_count == 0 || !only_in_flight(fp) || (fp->f_flag & FMARK)) continue;
        unref[n++] = fp;
        fhold(fp);  // kept until the last close below, whatever the flushes drop
    }
    // Flushing disposes of the rights queued on the sockets, breaking the cycles; the
    // extra references then close the files.
    for (int i = 0; i < n; i++)
        if (unref[i]->f_type == DTYPE_SOCKET && unref[i]->f_data != nullptr)
            sorflush(static_cast<socket*>(unref[i]->f_data));
    for (int i = 0; i < n; i++) (void)closef(unref[i], nullptr);
    free(unref, M_FILE);
    unp_gcing = false;
}

}  // namespace rk
