// The inspection commands: print, examine, search and write, over guarded memory access.
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

static const uint32_t db_extend[] = {0, 0xffffff80u, 0xffff8000u, 0xff800000u};
static char db_print_format = 'x';
static char db_examine_format[TOK_STRING_SIZE] = "x";

db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed) {
    char data[4];
    if (size < 1 || size > 4) size = 4;
    db_read_bytes(addr, static_cast<size_t>(size), data);
    uint32_t value = 0;
    for (int i = size; i-- > 0;) value = (value << 8) + static_cast<u_char>(data[i]);
    if (is_signed && size < 4 && (value & db_extend[size]) != 0) value |= db_extend[size];
    return static_cast<db_expr_t>(value);
}

void db_put_value(db_addr_t addr, int size, db_expr_t value) {
    char data[4];
    if (size < 1 || size > 4) size = 4;
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < size; i++, v >>= 8) data[i] = static_cast<char>(v & 0xff);
    db_write_bytes(addr, static_cast<size_t>(size), data);
}

static void db_print_char(int c) {
    if (c >= ' ' && c <= '~') db_printf("%c", c);
    else db_printf("\\%03o", c & 0xff);
}

static void db_examine(db_addr_t addr, const char* fmt, int count) {
    while (--count >= 0) {
        int size = 4, width = 16;
        for (const char* fp = fmt; *fp != '\0'; fp++) {
            int c = *fp;
            switch (c) {
            case 'b': size = 1; width = 4; continue;
            case 'h': size = 2; width = 8; continue;
            case 'l': size = 4; width = 16; continue;
            case 'g': size = 8; width = 32; continue;
            case 'a':
                if (db_print_position() != 0) db_printf("\n");
                db_prev = addr;
                db_printsym(static_cast<db_expr_t>(addr), DB_SYM_ANY);
                db_printf(":\t");
                continue;
            default: break;
            }
            if (db_print_position() == 0) {
                db_printsym(static_cast<db_expr_t>(addr), DB_SYM_ANY);
                db_printf(":\t");
                db_prev = addr;
            }
            // An 8-byte item shows its two words, high then low; a value holds only 4 bytes.
            auto item = [&](const char* f, bool sgn) {
                if (size == 8) {
                    db_expr_t lo = db_get_value(addr, 4, false), hi = db_get_value(addr + 4, 4, false);
                    db_printf("%08lx%08lx ", static_cast<unsigned long>(hi), static_cast<unsigned long>(lo));
                    addr += 8;
                    return;
                }
                db_expr_t value = db_get_value(addr, size, sgn);
                addr += static_cast<db_addr_t>(size);
                db_printf(f, width, static_cast<long>(value));
            };
            switch (c) {
            case 'r': item("%+-*lr", true); break;
            case 'x': item("%-*lx", false); break;
            case 'z': item("%-*lz", true); break;
            case 'd': item("%-*ld", true); break;
            case 'u': item("%-*lu", false); break;
            case 'o': item("%-*lo", false); break;
            case 'c': db_print_char(db_get_value(addr, 1, false)); addr++; break;
            case 's':
                for (;;) {
                    db_expr_t v = db_get_value(addr, 1, false);
                    addr++;
                    if (v == 0) break;
                    db_print_char(v);
                }
                break;
            case 'i': addr = db_disasm(addr, false); break;
            case 'I': addr = db_disasm(addr, true); break;
            default: break;
            }
            if (db_print_position() != 0) db_end_line();
        }
    }
    if (db_print_position() != 0) db_printf("\n");
    db_next = addr;
}

void db_examine_cmd(db_expr_t addr, bool, db_expr_t count, const char* modif) {
    if (modif[0] != '\0') strlcpy(db_examine_format, modif, sizeof db_examine_format);
    if (count == -1) count = 1;
    db_examine(static_cast<db_addr_t>(addr), db_examine_format, count);
}

