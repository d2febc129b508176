// Breakpoints: a table of 100 records, planted as int3 bytes only while the system runs
// freely, so memory the debugger shows never holds a planted byte.
#include "ddb/db_command.h"
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int NBREAKPOINTS = 100;
constexpr char BKPT_INST = static_cast<char>(0xcc);

struct db_breakpoint {
    db_addr_t address;
    int init_count;
    int count;
    char bkpt_inst;  // the byte the breakpoint replaces
    db_breakpoint* link;
};

db_breakpoint db_break_table[NBREAKPOINTS];
db_breakpoint* db_next_free_breakpoint = db_break_table;
db_breakpoint* db_free_breakpoints;
db_breakpoint* db_breakpoint_list;
bool db_breakpoints_inserted;

db_breakpoint* db_breakpoint_alloc() {
    db_breakpoint* bkpt = db_free_breakpoints;
    if (bkpt != nullptr) {
        db_free_breakpoints = bkpt->link;
        return bkpt;
    }
    if (db_next_free_breakpoint == db_break_table + NBREAKPOINTS) {
        db_printf("All breakpoints used.\n");
        return nullptr;
    }
    return db_next_free_breakpoint++;
}

void db_breakpoint_free(db_breakpoint* bkpt) {
    bkpt->link = db_free_breakpoints;
    db_free_breakpoints = bkpt;
}

db_breakpoint* db_find_breakpoint(db_addr_t addr) {
    for (db_breakpoint* b = db_breakpoint_list; b != nullptr; b = b->link)
        if (b->address == addr) return b;
    return nullptr;
}

void db_set_breakpoint(db_addr_t addr, int count) {
    char probe;
    db_read_bytes(addr, 1, &probe);  // an unreadable address fails now, not when planted
    if (db_find_breakpoint(addr) != nullptr) {
        db_printf("Already set.\n");
        return;
    }
    db_breakpoint* bkpt = db_breakpoint_alloc();
    if (bkpt == nullptr) {
        db_printf("Too many breakpoints.\n");
        return;
    }
    *bkpt = {addr, count, count, 0, db_breakpoint_list};
    db_breakpoint_list = bkpt;
}

void db_delete_breakpoint(db_addr_t addr) {
    for (db_breakpoint** prev = &db_breakpoint_list; *prev != nullptr; prev = &(*prev)->link) {
        if ((*prev)->address == addr) {
            db_breakpoint* bkpt = *prev;
            *prev = bkpt->link;
            db_breakpoint_free(bkpt);
            return;
        }
    }
    db_printf("Not set.\n");
}

}  // namespace

// Called at every entry and by the stop decision: every planted byte goes back.
void db_clear_breakpoints() {
    if (!db_breakpoints_inserted) return;
    for (db_breakpoint* b = db_breakpoint_list; b != nullptr; b = b->link) db_write_bytes(b->address, 1, &b->bkpt_inst);
    db_breakpoints_inserted = false;
}

void db_set_breakpoints() {
    if (db_breakpoints_inserted) return;
    for (db_breakpoint* b = db_breakpoint_list; b != nullptr; b = b->link) {
        db_read_bytes(b->address, 1, &b->bkpt_inst);
        db_write_bytes(b->address, 1, &BKPT_INST);
    }
    db_breakpoints_inserted = true;
}

bool db_breakpoint_here(db_addr_t pc, bool* stop) {
    db_breakpoint* bkpt = db_find_breakpoint(pc);
    if (bkpt == nullptr) return false;
    if (stop != nullptr) {
        *stop = --bkpt->count <= 0;
        if (*stop) bkpt->count = bkpt->init_count;
    }
    return true;
}

void db_breakpoint_cmd(db_expr_t addr, bool, db_expr_t count, const char*) {
    if (count == -1) count = 1;
    db_set_breakpoint(static_cast<db_addr_t>(addr), count);
}

void db_delete_cmd(db_expr_t addr, bool, db_expr_t, const char*) { db_delete_breakpoint(static_cast<db_addr_t>(addr)); }

void db_listbreak_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_breakpoint_list == nullptr) {
        db_printf("No breakpoints set\n");
        return;
    }
    db_printf(" Map      Count    Address\n");
    for (db_breakpoint* b = db_breakpoint_list; b != nullptr; b = b->link) {
        db_printf("%s%8p %5d    ", "*", db_map_addr(b->address), b->init_count);
        db_printsym(static_cast<db_expr_t>(b->address), DB_SYM_PROC);
        db_printf("\n");
    }
}

}  // namespace rk
