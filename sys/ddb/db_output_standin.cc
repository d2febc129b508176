// Stand-in: debugger output waits for the debugger's output layer; the console only until then.
#include "ddb/ddb.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

static void db_putc(int c, void*) {
    if (c != '\0') cnputc(c);
}

int db_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kvprintf(fmt, db_putc, nullptr, 16, ap);
    va_end(ap);
    return n;
}

}  // namespace rk
