// ATA channels and disks: the channel record (one IDE cable, master and slave), the disk
// driver's records and the calls between the channel core, the controller front-ends and the
// disk driver. One processor: queues and the channel's active state change at splbio or in
// the channel interrupt. Port access goes through ata_ports so that a fake channel can stand
// in for the hardware.
#pragma once

#include "dev/ata/ata_chipset.h"
#include "dev/ata/ata_params.h"
#include "dev/bus/bus.h"
#include "dev/disk/devstat.h"
#include "dev/disk/disk.h"
#include "kern/support/malloc.h"
#include "kern/support/queue.h"
#include "kern/time/callout.h"

namespace rk {

struct resource;
struct buf;
struct ad_softc;
struct atapi_softc;
struct atapi_request;


// Task-file registers from the I/O base.
constexpr int ATA_DATA = 0, ATA_ERROR = 1, ATA_FEATURE = 1, ATA_COUNT = 2, ATA_SECTOR = 3, ATA_CYL_LSB = 4,
              ATA_CYL_MSB = 5, ATA_DRIVE = 6, ATA_STATUS = 7, ATA_CMD = 7;
constexpr int ATA_IOSIZE = 8, ATA_ALTIOSIZE = 1, ATA_ALTOFFSET = 0x206;
constexpr uint8_t ATA_D_IBM = 0xa0, ATA_D_LBA = 0x40;
constexpr int ATA_MASTER = 0x00, ATA_SLAVE = 0x10;
// Control port.
constexpr uint8_t ATA_A_4BIT = 0x08, ATA_A_RESET = 0x04, ATA_A_IDS = 0x02;
// Status.
constexpr uint8_t ATA_S_BUSY = 0x80, ATA_S_READY = 0x40, ATA_S_DWF = 0x20, ATA_S_DSC = 0x10, ATA_S_DRQ = 0x08,
                  ATA_S_CORR = 0x04, ATA_S_ERROR = 0x01;
constexpr uint8_t ATA_E_ICRC = 0x80;
constexpr uint8_t ATAPI_MAGIC_LSB = 0x14, ATAPI_MAGIC_MSB = 0xeb;

// Bus-master interface, from the channel's bus-master base.
constexpr int ATA_BMCMD_PORT = 0, ATA_BMSTAT_PORT = 2, ATA_BMDTP_PORT = 4;
constexpr uint8_t ATA_BMCMD_START_STOP = 0x01, ATA_BMCMD_WRITE_READ = 0x08;
constexpr uint8_t ATA_BMSTAT_ACTIVE = 0x01, ATA_BMSTAT_ERROR = 0x02, ATA_BMSTAT_INTERRUPT = 0x04,
                  ATA_BMSTAT_MASK = 0x07, ATA_BMSTAT_DMA_MASTER = 0x20, ATA_BMSTAT_DMA_SLAVE = 0x40,
                  ATA_BMSTAT_DMA_SIMPLEX = 0x80;
// Descriptor table: a page per device, entries {physical address, byte count | last}.
constexpr int ATA_DMA_ENTRIES = 256;
constexpr uint32_t ATA_DMA_EOT = 0x80000000u;

// Resource ids of a channel.
constexpr int ATA_IOADDR_RID = 0, ATA_ALTADDR_RID = 1, ATA_BMADDR_RID = 2, ATA_IRQ_RID = 0;

// Waiting disciplines of ata_command.
constexpr int ATA_IMMEDIATE = 1, ATA_WAIT_INTR = 2, ATA_WAIT_READY = 3, ATA_WAIT_IOCTL_INTR = 8;

enum ata_active : int {
    ATA_IDLE = 0, ATA_ACTIVE_IMMEDIATE = 1, ATA_ACTIVE_WAIT_INTR = 2, ATA_ACTIVE_WAIT_READY = 3, ATA_ACTIVE = 4,
    ATA_ACTIVE_ATA = 5, ATA_ACTIVE_ATAPI = 6, ATA_REINITING = 7, ATA_ACTIVE_IOCTL_INTR = 8,
};

// Channel flags and devices present.
constexpr int ATA_DMA_ACTIVE = 0x01, ATA_ATAPI_DMA_RO = 0x02, ATA_USE_16BIT = 0x04, ATA_ATTACHED = 0x08;
constexpr int ATA_ATA_MASTER = 0x01, ATA_ATA_SLAVE = 0x02, ATA_ATAPI_MASTER = 0x04, ATA_ATAPI_SLAVE = 0x08;

// Results of ad_interrupt.
constexpr int ATA_OP_FINISHED = 0, ATA_OP_CONTINUES = 1;

// The channel's hardware access.
struct ata_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
    void (*in16s)(u_int port, void* buf, u_int count);
    void (*out16s)(u_int port, const void* buf, u_int count);
    void (*in32s)(u_int port, void* buf, u_int count);
    void (*out32s)(u_int port, const void* buf, u_int count);
    void (*out32)(u_int port, uint32_t v);
};
extern ata_port_ops ata_ports;
struct intr_config_hook;
// Set while the boot's configuration hook is to identify the devices: an attach leaves them to it.
extern intr_config_hook* ata_delayed_attach;

