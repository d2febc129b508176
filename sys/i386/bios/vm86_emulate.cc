// Emulation of the sensitive instructions a virtual-8086 program traps on (PUSHF, POPF,
// IRET, INT n, CLI, STI), over an accessor of the program's memory so that a bad cs:ip or
// ss:sp gives a signal, not a kernel fault. Runs in the trap handler of the faulting program.
#include "i386/bios/vm86.h"
#include "kern/errno.h"
#include "kern/sig/sigio.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint8_t OP_INTN = 0xcd, OP_PUSHF = 0x9c, OP_POPF = 0x9d, OP_IRET = 0xcf;
constexpr uint8_t OP_CLI = 0xfa, OP_STI = 0xfb, OP_HLT = 0xf4;
constexpr uint32_t STUB_HLT_OFFSET = 4;  // CLI, INT n (two bytes), STI, then HLT
constexpr uint8_t PFX_OPSIZE = 0x66, PFX_ADDRSIZE = 0x67;
constexpr uint32_t KEEP_ON_POPF32 = PSL_VIP | PSL_VIF | PSL_VM | PSL_RF | PSL_IOPL;  // 0x1b3000
constexpr uint32_t POPF16_BITS = 0xcfff;  // everything of the low half but IOPL

constexpr uint32_t lin(uint32_t seg, uint32_t off) { return ((seg & 0xffff) << 4) + (off & 0xffff); }

// The program's view of its stack and instruction stream; any failed access sets bad.
class Program {
public:
    Program(vm86frame* vmf, vm86_memory& mem) : f_(vmf), mem_(mem) {}

    uint8_t fetch(uint32_t at) {
        uint8_t b = 0;
        if (mem_.read(lin(f_->vmf_cs, f_->vmf_eip + at), &b, 1) != 0) bad = true;
        return b;
    }
    void push(uint32_t v, int size) {
        uint16_t sp = static_cast<uint16_t>(f_->vmf_esp - size);
        if (mem_.write(lin(f_->vmf_ss, sp), &v, size) != 0) {
            bad = true;
            return;
        }
        set_sp(sp);
    }
    uint32_t pop(int size) {
        uint32_t v = 0;
        uint16_t sp = static_cast<uint16_t>(f_->vmf_esp);
        if (mem_.read(lin(f_->vmf_ss, sp), &v, size) != 0) {
            bad = true;
            return 0;
        }
        set_sp(static_cast<uint16_t>(sp + size));
        return v;
    }
    void advance(uint32_t n) { f_->vmf_eip = (f_->vmf_eip & ~0xffffu) | ((f_->vmf_eip + n) & 0xffff); }

    bool bad = false;

private:
    void set_sp(uint16_t sp) { f_->vmf_esp = (f_->vmf_esp & ~0xffffu) | sp; }
    vm86frame* f_;
    vm86_memory& mem_;
};

// Flags as the program sees them: its own interrupt flag is the virtual one.
uint32_t visible_flags(uint32_t eflags, bool vif) {
    uint32_t f = (eflags & ~(PSL_VM | PSL_RF | PSL_I)) | PSL_IOPL;
    return vif ? f | PSL_I : f;
}

// The flags after a pop of `popped` (16 or 32 bits); the real interrupt flag stays on.
uint32_t popped_flags(uint32_t cur, uint32_t popped, bool wide) {
    if (wide) return (cur & KEEP_ON_POPF32) | (popped & ~KEEP_ON_POPF32) | PSL_VM | PSL_I;
    uint32_t low = (cur & PSL_IOPL) | (popped & POPF16_BITS) | PSL_I;
    return (cur & ~0xffffu) | low;
}

// Where the virtual interrupt flags live: in eflags with VME, in the state's word without.
struct VirtualFlags {
    vm86frame* f;
    vm86_kernel* k;
    bool vme() const { return k->vm86_has_vme != 0; }
    uint32_t& word() { return vme() ? f->vmf_eflags : k->vm86_eflags; }
    bool vif() { return (word() & PSL_VIF) != 0; }
    bool pending() { return (word() & PSL_VIP) != 0; }
    void set_vif(bool on) { word() = on ? (word() | PSL_VIF) : (word() & ~PSL_VIF); }
};

