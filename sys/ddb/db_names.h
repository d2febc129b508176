// The names of the kernel's symbols as written in the code: the part the build adds to the
// kernel's symbol block after its ELF symbols and strings (tools/ksyms.py). Without that part
// every name is the symbol table's own (mangled).
#pragma once

#include "ddb/db_sym.h"

namespace rk {

// Takes the names from a symbol block {size, symbols, size, strings, size, names}; false (and
// no names) when the block has no well-formed names part.
bool db_names_attach(const void* block, size_t len);
void db_names_detach();
// The name to print for a symbol of the block: its short name, or the qualified one when
// another symbol has the same short name. Null for other symbols and for unmangled names.
const char* db_names_printed(db_sym_t sym);
// The short name ("tsleep", "Cond::wait"); null as above.
const char* db_names_short(db_sym_t sym);
// True when another symbol of the block has the same short name.
bool db_names_ambiguous(db_sym_t sym);
// A defined symbol printed as `name`, else one whose short name is `name` less a leading
// "rk::"; the first in table order. Null when none.
db_sym_t db_names_lookup(const char* name);

}  // namespace rk
