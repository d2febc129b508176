// Software interrupts run from doreti in bit order under the masks of the levels.
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/intr/spl.h"
#include "ktest.h"

extern "C" void Xdoreti_soft();

namespace rk {

static int order[16];
static intrmask_t seen_cpl[16];
static int norder;

static void note(int n) {
    if (norder < 16) {
        seen_cpl[norder] = cpl;
        order[norder++] = n;
    }
}
static void h17() { note(17); }
static void h24() { note(24); }
static void h18() {
    note(18);
    setsoftfwd();  // not masked by imasks[18]: runs at the next level restore
    splx(cpl);
    note(-18);
}

static void interrupt_return() { __asm__ volatile("int $0x7e" ::: "memory"); }

KSCENARIO(spl_doreti, STARTUP_CPU) {
    setidt(0x7e, Xdoreti_soft, SDT_SYS386IGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
    inthand_t saved17 = ihandlers[17], saved18 = ihandlers[18], saved24 = ihandlers[24];
    ihandlers[17] = h17;
    ihandlers[18] = h18;
    ihandlers[24] = h24;
    intrmask_t s = cpl;

    // splnet does not block the forwarding interrupt; splimp does.
    cpl = 0;
    splimp();
    setsoftfwd();
    interrupt_return();
    KCHECK(norder == 0 && (ipending & SWI_MASK(17)), "splimp holds software interrupt 17 back");
    cpl = 0;
    splnet();
    __atomic_fetch_and(&ipending, ~SWI_MASK(17), __ATOMIC_SEQ_CST);
    setsofttq();
    setsoftnet();
    setsoftfwd();
    interrupt_return();
    KCHECK(norder == 1 && order[0] == 17, "under splnet doreti runs 17 and leaves 18 and 24 pending");
    KCHECK_EQ(seen_cpl[0], 0x03fc0000u | imasks[17], "17 runs with itself and the higher bits masked");

    // Lowering the level runs 18 before 24; a 17 requested inside 18 runs at once.
    spl0();
    KCHECK_EQ(norder, 5, "five handler steps ran");
    KCHECK(order[1] == 18 && order[2] == 17 && order[3] == -18 && order[4] == 24,
           "order: 18, the 17 it requested, the rest of 18, then 24");
    KCHECK_EQ(seen_cpl[1], imasks[18], "18 runs at imasks[18]");
    KCHECK_EQ(ipending & 0x03ff0000u, 0, "nothing left pending");

    // register_netisr bounds.
    KCHECK_EQ(register_netisr(32, nullptr), EINVAL, "register_netisr(32) is refused");
    KCHECK_EQ(unregister_netisr(32), EINVAL, "unregister_netisr(32) is refused");

    ihandlers[17] = saved17;
    ihandlers[18] = saved18;
    ihandlers[24] = saved24;
    cpl = s;
}

}  // namespace rk

namespace rk {

static jmp_buf_md jb;
static int jumped;

__attribute__((noinline)) static void jump_back() { longjmp(&jb); }

KSCENARIO(md_primitives, STARTUP_CPU) {
    volatile int rounds = 0;
    int r = setjmp(&jb);
    rounds = rounds + 1;
    if (r == 0) {
        KCHECK_EQ(rounds, 1, "setjmp returns 0 the first time");
        jumped = 1;
        jump_back();
    }
    KCHECK(r == 1 && jumped == 1 && rounds == 2, "longjmp returns 1 at the setjmp site");
    KCHECK(get_current_fp() == __builtin_frame_address(0), "get_current_fp gives the caller's frame");
}

}  // namespace rk
