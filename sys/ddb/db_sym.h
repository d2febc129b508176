// The debugger's symbols (from the kernel linker: the kernel's table and every module's) and
// its variables (settings and the stop's registers).
#pragma once

#include "ddb/ddb.h"

namespace rk {

using db_sym_t = const void*;  // a linker symbol; null is none
constexpr db_expr_t DB_SYM_ANY = 0, DB_SYM_EXTERN = 1, DB_SYM_PROC = 2;

struct db_symtab {
    const char* name;
    char* start;
    char* end;
    char* priv;
};
constexpr int MAXNOSYMTABS = 3;

extern int db_maxoff;

void db_add_symbol_table(char* start, char* end, const char* name, char* priv);
db_sym_t db_lookup(const char* name);
bool db_value_of_name(const char* name, db_expr_t* valuep);
db_sym_t db_search_symbol(db_addr_t val, int strategy, db_expr_t* offp);
// The name is the one the code uses (db_names) where the kernel's table has it.
void db_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep);
// True when the symbol's printed name is qualified because another symbol (in this table or
// another) would print the same.
bool db_symbol_is_ambiguous(db_sym_t sym);
// "table:name" in a static buffer.
const char* db_qualify(db_sym_t sym, const char* symtabname);
void db_printsym(db_expr_t off, int strategy);
bool db_eqname(const char* src, const char* dst, int c);
// The location as a symbol, ":\t", then the instruction there.
void db_print_loc_and_inst(db_addr_t loc);
// Prints one instruction and returns the address after it.
db_addr_t db_disasm(db_addr_t loc, bool altfmt);

// A debugger variable: a word, or an access function (op 0 reads, 1 writes).
struct db_variable {
    const char* name;
    db_expr_t* valuep;
    int (*fcn)(db_variable* vp, db_expr_t* valuep, int op);
};
// Reads an identifier naming a variable; db_error when none.
db_variable* db_find_variable();
bool db_get_variable(db_expr_t* valuep);
void db_read_variable(db_variable* vp, db_expr_t* valuep);
void db_write_variable(db_variable* vp, db_expr_t* valuep);
extern db_variable db_regs[];
extern db_variable* db_eregs;

}  // namespace rk
