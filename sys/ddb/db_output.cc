// The debugger's output: the console through cnputc, with the column tracked and blanks held
// back until something visible follows them, so no line ever ends in blanks.
#include "ddb/ddb.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

int db_radix = 16;
int db_max_width = 79;
int db_tab_stop_width = 8;
int db_indent;

static int db_output_position;  // the column, 0 at the start of a line
static int db_last_non_space;   // the column after the last character really sent

void db_force_whitespace() {
    while (db_last_non_space < db_output_position) {
        cnputc(' ');
        db_last_non_space++;
    }
}

void db_putchar(int c) {
    if (c > ' ' && c <= '~') {
        db_force_whitespace();
        cnputc(c);
        db_output_position++;
        db_last_non_space = db_output_position;
    } else if (c == ' ') {
        db_output_position++;
    } else if (c == '\t') {
        // A zero or negative width set through the variable must not divide by zero.
        int w = db_tab_stop_width > 0 ? db_tab_stop_width : 1;
        db_output_position = (db_output_position + w) / w * w;
    } else if (c == '\n' || c == '\r') {
        cnputc(c);
        db_output_position = 0;
        db_last_non_space = 0;
    } else if (c == 7) {
        cnputc(c);
    }
}

int db_print_position() { return db_output_position; }

void db_end_line() {
    if (db_output_position >= db_max_width) db_printf("\n");
}

static void db_putchar_fn(int c, void*) { db_putchar(c); }

static int db_vprintf(const char* fmt, va_list ap) { return kvprintf(fmt, db_putchar_fn, nullptr, db_radix, ap); }

int db_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = db_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int db_iprintf(const char* fmt, ...) {
    for (int i = db_indent; i >= 8; i -= 8) db_printf("\t");
    for (int i = db_indent % 8; i > 0; i--) db_printf(" ");
    va_list ap;
    va_start(ap, fmt);
    int n = db_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace rk
