// Descriptor tables of processes: a header, then 20 built-in slots used until the table
// first grows. Shared by reference count between the processes of fdshare. Process
// context only; allocations may sleep, so callers re-check the table after growing it.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct file;
struct proc;
struct vnode;
struct knote_entry;

constexpr int NDFILE = 20;          // built-in slots
constexpr int NDEXTENT = 50;        // size of the first grown table
constexpr uint8_t UF_EXCLOSE = 0x1;  // close on exec

struct filedesc {
    file** fd_ofiles;       // slot array
    char* fd_ofileflags;    // flag bytes, one a slot
    vnode* fd_cdir;         // current directory
    vnode* fd_rdir;         // root directory
    vnode* fd_jdir;         // jail root, may be null
    int32_t fd_nfiles;      // slots
    uint16_t fd_lastfile;   // highest descriptor in use
    uint16_t fd_freefile;   // lowest possibly free descriptor
    uint16_t fd_cmask;      // creation mask
    uint16_t fd_refcnt;     // processes sharing the table
    int32_t fd_knlistsize;  // -1: no event registrations by descriptor
    knote_entry** fd_knlist;
    uint32_t fd_knhashmask;
    knote_entry** fd_knhash;
    file* fd_dfiles[NDFILE];
    char fd_dfileflags[NDFILE];
};
static_assert(sizeof(filedesc) == 148);

extern uint16_t cmask;  // creation mask of new tables

// Points a table at its built-in slots: how process 0's static table and fdinit start.
void fdinit_builtin(filedesc* fdp);

// Lowest free descriptor >= want, growing the table as needed.
[[nodiscard]] int fdalloc(proc* p, int want, int* result);
// 1 when n more descriptors can be allocated.
int fdavail(proc* p, int n);
// A new open file on the lowest free descriptor.
[[nodiscard]] int falloc(proc* p, file** resultfp, int* resultfd);

filedesc* fdinit(proc* p);
filedesc* fdshare(proc* p);
filedesc* fdcopy(proc* p);
void fdfree(proc* p);
void fdcloseexec(proc* p);
void setugidsafety(proc* p);

// Completion of an open of /dev/fd/dfd into slot indx.
[[nodiscard]] int dupfdopen(proc* p, filedesc* fdp, int indx, int dfd, int mode, int error);

// The open-file limit of p: RLIMIT_NOFILE's soft value, capped by maxfilesperproc.
int fd_limit(proc* p);

// Empties slot fd as close does (event registrations, flag byte, free hint) and returns
// its file, which the caller closes. The highest-in-use mark is the caller's to trim.
file* fdslot_clear(proc* p, filedesc* fdp, int fd);
void fdlastfile_trim(filedesc* fdp);

// The file in slot fd, null when fd is out of range or empty.
file* fd_getfile(filedesc* fdp, uint32_t fd);
// fd is below both the soft open-file limit and maxfilesperproc.
bool fd_inlimit(proc* p, uint32_t fd);
// Slot newfd gets old's file (close-on-exec cleared); newfd's previous file is closed.
int do_dup(proc* p, filedesc* fdp, int old, int newfd);

// Drops the event registrations on descriptor fd (the event-queue code).
void knote_fdclose(proc* p, int fd);

}  // namespace rk
