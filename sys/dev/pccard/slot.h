// PC-card slots: what a socket controller registers, the slot's state and windows, the
// /dev/card requests a card manager makes, and the "pccard" bus that holds a card's driver.
// Card events arrive from the controller's interrupt or polling; state changes that race
// with them are made at the highest interrupt priority.
#pragma once

#include "dev/bus/bus_if.h"
#include "dev/bus/resource_list.h"
#include "kern/event/select.h"
#include "kern/time/callout.h"

namespace rk {

constexpr int MAXSLOT = 16;
constexpr int NUM_MEM_WINDOWS = 10, NUM_IO_WINDOWS = 2;
constexpr int CRD_MAJOR = 50;

enum slotstate : int { noslot = 0, empty = 1, suspend = 2, filled = 3, inactive = 4 };

// Memory-window flags.
constexpr int MDF_16BITS = 0x01, MDF_ZEROWS = 0x02, MDF_WS0 = 0x04, MDF_WS1 = 0x08, MDF_ATTR = 0x10,
              MDF_WP = 0x20, MDF_ACTIVE = 0x40;
// I/O-window flags: width and timing in the low bits, active.
constexpr int IODF_WS = 0x01, IODF_16BIT = 0x02, IODF_CS16 = 0x04, IODF_ZEROWS = 0x08, IODF_ACTIVE = 0x10;

struct mem_desc {
    int window;
    int flags;
    uint32_t start;  // host physical address
    int size;
    uint32_t card;   // card offset
};
static_assert(sizeof(mem_desc) == 20);

struct io_desc {
    int window;
    int flags;
    uint32_t start;
    int size;
};
static_assert(sizeof(io_desc) == 16);

struct power {
    int vcc;  // tenths of a volt: 0, 33, 50, 120
    int vpp;
};
static_assert(sizeof(power) == 8);

struct slotstate_info {
    int state;
    int laststate;
    int maxmem;
    int maxio;
    int irqs;
    int flags;
};
static_assert(sizeof(slotstate_info) == 24);

// A driver to attach to the card, as the manager asks for it.
struct dev_desc {
    char name[16];
    int unit;
    uint32_t mem;
    int memsize;
    int iobase;
    int iosize;
    int irqmask;
    int flags;
    uint8_t misc[128];  // the first 6 bytes: the card's Ethernet address
};
static_assert(sizeof(dev_desc) == 172);

struct pccard_resource {
    int type;
    int size;
    uint32_t min;
    uint32_t max;
    uint32_t resource_addr;  // out; -1 when nothing was free
};
static_assert(sizeof(pccard_resource) == 20);

// /dev/card requests (group 'P').
constexpr u_long PIOCGSTATE = 0x40185001;     // _IOR('P', 1, slotstate_info)
constexpr u_long PIOCGMEM = 0xc0145002;       // _IOWR('P', 2, mem_desc)
constexpr u_long PIOCSMEM = 0x80145003;       // _IOW('P', 3, mem_desc)
constexpr u_long PIOCGIO = 0xc0105004;        // _IOWR('P', 4, io_desc)
constexpr u_long PIOCSIO = 0x80105005;        // _IOW('P', 5, io_desc)
constexpr u_long PIOCSDRV = 0xc0ac5006;       // _IOWR('P', 6, dev_desc)
constexpr u_long PIOCRWFLAG = 0x80045007;     // _IOW('P', 7, int)
constexpr u_long PIOCRWMEM = 0xc0045008;      // _IOWR('P', 8, unsigned long)
constexpr u_long PIOCSPOW = 0x80085009;       // _IOW('P', 9, power)
constexpr u_long PIOCSVIR = 0x8004500a;       // _IOW('P', 10, int)
constexpr u_long PIOCSBEEP = 0x8004500b;      // _IOW('P', 11, int)
constexpr u_long PIOCSRESOURCE = 0xc014500c;  // _IOWR('P', 12, pccard_resource)

struct pccard_slot;

// One static record per controller driver.
struct pccard_ctlr_ops {
    int (*mapmem)(pccard_slot* sp, int window);
    int (*mapio)(pccard_slot* sp, int window);
    void (*reset)(void* sp);
    void (*disable)(pccard_slot* sp);
    int (*power)(pccard_slot* sp);
    int (*ioctl)(pccard_slot* sp, u_long cmd, caddr_t data);
    void (*mapirq)(pccard_slot* sp, int irq);
    void (*resume)(pccard_slot* sp);
    int maxmem;
    int maxio;
    int irqs;
    int extra;
};

struct pccard_slot {
    int slotnum;
    int rwmem;           // attribute flags of /dev/card transfers
    int irq;             // management interrupt line
    int insert_seq;      // reset sequence / insertion pending
    callout insert_ch;
    callout poff_ch;
    slotstate state;
    slotstate laststate;
    select_info selp;
    mem_desc mem[NUM_MEM_WINDOWS];
    io_desc io[NUM_IO_WINDOWS];
    power pwr;
    pccard_ctlr_ops* ctrl;
    void* cdata;         // the controller's socket record
    int pwr_off_pending;
    device* dev;         // the slot's "pccard" bus, when one attached
};

// The ivars of a card's driver.
struct pccard_devinfo {
    char name[128];
    int running;
    uint8_t misc[128];
    pccard_slot* slt;
    resource_list resources;
};

extern pccard_slot* pccard_slots[MAXSLOT];
extern vm_paddr_t pccard_mem;
extern caddr_t pccard_kmem;
extern int pcic_resume_reset;
extern devclass* pccard_devclass;
// The speaker; null: beeps are silent.
extern int (*pccard_beeper)(int pitch, int period);
// The kernel address of a physical address in the ISA hole.
extern caddr_t (*pccard_isa_hole)(vm_paddr_t pa);

pccard_slot* pccard_alloc_slot(pccard_ctlr_ops* ops);
// event: 1 inserted, 0 removed.
void pccard_event(pccard_slot* sp, int event);
[[nodiscard]] int pccard_beep_select(int type);
// The slot's bus suspending or resuming.
void pccard_suspend_slot(pccard_slot* sp);
void pccard_resume_slot(pccard_slot* sp);
// Removes the driver children of the slot's bus.
void pccard_remove_children(pccard_slot* sp);
// A filled slot treated as empty (its card stays) until inserted again.
void pccard_virtual_remove(pccard_slot* sp);
void pccard_attach_beep(bool ok);
// Finds room for a resource of the card manager's asking in the controller's ranges.
[[nodiscard]] int pccard_find_resource(pccard_resource* pr);
// Adds the driver the manager asks for to the slot's bus.
[[nodiscard]] int pccard_allocate_driver(pccard_slot* sp, dev_desc* desc);

}  // namespace rk
