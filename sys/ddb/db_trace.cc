// Stack traces: the chain of saved frame pointers, with a guess for an innermost function
// that has not built its frame yet, and the trap frames of the assembler entry points.
// Every read is guarded: a broken chain ends the trace at the first unreadable frame.
#include "ddb/db_sym.h"
#include "kern/systm.h"

extern "C" char btext_image[] __attribute__((weak));
extern "C" char etext[] __attribute__((weak));

namespace rk {

namespace {

constexpr db_addr_t kKernelFloor = 0xbfc00000u;  // user stacks end below it
constexpr int kMaxFrames = 65535;

// Word offsets inside a trap frame.
constexpr db_addr_t TF_EBP = 5 * 4, TF_EAX = 10 * 4, TF_TRAPNO = 11 * 4, TF_EIP = 13 * 4, TF_CS = 14 * 4,
                    TF_ESP = 16 * 4;

enum class frame_kind { normal, trap, interrupt, syscall };

bool in_kernel(db_addr_t a) { return a >= kKernelFloor; }
db_addr_t word_at(db_addr_t a) { return static_cast<db_addr_t>(db_get_value(a, 4, false)); }

db_addr_t text_start() { return static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(btext_image)); }
db_addr_t text_end() { return static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(etext)); }

// How many argument words the caller pushed, read from the instruction it returns to.
int db_numargs(db_addr_t retaddr) {
    if (text_start() == 0 || retaddr < text_start() || retaddr >= text_end()) return 5;
    uint32_t inst = static_cast<uint32_t>(db_get_value(retaddr, 4, false));
    if ((inst & 0xff) == 0x59) return 1;  // popl %ecx
    if ((inst & 0xffff) == 0xc483) return static_cast<int>(((inst >> 16) & 0xff) / 4);  // addl $n, %esp
    return 5;
}

void db_print_stack_entry(const char* name, int narg, db_addr_t argp, db_addr_t callpc) {
    db_printf("%s(", name != nullptr ? name : "?");
    while (narg-- > 0) {
        db_printf("%r", word_at(argp));
        argp += 4;
        if (narg > 0) db_printf(",");
    }
    db_printf(") at ");
    db_printsym(static_cast<db_expr_t>(callpc), DB_SYM_PROC);
    db_printf("\n");
}

frame_kind kind_of(const char* name) {
    if (name == nullptr) return frame_kind::normal;
    if (strcmp(name, "calltrap") == 0) return frame_kind::trap;
    if (strncmp(name, "Xresume", 7) == 0) return frame_kind::interrupt;
    if (strcmp(name, "Xsyscall") == 0) return frame_kind::syscall;
    return frame_kind::normal;
}

// Steps from frame to the caller's frame and pc, printing the marker of a trap frame.
void db_nextframe(db_addr_t* fp, db_addr_t* ip) {
    db_addr_t rip = word_at(*fp + 4);
    db_addr_t nfp = word_at(*fp);
    db_expr_t off;
    const char* name = nullptr;
    db_symbol_values(db_search_symbol(rip, DB_SYM_ANY, &off), &name, nullptr);
    frame_kind kind = kind_of(name);
    if (kind != frame_kind::normal) {
        db_printf("%s() at ", name);
        db_printsym(static_cast<db_expr_t>(rip), DB_SYM_PROC);
        db_printf("\n");
        db_addr_t tf = *fp + (kind == frame_kind::interrupt ? 16 : 8);
        db_addr_t esp = (word_at(tf + TF_CS) & 3) == 3 ? word_at(tf + TF_ESP) : tf + TF_ESP;
        if (in_kernel(tf)) {
            rip = word_at(tf + TF_EIP);
            nfp = word_at(tf + TF_EBP);
            if (kind == frame_kind::trap)
                db_printf("--- trap %#r, eip = %#r, esp = %#r, ebp = %#r ---\n", word_at(tf + TF_TRAPNO), rip, esp, nfp);
            else if (kind == frame_kind::syscall)
                db_printf("--- syscall %#r, eip = %#r, esp = %#r, ebp = %#r ---\n", word_at(tf + TF_EAX), rip, esp, nfp);
            else
                db_printf("--- interrupt, eip = %#r, esp = %#r, ebp = %#r ---\n", rip, esp, nfp);
        }
    }
    *ip = rip;
    *fp = nfp;
}

// The pc's function with no arguments, when its frame is not in the kernel: the first
// function of a process's kernel stack, whose caller pushed no frame. True: the walk ends.
bool db_bottom(db_addr_t frame, db_addr_t callpc) {
    if (in_kernel(frame)) return false;
    if (in_kernel(callpc)) {
        db_expr_t offset;
        const char* name = nullptr;
        db_symbol_values(db_search_symbol(callpc, DB_SYM_ANY, &offset), &name, nullptr);
        db_print_stack_entry(name, 0, 0, callpc);
    }
    return true;
}

void db_walk(db_addr_t frame, db_addr_t callpc, bool have_addr, int count) {
    bool first = true;
    while (count-- > 0) {
        db_expr_t offset;
        const char* name = nullptr;
        db_symbol_values(db_search_symbol(callpc, DB_SYM_ANY, &offset), &name, nullptr);
        db_addr_t actframe = frame;
        if (first && !have_addr) {
            uint32_t inst = static_cast<uint32_t>(db_get_value(callpc, 4, false));
            if ((inst & 0xffffff) == 0xe58955 || (inst & 0xff) == 0xc3 || (name != nullptr && offset == 0)) {
                actframe = ddb_regs.tf_esp - 4;  // no frame of its own yet, or torn down
            } else if ((inst & 0xffff) == 0xe589) {
                actframe = ddb_regs.tf_esp;
                if (ddb_regs.tf_ebp == 0) frame = actframe;
            }
        }
        first = false;
        // A frame pointer outside the kernel (a process's first function has none of its own
        // caller) holds no return address: the actual frame's tells the count.
        db_addr_t countframe = in_kernel(frame) ? frame : actframe;
        db_print_stack_entry(name, db_numargs(word_at(countframe + 4)), actframe + 8, callpc);
        if (actframe != frame) {
            // The walk's frame already belongs to the caller.
            callpc = word_at(actframe + 4);
            if (db_bottom(frame, callpc)) break;
            continue;
        }
        db_addr_t was = frame;
        db_nextframe(&frame, &callpc);
        if (db_bottom(frame, callpc)) break;
        // Callers' frames lie above: one that does not is a broken or looping chain.
        if (frame <= was) break;
    }
}

}  // namespace

void db_stack_trace_cmd(db_expr_t addr, bool have_addr, db_expr_t count, const char*) {
    if (count == -1 || count > kMaxFrames) count = kMaxFrames;
    db_addr_t frame, callpc;
    // Outside a stop (panic's trace) the trace brings its own recovery point: a fault ends it.
    db_jmpbuf saved = db_jmpbuf_cmd;
    if (db_setjmp(&db_jmpbuf_cmd) == 0) {
        if (!have_addr) {
            frame = ddb_regs.tf_ebp != 0 ? ddb_regs.tf_ebp : ddb_regs.tf_esp - 4;
            callpc = ddb_regs.tf_eip;
        } else {
            // The return address stored in that frame is a pc of its caller, whose frame
            // the saved frame pointer is: the two go together.
            frame = static_cast<db_addr_t>(addr);
            callpc = word_at(frame + 4);
            frame = word_at(frame);
        }
        db_walk(frame, callpc, have_addr, count);
    }
    db_jmpbuf_cmd = saved;
}

}  // namespace rk
