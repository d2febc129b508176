// The node "cmb" of a control board's CMB (the MCS's minor 2, the SCS's minor 4): 20 slots
// with a device address and a register, up to 128 bytes a transfer under the bus lock, the
// statistics and the steering semaphore; the board supplies the byte transfers.
#pragma once

#include "chassis/crv_cboard.h"
#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

struct cdevsw;

struct cmb_node {
    crv_slots slots;
    crv_buslock lock;
    int init_done;
    crv_bus_stats* stats;
    [[nodiscard]] int (*write_byte)(uint8_t addr, uint8_t data, pid_t pid);
    [[nodiscard]] int (*read_byte)(uint8_t addr, uint8_t reg, uint8_t* out);
    [[nodiscard]] int (*steer)(crv_slot* s, bool wait);
    [[nodiscard]] int (*unsteer)(crv_slot* s);
    // The board's own commands (ENODEV: not one of them) and those that only read.
    int (*extra_ioctl)(u_long cmd, caddr_t data, proc* p);
    bool (*extra_reads_only)(u_long cmd);
    cdevsw* node;
    int minor;
};

[[nodiscard]] int cmb_node_attach(cmb_node* n);
[[nodiscard]] int cmb_node_open(cmb_node* n, proc* p);
[[nodiscard]] int cmb_node_close(cmb_node* n);
[[nodiscard]] int cmb_node_rw(cmb_node* n, uio* uio, proc* p);
[[nodiscard]] int cmb_node_ioctl(cmb_node* n, u_long cmd, caddr_t data, proc* p);
bool cmb_node_reads_only(const cmb_node* n, u_long cmd);
void cmb_node_forget(cmb_node* n);

// The entry points of one node, as a board's minor table wants them.
template <cmb_node* N>
struct cmb_subdev {
    static int attach() { return cmb_node_attach(N); }
    static int open(proc* p) { return cmb_node_open(N, p); }
    static int close() { return cmb_node_close(N); }
    static int rw(uio* uio, proc* p) { return cmb_node_rw(N, uio, p); }
    static int ioctl(u_long cmd, caddr_t data, proc* p) { return cmb_node_ioctl(N, cmd, data, p); }
    static bool reads_only(u_long cmd) { return cmb_node_reads_only(N, cmd); }
    static constexpr cb_subdev sw = {attach, open, close, rw, ioctl, reads_only};
};

}  // namespace rk
