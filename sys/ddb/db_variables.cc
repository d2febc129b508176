// Debugger variables: the settings (radix, maxoff, maxwidth, tabstops), searched first, then
// the stop's registers, and the "set" command that writes them.
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

db_regs_t ddb_regs;

namespace {

db_expr_t* word(uint32_t* p) { return reinterpret_cast<db_expr_t*>(p); }

db_variable db_vars[] = {
    {"radix", &db_radix, nullptr},
    {"maxoff", &db_maxoff, nullptr},
    {"maxwidth", &db_max_width, nullptr},
    {"tabstops", &db_tab_stop_width, nullptr},
};

}  // namespace

db_variable db_regs[] = {
    {"cs", word(&ddb_regs.tf_cs), nullptr},   {"ds", word(&ddb_regs.tf_ds), nullptr},
    {"es", word(&ddb_regs.tf_es), nullptr},   {"fs", word(&ddb_regs.tf_fs), nullptr},
    {"ss", word(&ddb_regs.tf_ss), nullptr},   {"eax", word(&ddb_regs.tf_eax), nullptr},
    {"ecx", word(&ddb_regs.tf_ecx), nullptr}, {"edx", word(&ddb_regs.tf_edx), nullptr},
    {"ebx", word(&ddb_regs.tf_ebx), nullptr}, {"esp", word(&ddb_regs.tf_esp), nullptr},
    {"ebp", word(&ddb_regs.tf_ebp), nullptr}, {"esi", word(&ddb_regs.tf_esi), nullptr},
    {"edi", word(&ddb_regs.tf_edi), nullptr}, {"eip", word(&ddb_regs.tf_eip), nullptr},
    {"efl", word(&ddb_regs.tf_eflags), nullptr},
};
db_variable* db_eregs = db_regs + sizeof db_regs / sizeof db_regs[0];

db_variable* db_find_variable() {
    if (db_read_token() == tIDENT) {
        for (db_variable& v : db_vars)
            if (strcmp(v.name, db_tok_string) == 0) return &v;
        for (db_variable* v = db_regs; v < db_eregs; v++)
            if (strcmp(v->name, db_tok_string) == 0) return v;
    }
    db_error("Unknown variable\n");
}

bool db_get_variable(db_expr_t* valuep) {
    db_read_variable(db_find_variable(), valuep);
    return true;
}

void db_read_variable(db_variable* vp, db_expr_t* valuep) {
    if (vp->fcn != nullptr) (void)vp->fcn(vp, valuep, 0);
    else *valuep = *vp->valuep;
}

void db_write_variable(db_variable* vp, db_expr_t* valuep) {
    if (vp->fcn != nullptr) (void)vp->fcn(vp, valuep, 1);
    else *vp->valuep = *valuep;
}

void db_set_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_read_token() != tDOLLAR) db_error("Unknown variable\n");
    db_variable* vp = db_find_variable();
    int t = db_read_token();
    if (t != tEQ) db_unread_token(t);
    db_expr_t value;
    if (!db_expression(&value)) db_error("No value\n");
    if (db_read_token() != tEOL) db_error("?\n");
    db_write_variable(vp, &value);
}

}  // namespace rk
