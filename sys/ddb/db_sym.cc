// Symbols for the debugger: every table asks the kernel linker, so modules' symbols are seen
// beside the kernel's. "table:name" restricts a lookup to one table ("::" is a C++ scope, not
// a table). The kernel's symbols print and read by their names in the code (db_names).
#include "ddb/db_names.h"
#include "ddb/db_sym.h"
#include "kern/linker/linker.h"
#include "kern/linker/linker_preload.h"
#include "kern/systm.h"

namespace rk {

int db_maxoff = 0x10000;
static int db_qualify_ambiguous_names;

static db_symtab db_symtabs[MAXNOSYMTABS];
static int db_nsymtab;
static db_symtab* db_last_symtab;

void db_add_symbol_table(char* start, char* end, const char* name, char* priv) {
    for (int i = 0; i < db_nsymtab; i++)
        if (strcmp(db_symtabs[i].name, name) == 0) return;  // kdb_init may run twice under test
    if (db_nsymtab >= MAXNOSYMTABS) {
        printf("No slots left for %s symbol table", name);
        panic("db_sym.c: db_add_symbol_table");
    }
    db_symtabs[db_nsymtab] = {name, start, end, priv};
    db_nsymtab++;
}

// The kernel's readable names come with its symbol table, which the linker takes at start-up;
// before that the debugger knows no names at all.
static void db_names_take() {
    static bool taken;
    if (taken || linker_kernel_file == nullptr) return;
    taken = true;
    caddr_t kmod = preload_search_by_type("elf kernel");
    caddr_t ssym = preload_search_info(kmod, MODINFO_METADATA | MODINFOMD_SSYM);
    caddr_t esym = preload_search_info(kmod, MODINFO_METADATA | MODINFOMD_ESYM);
    if (ssym == nullptr || esym == nullptr) return;
    uint32_t s, e;
    memcpy(&s, ssym, sizeof s);
    memcpy(&e, esym, sizeof e);
    if (e > s) (void)db_names_attach(reinterpret_cast<const void*>(static_cast<uintptr_t>(s)), e - s);
}

// The per-table hooks: the linker knows every file, so the table does not matter. A name the
// linker does not know may be the code's name of a kernel symbol.
static db_sym_t X_db_lookup(db_symtab*, const char* symstr) {
    c_linker_sym_t sym;
    if (linker_ddb_lookup(symstr, &sym) == 0) return sym;
    db_names_take();
    sym = db_names_lookup(symstr);
    linker_symval val;
    return sym != nullptr && linker_ddb_symbol_values(sym, &val) == 0 ? sym : nullptr;
}

static db_sym_t X_db_search_symbol(db_symtab*, db_addr_t off, db_expr_t* diffp) {
    c_linker_sym_t sym;
    long diff;
    if (linker_ddb_search_symbol(reinterpret_cast<caddr_t>(off), &sym, &diff) != 0) {
        *diffp = static_cast<db_expr_t>(off);
        return nullptr;
    }
    *diffp = static_cast<db_expr_t>(diff);
    return sym;
}

static void X_db_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep) {
    linker_symval lval;
    if (linker_ddb_symbol_values(sym, &lval) != 0) {
        lval.name = nullptr;
        lval.value = nullptr;
    }
    if (namep != nullptr) {
        db_names_take();
        const char* readable = lval.name != nullptr ? db_names_printed(sym) : nullptr;
        *namep = readable != nullptr ? readable : lval.name;
    }
    if (valuep != nullptr) *valuep = static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(lval.value));
}

bool db_eqname(const char* src, const char* dst, int c) {
    if (strcmp(src, dst) == 0) return true;
    return src[0] == c && strcmp(src + 1, dst) == 0;
}

