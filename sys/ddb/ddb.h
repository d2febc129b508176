// The kernel debugger's entry points, its command tables and the state every command shares.
// Everything here runs inside a debugger stop: one processor at splhigh, no locks.
#pragma once

#include "kern/linker/linker_set.h"
#include "kern/types.h"

#ifdef RK_HOST
#include <setjmp.h>
#endif

namespace rk {

struct specinfo;

using db_expr_t = int32_t;
using db_addr_t = uint32_t;

// The interrupted registers, word for word the trap frame's layout.
struct db_regs_t {
    uint32_t tf_fs, tf_es, tf_ds, tf_edi, tf_esi, tf_ebp, tf_isp, tf_ebx, tf_edx, tf_ecx, tf_eax;
    uint32_t tf_trapno, tf_err, tf_eip, tf_cs, tf_eflags, tf_esp, tf_ss;
};
static_assert(sizeof(db_regs_t) == 72, "a copy of the trap frame");
extern db_regs_t ddb_regs;

constexpr uint32_t DB_PSL_T = 0x100;  // the trace flag
constexpr int DB_T_BPTFLT = 3, DB_T_TRCTRAP = 10, DB_T_NMI = 19;
constexpr uint32_t BOOT_REMOTE_DEBUG = 0x8000;  // the next entry runs the remote stub

// A recovery point: db_setjmp returns 0, then 1 when db_longjmp comes back to it.
#ifdef RK_HOST
struct db_jmpbuf {
    jmp_buf jb;
};
#define db_setjmp(b) setjmp((b)->jb)
[[noreturn]] inline void db_longjmp(db_jmpbuf* b) { longjmp(b->jb, 1); }
#else
struct db_jmpbuf {
    uint32_t regs[6];
};
extern "C" int db_setjmp(db_jmpbuf* b) __attribute__((returns_twice));
extern "C" [[noreturn]] void db_longjmp(db_jmpbuf* b);
#endif

extern int db_active;            // nonzero inside a stop
extern db_jmpbuf db_jmpbuf_cmd;  // the command loop's recovery point (db_error returns there)
extern db_jmpbuf* db_nofault;    // set only while a guarded memory access runs
extern db_jmpbuf db_global_jmpbuf;
extern int db_global_jmpbuf_valid;
extern bool in_Debugger;

void kdb_init();
// Stops the system in the debugger; returns when the debugger is left.
void Debugger(const char* msg);
// A trap the debugger may take (breakpoint, trace, NMI, fatal trap): true when it handled it
// and the interrupted code resumes with the frame as changed. The frame is a trap frame.
struct trapframe;
bool kdb_trap(int type, int code, trapframe* regs);
// The trap code's hooks: a fault inside a guarded access goes back to the access's recovery
// point; a kernel write into a watched page stops or completes (true when taken care of).
void db_fault_recover(trapframe* f);
bool db_watch_fault(trapframe* f, vm_offset_t eva);
// One local stop on ddb_regs.
void db_trap(int type, int code);

// The debugger's printf: straight to the console (never into the message buffer), in the
// debugger's radix, with blanks deferred so that no line ends in blanks.
int db_printf(const char* fmt, ...);  // also %r and %z, which the compiler does not know
int db_iprintf(const char* fmt, ...);
void db_putchar(int c);
int db_print_position();
void db_end_line();
void db_force_whitespace();
extern int db_radix, db_max_width, db_tab_stop_width, db_indent;

// Prints the message (when not null), forgets the rest of the line and returns to the prompt.
[[noreturn]] void db_error(const char* msg);

// A debugger command: (address, whether one was given, count, modifier).
using db_cmdfcn_t = void (*)(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif);
struct db_command_entry {
    const char* name;  // null ends a table
    db_cmdfcn_t fcn;
    int flag;
    db_command_entry* more;  // a sub-table
};
constexpr int DB_CMD_OWN_ARGS = 0x1, DB_CMD_MORE_ARGS = 0x2, DB_CMD_SET_DOT = 0x100;
// The show command of that name from db_show_cmd_set; null when none.
const db_command_entry* db_show_command(const char* name);

// Dot and its neighbours: the current address, the last examined, the one after it, the last typed.
extern db_addr_t db_dot, db_prev, db_next, db_last_addr;
extern int db_cmd_loop_done;
void db_command_loop();

// Guarded memory access: a fault abandons the command (or the caller's own recovery point).
void db_read_bytes(db_addr_t addr, size_t size, char* data);
void db_write_bytes(db_addr_t addr, size_t size, const char* data);
db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed);
void db_put_value(db_addr_t addr, int size, db_expr_t value);

// The address map an address lies in: the debugger knows only the kernel's (kernel_map).
void* db_map_addr(db_addr_t addr);

// Prints up to count frames (-1: all) from the frame at addr, or from the stop's registers.
void db_stack_trace_cmd(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif);

// The remote debugger's port (the serial console code sets it up); null when none.
extern specinfo* gdbdev;
int gdb_getc();
void gdb_putc(int c);
void gdb_handle_exception(db_regs_t* regs, int type, int code);

}  // namespace rk

SET_DECLARE(db_show_cmd_set);
SET_DECLARE(db_cmd_set);
// Registers `show NAME` as a function of the command's arguments.
#define DB_SHOW_COMMAND(cmd_name, func_name)                                                               \
    static void func_name(::rk::db_expr_t, bool, ::rk::db_expr_t, const char*);                           \
    static ::rk::db_command_entry RK_CONCAT(func_name, _show_cmd) = {#cmd_name, func_name, 0, nullptr};  \
    DATA_SET(db_show_cmd_set, RK_CONCAT(func_name, _show_cmd));                                             \
    static void func_name(::rk::db_expr_t addr, bool have_addr, ::rk::db_expr_t count, const char* modif)
// Registers a top-level command NAME.
#define DB_COMMAND(cmd_name, func_name)                                                                 \
    static void func_name(::rk::db_expr_t, bool, ::rk::db_expr_t, const char*);                        \
    static ::rk::db_command_entry RK_CONCAT(func_name, _cmd) = {#cmd_name, func_name, 0, nullptr};     \
    DATA_SET(db_cmd_set, RK_CONCAT(func_name, _cmd));                                                    \
    static void func_name(::rk::db_expr_t addr, bool have_addr, ::rk::db_expr_t count, const char* modif)