// POPF/IRET common tail: take the flags and mirror their IF into VIF. SIGBUS when VIF turns
// on with an interrupt pending, so the program's own emulator can deliver it.
int finish_pop(VirtualFlags& vf, uint32_t popped, bool wide, int retcode) {
    vf.f->vmf_eflags = popped_flags(vf.f->vmf_eflags, popped, wide);
    bool on = (popped & PSL_I) != 0;
    vf.set_vif(on);
    if (on && vf.pending()) return SIGBUS;
    return retcode;
}

// PUSHF (2 bytes) or its 32-bit form (4 bytes), prefixes included in len.
int do_pushf(Program& p, VirtualFlags& vf, uint32_t len, int size, int retcode) {
    p.push(visible_flags(vf.f->vmf_eflags, vf.vif()), size);
    if (p.bad) return SIGBUS;
    p.advance(len + (size == 4 ? 2 : 1));
    return retcode;
}

int do_popf(Program& p, VirtualFlags& vf, uint32_t len, bool wide, int retcode) {
    uint32_t v = p.pop(wide ? 4 : 2);
    if (p.bad) return SIGBUS;
    p.advance(len + (wide ? 2 : 1));
    return finish_pop(vf, v, wide, retcode);
}

int do_iret(Program& p, VirtualFlags& vf, int retcode) {
    uint32_t ip = p.pop(2), cs = p.pop(2), fl = p.pop(2);
    if (p.bad) return SIGBUS;
    vf.f->vmf_eip = ip;
    vf.f->vmf_cs = cs;
    return finish_pop(vf, fl, false, retcode);
}

// 0x66 PUSHF and 0x66 POPF; any other instruction after the prefix is not emulated.
int do_wide(Program& p, VirtualFlags& vf, uint32_t len, int retcode) {
    uint8_t op2 = p.fetch(len + 1);
    if (p.bad) return SIGBUS;
    if (op2 == OP_PUSHF) return do_pushf(p, vf, len, 4, retcode);
    if (op2 == OP_POPF) return do_popf(p, vf, len, true, retcode);
    return SIGBUS;
}

int emulate_vme(Program& p, VirtualFlags& vf, uint32_t len, int retcode) {
    uint8_t op = p.fetch(len);
    if (p.bad) return SIGBUS;
    switch (op) {
    case PFX_OPSIZE: return do_wide(p, vf, len, retcode);
    case OP_POPF: return do_popf(p, vf, len, false, retcode);
    case OP_IRET: return do_iret(p, vf, retcode);
    case OP_STI:
        vf.set_vif(true);
        if (vf.pending()) return SIGBUS;
        printf("fatal sti\n");
        return SIGKILL;
    default:
        return SIGBUS;  // INT n included: the processor redirects it itself
    }
}

int emulate_int(Program& p, VirtualFlags& vf, vm86_memory& mem, uint32_t len, int retcode) {
    vm86frame* f = vf.f;
    uint8_t n = p.fetch(len + 1);
    if (p.bad) return SIGBUS;
    if (vf.k->vm86_intmap != nullptr && (vf.k->vm86_intmap[n >> 3] & (1u << (n & 7))) != 0)
        return SIGBUS;
    uint16_t vec[2];
    if (mem.read(uint32_t(n) * 4, vec, sizeof vec) != 0) return SIGBUS;
    p.push(visible_flags(f->vmf_eflags, vf.vif()), 2);
    p.push(f->vmf_cs, 2);
    p.push((f->vmf_eip + len + 2) & 0xffff, 2);
    if (p.bad) return SIGBUS;
    f->vmf_eip = vec[0];
    f->vmf_cs = vec[1];
    f->vmf_eflags &= ~PSL_T;
    vf.set_vif(false);
    return retcode;
}

