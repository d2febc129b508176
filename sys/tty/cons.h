// The console: where kernel output goes before and after the terminal drivers attach.
#pragma once

#include "kern/types.h"

namespace rk {

struct tty;

// A console driver record.
struct consdev {
    const char* cn_name;
    void (*cn_init)(consdev*);
    int (*cn_getc)(consdev*);     // -1 when no character is waiting
    void (*cn_putc)(consdev*, int);
};

extern consdev* cn_tab;
extern tty* constty;  // terminal that console output is redirected to, or null
void cninit();
void cnputc(int c);
int cncheckc();
// Waits for a console key; -1 at once when the console has no input.
int cngetc();

}  // namespace rk
