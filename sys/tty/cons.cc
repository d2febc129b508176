// Console switch: kernel output goes to the console driver in cn_tab.
#include "tty/cons.h"

namespace rk {

consdev* cn_tab;
tty* constty;

void cninit() {
    if (cn_tab != nullptr && cn_tab->cn_init != nullptr) cn_tab->cn_init(cn_tab);
}

void cnputc(int c) {
    if (cn_tab == nullptr) return;
    if (c == '\n') cn_tab->cn_putc(cn_tab, '\r');
    cn_tab->cn_putc(cn_tab, c);
}

int cncheckc() { return cn_tab != nullptr && cn_tab->cn_getc != nullptr ? cn_tab->cn_getc(cn_tab) : -1; }

int cngetc() {
    if (cn_tab == nullptr || cn_tab->cn_getc == nullptr) return -1;
    for (;;) {
        int c = cn_tab->cn_getc(cn_tab);
        if (c != -1) return c;
    }
}

}  // namespace rk
