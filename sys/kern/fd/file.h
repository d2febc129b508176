// Open files: the open-file record, its operations switch and the list of every open file.
// The record is exported byte for byte by kern.file, so its layout is a format. Process
// context only; a file lives while its reference count is above zero.
#pragma once

#include "kern/fd/fcntl.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct file;
struct proc;
struct uio;
struct cred;
struct stat;
struct sysctl_oid;
struct sysctl_req;

// Object types behind a file.
enum : int16_t {
    DTYPE_VNODE = 1,
    DTYPE_SOCKET = 2,
    DTYPE_PIPE = 3,
    DTYPE_FIFO = 4,
    DTYPE_KQUEUE = 5,
};

struct fileops {
    int (*fo_read)(file* fp, uio* uio, cred* cred, int flags, proc* p);
    int (*fo_write)(file* fp, uio* uio, cred* cred, int flags, proc* p);
    int (*fo_ioctl)(file* fp, u_long com, caddr_t data, proc* p);
    int (*fo_poll)(file* fp, int events, cred* cred, proc* p);
    int (*fo_stat)(file* fp, stat* sb, proc* p);
    int (*fo_close)(file* fp, proc* p);
};

using off64_aligned_t = uint64_t __attribute__((aligned(4)));

struct file {
    ListEntry<file> f_list;  // on filehead
    uint16_t f_flag;         // FREAD, FWRITE, ... (kern/fcntl.h)
    int16_t f_type;          // DTYPE_*
    uint16_t f_wbseen;       // the file's write-backs given up that this opener was told of
    uint16_t f_reserved1;
    cred* f_cred;           // the opener's, referenced
    const fileops* f_ops;
    int32_t f_seqcount;      // read-ahead heuristic
    off64_aligned_t f_nextoff;  // where the next sequential access is expected
    off64_aligned_t f_offset;
    void* f_data;            // vnode, socket, pipe or queue
    int32_t f_count;         // descriptor slots and temporary holds
    int32_t f_msgcount;      // references in flight in local-socket messages
};
static_assert(sizeof(file) == 56, "kern.file exports this");
static_assert(offsetof(file, f_flag) == 8);
static_assert(offsetof(file, f_cred) == 16);
static_assert(offsetof(file, f_nextoff) == 28);
static_assert(offsetof(file, f_offset) == 36);
static_assert(offsetof(file, f_data) == 44);
static_assert(offsetof(file, f_count) == 48);

using file_list = List<file, &file::f_list>;

extern file_list filehead;  // every open file
extern int nfiles;          // files on filehead
extern int maxfiles;
extern int maxfilesperproc;
extern int fdexpand;        // descriptor-table growths
extern const fileops badfileops;

inline void fhold(file* fp) { fp->f_count++; }

// Drops a reference; the last one closes the object and frees the record.
int fdrop(file* fp, proc* p);
// Drops a descriptor's reference, releasing p's record locks on a vnode first.
int closef(file* fp, proc* p);
void ffree(file* fp);

// The operations, with the file held for the duration of the call.
inline int fo_read(file* fp, uio* uio, cred* cred, int flags, proc* p) {
    fhold(fp);
    int error = fp->f_ops->fo_read(fp, uio, cred, flags, p);
    (void)fdrop(fp, p);
    return error;
}
inline int fo_write(file* fp, uio* uio, cred* cred, int flags, proc* p) {
    fhold(fp);
    int error = fp->f_ops->fo_write(fp, uio, cred, flags, p);
    (void)fdrop(fp, p);
    return error;
}
inline int fo_ioctl(file* fp, u_long com, caddr_t data, proc* p) {
    fhold(fp);
    int error = fp->f_ops->fo_ioctl(fp, com, data, p);
    (void)fdrop(fp, p);
    return error;
}
inline int fo_poll(file* fp, int events, cred* cred, proc* p) {
    fhold(fp);
    int revents = fp->f_ops->fo_poll(fp, events, cred, p);
    (void)fdrop(fp, p);
    return revents;
}
inline int fo_stat(file* fp, stat* sb, proc* p) {
    fhold(fp);
    int error = fp->f_ops->fo_stat(fp, sb, p);
    (void)fdrop(fp, p);
    return error;
}
inline int fo_close(file* fp, proc* p) { return fp->f_ops->fo_close(fp, p); }

// kern.file: the value of filehead, then every record in list order.
int sysctl_kern_file(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);

}  // namespace rk
