// Names of PCI functions no driver takes: ATA, USB and display controllers.
#include "dev/pci/pcivar.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

struct id_name {
    uint32_t id;
    const char* desc;
};

constexpr id_name ata_names[] = {
    {0x00041103, "HighPoint HPT366 ATA controller"}, {0x01021078, "Cyrix 5530 ATA controller"},
    {0x15711106, "VIA Apollo ATA controller"},       {0x06401095, "CMD 640 ATA controller"},
    {0x06461095, "CMD 646 ATA controller"},          {0x12308086, "Intel PIIX ATA controller"},
    {0x12348086, "Intel 82371MX mobile PCI ATA accelerator (MPIIX)"},
    {0x4d33105a, "Promise Ultra/33 ATA controller"}, {0x4d38105a, "Promise Ultra/66 ATA controller"},
    {0x522910b9, "AcerLabs Aladdin ATA controller"}, {0x55131039, "SiS 5591 ATA controller"},
    {0x70108086, "Intel PIIX3 ATA controller"},      {0x71118086, "Intel PIIX4 ATA controller"},
    {0xc6931080, "Cypress 82C693 ATA controller"},
};

constexpr id_name usb_names[] = {
    {0x00351033, "NEC uPD 9210 USB controller"},
    {0x06701095, "CMD Tech 670 (USB0670) USB controller"},
    {0x06731095, "CMD Tech 673 (USB0673) USB controller"},
    {0x24128086, "Intel 82801AA (ICH) USB controller"},
    {0x24228086, "Intel 82801AB (ICH0) USB controller"},
    {0x30381106, "VIA 83C572 USB controller"},
    {0x523710b9, "AcerLabs M5237 (Aladdin-V) USB controller"},
    {0x70208086, "Intel 82371SB (PIIX3) USB controller"},
    {0x71128086, "Intel 82371AB/EB (PIIX4) USB controller"},
    {0xc8611045, "OPTi 82C861 (FireLink) USB controller"},
};

struct vga_vendor {
    uint16_t vendor;
    const char* name;
    const char* type;  // null: "SVGA controller"
};

constexpr const char* ACCEL = "graphics accelerator";
constexpr vga_vendor vga_vendors[] = {
    {0x003d, "Real 3D", nullptr},        {0x1002, "ATI", ACCEL},
    {0x1005, "Avance Logic", nullptr},   {0x100c, "Tseng Labs", ACCEL},
    {0x100e, "Weitek", ACCEL},           {0x1013, "Cirrus Logic", nullptr},
    {0x1023, "Trident", nullptr},        {0x102b, "Matrox", ACCEL},
    {0x102c, "Chips & Technologies", nullptr}, {0x1033, "NEC", nullptr},
    {0x1039, "SiS", nullptr},            {0x104a, "SGS-Thomson", nullptr},
    {0x105d, "Number Nine", ACCEL},      {0x10c8, "NeoMagic", nullptr},
    {0x10de, "NVidia", ACCEL},           {0x10ea, "Intergraphics", nullptr},
    {0x1142, "Alliance", nullptr},       {0x1163, "Rendition Verite", nullptr},
    {0x121a, "3Dfx", ACCEL},             {0x1236, "Sigma Designs", nullptr},
    {0x12d2, "NVidia/SGS-Thomson", ACCEL}, {0x3d3d, "3D Labs", ACCEL},
    {0x5333, "S3", ACCEL},               {0x8086, "Intel", nullptr},
    {0xedd8, "ARK Logic", nullptr},
};

const char* lookup(const id_name* table, size_t n, uint32_t id) {
    for (size_t i = 0; i < n; i++)
        if (table[i].id == id) return table[i].desc;
    return nullptr;
}

template <size_t N> const char* lookup(const id_name (&table)[N], uint32_t id) { return lookup(table, N, id); }

}  // namespace

const char* pci_ata_match(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    uint32_t id = pci_devid(cfg);
    if (id == 0x05711106) {
        uint32_t rev = pci_read_config(dev, PCIR_REVID, 1);
        return rev == 1 || rev == 6 ? "VIA 85C586 ATA controller" : "VIA Apollo ATA controller";
    }
    if (const char* d = lookup(ata_names, id)) return d;
    if (cfg->baseclass == 1 && cfg->subclass == 1) return "Unknown PCI ATA controller";
    return nullptr;
}

const char* pci_usb_match(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    if (const char* d = lookup(usb_names, pci_devid(cfg))) return d;
    if (cfg->baseclass != 0x0c || cfg->subclass != 3) return nullptr;
    if (cfg->progif == 0) return "UHCI USB controller";
    if (cfg->progif == 0x10) return "OHCI USB controller";
    return "USB controller";
}

// The per-vendor chip names are not kept: a display function is named by its vendor.
char* pci_vga_match(device* dev) {
    const pci_cfg_snapshot* cfg = pci_cfg_of(dev);
    const vga_vendor* v = nullptr;
    for (const vga_vendor& vv : vga_vendors)
        if (vv.vendor == cfg->vendor) v = &vv;
    const char* type = v != nullptr ? v->type : nullptr;
    bool display = (cfg->baseclass == PCIC_DISPLAY && (cfg->subclass == 0 || type != nullptr)) ||
                   (cfg->baseclass == 0 && cfg->subclass == 1);
    if (!display) return nullptr;
    if (type == nullptr) type = "VGA-compatible display device";
    constexpr size_t LEN = 120;
    auto* buf = static_cast<char*>(malloc(LEN, M_TEMP, M_NOWAIT));
    if (buf == nullptr) return nullptr;
    if (v != nullptr) snprintf(buf, LEN, "%s model %04x %s", v->name, cfg->device_id, type);
    else snprintf(buf, LEN, "%s", type);
    return buf;
}

}  // namespace rk
