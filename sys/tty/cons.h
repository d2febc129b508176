// The console: where kernel output goes before and after the terminal drivers attach.
#pragma once

#include "kern/linker/linker_set.h"
#include "kern/types.h"
#include "tty/ttycom.h"

namespace rk {

struct tty;
struct specinfo;
struct cdevsw;

// A console driver record; drivers offer theirs with CONS_DRIVER.
struct consdev {
    const char* cn_name;
    void (*cn_init)(consdev*);    // make it the console
    int (*cn_checkc)(consdev*);   // -1 when no character is waiting
    void (*cn_putc)(consdev*, int);
    specinfo* cn_dev;             // the driver's terminal device, null until it has one
    void (*cn_probe)(consdev*);   // sets cn_pri and cn_dev; null: always usable at cn_pri
    void (*cn_term)(consdev*);    // stop being the console; may be null
    int (*cn_getc)(consdev*);     // waits for a character; null: cn_checkc until one comes
    void (*cn_dbctl)(consdev*, int on);  // the debugger enters (1) and leaves (0); may be null
    int16_t cn_pri;               // 0 or less: not usable; the highest wins
    // A screen that shows the console beside the chosen driver: it gets the kernel's output
    // through cn_putc and what programs write to "console" through cn_write. Null: only as
    // the chosen console.
    void (*cn_write)(consdev*, const char* buf, int len);
};

#define CONS_DRIVER(cd) DATA_SET(cons_set, cd)

extern consdev* cn_tab;
extern int cons_unavail;  // the console screen is held by a process: no local debugger
extern int cn_mute;   // 1: the console is silent and gives no input, except to the debugger
extern tty* constty;  // terminal that console output is redirected to, or null
// Chooses the console among the drivers offered (the first of the highest priority above 0);
// every other usable driver with a cn_write entry follows it.
void cninit();
constexpr int CN_MAX_FOLLOWERS = 4;
extern consdev* cn_followers[CN_MAX_FOLLOWERS];
extern int cn_nfollowers;
// Once devices exist: the console device's own open and close give way to the node's, so
// that "console" and the device share one terminal. cnuninit undoes it.
void cninit_finish();
void cnuninit();

constexpr int CONS_CDEV_MAJOR = 0;
extern cdevsw cn_cdevsw;  // the "console" node's switch
void cnputc(int c);
int cncheckc();
// Waits for a console key, CR read as NL. -1 at once when there is no console or it is muted:
// the key is then left to the console's terminal, and a caller waiting for a key must take
// -1 as "nobody can answer" rather than ask again.
int cngetc();
// The debugger enters (on != 0) and leaves; nested entries reach the driver once each way.
void cndbctl(int on);

}  // namespace rk
