// The serial console and the remote debugger's port, as the polled side sees them: which
// units they are, the console speed, and the character routines the debugger stub uses.
#pragma once

#include "kern/types.h"

namespace rk {

struct specinfo;

constexpr int SIO_CDEV_MAJOR = 28;
constexpr int SIO_FLAG_NOFIFO = 0x2, SIO_FLAG_CONSOLE = 0x10, SIO_FLAG_FORCE_CONSOLE = 0x20,
              SIO_FLAG_RESERVED = 0x40, SIO_FLAG_GDB = 0x80;

extern int comconsole;       // unit of the console port, -1 none
extern int comdefaultrate;   // the console speed
extern int siogdbunit;       // unit of the debugger port, -1 none
extern specinfo* gdbdev;     // the debugger port's device, null none
int gdb_getc();              // waits
void gdb_putc(int c);

// The console's port base, 0 without a serial console (the driver's attach asks).
int siocn_port();

}  // namespace rk
