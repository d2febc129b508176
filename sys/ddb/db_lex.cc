// The tokenizer over the command line: numbers in the debugger's radix (0o, 0t, 0x pick
// another), identifiers with ":" and "\" escapes, and the punctuation of expressions.
#include "ddb/db_lex.h"
#include "kern/systm.h"

namespace rk {

db_expr_t db_tok_number;
char db_tok_string[TOK_STRING_SIZE];

static char db_line[DB_LINE_SIZE];
static const char* db_lp;
static const char* db_endlp;
static int db_look_char;
static int db_look_token;

void db_set_line(const char* start, const char* end) {
    db_lp = start;
    db_endlp = end;
    db_look_char = 0;
    db_look_token = 0;
}

int db_read_line() {
    int i = db_readline(db_line, DB_LINE_SIZE);
    if (i == 0) return 0;
    db_set_line(db_line, db_line + i);
    return i;
}

static int db_read_char() {
    if (db_look_char != 0) {
        int c = db_look_char;
        db_look_char = 0;
        return c;
    }
    if (db_lp == nullptr || db_lp >= db_endlp) return -1;
    return static_cast<u_char>(*db_lp++);
}

static void db_unread_char(int c) { db_look_char = c; }

void db_unread_token(int t) { db_look_token = t; }

void db_flush_lex() {
    db_lp = db_endlp;
    db_look_char = 0;
    db_look_token = 0;
}

static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }

static int digit_value(int c, int radix) {
    int d = -1;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && d < radix ? d : -1;
}

static int db_lex_number(int c) {
    int r = db_radix;
    if (c == '0') {
        c = db_read_char();
        if (c == 'O' || c == 'o') r = 8;
        else if (c == 'T' || c == 't') r = 10;
        else if (c == 'X' || c == 'x') r = 16;
        else {
            db_unread_char(c);
            c = '0';
        }
        if (c != '0') c = db_read_char();
    }
    // A radix set below 2 through the variable would never end a number: use 10 then.
    if (r < 2 || r > 16) r = 10;
    uint32_t v = 0;
    for (int d; (d = digit_value(c, r)) >= 0; c = db_read_char()) v = v * static_cast<uint32_t>(r) + static_cast<uint32_t>(d);
    if (is_letter(c) || is_digit(c) || c == '_') {
        db_error("Bad character in number\n");
    }
    db_unread_char(c);
    db_tok_number = static_cast<db_expr_t>(v);
    return tNUMBER;
}

static int db_lex_ident(int c) {
    char* cp = db_tok_string;
    for (;;) {
        if (c == '\\') {
            c = db_read_char();
            if (c == '\n' || c == -1) db_error("Bad escape\n");
        }
        *cp++ = static_cast<char>(c);
        if (cp == db_tok_string + TOK_STRING_SIZE) db_error("String too long\n");
        c = db_read_char();
        if (!(is_letter(c) || is_digit(c) || c == '_' || c == '\\' || c == ':')) break;
    }
    *cp = '\0';
    db_unread_char(c);
    return tIDENT;
}

static int db_lex() {
    int c = db_read_char();
    while (c != -1 && c != '\n' && (c <= ' ' || c > '~')) c = db_read_char();
    if (c == '\n' || c == -1) return tEOL;
    if (is_digit(c)) return db_lex_number(c);
    if (is_letter(c) || c == '_' || c == '\\') return db_lex_ident(c);
    switch (c) {
    case '+': return tPLUS;
    case '-': return tMINUS;
    case '.': {
        int n = db_read_char();
        if (n == '.') return tDOTDOT;
        db_unread_char(n);
        return tDOT;
    }
    case '*': return tSTAR;
    case '/': return tSLASH;
    case '=': return tEQ;
    case '(': return tLPAREN;
    case ')': return tRPAREN;
    case '%': return tPCT;
    case '#': return tHASH;
    case ',': return tCOMMA;
    case '"': return tDITTO;
    case '$': return tDOLLAR;
    case '!': return tEXCL;
    case '<':
    case '>': {
        int n = db_read_char();
        if (n == c) return c == '<' ? tSHIFT_L : tSHIFT_R;
        db_unread_char(n);
        break;
    }
    default: break;
    }
    db_printf("Bad character\n");
    db_flush_lex();
    return tBAD;
}

int db_read_token() {
    if (db_look_token != 0) {
        int t = db_look_token;
        db_look_token = 0;
        return t;
    }
    return db_lex();
}

void db_skip_to_eol() {
    while (db_read_token() != tEOL) {}
}

}  // namespace rk
