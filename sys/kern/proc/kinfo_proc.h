// The kern.proc listing record: the process record byte for byte, then the extra record
// below. Both are an exported format (ps and friends read them), hence the asserted offsets.
#pragma once

#include "kern/proc/proc.h"

namespace rk {

struct sysctl_req;
struct sysctl_oid;

// kern.proc and its children.
constexpr int KERN_PROC = 14;
enum : int {
    KERN_PROC_ALL = 0, KERN_PROC_PID = 1, KERN_PROC_PGRP = 2, KERN_PROC_TTY = 4,
    KERN_PROC_UID = 5, KERN_PROC_RUID = 6, KERN_PROC_ARGS = 7,
};

constexpr uint32_t EPROC_CTTY = 1;     // the session has a terminal vnode
constexpr uint32_t EPROC_SLEADER = 2;  // the process leads its session
constexpr pid_t NO_PID = 100000;       // the terminal has no foreground group
constexpr size_t EPROC_VM_RSS = 152;   // the resident-size word inside e_vm
constexpr size_t WMESGLEN = 7;
constexpr size_t KINFO_PROC_ESTIMATE = 5;  // records reported to a caller that only sizes

struct eproc {
    uint32_t e_paddr;   // the process record's address
    uint32_t e_sess;    // its session's address
    uint8_t e_pcred[28];
    uint8_t e_ucred[80];
    uint8_t e_procsig[44];
    uint8_t e_vm[188];     // only for a process that is neither new nor a zombie
    uint8_t e_stats[224];  // only for a resident process
    int32_t e_ppid;
    int32_t e_pgid;
    int16_t e_jobc;
    uint8_t e_pad0[2];
    uint32_t e_tdev;    // NOUDEV: no controlling terminal
    int32_t e_tpgid;
    uint32_t e_tsess;
    char e_wmesg[WMESGLEN + 1];
    int32_t e_xsize;
    int16_t e_xrssize;
    int16_t e_xccount;
    int16_t e_xswrss;
    uint8_t e_pad1[2];
    uint32_t e_flag;
    char e_login[20];
    uint8_t e_spare[8];
};
static_assert(sizeof(eproc) == 648);
static_assert(offsetof(eproc, e_pcred) == 8 && offsetof(eproc, e_ucred) == 36);
static_assert(offsetof(eproc, e_procsig) == 116 && offsetof(eproc, e_vm) == 160);
static_assert(offsetof(eproc, e_vm) + EPROC_VM_RSS == 312);
static_assert(offsetof(eproc, e_stats) == 348 && offsetof(eproc, e_ppid) == 572);
static_assert(offsetof(eproc, e_pgid) == 576 && offsetof(eproc, e_jobc) == 580);
static_assert(offsetof(eproc, e_tdev) == 584 && offsetof(eproc, e_tpgid) == 588);
static_assert(offsetof(eproc, e_tsess) == 592 && offsetof(eproc, e_wmesg) == 596);
static_assert(offsetof(eproc, e_xsize) == 604 && offsetof(eproc, e_xrssize) == 608);
static_assert(offsetof(eproc, e_xccount) == 610 && offsetof(eproc, e_xswrss) == 612);
static_assert(offsetof(eproc, e_flag) == 616 && offsetof(eproc, e_login) == 620);
static_assert(offsetof(eproc, e_spare) == 640);

struct kinfo_proc {
    proc kp_proc;
    eproc kp_eproc;
};
static_assert(sizeof(kinfo_proc) == 1056);

extern int ps_showallprocs;  // kern.ps_showallprocs: 0 hides what p_trespass refuses

void fill_eproc(proc* p, eproc* ep);
// Copies p's two records out; EAGAIN when p is no longer the process (or zombie) with its pid.
[[nodiscard]] int sysctl_out_proc(proc* p, sysctl_req* req, int doingzomb);
int sysctl_kern_proc(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);
int sysctl_kern_proc_args(sysctl_oid* oidp, void* arg1, intptr_t arg2, sysctl_req* req);

// 0 when p1 may see into p2 (credentials, kern_prot_trespass_standin.cc until they land).
[[nodiscard]] int p_trespass(proc* p1, proc* p2);

}  // namespace rk
