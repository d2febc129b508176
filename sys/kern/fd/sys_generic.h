// The I/O calls that work on any descriptor through its file operations: read, write and
// their vector and positioned forms, and ioctl (select and poll are in kern/event). Process
// context.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct file;
struct filedesc;
struct proc;

constexpr int UIO_MAXIOV = 1024;       // iovec entries of one readv or writev
constexpr int UIO_SMALLIOV = 8;        // kept on the stack
constexpr uint32_t IO_MAXCOUNT = 0x7fffffff;  // bytes of one transfer

// ioctl command encoding: parameter size in bits 16-28, direction in bits 29-31.
constexpr u_long IOCPARM_MASK = 0x1fff;
constexpr u_long IOCPARM_MAX = 4096;
constexpr u_long IOC_VOID = 0x20000000;  // no parameter: the data word itself
constexpr u_long IOC_OUT = 0x40000000;   // copied out
constexpr u_long IOC_IN = 0x80000000;    // copied in
constexpr u_long FIOCLEX = 0x20006601;
constexpr u_long FIONCLEX = 0x20006602;
constexpr uint32_t iocparm_len(u_long com) { return (com >> 16) & IOCPARM_MASK; }

// The file of descriptor fd with one more reference, when fd is open with the access flag
// (FREAD or FWRITE); else null.
file* holdfp(filedesc* fdp, uint32_t fd, int flag);

// One transfer on fp from or to the user buffer; offset -1 and flags 0 for the file's own
// offset, FOF_OFFSET with an offset. The count moved is left in p->p_retval[0].
constexpr int FOF_OFFSET = 1;
[[nodiscard]] int dofileread(proc* p, file* fp, int fd, void* buf, uint32_t nbyte, off_t offset, int flags);
[[nodiscard]] int dofilewrite(proc* p, file* fp, int fd, const void* buf, uint32_t nbyte, off_t offset,
                              int flags);

// The poll routine of always-ready devices.
int seltrue(void* dev, int events, proc* p);

}  // namespace rk