struct ad_request {
    ad_softc* device;
    uint32_t blockaddr;
    uint32_t bytecount;   // left
    uint32_t donecount;
    uint32_t currentsize;
    callout_handle timeout_handle;
    int retries;
    int flags;
    caddr_t data;
    buf* bp;
    TailqEntry<ad_request> chain;
};
constexpr int ADR_F_READ = 0x01, ADR_F_ERROR = 0x02, ADR_F_DMA_USED = 0x04, ADR_F_FORCE_PIO = 0x10;

// A completion callback: non-zero keeps the request (the callback freed or reused it).
using atapi_callback_t = int (*)(atapi_request* req);

// One ATAPI packet command on the channel's ATAPI queue.
struct atapi_request {
    atapi_softc* device;
    uint8_t ccb[16];
    int ccbsize;
    uint32_t bytecount;
    uint32_t donecount;
    int timeout;          // ticks
    callout_handle timeout_handle;
    int retries;
    int error;            // the error register: sense key in bits 4-7
    int result;           // errno
    uint8_t sense[18];
    int flags;
    caddr_t data;
    atapi_callback_t callback;
    void* driver;
    TailqEntry<atapi_request> chain;
};
constexpr int ATPR_F_READ = 0x1, ATPR_F_DMA_USED = 0x2, ATPR_F_AT_HEAD = 0x4;

struct ata_softc {
    device* dev;
    int channel;
    resource* r_io;
    resource* r_altio;
    resource* r_bmio;
    resource* r_irq;
    void* ih;
    u_int ioaddr;
    u_int altioaddr;
    u_int bmaddr;
    uint32_t chiptype;
    ata_params* dev_param[2];  // master, slave
    void* dev_softc[2];
    uint32_t* dmatab[2];  // descriptor tables, a page each
    int mode[2];
    int flags;
    int devices;
    uint8_t status;
    uint8_t error;
    int active;
    Tailq<ad_request, &ad_request::chain> ata_queue;
    ad_request* running;
    Tailq<atapi_request, &atapi_request::chain> atapi_queue;
    atapi_request* atapi_running;
    // The polled reset.
    int reset_ticks;
    int reset_mask;
    long reset_start;
};

inline int ata_dev_index(int drive) { return drive == ATA_MASTER ? 0 : 1; }

struct ad_softc {
    ata_softc* controller;
    int unit;        // ATA_MASTER or ATA_SLAVE
    int lun;
    uint32_t total_secs;
    uint8_t heads;
    uint8_t sectors;
    uint32_t transfersize;
    int num_tags;
    int flags;
    disk_queue queue;
    devstat stats;
    disk disk;
    specinfo* dev;    // "rad%d"
    specinfo* wddev;  // "rwd%d": the raw-command family
};
constexpr int AD_F_LBA_ENABLED = 0x02, AD_F_TAG_ENABLED = 0x08;

extern devclass* ata_devclass;
extern int ata_reinit_induce;

// Channel core.
int ata_probe(device* dev);
int ata_attach(device* dev);
int ata_detach(device* dev);
int ata_resume(device* dev);
int ata_getparam(ata_softc* sc, int drive, uint8_t command);
int ata_command(ata_softc* sc, int drive, uint8_t command, uint16_t cylinder, uint8_t head, uint8_t sector,
                uint8_t count, uint8_t feature, int flags);