int emulate_novme(Program& p, VirtualFlags& vf, vm86_memory& mem, uint32_t len, int retcode) {
    uint8_t op = p.fetch(len);
    if (p.bad) return SIGBUS;
    switch (op) {
    case OP_INTN: return emulate_int(p, vf, mem, len, retcode);
    case OP_PUSHF: return do_pushf(p, vf, len, 2, retcode);
    case PFX_OPSIZE: return do_wide(p, vf, len, retcode);
    case OP_POPF: return do_popf(p, vf, len, false, retcode);
    case OP_IRET: return do_iret(p, vf, retcode);
    case OP_CLI:
    case OP_STI:
        p.advance(len + 1);
        vf.set_vif(op == OP_STI);
        return op == OP_STI && vf.pending() ? SIGBUS : retcode;
    default:
        return SIGBUS;
    }
}

}  // namespace

int vm86_emulate_with(vm86frame* vmf, vm86_kernel* vm86, vm86_memory& mem) {
    if (vm86 == nullptr) return SIGBUS;
    int retcode = (vmf->vmf_eflags & PSL_T) ? SIGTRAP : 0;
    Program p(vmf, mem);
    uint32_t len = 0;
    if (p.fetch(0) == PFX_ADDRSIZE) len = 1;
    if (p.bad) return SIGBUS;
    VirtualFlags vf{vmf, vm86};
    if (vf.vme()) return emulate_vme(p, vf, len, retcode);
    return emulate_novme(p, vf, mem, len, retcode);
}

uint32_t vm86_call_result(const vm86frame* vmf, vm86_memory& mem) {
    uint8_t op = 0;
    uint32_t at = lin(vmf->vmf_cs, vmf->vmf_eip);
    if (at == VM86_STUB_ADDR + STUB_HLT_OFFSET && mem.read(at, &op, 1) == 0 && op == OP_HLT)
        return vmf->vmf_eflags & PSL_C;
    return vmf->vmf_trapno << 16;
}

void vm86_prepare_frame(vm86frame* vmf, vm86_kernel* vm86, vm86_memory& mem) {
    if (vmf->vmf_trapno < 256) {
        const uint8_t stub[5] = {OP_CLI, OP_INTN, static_cast<uint8_t>(vmf->vmf_trapno), OP_STI, OP_HLT};
        if (mem.write(VM86_STUB_ADDR, stub, sizeof stub) != 0) panic("vm86: call stub page not mapped");
        vmf->vmf_cs = 0;
        vmf->vmf_eip = VM86_STUB_ADDR;
    }
    vmf->vmf_ss = 0;
    vmf->vmf_esp = VM86_STACK_TOP;
    vmf->kernel_fs = vmf->kernel_es = vmf->kernel_ds = 0;
    vmf->vmf_eflags = PSL_VIF | PSL_VM | PSL_I | PSL_RESERVED1;
    if (!vm86->vm86_has_vme) vm86->vm86_eflags = vmf->vmf_eflags;
}

int vm86_sysarch_with(vm86_kernel* vm86, const void* uap, const vm86_sysarch_env& env) {
    struct {
        int32_t sub_op;
        uint32_t sub_args;
    } ua;
    if (int error = copyin(uap, &ua, sizeof ua); error != 0) return error;
    void* uarg = reinterpret_cast<void*>(static_cast<uintptr_t>(ua.sub_args));
    switch (ua.sub_op) {
    case VM86_INIT: {
        vm86_init_args args;
        if (int error = copyin(uarg, &args, sizeof args); error != 0) return error;
        vm86->vm86_has_vme = env.vme_enabled;
        vm86->vm86_inited = 1;
        vm86->vm86_debug = static_cast<uint32_t>(args.debug);
        memcpy(vm86->vm86_intmap, args.int_map, sizeof args.int_map);
        return 0;
    }
    case VM86_GET_VME: {
        uint32_t vme = env.vme_enabled;
        return copyout(&vme, uarg, sizeof vme);
    }
    case VM86_INTCALL: {
        if (!env.superuser) return EPERM;
        vm86_intcall_args args;
        if (int error = copyin(uarg, &args, sizeof args); error != 0) return error;
        if (int error = env.intcall(args.intnum, &args.vmf); error != 0) return error;
        return copyout(&args, uarg, sizeof args);
    }
    default:
        return EINVAL;
    }
}

}  // namespace rk
