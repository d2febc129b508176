// The kernel debugger's entry points.
#pragma once

#include "kern/linker_set.h"
#include "kern/types.h"

namespace rk {

void kdb_init();
// Stops the system in the debugger; returns when the debugger is left.
void Debugger(const char* msg);
// The debugger's printf: straight to the console, never into the message buffer.
// Prints the return addresses of up to count frames (-1: all) from the frame at addr.
void db_stack_trace_cmd(uintptr_t addr, bool have_addr, int count, const char* modif);
int db_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

using db_expr_t = int32_t;
using db_addr_t = uint32_t;
// A debugger command: (address, whether one was given, count, modifier).
using db_cmdfcn_t = void (*)(db_expr_t addr, bool have_addr, db_expr_t count, const char* modif);
struct db_command_entry {
    const char* name;
    db_cmdfcn_t fcn;
    int flag;
    db_command_entry* more;
};
// The show command of that name from db_show_cmd_set; null when none.
const db_command_entry* db_show_command(const char* name);

}  // namespace rk

SET_DECLARE(db_show_cmd_set);
// Registers `show NAME` as a function of the command's arguments.
#define DB_SHOW_COMMAND(cmd_name, func_name)                                                               \
    static void func_name(::rk::db_expr_t, bool, ::rk::db_expr_t, const char*);                           \
    static ::rk::db_command_entry RK_CONCAT(func_name, _show_cmd) = {#cmd_name, func_name, 0, nullptr};  \
    DATA_SET(db_show_cmd_set, RK_CONCAT(func_name, _show_cmd));                                             \
    static void func_name(::rk::db_expr_t addr, bool have_addr, ::rk::db_expr_t count, const char* modif)

namespace rk {
struct trapframe;
// A trap the debugger may take (breakpoint, trace, NMI, fatal trap): true when it handled it
// and the interrupted code resumes.
bool kdb_trap(int type, int code, trapframe* regs);
}  // namespace rk
