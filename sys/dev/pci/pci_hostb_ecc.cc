// Memory error correction of the two host bridges routing-engine boards carry (Intel 82443BX
// with AGP disabled, ServerWorks NB6635 3.0LE): at start-up the mode is reported and
// multi-bit error reporting switched on; a memory-parity NMI then asks the bridge which row
// failed, logs it, counts it and clears the status. The NMI-time check touches only the
// saved bridge's configuration space.
#include "chassis/crv_re.h"
#include "dev/pci/pci_cfgreg.h"
#include "dev/pci/pci_hostb.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

void (*ecc_mbe_check)();

namespace {

pci_cfg_snapshot cfg_save;

// 82443BX registers.
constexpr int BX_EAP = 0x80, BX_NBXCFG = 0x50, BX_DRAMC = 0x57, BX_DRB = 0x60, BX_ERRCMD = 0x90, BX_ERRSTS = 0x91;
constexpr uint32_t BX_ERRCMD_MBE = 0x02, BX_ERRSTS_MBE = 0x10, BX_ERRSTS_CLEAR = 0x11, BX_EAP_CLEAR = 0x03;
// ServerWorks LE registers.
constexpr int LE_ERRCMD = 0x46, LE_ERRSTS = 0x47, LE_MCCR = 0x92, LE_MESR = 0x94, LE_EFCR = 0xe0;
constexpr uint32_t LE_ERRSTS_MBE = 0x04, LE_ERRSTS_CLEAR = 0x06, LE_EFCR_ECC = 0x04, LE_MCCR_SCRUB = 0x01;

constexpr uint16_t NMI_STATUS_PORT = 0x61;
constexpr uint8_t NMI_SERR_DISABLED = 0x04;
constexpr uint32_t PCI_COMMAND_SERR = 0x100;

const char* const no_mbe = "\nECC: Error status register doesn't indicate MBE\n";

uint32_t rd(int reg, int bytes) { return pci_cfgread(&cfg_save, reg, bytes); }
void wr(int reg, uint32_t v, int bytes) { pci_cfgwrite(&cfg_save, reg, v, bytes); }

void intel82443bx_check() {
    uint32_t errsts = rd(BX_ERRSTS, 1);
    if ((errsts & BX_ERRSTS_MBE) == 0) {
        log(LOG_CRIT, "%s", no_mbe);
        return;
    }
    log(LOG_CRIT, "\nECC: MBE detected in DRAM row %d, memory block 0x%x\n", static_cast<int>(errsts >> 5),
        rd(BX_EAP, 4) & ~0xfffu);
    crv_re_eccmbecount++;
    wr(BX_ERRSTS, BX_ERRSTS_CLEAR, 1);
    wr(BX_EAP, BX_EAP_CLEAR, 1);
}

void serverworksle_check() {
    if ((rd(LE_ERRSTS, 1) & LE_ERRSTS_MBE) == 0) {
        log(LOG_CRIT, "%s", no_mbe);
        return;
    }
    uint32_t mesr = rd(LE_MESR, 4);
    log(LOG_CRIT, "\nECC: MBE detected in DRAM row %d, row address 0x%x ,column address 0x%x\n",
        static_cast<int>(mesr >> 29), mesr & 0x7fff, (mesr >> 15) & 0x3fff);
    crv_re_eccmbecount++;
    wr(LE_ERRSTS, LE_ERRSTS_CLEAR, 1);
}

// NMIs on PCI SERR# and the bridge's SERR# enable: without both a multi-bit error stays silent.
void enable_serr_nmi() {
    uint8_t nmi = pci_ports->inb(NMI_STATUS_PORT);
    if (nmi & NMI_SERR_DISABLED) {
        if (bootverbose) printf("NMI on PCI SERR# is disabled (0x%2x)\n", nmi);
        pci_ports->outb(NMI_STATUS_PORT, static_cast<uint8_t>(nmi & ~NMI_SERR_DISABLED));
        nmi = pci_ports->inb(NMI_STATUS_PORT);
        if (bootverbose && !(nmi & NMI_SERR_DISABLED)) printf("NMI on PCI SERR# is enabled now (0x%2x)\n", nmi);
    }
    uint32_t cmd = rd(PCIR_COMMAND, 2);
    if (!(cmd & PCI_COMMAND_SERR)) {
        if (bootverbose) printf("SERR# Enable is unset (0x%4x)\n", cmd);
        wr(PCIR_COMMAND, cmd | PCI_COMMAND_SERR, 2);
        cmd = rd(PCIR_COMMAND, 2);
        if (bootverbose && (cmd & PCI_COMMAND_SERR)) printf("SERR# Enable is set now (0x%4x)\n", cmd);
    }
}

}  // namespace

void intel82443bx_ecc_setup(const pci_cfg_snapshot* cfg) {
    cfg_save = *cfg;
    ecc_mbe_check = intel82443bx_check;
    uint32_t nbxcfg = rd(BX_NBXCFG, 4), dramc = rd(BX_DRAMC, 1), errcmd = rd(BX_ERRCMD, 1);
    if (bootverbose) {
        static const char* const types[] = {"BANK_EDO", "BANK_SDR", "BANK_RDR", "BANK_RESERVED"};
        printf("Memory type = %s ERRCMD 0x%2x NBXCFG 0x%x\n", types[(dramc >> 3) & 3], errcmd, nbxcfg);
        printf("ERRSTS 0x%2x EAP 0x%x\n", rd(BX_ERRSTS, 1), rd(BX_EAP, 4));
        for (int bank = 0; bank < 8; bank++)
            printf("Bank %d endaddr 0x%lx ecc %s\n", bank, static_cast<unsigned long>(rd(BX_DRB + bank, 1)) << 23,
                   (nbxcfg & (1u << (24 + bank))) ? "off" : "on");
    }
    static const char* const modes[] = {"Non-ECC", "EC-only", "ECC Mode", "ECC Mode with h/w scrubbing"};
    printf("DRAM Data Integrity Mode: %s\n", modes[(nbxcfg >> 7) & 3]);
    enable_serr_nmi();
    if (!(errcmd & BX_ERRCMD_MBE)) {
        if (bootverbose) printf("Multiple-Bit ECC/Parity error reporting is off\n");
        wr(BX_ERRCMD, errcmd | BX_ERRCMD_MBE, 1);
        if (bootverbose && (rd(BX_ERRCMD, 1) & BX_ERRCMD_MBE))
            printf("Multiple-Bit ECC/Parity error reporting has been turned on\n");
    }
}

void serverworksle_ecc_setup(const pci_cfg_snapshot* cfg) {
    cfg_save = *cfg;
    ecc_mbe_check = serverworksle_check;
    uint32_t errcmd = rd(LE_ERRCMD, 1), efcr = rd(LE_EFCR, 1), mccr = rd(LE_MCCR, 2);
    if (bootverbose) {
        printf("EFCR = 0x%x MCCR = 0x%x ERRCMD 0x%2x \n", efcr, mccr, errcmd);
        printf("ERRSTS = 0x%x MESR = 0x%x\n", rd(LE_ERRSTS, 1), rd(LE_MESR, 4));
    }
    const char* mode = !(efcr & LE_EFCR_ECC)        ? "Non-ECC"
                       : (mccr & LE_MCCR_SCRUB) != 0 ? "ECC Mode with h/w scrubbing"
                                                     : "ECC Mode";
    printf("DRAM Data Integrity Mode: %s\n", mode);
}

}  // namespace rk
