// Watchpoints: ranges of kernel memory whose pages are write-protected while the system runs
// freely. A write into a protected page stops (inside a range) or goes on silently (elsewhere
// on the page); either way the protection is lifted for that one write and set again after.
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int NWATCHPOINTS = 100;

struct db_watchpoint {
    db_addr_t loaddr;
    db_addr_t hiaddr;  // exclusive
    db_watchpoint* link;
};

db_watchpoint db_watch_table[NWATCHPOINTS];
db_watchpoint* db_next_free_watchpoint = db_watch_table;
db_watchpoint* db_free_watchpoints;
db_watchpoint* db_watchpoint_list;
bool db_watchpoints_inserted;

db_watchpoint* db_watchpoint_alloc() {
    db_watchpoint* w = db_free_watchpoints;
    if (w != nullptr) {
        db_free_watchpoints = w->link;
        return w;
    }
    if (db_next_free_watchpoint == db_watch_table + NWATCHPOINTS) {
        db_printf("All watchpoints used.\n");
        return nullptr;
    }
    return db_next_free_watchpoint++;
}

void db_set_watchpoint(db_addr_t addr, db_expr_t size) {
    db_addr_t hi = addr + static_cast<db_addr_t>(size);
    // An empty or wrapping range would protect no page or every one.
    if (size <= 0 || hi < addr) {
        db_printf("Bad size.\n");
        return;
    }
    for (db_watchpoint* w = db_watchpoint_list; w != nullptr; w = w->link) {
        if (w->loaddr == addr && w->hiaddr == hi) {
            db_printf("Already set.\n");
            return;
        }
    }
    db_watchpoint* w = db_watchpoint_alloc();
    if (w == nullptr) {
        db_printf("Too many watchpoints.\n");
        return;
    }
    *w = {addr, hi, db_watchpoint_list};
    db_watchpoint_list = w;
    db_watchpoints_inserted = false;
}

void db_delete_watchpoint(db_addr_t addr) {
    for (db_watchpoint** prev = &db_watchpoint_list; *prev != nullptr; prev = &(*prev)->link) {
        db_watchpoint* w = *prev;
        if (addr >= w->loaddr && addr < w->hiaddr) {
            *prev = w->link;
            w->link = db_free_watchpoints;
            db_free_watchpoints = w;
            return;
        }
    }
    db_printf("Not set.\n");
}

}  // namespace

void db_set_watchpoints() {
    if (db_watchpoints_inserted) return;
    for (db_watchpoint* w = db_watchpoint_list; w != nullptr; w = w->link) db_md_protect_range(w->loaddr, w->hiaddr);
    db_watchpoints_inserted = true;
}

// Lifts the protection for real: a deleted watchpoint must not leave its pages read-only.
void db_clear_watchpoints() {
    db_md_unprotect_all();
    db_watchpoints_inserted = false;
}

bool db_watchpoints_planted() { return db_watchpoints_inserted; }

bool db_watch_covers(db_addr_t addr) {
    for (db_watchpoint* w = db_watchpoint_list; w != nullptr; w = w->link)
        if (addr >= w->loaddr && addr < w->hiaddr) return true;
    return false;
}

void db_watchpoint_cmd(db_expr_t addr, bool, db_expr_t, const char*) {
    db_expr_t size;
    if (!db_expression(&size)) size = 4;
    db_skip_to_eol();
    db_set_watchpoint(static_cast<db_addr_t>(addr), size);
}

void db_deletewatch_cmd(db_expr_t addr, bool, db_expr_t, const char*) { db_delete_watchpoint(static_cast<db_addr_t>(addr)); }

void db_listwatch_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_watchpoint_list == nullptr) {
        db_printf("No watchpoints set\n");
        return;
    }
    db_printf(" Map        Address  Size\n");
    for (db_watchpoint* w = db_watchpoint_list; w != nullptr; w = w->link)
        db_printf("%s%8p  %8lx  %lx\n", "*", db_map_addr(w->loaddr), static_cast<unsigned long>(w->loaddr),
                  static_cast<unsigned long>(w->hiaddr - w->loaddr));
}

DB_SHOW_COMMAND(watches, db_show_watches) { db_listwatch_cmd(addr, have_addr, count, modif); }

}  // namespace rk
