// Mastership between two routing engines: user space decides through hw.re.mastership; the
// kernel claims or gives up the grant in the control board's FPGA, keeps the claim alive with
// a 5-second refresh, and has the internal transport deliver the chassis server's traffic to
// this engine while it is master. The sysctl handler runs in process context and sleeps
// during a claim; the refresh and the keepalive run from callouts.
#pragma once

#include "kern/types.h"

namespace rk {

// The board's FPGA window (byte offsets; width 1 or 4), installed by the control-board driver.
struct crv_fpga_ops {
    uint32_t (*read)(uint32_t off, int width);
    void (*write)(uint32_t off, int width, uint32_t v);
};
extern const crv_fpga_ops* crv_fpga;

enum : int { RLNQ_KEEPALIVE = 1, RLNQ_VOLUNTARY = 2, RLNQ_SHUTDOWN = 3 };
const char* rlnq_str(int reason);

extern int not_master;
// The claim's and the MCS release's sleep (tsleep; tests replace it).
extern int (*crv_mship_sleep)(const void* chan, int pri, const char* wmesg, int timo);

void mastership_init();
[[nodiscard]] int mastership_set(int value);  // what a write of hw.re.mastership does
int mastership_get();
void mastership_refresh(void* arg);
void mastership_relinquish(int reason);
void mastership_keepalive_expired(void* arg);

// The board operations by product type.
[[nodiscard]] int sorrel_become_master();
[[nodiscard]] int lovage_become_master();
[[nodiscard]] int chervil_become_master();
void sorrel_relinquish_master(int reason);
void lovage_relinquish_master(int reason);
void chervil_relinquish_master(int reason);
void shutdown_sorrel(void* arg, int howto);
void shutdown_lovage(void* arg, int howto);
void shutdown_chervil(void* arg, int howto);

// Back to the state before any claim, the timers stopped (tests).
void mastership_forget();

}  // namespace rk
