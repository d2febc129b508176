// Reading the functions of a PCI bus into records and resource lists; runs at start-up only.
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pcivar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

pci_devinfo_list pci_devq;
uint32_t pci_numdevs;
uint32_t pci_generation;

namespace {

// Kinds of base-address register by its low 4 bits.
constexpr uint8_t MAP_MEMORY = 0x1, MAP_IO = 0x4;  // 0x2: prefetchable
constexpr uint8_t map_types[16] = {1, 4, 1, 0, 1, 4, 0, 0, 3, 4, 3, 0, 3, 4, 0, 0};

struct pci_quirk {
    uint32_t devid;
    int type;
    int reg;
};
constexpr int PCI_QUIRK_MAP_REG = 1;
constexpr pci_quirk pci_quirks[] = {{0x71138086, PCI_QUIRK_MAP_REG, 0x90}, {0, 0, 0}};

uint32_t map_base(uint32_t v) { return (v & 1) != 0 ? v & ~3u : v & ~0xfu; }

int map_size(uint32_t testval) {
    uint32_t b = map_base(testval);
    if (b == 0) return 0;
    return __builtin_ctz(b);
}

int map_range(uint32_t testval) {
    switch (testval & 7) {
    case 0: case 1: case 5: return 32;
    case 2: return 20;
    case 4: return 64;
    default: return 0;
    }
}

// One base-address register; how many register slots it takes (2 for a 64-bit one).
int add_map(pci_child_info* info, int reg) {
    pci_cfg_snapshot* cfg = &info->cfg;
    uint32_t map = pci_cfgread(cfg, reg, 4);
    if (map == 0 || map == 0xffffffff) return 1;
    pci_cfgwrite(cfg, reg, 0xffffffff, 4);
    uint32_t testval = pci_cfgread(cfg, reg, 4);
    pci_cfgwrite(cfg, reg, map, 4);
    uint32_t base = map_base(map);
    uint8_t type = map_types[map & 0xf];
    int ln2size = map_size(testval);
    int ln2range = map_range(testval);
    if (bootverbose)
        printf("\tmap[%02x]: type %x, range %2d, base %08x, size %2d\n", reg, type, ln2range, base, ln2size);
    int slots = 1;
    if (ln2range == 64) {
        (void)pci_cfgread(cfg, reg + 4, 4);  // the high word: nothing is mapped above 4 GB
        slots = 2;
    }
    if ((type & MAP_IO) != 0 && (cfg->cmdreg & PCIM_CMD_PORTEN) == 0) return slots;
    if ((type & MAP_MEMORY) != 0 && (cfg->cmdreg & PCIM_CMD_MEMEN) == 0) return slots;
    uint32_t count = ln2size >= 32 ? 0 : 1u << ln2size;
    resource_list_add(&info->resources, (type & MAP_MEMORY) != 0 ? SYS_RES_MEMORY : SYS_RES_IOPORT, reg, base,
                      base + count - 1, count);
    return slots;
}

void add_resources(pci_child_info* info) {
    pci_cfg_snapshot* cfg = &info->cfg;
    for (int i = 0; i < cfg->nummaps;) i += add_map(info, PCIR_MAPS + 4 * i);
    for (const pci_quirk* q = pci_quirks; q->devid != 0; q++)
        if (q->devid == pci_devid(cfg) && q->type == PCI_QUIRK_MAP_REG) (void)add_map(info, q->reg);
    if (cfg->intpin != 0 && cfg->intline != 255)
        resource_list_add(&info->resources, SYS_RES_IRQ, 0, cfg->intline, cfg->intline, 1);
}

void read_header_specific(pci_cfg_snapshot* cfg) {
    auto r1 = [cfg](int reg) { return static_cast<uint8_t>(pci_cfgread(cfg, reg, 1)); };
    auto r2 = [cfg](int reg) { return static_cast<uint16_t>(pci_cfgread(cfg, reg, 2)); };
    switch (cfg->hdrtype) {
    case 0:
        cfg->subvendor = r2(PCIR_SUBVEND_0);
        cfg->subdevice = r2(PCIR_SUBDEV_0);
        cfg->nummaps = 6;
        break;
    case 1:
        cfg->subvendor = r2(PCIR_SUBVEND_1);
        cfg->subdevice = r2(PCIR_SUBDEV_1);
        cfg->secondarybus = r1(PCIR_SECBUS_1);
        cfg->subordinatebus = r1(PCIR_SUBBUS_1);
        cfg->nummaps = 2;
        break;
    case 2:
        cfg->subvendor = r2(PCIR_SUBVEND_2);
        cfg->subdevice = r2(PCIR_SUBDEV_2);
        cfg->secondarybus = r1(PCIR_SECBUS_1);
        cfg->subordinatebus = r1(PCIR_SUBBUS_1);
        cfg->nummaps = 1;
        break;
    default:
        break;
    }
}

void print_verbose(const pci_cfg_snapshot* cfg) {
    printf("found->\tvendor=0x%04x, dev=0x%04x, revid=0x%02x\n", cfg->vendor, cfg->device_id, cfg->revid);
    printf("\tclass=%02x-%02x-%02x, hdrtype=0x%02x, mfdev=%d\n", cfg->baseclass, cfg->subclass, cfg->progif,
           cfg->hdrtype, cfg->mfdev);
    printf("\tsubordinatebus=%x \tsecondarybus=%x\n", cfg->subordinatebus, cfg->secondarybus);
    if (cfg->intpin > 0) printf("\tintpin=%c, irq=%d\n", cfg->intpin + 'a' - 1, cfg->intline);
}

}  // namespace