db_sym_t db_lookup(const char* symstr) {
    int istart = 0, iend = db_nsymtab;
    // "table:name": the text before each ":" must name a table, which alone is searched.
    for (const char* cp = symstr; *cp != '\0'; cp++) {
        if (*cp != ':') continue;
        if (cp[1] == ':') {  // a scope of the name: the rest is the name
            cp++;
            continue;
        }
        size_t n = static_cast<size_t>(cp - symstr);
        int i = 0;
        for (; i < db_nsymtab; i++)
            if (strlen(db_symtabs[i].name) == n && strncmp(symstr, db_symtabs[i].name, n) == 0) break;
        if (i == db_nsymtab) db_error("invalid symbol table name");
        istart = i;
        iend = i + 1;
        symstr = cp + 1;
        cp = symstr - 1;
    }
    for (int i = istart; i < iend; i++) {
        if (db_sym_t sp = X_db_lookup(&db_symtabs[i], symstr)) {
            db_last_symtab = &db_symtabs[i];
            return sp;
        }
    }
    return nullptr;
}

bool db_value_of_name(const char* name, db_expr_t* valuep) {
    db_sym_t sym = db_lookup(name);
    if (sym == nullptr) return false;
    db_symbol_values(sym, nullptr, valuep);
    return true;
}

db_sym_t db_search_symbol(db_addr_t val, int, db_expr_t* offp) {
    uint32_t newdiff, diff = ~0u;
    db_sym_t ret = nullptr;
    for (int i = 0; i < db_nsymtab; i++) {
        db_expr_t d;
        db_sym_t sym = X_db_search_symbol(&db_symtabs[i], val, &d);
        newdiff = static_cast<uint32_t>(d);
        if (sym != nullptr && newdiff < diff) {
            db_last_symtab = &db_symtabs[i];
            diff = newdiff;
            ret = sym;
        }
    }
    *offp = static_cast<db_expr_t>(ret != nullptr ? diff : val);
    return ret;
}

bool db_symbol_is_ambiguous(db_sym_t sym) {
    db_names_take();
    if (db_names_ambiguous(sym)) return true;
    const char* name;
    X_db_symbol_values(sym, &name, nullptr);
    if (name == nullptr) return false;
    int found = 0;
    for (int i = 0; i < db_nsymtab; i++)
        if (X_db_lookup(&db_symtabs[i], name) != nullptr && ++found > 1) return true;
    return false;
}

void db_symbol_values(db_sym_t sym, const char** namep, db_expr_t* valuep) {
    if (sym == nullptr) {
        if (namep != nullptr) *namep = nullptr;
        return;
    }
    const char* name;
    X_db_symbol_values(sym, &name, valuep);
    if (namep == nullptr) return;
    if (db_qualify_ambiguous_names && name != nullptr && db_last_symtab != nullptr && db_symbol_is_ambiguous(sym))
        name = db_qualify(sym, db_last_symtab->name);
    *namep = name;
}

const char* db_qualify(db_sym_t sym, const char* symtabname) {
    static char tmp[256];
    const char* name;
    X_db_symbol_values(sym, &name, nullptr);
    snprintf(tmp, sizeof tmp, "%s:%s", symtabname, name != nullptr ? name : "");
    return tmp;
}

void db_printsym(db_expr_t off, int strategy) {
    db_expr_t d;
    db_sym_t cursym = db_search_symbol(static_cast<db_addr_t>(off), strategy, &d);
    const char* name = nullptr;
    db_expr_t value = off;
    db_symbol_values(cursym, &name, &value);
    if (cursym == nullptr) value = off;
    if (value >= -0x400001) {  // not a kernel address: a plain number
        db_printf("%+#lr", static_cast<long>(off));
        return;
    }
    if (name == nullptr || static_cast<uint32_t>(d) >= static_cast<uint32_t>(db_maxoff)) {
        db_printf("%#lr", static_cast<unsigned long>(static_cast<uint32_t>(off)));
        return;
    }
    db_printf("%s", name);
    if (d != 0) db_printf("+%+#lr", static_cast<long>(d));
}

void db_print_loc_and_inst(db_addr_t loc) {
    db_printsym(static_cast<db_expr_t>(loc), DB_SYM_PROC);
    db_printf(":\t");
    (void)db_disasm(loc, true);
}

void kdb_init() { db_add_symbol_table(nullptr, nullptr, "kernel", nullptr); }

}  // namespace rk
