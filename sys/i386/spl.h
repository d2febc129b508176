// Interrupt priority levels and software interrupts.
// Bits 0-15 of a mask are the ISA interrupt lines, bits 16-25 the software interrupts.
#pragma once

#include "kern/types.h"

namespace rk {

enum : int {
    SWI_TTY = 16, SWI_FWD = 17, SWI_NET = 18, SWI_MISMATCH = 19, SWI_OPT = 20,
    SWI_CAMNET = 21, SWI_CAMBIO = 22, SWI_VM = 23, SWI_TQ = 24, SWI_CLOCK = 25,
    NSWI = 10, NHWI = 16,
};

constexpr intrmask_t SWI_MASK(int n) { return 1u << n; }

extern "C" {
extern volatile intrmask_t cpl;
extern volatile intrmask_t ipending;
extern volatile intrmask_t idelayed;
extern volatile uint32_t netisr;
extern volatile uint32_t in_pending_ihandler;
extern volatile uint8_t intr_nesting_level;
}

extern intrmask_t tty_imask, bio_imask, net_imask, cam_imask, soft_imask, softnet_imask,
    softtty_imask, stat_imask, safepri;

using inthand_t = void (*)();
extern "C" {
extern inthand_t ihandlers[NHWI + NSWI];  // read by doreti
// The software interrupt whose handler runs; saved and restored around nested runs, so a
// handler shared through swi_generic learns its number.
extern volatile int swi_intr;
extern intrmask_t imasks[NHWI + NSWI];
}

intrmask_t splbio();
intrmask_t splcam();
intrmask_t splimp();
intrmask_t splnet();
intrmask_t spltty();
intrmask_t splvm();
intrmask_t splstatclock();
intrmask_t splsofttty();
intrmask_t splsoftcam();
intrmask_t splsoftcamnet();
intrmask_t splsoftcambio();
intrmask_t splsoftvm();
intrmask_t splsofttq();
intrmask_t splsoftclock();
intrmask_t splclock();
intrmask_t splhigh();
intrmask_t splq(intrmask_t mask);
void splx(intrmask_t level);
void spl0();
void splz();
intrmask_t getcpl();

// Make a software interrupt pending now, or at the next clock tick.
void setsofttty();   void schedsofttty();
void setsoftfwd();   void schedsoftfwd();
void setsoftnet();   void schedsoftnet();
void setsoftmismatch(); void schedsoftmismatch();
void setsoftopt();   void schedsoftopt();
void setsoftcamnet(); void schedsoftcamnet();
void setsoftcambio(); void schedsoftcambio();
void setsoftvm();    void schedsoftvm();
void setsofttq();    void schedsofttq();
void setsoftclock();
bool softclockpending();
void setdelayed();

// Network software-interrupt handlers by number (run by swi_net).
using netisr_t = void (*)();
constexpr int NETISR_TNP = 1, NETISR_IP = 2, NETISR_ARP = 5;
int register_netisr(int num, netisr_t handler);
int unregister_netisr(int num);
netisr_t netisr_handler(int num);  // null for a bad or unregistered number
void schednetisr(int num);  // set the bit in netisr and request swi_net
void swi_net();
void swi_null();
void swi_generic();

// Raises the level for the guard's scope; the previous level comes back on exit.
class SplGuard {
public:
    explicit SplGuard(intrmask_t (*raise)()) : saved_(raise()) {}
    ~SplGuard() { splx(saved_); }
    SplGuard(const SplGuard&) = delete;
    SplGuard& operator=(const SplGuard&) = delete;
    intrmask_t saved() const { return saved_; }

private:
    intrmask_t saved_;
};

}  // namespace rk