// The bridge windows and CardBus registers stay unread: nothing in the system uses them.
pci_child_info* pci_readcfg(const pci_cfg_snapshot* probe) {
    if (pci_cfgread(probe, PCIR_DEVVENDOR, 4) == 0xffffffff) return nullptr;
    auto* info = static_cast<pci_child_info*>(malloc(sizeof(pci_child_info), M_DEVBUF, M_WAITOK | M_ZERO));
    resource_list_init(&info->resources);
    pci_cfg_snapshot* cfg = &info->cfg;
    cfg->hose = probe->hose;
    cfg->bus = probe->bus;
    cfg->slot = probe->slot;
    cfg->func = probe->func;
    auto r1 = [cfg](int reg) { return static_cast<uint8_t>(pci_cfgread(cfg, reg, 1)); };
    auto r2 = [cfg](int reg) { return static_cast<uint16_t>(pci_cfgread(cfg, reg, 2)); };
    cfg->vendor = r2(PCIR_VENDOR);
    cfg->device_id = r2(PCIR_DEVICE);
    cfg->cmdreg = r2(PCIR_COMMAND);
    cfg->statreg = r2(PCIR_STATUS);
    cfg->baseclass = r1(PCIR_CLASS);
    cfg->subclass = r1(PCIR_SUBCLASS);
    cfg->progif = r1(PCIR_PROGIF);
    cfg->revid = r1(PCIR_REVID);
    uint8_t hdr = r1(PCIR_HEADERTYPE);
    cfg->mfdev = (hdr & PCIM_MFDEV) != 0;
    cfg->hdrtype = hdr & ~PCIM_MFDEV;
    cfg->cachelnsz = r1(PCIR_CACHELNSZ);
    cfg->lattimer = r1(PCIR_LATTIMER);
    cfg->intpin = r1(PCIR_INTPIN);
    cfg->intline = r1(PCIR_INTLINE);
    cfg->mingnt = r1(PCIR_MINGNT);
    cfg->maxlat = r1(PCIR_MAXLAT);
    // Some PCI-PCI bridges report a plain header.
    if (cfg->hdrtype == 0 && cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_PCI) cfg->hdrtype = 1;
    read_header_specific(cfg);

    pci_devq.insert_tail(info);
    pci_conf_entry* e = &info->conf;
    e->pc_bus = cfg->bus;
    e->pc_dev = cfg->slot;
    e->pc_func = cfg->func;
    e->pc_hdr = cfg->hdrtype;
    e->pc_subvendor = cfg->subvendor;
    e->pc_subdevice = cfg->subdevice;
    e->pc_vendor = cfg->vendor;
    e->pc_device = cfg->device_id;
    e->pc_class = cfg->baseclass;
    e->pc_subclass = cfg->subclass;
    e->pc_progif = cfg->progif;
    e->pc_revid = cfg->revid;
    pci_numdevs++;
    pci_generation++;
    return info;
}

void pci_add_children(device* bus, int busno) {
    for (unsigned slot = 0; slot < 32; slot++) {
        unsigned maxfunc = 0;
        for (unsigned func = 0; func <= maxfunc; func++) {
            pci_cfg_snapshot probe{};
            probe.bus = static_cast<uint8_t>(busno);
            probe.slot = static_cast<uint8_t>(slot);
            probe.func = static_cast<uint8_t>(func);
            pci_child_info* info = pci_readcfg(&probe);
            if (info == nullptr) continue;
            if (info->cfg.mfdev) maxfunc = 7;
            if (bootverbose) print_verbose(&info->cfg);
            device* child = device_add_child(bus, nullptr, -1);
            info->cfg.dev = child;
            if (child == nullptr) continue;  // the record stays listed for /dev/pci
            device_set_ivars(child, info);
            add_resources(info);
        }
    }
}

}  // namespace rk