void db_print_cmd(db_expr_t addr, bool, db_expr_t, const char* modif) {
    if (modif[0] != '\0') db_print_format = modif[0];
    auto v = static_cast<long>(addr);
    switch (db_print_format) {
    case 'a': db_printsym(addr, DB_SYM_ANY); break;
    case 'r': db_printf("%+11lr", v); break;
    case 'x': db_printf("%8lx", static_cast<unsigned long>(static_cast<uint32_t>(addr))); break;
    case 'z': db_printf("%8lz", v); break;
    case 'd': db_printf("%11ld", v); break;
    case 'u': db_printf("%11lu", static_cast<unsigned long>(static_cast<uint32_t>(addr))); break;
    case 'o': db_printf("%16lo", static_cast<unsigned long>(static_cast<uint32_t>(addr))); break;
    case 'c': db_print_char(addr & 0xff); break;
    default: break;
    }
    db_printf("\n");
}

static void db_search(db_addr_t addr, int size, db_expr_t value, db_expr_t mask, u_int count) {
    while (count-- != 0) {
        db_prev = addr;
        if ((db_get_value(addr, size, false) & mask) == value) break;
        addr += static_cast<db_addr_t>(size);
    }
    db_next = addr;
}

void db_search_cmd(db_expr_t, bool, db_expr_t, const char*) {
    int size = 4;
    int t = db_read_token();
    if (t == tSLASH) {
        t = db_read_token();
        if (t != tIDENT) db_error("Bad modifier\n");
        if (strcmp(db_tok_string, "b") == 0) size = 1;
        else if (strcmp(db_tok_string, "h") == 0) size = 2;
        else if (strcmp(db_tok_string, "l") == 0) size = 4;
        else db_error("Bad modifier\n");
    } else {
        db_unread_token(t);
    }
    db_expr_t addr, value, mask, count;
    if (!db_expression(&addr)) db_error("Address missing\n");
    if (!db_expression(&value)) db_error("Value missing\n");
    if (!db_expression(&mask)) mask = -1;
    t = db_read_token();
    if (t == tCOMMA) {
        if (!db_expression(&count)) db_error("Count missing\n");
    } else {
        db_unread_token(t);
        count = -1;
    }
    db_skip_to_eol();
    db_search(static_cast<db_addr_t>(addr), size, value, mask, static_cast<u_int>(count));
}

void db_write_cmd(db_expr_t address, bool, db_expr_t, const char* modif) {
    auto addr = static_cast<db_addr_t>(address);
    int size = 4;
    if (modif[0] == 'b' && modif[1] == '\0') size = 1;
    else if (modif[0] == 'h' && modif[1] == '\0') size = 2;
    else if (modif[0] != '\0' && strcmp(modif, "l") != 0) db_error("Unknown size\n");
    bool wrote = false;
    db_expr_t new_value;
    while (db_expression(&new_value)) {
        db_expr_t old_value = db_get_value(addr, size, false);
        db_printsym(static_cast<db_expr_t>(addr), DB_SYM_ANY);
        db_printf("\t\t%#8lr\t=\t%#8lr\n", static_cast<long>(old_value), static_cast<long>(new_value));
        db_put_value(addr, size, new_value);
        db_prev = addr;
        addr += static_cast<db_addr_t>(size);
        wrote = true;
    }
    if (!wrote) db_error("Nothing written.\n");
    db_next = addr;
    db_skip_to_eol();
}

void db_show_regs(db_expr_t, bool, db_expr_t, const char*) {
    for (db_variable* v = db_regs; v < db_eregs; v++) {
        db_expr_t value;
        db_read_variable(v, &value);
        db_printf("%-12s%#10lr", v->name, static_cast<long>(value));
        db_expr_t offset;
        const char* name;
        db_symbol_values(db_search_symbol(static_cast<db_addr_t>(value), DB_SYM_EXTERN, &offset), &name, nullptr);
        if (name != nullptr && static_cast<uint32_t>(offset) <= static_cast<uint32_t>(db_maxoff) && offset != value) {
            db_printf("\t%s", name);
            if (offset != 0) db_printf("+%+#lr", static_cast<long>(offset));
        }
        db_printf("\n");
    }
    db_print_loc_and_inst(ddb_regs.tf_eip);
}

}  // namespace rk
