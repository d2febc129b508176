// The node "gbus" (minor 2, 20 slots) that the CB and the SCS both carry: the per-process
// slots, the ioctls and the bus lock are one design; only the transfers and the checks of a
// slot's settings are the board's own. Process context.
#pragma once

#include "chassis/crv_slots.h"
#include "kern/types.h"

namespace rk {

struct cdevsw;
struct crv_fpga_ops;
struct proc;
struct uio;

struct gbus_node {
    const char* board;                  // "CB", "SCS": the attach message
    const crv_fpga_ops* const* fpga;    // the board's window, null until its driver attached
    cdevsw* cdev;
    crv_slots* slots;
    crv_buslock* lock;  // the node's lock, which the craft panel takes too
    crv_bus_stats* stat;
    int* init_done;
    pid_t* steer_sema;  // woken at the last close
    // The slot's slave and address settings, checked as the board defines: 0 or EINVAL.
    int (*set_slave)(crv_slot* s, uint32_t v);
    int (*set_addr)(crv_slot* s, uint32_t v);
    // Whether a read or write may go to the slot's address at all; null: always.
    bool (*addr_ok)(uint32_t addr);
    // One word to or from the slot's address.
    int (*addr_word)(const char* msg, const crv_slot* s, bool write, uint32_t* v);
    // One word to or from an offset in the slot's slave; reg_offset maps a register index.
    int (*slave_word)(const char* msg, const crv_slot* s, uint32_t offset, bool write, uint32_t* v);
    uint32_t (*reg_offset)(uint32_t index);
    uint32_t slave_cmd;  // the slave's command offset
    int (*steer)(crv_slot* s, bool wait);
    int (*unsteer)(crv_slot* s);
};

int gbus_node_open(gbus_node* n, proc* p);
int gbus_node_close(gbus_node* n);
int gbus_node_rw(gbus_node* n, uio* uio, proc* p);
int gbus_node_ioctl(gbus_node* n, u_long cmd, caddr_t data, proc* p);
bool gbus_node_reads_only(u_long cmd);
int gbus_node_attach(gbus_node* n);
void gbus_node_forget(gbus_node* n);

}  // namespace rk
