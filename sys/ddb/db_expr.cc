// Expressions over 32-bit values: shifts, then sums, then products, then unary minus and
// indirection, then terms (numbers, symbols, dot and its neighbours, variables, parentheses).
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"

namespace rk {

namespace {

uint32_t u(db_expr_t v) { return static_cast<uint32_t>(v); }
db_expr_t s(uint32_t v) { return static_cast<db_expr_t>(v); }

bool db_term(db_expr_t* valuep) {
    int t = db_read_token();
    switch (t) {
    case tIDENT:
        if (!db_value_of_name(db_tok_string, valuep)) db_error("Symbol not found\n");
        return true;
    case tNUMBER: *valuep = db_tok_number; return true;
    case tDOT: *valuep = s(db_dot); return true;
    case tDOTDOT: *valuep = s(db_prev); return true;
    case tPLUS: *valuep = s(db_next); return true;
    case tDITTO: *valuep = s(db_last_addr); return true;
    case tDOLLAR: return db_get_variable(valuep);
    case tLPAREN:
        if (!db_expression(valuep)) db_error("Syntax error\n");
        if (db_read_token() != tRPAREN) db_error("Syntax error\n");
        return true;
    default: db_unread_token(t); return false;
    }
}

bool db_unary(db_expr_t* valuep) {
    int t = db_read_token();
    if (t == tMINUS) {
        if (!db_unary(valuep)) db_error("Syntax error\n");
        *valuep = s(0u - u(*valuep));
        return true;
    }
    if (t == tSTAR) {
        if (!db_unary(valuep)) db_error("Syntax error\n");
        *valuep = db_get_value(u(*valuep), 4, false);
        return true;
    }
    db_unread_token(t);
    return db_term(valuep);
}

db_expr_t db_mult_op(int t, db_expr_t lhs, db_expr_t rhs) {
    if (t == tSTAR) return s(u(lhs) * u(rhs));
    if (rhs == 0) db_error("Divide by 0\n");
    // Computed in 64 bits: INT32_MIN / -1 would trap the processor, and l + r - 1 of "#"
    // may leave the 32-bit range; the result is cut to 32 bits like every other.
    int64_t l = lhs, r = rhs;
    if (t == tSLASH) return s(static_cast<uint32_t>(l / r));
    if (t == tPCT) return s(static_cast<uint32_t>(l % r));
    return s(static_cast<uint32_t>((l + r - 1) / r * r));
}

bool db_mult_expr(db_expr_t* valuep) {
    db_expr_t lhs, rhs;
    if (!db_unary(&lhs)) return false;
    int t;
    while ((t = db_read_token()) == tSTAR || t == tSLASH || t == tPCT || t == tHASH) {
        if (!db_term(&rhs)) db_error("Syntax error\n");
        lhs = db_mult_op(t, lhs, rhs);
    }
    db_unread_token(t);
    *valuep = lhs;
    return true;
}

bool db_add_expr(db_expr_t* valuep) {
    db_expr_t lhs, rhs;
    if (!db_mult_expr(&lhs)) return false;
    int t;
    while ((t = db_read_token()) == tPLUS || t == tMINUS) {
        if (!db_mult_expr(&rhs)) db_error("Syntax error\n");
        lhs = t == tPLUS ? s(u(lhs) + u(rhs)) : s(u(lhs) - u(rhs));
    }
    db_unread_token(t);
    *valuep = lhs;
    return true;
}

bool db_shift_expr(db_expr_t* valuep) {
    db_expr_t lhs, rhs;
    if (!db_add_expr(&lhs)) return false;
    int t;
    while ((t = db_read_token()) == tSHIFT_L || t == tSHIFT_R) {
        if (!db_add_expr(&rhs)) db_error("Syntax error\n");
        if (rhs < 0) db_error("Negative shift amount\n");
        int n = rhs % 32;
        lhs = t == tSHIFT_L ? s(u(lhs) << n) : s(u(lhs) >> n);
    }
    db_unread_token(t);
    *valuep = lhs;
    return true;
}

}  // namespace

int db_expression(db_expr_t* valuep) { return db_shift_expr(valuep) ? 1 : 0; }

}  // namespace rk
