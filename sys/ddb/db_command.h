// The debugger's commands, as the command tables name them, and the parser's entry points.
#pragma once

#include "ddb/ddb.h"

namespace rk {

#define DB_CMD_ARGS db_expr_t addr, bool have_addr, db_expr_t count, const char* modif
void db_print_cmd(DB_CMD_ARGS);
void db_examine_cmd(DB_CMD_ARGS);
void db_search_cmd(DB_CMD_ARGS);
void db_set_cmd(DB_CMD_ARGS);
void db_write_cmd(DB_CMD_ARGS);
void db_delete_cmd(DB_CMD_ARGS);
void db_breakpoint_cmd(DB_CMD_ARGS);
void db_deletewatch_cmd(DB_CMD_ARGS);
void db_watchpoint_cmd(DB_CMD_ARGS);
void db_single_step_cmd(DB_CMD_ARGS);
void db_continue_cmd(DB_CMD_ARGS);
void db_trace_until_call_cmd(DB_CMD_ARGS);
void db_trace_until_matching_cmd(DB_CMD_ARGS);
void db_listbreak_cmd(DB_CMD_ARGS);
void db_listwatch_cmd(DB_CMD_ARGS);
void db_show_regs(DB_CMD_ARGS);
void db_ps(DB_CMD_ARGS);
#undef DB_CMD_ARGS

// The command searched for in a table and its linker set.
enum : int { CMD_UNIQUE = 0, CMD_FOUND = 1, CMD_NONE = 2, CMD_AMBIGUOUS = 3, CMD_HELP = 4 };
int db_cmd_search(const char* name, db_command_entry* table, void** aux_start, void** aux_end,
                  db_command_entry** cmdp);
// Parses and runs one command line (the tokenizer's current line).
void db_command_line();

// Stepping: whether a stop at the pc is one for the operator, and the preparation of the way out.
bool db_stop_at_pc(bool* is_breakpoint);
void db_restart_at_pc(bool watchpoint);
extern int db_inst_count, db_load_count, db_store_count;
void db_clear_breakpoints();
void db_set_breakpoints();
// Whether a breakpoint sits at pc; with stop, counts the arrival and says whether it stops.
bool db_breakpoint_here(db_addr_t pc, bool* stop);
void db_clear_watchpoints();
void db_set_watchpoints();
// Which watchpoint, if any, covers the address; the trap code asks on a write fault.
bool db_watch_covers(db_addr_t addr);
bool db_watchpoints_planted();
extern bool db_watch_hit;  // the stop is a write into a watched range

// The machine's side of watchpoints: write-protect the pages of [lo, hi), lift every
// protection set so far.
void db_md_protect_range(db_addr_t lo, db_addr_t hi);
void db_md_unprotect_all();

}  // namespace rk
