// The console: where kernel output goes before and after the terminal drivers attach.
#pragma once

#include "kern/types.h"
#include "tty/ttycom.h"

namespace rk {

struct tty;
struct specinfo;
struct cdevsw;

// A console driver record.
struct consdev {
    const char* cn_name;
    void (*cn_init)(consdev*);
    int (*cn_getc)(consdev*);     // -1 when no character is waiting
    void (*cn_putc)(consdev*, int);
    specinfo* cn_dev;             // the driver's terminal device, null until it has one
};

extern consdev* cn_tab;
extern tty* constty;  // terminal that console output is redirected to, or null
void cninit();
// Once devices exist: the console device's own open and close give way to the node's, so
// that "console" and the device share one terminal. cnuninit undoes it.
void cninit_finish();
void cnuninit();

constexpr int CONS_CDEV_MAJOR = 0;
extern cdevsw cn_cdevsw;  // the "console" node's switch
void cnputc(int c);
int cncheckc();
// Waits for a console key; -1 at once when the console has no input.
int cngetc();

}  // namespace rk
