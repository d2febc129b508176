// The PCI bus: one record per function found (kept for ever on pci_devq), the instance
// variables its children read, and the /dev/pci records user programs exchange. Records are
// made at start-up only; /dev/pci reads them at process level.
#pragma once

#include "dev/bus/bus_if.h"
#include "dev/bus/resource_list.h"
#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

// Configuration-header registers.
constexpr int PCIR_DEVVENDOR = 0x00;
constexpr int PCIR_VENDOR = 0x00;
constexpr int PCIR_DEVICE = 0x02;
constexpr int PCIR_COMMAND = 0x04;
constexpr int PCIR_STATUS = 0x06;
constexpr int PCIR_REVID = 0x08;
constexpr int PCIR_PROGIF = 0x09;
constexpr int PCIR_SUBCLASS = 0x0a;
constexpr int PCIR_CLASS = 0x0b;
constexpr int PCIR_CACHELNSZ = 0x0c;
constexpr int PCIR_LATTIMER = 0x0d;
constexpr int PCIR_HEADERTYPE = 0x0e;
constexpr int PCIR_MAPS = 0x10;
constexpr int PCIR_SUBVEND_0 = 0x2c;
constexpr int PCIR_SUBDEV_0 = 0x2e;
constexpr int PCIR_SUBVEND_1 = 0x34;
constexpr int PCIR_SUBDEV_1 = 0x36;
constexpr int PCIR_SECBUS_1 = 0x19;
constexpr int PCIR_SUBBUS_1 = 0x1a;
constexpr int PCIR_SUBVEND_2 = 0x40;
constexpr int PCIR_SUBDEV_2 = 0x42;
constexpr int PCIR_INTLINE = 0x3c;
constexpr int PCIR_INTPIN = 0x3d;
constexpr int PCIR_MINGNT = 0x3e;
constexpr int PCIR_MAXLAT = 0x3f;

constexpr uint16_t PCIM_CMD_PORTEN = 0x1;
constexpr uint16_t PCIM_CMD_MEMEN = 0x2;
constexpr uint16_t PCIM_CMD_BUSMASTEREN = 0x4;
constexpr uint8_t PCIM_MFDEV = 0x80;

constexpr uint8_t PCIC_DISPLAY = 0x03;
constexpr uint8_t PCIC_BRIDGE = 0x06;
constexpr uint8_t PCIS_BRIDGE_HOST = 0x00;
constexpr uint8_t PCIS_BRIDGE_ISA = 0x01;
constexpr uint8_t PCIS_BRIDGE_EISA = 0x02;
constexpr uint8_t PCIS_BRIDGE_PCI = 0x04;

// What the bus knows of one function; a pointer to it is an old-style driver's device tag.
struct pci_cfg_snapshot {
    device* dev;
    void* hdrspec;
    uint16_t subvendor;
    uint16_t subdevice;
    uint16_t vendor;
    uint16_t device_id;
    uint16_t cmdreg;
    uint16_t statreg;
    uint8_t baseclass;
    uint8_t subclass;
    uint8_t progif;
    uint8_t revid;
    uint8_t hdrtype;
    uint8_t cachelnsz;
    uint8_t intpin;
    uint8_t intline;
    uint8_t mingnt;
    uint8_t maxlat;
    uint8_t lattimer;
    uint8_t mfdev;
    uint8_t nummaps;
    uint8_t hose;
    uint8_t bus;
    uint8_t slot;
    uint8_t func;
    uint8_t secondarybus;
    uint8_t subordinatebus;
};

constexpr size_t PCI_MAXNAMELEN = 16;

// /dev/pci records; user programs build them with the same layout.
struct pci_conf_entry {
    uint8_t pc_bus, pc_dev, pc_func, pc_hdr;
    uint16_t pc_subvendor, pc_subdevice, pc_vendor, pc_device;
    uint8_t pc_class, pc_subclass, pc_progif, pc_revid;
    char pd_name[PCI_MAXNAMELEN + 1];
    uint8_t pad[3];
    uint32_t pd_unit;
};
static_assert(sizeof(pci_conf_entry) == 40);
static_assert(offsetof(pci_conf_entry, pd_name) == 16 && offsetof(pci_conf_entry, pd_unit) == 36);

enum : uint32_t {
    PCI_GETCONF_NO_MATCH = 0,
    PCI_GETCONF_MATCH_BUS = 0x1,
    PCI_GETCONF_MATCH_DEV = 0x2,
    PCI_GETCONF_MATCH_FUNC = 0x4,
    PCI_GETCONF_MATCH_NAME = 0x8,
    PCI_GETCONF_MATCH_UNIT = 0x10,
    PCI_GETCONF_MATCH_VENDOR = 0x20,
    PCI_GETCONF_MATCH_DEVICE = 0x40,
    PCI_GETCONF_MATCH_CLASS = 0x80,
};

