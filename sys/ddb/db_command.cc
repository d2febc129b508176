// The command tables, the command parser and loop, and the small commands (call, gdb, reset,
// panic). A parse error abandons the line through db_error and the loop's recovery point.
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

db_addr_t db_dot, db_prev, db_next, db_last_addr;
int db_cmd_loop_done;
db_jmpbuf db_jmpbuf_cmd;
int db_active;
db_jmpbuf* db_nofault;
db_jmpbuf db_global_jmpbuf;
int db_global_jmpbuf_valid;
bool in_Debugger;
bool db_watch_hit;
static db_command_entry* db_last_command;

namespace {
void db_fncall(db_expr_t, bool, db_expr_t, const char*);
void db_gdb(db_expr_t, bool, db_expr_t, const char*);
void db_reset(db_expr_t, bool, db_expr_t, const char*);
}  // namespace

static db_command_entry db_show_all_cmds[] = {
    {"procs", db_ps, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static db_command_entry db_show_cmds[] = {
    {"all", nullptr, 0, db_show_all_cmds},
    {"registers", db_show_regs, 0, nullptr},
    {"breaks", db_listbreak_cmd, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static db_command_entry db_command_table[] = {
    {"print", db_print_cmd, 0, nullptr},
    {"p", db_print_cmd, 0, nullptr},
    {"examine", db_examine_cmd, DB_CMD_SET_DOT, nullptr},
    {"x", db_examine_cmd, DB_CMD_SET_DOT, nullptr},
    {"search", db_search_cmd, DB_CMD_OWN_ARGS | DB_CMD_SET_DOT, nullptr},
    {"set", db_set_cmd, DB_CMD_OWN_ARGS, nullptr},
    {"write", db_write_cmd, DB_CMD_MORE_ARGS | DB_CMD_SET_DOT, nullptr},
    {"w", db_write_cmd, DB_CMD_MORE_ARGS | DB_CMD_SET_DOT, nullptr},
    {"delete", db_delete_cmd, 0, nullptr},
    {"d", db_delete_cmd, 0, nullptr},
    {"break", db_breakpoint_cmd, 0, nullptr},
    {"dwatch", db_deletewatch_cmd, 0, nullptr},
    {"watch", db_watchpoint_cmd, DB_CMD_MORE_ARGS, nullptr},
    {"step", db_single_step_cmd, 0, nullptr},
    {"s", db_single_step_cmd, 0, nullptr},
    {"continue", db_continue_cmd, 0, nullptr},
    {"c", db_continue_cmd, 0, nullptr},
    {"until", db_trace_until_call_cmd, 0, nullptr},
    {"next", db_trace_until_matching_cmd, 0, nullptr},
    {"match", db_trace_until_matching_cmd, 0, nullptr},
    {"trace", db_stack_trace_cmd, 0, nullptr},
    {"call", db_fncall, DB_CMD_OWN_ARGS, nullptr},
    {"show", nullptr, 0, db_show_cmds},
    {"ps", db_ps, 0, nullptr},
    {"gdb", db_gdb, 0, nullptr},
    {"reset", db_reset, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

DB_COMMAND(panic, db_panic) { panic("from debugger"); }

const db_command_entry* db_show_command(const char* name) {
    for (void** p = SET_BEGIN(db_show_cmd_set); p < SET_LIMIT(db_show_cmd_set); p++) {
        const auto* cmd = static_cast<const db_command_entry*>(*p);
        if (strcmp(cmd->name, name) == 0) return cmd;
    }
    return nullptr;
}

void db_error(const char* msg) {
    if (msg != nullptr) db_printf("%s", msg);
    db_flush_lex();
    db_longjmp(&db_jmpbuf_cmd);
}

namespace {

// One row against the name: an exact match ends the search, prefixes are counted.
int db_cmd_match(const char* name, db_command_entry* cmd, db_command_entry** cmdp, int result) {
    const char* lp = name;
    const char* rp = cmd->name;
    while (*lp == *rp) {
        if (*lp == '\0') {
            *cmdp = cmd;
            return CMD_UNIQUE;
        }
        lp++;
        rp++;
    }
    if (*lp == '\0') {
        if (result == CMD_FOUND) return CMD_AMBIGUOUS;
        if (result == CMD_NONE) {
            *cmdp = cmd;
            return CMD_FOUND;
        }
    }
    return result;
}

void db_cmd_list(db_command_entry* table, void** aux_start, void** aux_end) {
    for (db_command_entry* cmd = table; cmd->name != nullptr; cmd++) {
        db_printf("%-12s", cmd->name);
        db_end_line();
    }
    for (void** p = aux_start; p < aux_end; p++) {
        db_printf("%-12s", static_cast<db_command_entry*>(*p)->name);
        db_end_line();
    }
}

void db_help(db_command_entry* table, void** aux_start, void** aux_end) {
    db_printf("    DDB Quick Help  \n");
    db_printf("  -------------------  \n");
    db_printf("Type 'c' to continue, 'reset' or 'panic' to restart. \n\n");
    db_cmd_list(table, aux_start, aux_end);
}

}  // namespace

int db_cmd_search(const char* name, db_command_entry* table, void** aux_start, void** aux_end,
                  db_command_entry** cmdp) {
    int result = CMD_NONE;
    for (db_command_entry* cmd = table; cmd->name != nullptr; cmd++) {
        result = db_cmd_match(name, cmd, cmdp, result);
        if (result == CMD_UNIQUE) return result;
    }
    if (result == CMD_NONE) {
        for (void** p = aux_start; p < aux_end; p++) {
            result = db_cmd_match(name, static_cast<db_command_entry*>(*p), cmdp, result);
            if (result == CMD_UNIQUE) return result;
        }
    }
    if (result == CMD_NONE && strncmp(name, "help", 4) == 0) result = CMD_HELP;
    return result;
}

void db_command_line() {
    static char modif[TOK_STRING_SIZE];
    db_command_entry* table = db_command_table;
    void** aux_start = SET_BEGIN(db_cmd_set);
    void** aux_end = SET_LIMIT(db_cmd_set);
    db_command_entry* cmd = nullptr;
    db_expr_t addr, count;
    bool have_addr = false;

    int t = db_read_token();
    if (t == tEOL) {
        // An empty line repeats the last command at the next address.
        cmd = db_last_command;
        addr = static_cast<db_expr_t>(db_next);
        count = 1;
        modif[0] = '\0';
    } else if (t == tEXCL) {
        db_fncall(0, false, 0, nullptr);
        return;
    } else if (t != tIDENT) {
        db_printf("?\n");
        db_flush_lex();
        return;
    } else {
        for (;;) {
            switch (db_cmd_search(db_tok_string, table, aux_start, aux_end, &cmd)) {
            case CMD_NONE:
                db_printf("No such command\n");
                db_flush_lex();
                return;
            case CMD_AMBIGUOUS:
                db_printf("Ambiguous\n");
                db_flush_lex();
                return;
            case CMD_HELP:
                db_help(table, aux_start, aux_end);
                db_flush_lex();
                return;
            default: break;
            }
            if (cmd->more == nullptr) break;
            bool show = cmd->more == db_show_cmds;
            table = cmd->more;
            aux_start = show ? SET_BEGIN(db_show_cmd_set) : nullptr;
            aux_end = show ? SET_LIMIT(db_show_cmd_set) : nullptr;
            if (db_read_token() != tIDENT) {
                db_cmd_list(table, aux_start, aux_end);
                db_flush_lex();
                return;
            }
        }
        if ((cmd->flag & DB_CMD_OWN_ARGS) == 0) {
            t = db_read_token();
            if (t == tSLASH) {
                if (db_read_token() != tIDENT) {
                    db_printf("Bad modifier\n");
                    db_flush_lex();
                    return;
                }
                strlcpy(modif, db_tok_string, sizeof modif);
            } else {
                db_unread_token(t);
                modif[0] = '\0';
            }
            if (db_expression(&addr)) {
                db_dot = static_cast<db_addr_t>(addr);
                db_last_addr = db_dot;
                have_addr = true;
            } else {
                addr = static_cast<db_expr_t>(db_dot);
            }
            t = db_read_token();
            if (t == tCOMMA) {
                if (!db_expression(&count)) {
                    db_printf("Count missing\n");
                    db_flush_lex();
                    return;
                }
            } else {
                db_unread_token(t);
                count = -1;
            }
            if ((cmd->flag & DB_CMD_MORE_ARGS) == 0) db_skip_to_eol();
        } else {
            addr = static_cast<db_expr_t>(db_dot);
            count = -1;
            modif[0] = '\0';
        }
    }
    db_last_command = cmd;
    if (cmd == nullptr || cmd->fcn == nullptr) return;
    cmd->fcn(addr, have_addr, count, modif);
    if ((cmd->flag & DB_CMD_SET_DOT) != 0) db_dot = db_prev;
    else db_next = db_dot;
}

void db_command_loop() {
    db_prev = db_next = db_dot;
    db_cmd_loop_done = 0;
    while (!db_cmd_loop_done) {
        (void)db_setjmp(&db_jmpbuf_cmd);
        if (db_cmd_loop_done) break;
        if (db_print_position() != 0) db_printf("\n");
        db_printf("db> ");
        (void)db_read_line();
        // Nobody at the console can answer (muted or absent): the stop ends instead of
        // repeating the last command for ever.
        if (db_input_lost()) {
            db_printf("no console input: continuing\n");
            db_continue_cmd(0, false, -1, "");
            break;
        }
        db_command_line();
    }
}

namespace {

void db_fncall(db_expr_t, bool, db_expr_t, const char*) {
    constexpr int MAXARGS = 11;
    db_expr_t fn_addr, args[MAXARGS] = {};
    if (!db_expression(&fn_addr)) {
        db_printf("Bad function\n");
        db_flush_lex();
        return;
    }
    int t = db_read_token();
    if (t == tLPAREN) {
        int nargs = 0;
        if (db_expression(&args[0])) {
            nargs++;
            while ((t = db_read_token()) == tCOMMA) {
                if (nargs == MAXARGS) {
                    db_printf("Too many arguments\n");
                    db_flush_lex();
                    return;
                }
                if (!db_expression(&args[nargs])) {
                    db_printf("Argument missing\n");
                    db_flush_lex();
                    return;
                }
                nargs++;
            }
            db_unread_token(t);
        }
        if (db_read_token() != tRPAREN) {
            db_printf("?\n");
            db_flush_lex();
            return;
        }
    } else {
        db_unread_token(t);
    }
    db_skip_to_eol();
    using fn10 = db_expr_t (*)(db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t,
                               db_expr_t, db_expr_t, db_expr_t);
    auto func = reinterpret_cast<fn10>(static_cast<uintptr_t>(static_cast<uint32_t>(fn_addr)));
    // A fault in the called function ends this command, as any debugger access does.
    db_nofault = &db_jmpbuf_cmd;
    db_expr_t r = func(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9]);
    db_nofault = nullptr;
    db_printf("%#lr\n", static_cast<long>(r));
}

void db_gdb(db_expr_t, bool, db_expr_t, const char*) {
    if (gdbdev == nullptr) {
        db_printf("No gdb port enabled. Set flag 0x80 on desired port\n");
        db_printf("in your configuration file (currently sio only).\n");
        return;
    }
    boothowto ^= BOOT_REMOTE_DEBUG;
    db_printf("Next trap will enter %s\n",
              (boothowto & BOOT_REMOTE_DEBUG) != 0 ? "GDB remote protocol mode" : "DDB debugger");
}

void db_reset(db_expr_t, bool, db_expr_t, const char*) { cpu_reset(); }

// Writing "ddb" or "gdb" enters the debugger in that mode; reading gives nothing.
int sysctl_debug_enter_debugger(SYSCTL_HANDLER_ARGS) {
    char buf[64] = "";
    int error = sysctl_handle_string(oidp, buf, sizeof buf, req);
    if (error != 0 || req->newptr == nullptr) return error;
    if (strcmp(buf, "ddb") == 0) boothowto &= ~BOOT_REMOTE_DEBUG;
    else if (strcmp(buf, "gdb") == 0 && gdbdev != nullptr) boothowto |= BOOT_REMOTE_DEBUG;
    else return EINVAL;  // "gdb" without a remote port would wait on no line
    Debugger("debug.enter_debugger");
    return 0;
}

}  // namespace

SYSCTL_PROC(_debug, OID_AUTO, enter_debugger, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_debug_enter_debugger, "A");

}  // namespace rk
