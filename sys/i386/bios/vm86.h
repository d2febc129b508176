// Virtual-8086 mode: the register frame, per-process state, the kernel's BIOS-call area and
// the instruction emulator. One BIOS call at a time (single processor, one call area).
#pragma once

#include <stddef.h>

#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "kern/types.h"

namespace rk {

struct proc;

// Flag bits of eflags the emulator works with (PSL_I and PSL_VM beside the frame and cpufunc).
inline constexpr uint32_t PSL_C = 0x00000001;
inline constexpr uint32_t PSL_T = 0x00000100;
inline constexpr uint32_t PSL_IOPL = 0x00003000;
inline constexpr uint32_t PSL_RF = 0x00010000;
inline constexpr uint32_t PSL_VIF = 0x00080000;
inline constexpr uint32_t PSL_VIP = 0x00100000;
inline constexpr uint32_t PSL_RESERVED1 = 0x00000002;  // always set

// The trap frame followed by the four segment registers the processor saves when it
// leaves virtual-8086 mode. Before a call vmf_trapno is the interrupt number; afterwards
// it is the result of the call.
struct vm86frame {
    uint32_t kernel_fs, kernel_es, kernel_ds;
    uint32_t vmf_edi, vmf_esi, vmf_ebp, vmf_isp, vmf_ebx, vmf_edx, vmf_ecx, vmf_eax;
    uint32_t vmf_trapno, vmf_err;
    uint32_t vmf_eip, vmf_cs, vmf_eflags, vmf_esp, vmf_ss;
    uint32_t vmf_es, vmf_ds, vmf_fs, vmf_gs;
};
static_assert(sizeof(vm86frame) == 88, "vm86bios.S copies 22 words");
static_assert(offsetof(vm86frame, vmf_trapno) == 44, "the trap stubs push the trap number here");
static_assert(offsetof(vm86frame, vmf_eip) == 52, "the processor's frame starts at eip");

// Per-process (or the kernel's BIOS-call) virtual-8086 state, in the pcb extension.
struct vm86_kernel {
    uint8_t* vm86_intmap;  // 256 bits: 1 = INT n goes to the program's own emulator
    uint8_t* vm86_iomap;
    uint32_t vm86_eflags;  // virtual VIF/VIP when the processor lacks mode extensions
    uint32_t vm86_has_vme;
    uint32_t vm86_inited;
    uint32_t vm86_debug;
};
static_assert(sizeof(vm86_kernel) == 24, "the pcb extension clears 140 bytes, this state last");

// Arguments of the sysarch sub-operations.
struct vm86_intcall_args {
    int32_t intnum;
    vm86frame vmf;
};
static_assert(sizeof(vm86_intcall_args) == 92);

struct vm86_init_args {
    int32_t debug;
    int32_t cpu_type;
    uint8_t int_map[32];
};
static_assert(sizeof(vm86_init_args) == 40);

enum : int { VM86_INIT = 1, VM86_GET_VME = 3, VM86_INTCALL = 4 };

// Pages mapped into the virtual-8086 address space for one data call.
inline constexpr int VM86_PMAP_MAX = 3;
struct vm86context {
    int npages;
    struct {
        int flags;          // VM86_PMAP_ALLOCATED when vm86_addpage allocated it
        int pte_num;        // virtual-8086 page number
        vm_offset_t kva;
        uint32_t old_pte;
    } pmap[VM86_PMAP_MAX];
};
inline constexpr int VM86_PMAP_ALLOCATED = 1;

// Virtual-8086 memory as the emulator reaches it: linear addresses of the program. Each
// access returns 0, or non-zero when the address is not accessible.
struct vm86_memory {
    virtual int read(uint32_t lin, void* buf, size_t len) = 0;
    virtual int write(uint32_t lin, const void* buf, size_t len) = 0;
};

// Emulates the sensitive instruction at cs:ip; 0 to resume, else a signal number.
int vm86_emulate_with(vm86frame* vmf, vm86_kernel* vm86, vm86_memory& mem);
// The call result vm86_trap stores: the carry flag after the final HLT, else trapno << 16.
uint32_t vm86_call_result(const vm86frame* vmf, vm86_memory& mem);
// Writes the call stub and the entry registers of an interrupt call (vm86_prepcall's work).
void vm86_prepare_frame(vm86frame* vmf, vm86_kernel* vm86, vm86_memory& mem);
// The virtual-8086 sub-operations of sysarch for a process whose state is vm86 (its
// interrupt map attached): uap is the user's {operation, argument pointer}.
struct vm86_sysarch_env {
    bool superuser;
    bool vme_enabled;  // CPUID has VME and CR4 enables it
    int (*intcall)(int intnum, vm86frame* vmf);
};
[[nodiscard]] int vm86_sysarch_with(vm86_kernel* vm86, const void* uap, const vm86_sysarch_env& env);

// The sysarch call's virtual-8086 operation for process p; args is the user's
// {operation, argument pointer}.
[[nodiscard]] int vm86_sysarch(proc* p, char* args);

// Whether the processor has virtual-8086 mode extensions and CR4 turns them on.
bool vm86_vme_enabled();

// Kernel BIOS calls.
void vm86_initialize();
int vm86_intcall(int intnum, vm86frame* vmf);
int vm86_datacall(int intnum, vm86frame* vmf, vm86context* vmc);
vm_offset_t vm86_addpage(vm86context* vmc, int pagenum, vm_offset_t kva);
vm_offset_t vm86_getpage(vm86context* vmc, int pagenum);
vm_offset_t vm86_getaddr(vm86context* vmc, u_short sel, u_short off);
int vm86_getptr(vm86context* vmc, vm_offset_t kva, u_short* sel, u_short* off);
int vm86_emulate(vm86frame* vmf);
[[noreturn]] void vm86_trap(vm86frame* vmf);
// Called by the trap handler for a fault in virtual-8086 mode; false when not handled here.
bool vm86_fault(vm86frame* vmf);

// Linear address of the stub an interrupt call runs (CLI, INT n, STI, HLT).
inline constexpr uint32_t VM86_STUB_ADDR = 0xa00;
inline constexpr uint32_t VM86_STACK_TOP = 0xffe;

}  // namespace rk