struct pci_match_conf {
    uint8_t pc_bus, pc_dev, pc_func;
    char pd_name[PCI_MAXNAMELEN + 1];
    uint32_t pd_unit;
    uint16_t pc_vendor, pc_device;
    uint8_t pc_class;
    uint32_t flags;
};
static_assert(sizeof(pci_match_conf) == 36);
static_assert(offsetof(pci_match_conf, pd_unit) == 20 && offsetof(pci_match_conf, pc_vendor) == 24 &&
              offsetof(pci_match_conf, pc_class) == 28 && offsetof(pci_match_conf, flags) == 32);

enum : uint32_t {
    PCI_GETCONF_LAST_DEVICE = 0,
    PCI_GETCONF_LIST_CHANGED = 1,
    PCI_GETCONF_MORE_DEVS = 2,
    PCI_GETCONF_ERROR = 3,
};

// Buffer addresses are user addresses of the caller.
struct pci_getconf_request {
    uint32_t pat_buf_len;
    uint32_t num_patterns;
    uint32_t patterns;
    uint32_t match_buf_len;
    uint32_t num_matches;
    uint32_t matches;
    uint32_t offset;
    uint32_t generation;
    uint32_t status;
};
static_assert(sizeof(pci_getconf_request) == 36);

struct pci_register_request {
    uint8_t bus, slot, func, pad;
    int32_t reg;
    int32_t width;
    uint32_t data;
};
static_assert(sizeof(pci_register_request) == 16);

constexpr u_long PCIOCGETCONF = 0xc0247001;
constexpr u_long PCIOCREAD = 0xc0107002;
constexpr u_long PCIOCWRITE = 0xc0107003;

struct pci_child_info {
    TailqEntry<pci_child_info> link;
    resource_list resources;
    pci_cfg_snapshot cfg;
    pci_conf_entry conf;
};
using pci_devinfo_list = Tailq<pci_child_info, &pci_child_info::link>;
extern pci_devinfo_list pci_devq;
extern uint32_t pci_numdevs;
extern uint32_t pci_generation;

// Instance variables of a PCI child.
enum : int {
    PCI_IVAR_SUBVENDOR = 0,
    PCI_IVAR_SUBDEVICE = 1,
    PCI_IVAR_VENDOR = 2,
    PCI_IVAR_DEVICE = 3,
    PCI_IVAR_DEVID = 4,
    PCI_IVAR_CLASS = 5,
    PCI_IVAR_SUBCLASS = 6,
    PCI_IVAR_PROGIF = 7,
    PCI_IVAR_REVID = 8,
    PCI_IVAR_INTPIN = 9,
    PCI_IVAR_IRQ = 10,
    PCI_IVAR_BUS = 11,
    PCI_IVAR_SLOT = 12,
    PCI_IVAR_FUNCTION = 13,
    PCI_IVAR_SECONDARYBUS = 14,
    PCI_IVAR_SUBORDINATEBUS = 15,
    PCI_IVAR_HOSE = 16,
};

inline uintptr_t pci_read_ivar_of(device* dev, int index) {
    uintptr_t v = 0;
    (void)BUS_READ_IVAR(device_get_parent(dev), dev, index, &v);
    return v;
}
inline pci_cfg_snapshot* pci_cfg_of(device* dev) {
    return &static_cast<pci_child_info*>(device_get_ivars(dev))->cfg;
}
inline uint32_t pci_devid(const pci_cfg_snapshot* c) {
    return static_cast<uint32_t>(c->device_id) << 16 | c->vendor;
}

// Reading a function: null when no function answers.
pci_child_info* pci_readcfg(const pci_cfg_snapshot* probe);
void pci_add_children(device* bus, int busno);
uint32_t pci_read_config(device* child, int reg, int width);
void pci_write_config(device* child, int reg, uint32_t val, int width);

// /dev/pci's get-configuration walk, for a pattern list already copied in.
bool pci_conf_match(const pci_match_conf* patterns, size_t count, const pci_conf_entry* e);
void pci_dev_init();

// Descriptions for functions no driver takes (tables of chip identification).
const char* pci_ata_match(device* dev);
const char* pci_usb_match(device* dev);
// An allocation (M_TEMP) the caller frees, or null.
char* pci_vga_match(device* dev);

}  // namespace rk
