// The process file system: every process a directory of files through which a debugger
// reads and writes its memory and registers and controls it, and through which a monitor
// reads its status, map, command line, ABI and limits. Nothing is stored; nodes are made on
// lookup and every read formats live state. ptrace uses the memory and register transfers.
#pragma once

#include "kern/types.h"
#include "vfs/vnode/vnode.h"

namespace rk {

struct proc;
struct mount;

// Node kinds; the order is the file numbering's.
enum pfstype : int32_t {
    Proot = 0, Pcurproc = 1, Pproc = 2, Pfile = 3, Pmem = 4, Pregs = 5, Pfpregs = 6, Pdbregs = 7, Pctl = 8,
    Pstatus = 9, Pnote = 10, Pnotepg = 11, Pmap = 12, Ptype = 13, Pcmdline = 14, Prlimit = 15,
};
constexpr int PFS_KINDS = 16;

struct pfsnode {
    pfsnode* pfs_next;
    vnode* pfs_vnode;
    pfstype pfs_type;
    pid_t pfs_pid;
    uint16_t pfs_mode;
    uint32_t pfs_flags;  // "mem": FWRITE | O_EXCL of an exclusive writer
    uint32_t pfs_fileno;
    pid_t pfs_lockowner;  // the process inside a read or write, 0 when free
};

inline pfsnode* VTOPFS(vnode* vp) { return static_cast<pfsnode*>(vp->v_data); }
constexpr uint32_t PROCFS_FILENO(pid_t pid, pfstype type) {
    return type == Proot || type == Pcurproc ? static_cast<uint32_t>(type) + 2
                                              : (static_cast<uint32_t>(pid) + 1) * 16 + static_cast<uint32_t>(type);
}

// Node handlers (caller, target, node, I/O). The memory and register ones take a null node
// when ptrace calls them.
using procfs_handler = int (*)(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_domem(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_doregs(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_dofpregs(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_dodbregs(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_doctl(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_dostatus(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_donote(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_domap(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_dotype(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_docmdline(proc* curp, proc* p, pfsnode* pfs, uio* uio);
[[nodiscard]] int procfs_dorlimit(proc* curp, proc* p, pfsnode* pfs, uio* uio);

// Validity of a kind for a process: false for system processes.
int procfs_validregs(proc* p);
int procfs_validfpregs(proc* p);
int procfs_validdbregs(proc* p);
int procfs_validmap(proc* p);
int procfs_validtype(proc* p);

// Whether curp may debug p (credentials only, then p_trespass): 0 or EPERM. A null curp is
// the kernel's own and passes.
[[nodiscard]] int procfs_debug_permit(proc* curp, proc* p);
// The permission of a memory or register transfer: debug permission through a node, the
// trespass rule for ptrace's calls (a null node).
[[nodiscard]] int procfs_node_permit(proc* curp, proc* p, const pfsnode* pfs);
// Read access to any process's memory: the superuser and the kmem group.
bool procfs_kmemaccess(proc* curp);
[[nodiscard]] int procfs_rwmem(proc* curp, proc* p, uio* uio);

enum : int { PROCFS_CTL_ATTACH = 1, PROCFS_CTL_DETACH = 2, PROCFS_CTL_STEP = 3, PROCFS_CTL_RUN = 4, PROCFS_CTL_WAIT = 5 };
[[nodiscard]] int procfs_control(proc* curp, proc* p, int op);

// Stop-event control, on any node of the process (argument words by value).
enum : u_long {
    PIOCBIS = 0x80007001,     // add events to the mask
    PIOCBIC = 0x80007002,     // clear events
    PIOCSFL = 0x80007003,     // set the stop-event flags
    PIOCWAIT = 0x40147004,    // wait for a stop; the status record
    PIOCCONT = 0x80007005,    // continue, with a signal or 0
    PIOCSTATUS = 0x40147006,  // the status record
    PIOCGFL = 0x40047007,     // the stop-event flags
};
constexpr uint32_t PF_LINGER = 1, PF_ISUGID = 2;

struct procfs_status {
    int32_t state;  // 1 while stopped at an event
    uint32_t flags;
    uint32_t events;
    uint32_t why;
    uint32_t val;
};
static_assert(sizeof(procfs_status) == 20);

// The stop control of one process on behalf of curp (null: the kernel, no checks).
[[nodiscard]] int procfs_stopctl(proc* curp, proc* p, u_long cmd, void* data);

// The node cache.
[[nodiscard]] int procfs_allocvp(mount* mp, vnode** vpp, pid_t pid, pfstype type);
void procfs_freevp(vnode* vp);
void procfs_exit(proc* p);
// The read and write operation of every node.
int procfs_rw(void* ap);
// The process a node stands for (pid 0 is process 0), or null.
proc* procfs_findproc(pid_t pid);

// A string of at most *len bytes from the uio (which must start at offset 0): EINVAL for an
// offset, EMSGSIZE when longer; *len becomes what was read.
[[nodiscard]] int vfs_getuserstr(uio* uio, char* buf, int* len);
struct vfs_namemap {
    const char* nm_name;
    int nm_val;
};
const vfs_namemap* vfs_findname(const vfs_namemap* nm, const char* buf, int buflen);

extern vop_t** procfs_vnodeop_p;

}  // namespace rk
