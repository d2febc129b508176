// Stepping: at every entry the stop decision (stop for the operator, or resume silently while a
// step count, a call depth or a breakpoint count says so), and on every way out the
// preparation (breakpoints and watchpoints planted, or the trace flag set).
#include "ddb/db_command.h"
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

namespace {

enum : int {
    DB_RUN_NONE = 0,
    DB_RUN_STEP = 1,
    DB_RUN_UNTIL_RETURN = 2,
    DB_RUN_UNTIL_CALL = 3,
    DB_RUN_CONTINUE = 4,
    DB_RUN_STEP_OVER = 5,
    DB_RUN_COUNT = 6,
};

int db_run_mode = DB_RUN_NONE;
int db_loop_count;
int db_call_depth;
bool db_sstep_print;

uint32_t inst_at(db_addr_t pc) { return static_cast<uint32_t>(db_get_value(pc, 4, false)); }
bool inst_call(uint32_t ins) { return (ins & 0xff) == 0xe8 || (ins & 0x38ff) == 0x10ff; }
bool inst_return(uint32_t ins) { return (ins & 0xff) == 0xc3; }
bool inst_trap_return(uint32_t ins) { return (ins & 0xff) == 0xcf; }

void start_run(int mode) {
    db_run_mode = mode;
    db_inst_count = db_load_count = db_store_count = 0;
    db_cmd_loop_done = 1;
}

// The run-mode part of the stop decision: true to stop.
bool db_run_decides(db_addr_t pc) {
    switch (db_run_mode) {
    case DB_RUN_STEP_OVER: db_run_mode = DB_RUN_CONTINUE; return false;
    case DB_RUN_COUNT: return false;
    case DB_RUN_STEP:
        if (--db_loop_count > 0) {
            if (db_sstep_print) {
                db_printf("\t\t");
                db_print_loc_and_inst(pc);
                db_printf("\n");
            }
            return false;
        }
        return true;
    case DB_RUN_UNTIL_RETURN: {
        uint32_t ins = inst_at(pc);
        if (inst_trap_return(ins)) return true;
        if (inst_return(ins) && --db_call_depth == 0) return true;
        if (db_sstep_print && (inst_call(ins) || inst_return(ins))) {
            db_printf("[after %6d]     ", db_inst_count);
            for (int i = db_call_depth; --i > 0;) db_printf("  ");
            db_print_loc_and_inst(pc);
            db_printf("\n");
        }
        if (inst_call(ins)) db_call_depth++;
        return false;
    }
    case DB_RUN_UNTIL_CALL: {
        uint32_t ins = inst_at(pc);
        return inst_call(ins) || inst_return(ins) || inst_trap_return(ins);
    }
    default: return true;
    }
}

}  // namespace

int db_inst_count, db_load_count, db_store_count;

bool db_stop_at_pc(bool* is_breakpoint) {
    ddb_regs.tf_eflags &= ~DB_PSL_T;
    db_clear_breakpoints();
    db_clear_watchpoints();
    if (*is_breakpoint) ddb_regs.tf_eip--;
    db_addr_t pc = ddb_regs.tf_eip;
    bool stop = false;
    if (db_breakpoint_here(pc, &stop)) {
        if (stop) return true;  // the breakpoint flag stays set
        // An arrival the count lets pass: running freely, the system goes on over it.
        if (db_run_mode == DB_RUN_CONTINUE) {
            *is_breakpoint = false;
            return false;
        }
    } else if (*is_breakpoint) {
        ddb_regs.tf_eip++;  // a breakpoint compiled into the kernel: resume after it
    }
    *is_breakpoint = false;
    if (!db_run_decides(ddb_regs.tf_eip)) return false;
    db_run_mode = DB_RUN_NONE;
    return true;
}

void db_restart_at_pc(bool watchpoint) {
    if (db_run_mode == DB_RUN_COUNT || db_run_mode == DB_RUN_UNTIL_RETURN || db_run_mode == DB_RUN_UNTIL_CALL)
        db_inst_count++;
    if (db_run_mode == DB_RUN_CONTINUE) {
        if (watchpoint || db_breakpoint_here(ddb_regs.tf_eip, nullptr)) {
            // The instruction under the breakpoint (or the watched write) runs once unhindered.
            db_run_mode = DB_RUN_STEP_OVER;
            ddb_regs.tf_eflags |= DB_PSL_T;
        } else {
            db_set_breakpoints();
            db_set_watchpoints();
        }
    } else if (db_run_mode != DB_RUN_NONE) {
        ddb_regs.tf_eflags |= DB_PSL_T;
    }
}

void db_trap(int type, int) {
    static bool bkpt, stop;
    bkpt = type == DB_T_BPTFLT;
    stop = true;
    // A fault while deciding (the instruction at the pc unreadable) stops for the operator.
    if (db_setjmp(&db_jmpbuf_cmd) == 0) stop = db_stop_at_pc(&bkpt);
    else db_run_mode = DB_RUN_NONE;
    bool watch = db_watch_hit;
    db_watch_hit = false;
    if (watch) {
        db_printf("Watchpoint at\t");
        db_dot = ddb_regs.tf_eip;
        if (db_setjmp(&db_jmpbuf_cmd) == 0) db_print_loc_and_inst(db_dot);
        db_command_loop();
    } else if (stop) {
        if (db_inst_count != 0)
            db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count, db_store_count);
        db_printf(bkpt ? "Breakpoint at\t" : "Stopped at\t");
        db_dot = ddb_regs.tf_eip;
        if (db_setjmp(&db_jmpbuf_cmd) == 0) db_print_loc_and_inst(db_dot);
        db_command_loop();
    }
    // A fault while planting ends the planting, not the stop's way out.
    if (db_setjmp(&db_jmpbuf_cmd) == 0) db_restart_at_pc(watch);
}

void db_single_step_cmd(db_expr_t, bool, db_expr_t count, const char* modif) {
    db_sstep_print = modif[0] == 'p';
    db_loop_count = count == -1 ? 1 : count;
    start_run(DB_RUN_STEP);
}

void db_trace_until_call_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    db_sstep_print = modif[0] == 'p';
    start_run(DB_RUN_UNTIL_CALL);
}

void db_trace_until_matching_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    db_sstep_print = modif[0] == 'p';
    db_call_depth = 1;
    start_run(DB_RUN_UNTIL_RETURN);
}

void db_continue_cmd(db_expr_t, bool, db_expr_t, const char* modif) {
    start_run(modif[0] == 'c' ? DB_RUN_COUNT : DB_RUN_CONTINUE);
}

}  // namespace rk
