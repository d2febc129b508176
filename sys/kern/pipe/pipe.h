// Pipes: two pipe records joined as peers, each behind its own descriptor. A write fills
// the peer's buffer and a read drains the reader's own. Small writes go through a circular
// kernel buffer; a blocking write of at least PIPE_MINDIRECT bytes maps the writer's pages
// into the kernel and the reader copies straight from them, so the data is copied once.
// Process context; the pipe record is the wait channel of everything that sleeps on it.
#pragma once

#include "kern/event/select.h"
#include "kern/time/time.h"
#include "kern/syscall/sysargs.h"
#include "kern/types.h"

#ifdef RK_HOST
#include <limits.h>
#undef PIPE_BUF  // the host C library's
#endif

namespace rk {

struct file;
struct cred;
struct fileops;
struct proc;
struct sigio;
struct uio;
struct vm_object;
struct vm_page;

constexpr uint32_t PIPE_SIZE = 16384;
constexpr uint32_t BIG_PIPE_SIZE = 65536;
constexpr int MAXPIPESIZE_BIG = 32;            // big buffers at a time
constexpr uint32_t PIPE_MINDIRECT = 8192;      // iovec segments that go direct
constexpr uint32_t PIPE_BUF = 512;             // atomic writes; writable with this much room
constexpr uint32_t PIPE_WAKE_WRITER = PIPE_SIZE / 3;  // a read below this wakes a writer
constexpr uint32_t MAXPIPEKVA = 16 * 1024 * 1024 - 1;  // no new direct mappings from this on
constexpr uint32_t LIMITPIPEKVA = 8 * 1024 * 1024;    // mappings given back above this
constexpr int PIPENPAGES = BIG_PIPE_SIZE / PAGE_SIZE + 1;

// pipe_state flags
enum : uint32_t {
    PIPE_ASYNC = 0x4,     // SIGIO to the owner
    PIPE_WANTR = 0x8,     // a reader waits
    PIPE_WANTW = 0x10,    // a writer waits
    PIPE_WANT = 0x20,     // close waits for busy to drop
    PIPE_SEL = 0x40,      // a selector is recorded
    PIPE_EOF = 0x80,      // the peer is gone
    PIPE_LOCK = 0x100,    // I/O lock held
    PIPE_LWANT = 0x200,   // lock wanted
    PIPE_DIRECTW = 0x400, // a direct write is in progress
    PIPE_DIRECTOK = 0x800,  // direct writes allowed
};

struct pipebuf {
    uint32_t cnt;     // bytes held
    uint32_t in;      // write index
    uint32_t out;     // read index
    uint32_t size;    // PIPE_SIZE or BIG_PIPE_SIZE
    caddr_t buffer;   // null until the first write
    vm_object* object;
};

// The writer's pages mapped for a direct write.
struct pipemapping {
    vm_offset_t kva;  // size + PAGE_SIZE bytes of kernel space, kept between writes
    uint32_t kva_size;  // what kva was allocated with: the buffer's size may change since
    uint32_t cnt;     // bytes not yet read
    uint32_t pos;     // offset of the next byte in the mapping
    int npages;
    vm_page* ms[PIPENPAGES];
};

struct pipe {
    pipebuf pipe_buffer;
    pipemapping pipe_map;
    select_info pipe_sel;
    timespec pipe_atime;
    timespec pipe_mtime;
    timespec pipe_ctime;
    sigio* pipe_sigio;
    pipe* pipe_peer;  // null once the peer is closed
    uint32_t pipe_state;
    int pipe_busy;    // readers and writers inside
};

extern const fileops pipeops;
extern uint32_t amountpipekva;  // kernel space of buffers and mappings
extern int nbigpipe;

// The pipe system call (its handler name leaves the record its own).

// Internals shared by the pipe sources.
[[nodiscard]] int pipelock(pipe* cpipe, bool catch_signals);
void pipeunlock(pipe* cpipe);
void pipeselwakeup(pipe* cpipe);
[[nodiscard]] int pipespace(pipe* cpipe);
void pipe_free_kmem(pipe* cpipe);
[[nodiscard]] int pipe_direct_write(pipe* wpipe, uio* uio);
// Posts a hint to the event filters on the pipe.
void pipe_knote(pipe* cpipe);
int pipe_read(file* fp, uio* uio, cred* cred, int flags, proc* p);
int pipe_write(file* fp, uio* uio, cred* cred, int flags, proc* p);

}  // namespace rk
