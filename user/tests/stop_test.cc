// A program whose only system calls are getpid and the exit, so that the stop-event scenario
// knows every stop it makes.
#include "rk_libc.h"

extern "C" int getpid(void);

extern "C" int main() { return getpid() > 0 ? 0 : 1; }
