// Running a user test program in the test kernel before program execution exists: a
// hand-built process whose address space holds the program at its ELF addresses enters user
// mode through the system-call return and ends through the exit stand-in.
#pragma once

#include "kern/types.h"

namespace rk::ktest {

struct user_image {
    const char* name;
    const uint8_t* start;
    const uint8_t* end;
};

struct user_outcome {
    int wstatus;      // exit value << 8 | terminating signal
    uint32_t tf_err;  // the error word of the process's last trap or call frame
    int sig;          // the last signal a trap raised, and its code
    uint32_t code;
};

// Runs the program with the arguments (argv[0] is the name) as process 1.
user_outcome user_run(const user_image& img, const char* const* argv, int argc);

}  // namespace rk::ktest