int ata_wait(ata_softc* sc, int drive, uint8_t mask);
void ata_start(ata_softc* sc);
void ata_intr(void* arg);
void ata_reinit(ata_softc* sc);
void ata_reinit_polling(ata_softc* sc);
const char* active2str(int active);
void ata_reset(ata_softc* sc, int* mask);
// Unit 2 on the boards that have a third channel: its devices are chosen by router model.
bool ata_third_channel(int unit);
// Resets the third channel and keeps the devices the router model uses.
void ata_choose_by_product(ata_softc* sc);
// The lowest number free in the bitmap, marked taken (-1 when all 32 are); and freed again.
int ata_get_lun(uint32_t* map);
void ata_free_lun(uint32_t* map, int lun);
int ata_printf(ata_softc* sc, int drive, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Transfer-mode choice for a device: the best mode the chip, the device and the cable allow.
void ata_dmainit(ata_softc* sc, int drive, int apiomode, int wdmamode, int udmamode);
// The bus-master engine: the table for a transfer (0, or -1 when it cannot go by DMA), then
// start; done stops it and gives the engine's status bits.
int ata_dmasetup(ata_softc* sc, int drive, void* data, uint32_t count, bool read);
void ata_dmastart(ata_softc* sc);
int ata_dmadone(ata_softc* sc);
int ata_dmastatus(ata_softc* sc);
// A raw-command ioctl takes the channel (state ATA_ACTIVE; -1 when it stays busy for 10 s)
// and gives it back (ATA_IDLE).
int ata_change_active(ata_softc* sc, int state);
// Switches a device between PIO (mode 0) and DMA (ATA_DMA) once the channel is idle.
int ata_change_mode(ata_softc* sc, int drive, int mode);

uint8_t ata_inb(ata_softc* sc, int reg);
void ata_outb(ata_softc* sc, int reg, uint8_t v);
void ata_outb_alt(ata_softc* sc, uint8_t v);
void ata_read_data(ata_softc* sc, void* buf, uint32_t bytes);
void ata_write_data(ata_softc* sc, const void* buf, uint32_t bytes);

// The PCI controller's table row, and which VIA bridge sits beside a VIA IDE function.
const char* ata_pci_match(device* dev);
via_kind ata_pci_via_kind(device* dev);

// Disk driver.
void ad_attach(ata_softc* sc, int drive);
void ad_detach(ad_softc* adp);
void ad_start(ad_softc* adp);
void ad_transfer(ad_request* req);
int ad_interrupt(ad_request* req);
void ad_reinit(ad_softc* adp);
// The disk of a number, or null.
ad_softc* ad_by_lun(int lun);
// The number a disk at the position gets: the channel's unit (+1 for the slave), or the next
// one free when another channel's disk has it already; -1 when none is left.
int ad_pick_lun(int channel_unit, int drive, const bool* taken, int nluns);

// Raw ATA commands on "wd" devices: ioctl group 'd', numbers 1-7, this argument.
struct ata_cmd_arg {
    uint8_t cmd;
    uint8_t head;
    uint8_t cylhigh;
    uint8_t cyllow;
    uint8_t sector;
    uint8_t count;
    uint8_t feature;
    uint8_t unused;
    uint32_t addr;  // user buffer: 512 data bytes and the error register
};
static_assert(sizeof(ata_cmd_arg) == 12);
constexpr u_long DKIOCMD_BASE = 0x800c6400;  // _IOW('d', 0, ata_cmd_arg)
constexpr u_long DKIO_VENDOR = DKIOCMD_BASE + 1, DKIO_SMART_READ = DKIOCMD_BASE + 2,
                 DKIO_VENDOR_RESET = DKIOCMD_BASE + 3, DKIO_IDENTIFY_DEVICE = DKIOCMD_BASE + 4,
                 DKIO_WAIT_READY = DKIOCMD_BASE + 5, DKIOCMD = DKIOCMD_BASE + 7;
constexpr size_t ATA_CMD_RESULT = 513;

}  // namespace rk
