// The ISA bus: its children's instance variables and resource lists, the candidate
// configurations of Plug and Play children and the choice among them, and the i8237 DMA
// service. Bus operations run at start-up or process level; DMA start and done also run from
// a driver's interrupt-level code.
#pragma once

#include "dev/bus/bus_if.h"
#include "dev/bus/resource_list.h"
#include "kern/support/queue.h"

namespace rk {

// Resource limits of a child.
constexpr int ISA_NPORT = 50, ISA_NMEM = 8, ISA_NIRQ = 2, ISA_NDRQ = 2;

// Instance variables of an ISA child.
enum : int {
    ISA_IVAR_PORT_0 = 0, ISA_IVAR_PORT_1 = 1, ISA_IVAR_PORTSIZE_0 = 2, ISA_IVAR_PORTSIZE_1 = 3,
    ISA_IVAR_MADDR_0 = 4, ISA_IVAR_MADDR_1 = 5, ISA_IVAR_MSIZE_0 = 6, ISA_IVAR_MSIZE_1 = 7,
    ISA_IVAR_IRQ_0 = 8, ISA_IVAR_IRQ_1 = 9, ISA_IVAR_DRQ_0 = 10, ISA_IVAR_DRQ_1 = 11,
    ISA_IVAR_VENDORID = 12, ISA_IVAR_SERIAL = 13, ISA_IVAR_LOGICALID = 14, ISA_IVAR_COMPATID = 15,
};

// Orders of the children: sensitive hinted devices probe first, Plug and Play ones last.
constexpr int ISA_ORDER_SENSITIVE = 0, ISA_ORDER_SPECULATIVE = 1, ISA_ORDER_PNP = 2;

struct isa_range {
    uint32_t ir_start;  // candidate: lowest start; result: start
    uint32_t ir_end;    // candidate: highest end; result: end
    uint32_t ir_size;
    uint32_t ir_align;
};
static_assert(sizeof(isa_range) == 16);

struct isa_resource_config {
    isa_range ic_mem[ISA_NMEM];
    isa_range ic_port[ISA_NPORT];
    uint32_t ic_irqmask[ISA_NIRQ];  // bit n: line n allowed; in a result the chosen one
    uint32_t ic_drqmask[ISA_NDRQ];
    int ic_nmem;
    int ic_nport;
    int ic_nirq;
    int ic_ndrq;
};

struct isa_config_entry {
    TailqEntry<isa_config_entry> ice_link;
    int ice_priority;
    isa_resource_config ice_config;
};
using isa_config_list = Tailq<isa_config_entry, &isa_config_entry::ice_link>;

struct isa_child_info {
    resource_list id_resources;
    uint32_t id_vendorid;  // 0: not a Plug and Play device
    uint32_t id_serial;
    uint32_t id_logicalid;
    uint32_t id_compatid;
    isa_config_list id_configs;
    isa_config_cb id_config_cb;
    void* id_config_arg;
};
static_assert(sizeof(void*) != 4 || sizeof(isa_child_info) == 36);

struct isa_pnp_id {
    uint32_t ip_id;      // 0 ends a table
    const char* ip_desc;
};

extern device* isa_bus_device;
extern int isa_running;
extern devclass* isa_devclass;

// The probe pass at the end of device configuration.
[[nodiscard]] int isa_probe_children(device* bus);

// A child's instance variables, through its bus.
uintptr_t isa_get_ivar(device* child, int index);
inline int isa_get_port(device* d) { return static_cast<int>(isa_get_ivar(d, ISA_IVAR_PORT_0)); }
inline int isa_get_irq(device* d) { return static_cast<int>(isa_get_ivar(d, ISA_IVAR_IRQ_0)); }
inline int isa_get_drq(device* d) { return static_cast<int>(isa_get_ivar(d, ISA_IVAR_DRQ_0)); }
inline uint32_t isa_get_logicalid(device* d) { return static_cast<uint32_t>(isa_get_ivar(d, ISA_IVAR_LOGICALID)); }
inline uint32_t isa_get_vendorid(device* d) { return static_cast<uint32_t>(isa_get_ivar(d, ISA_IVAR_VENDORID)); }

// 1 when the port range [base, base + size] is taken by someone.
int haveseen_iobase(device* dev, int base, int size);

// The i8237 DMA controllers. Flags of a transfer.
constexpr int ISADMA_READ = 0x100000;  // device to memory
constexpr int ISADMA_WRITE = 0;
constexpr int ISADMA_RAW = 0x80000;    // auto-initialising

struct isa_dma_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
};
extern isa_dma_port_ops isa_dma_ports;

// Takes the pool below 16 MB the bounce buffers come from when an ordinary allocation will not do.
void isa_dma_reserve();
void isa_dmainit(int chan, u_int bouncebufsize);
[[nodiscard]] int isa_dma_acquire(int chan);
void isa_dma_release(int chan);
void isa_dmacascade(int chan);
void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan);
void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan);
int isa_dmastatus(int chan);
int isa_dmastop(int chan);
// 1 when a transfer of length bytes at va on chan must go through the bounce buffer.
int isa_dmarangecheck(caddr_t va, u_int length, int chan);

}  // namespace rk
