// The PS/2 mouse on the keyboard controller's auxiliary port: nodes "psm%d" (reads do not
// block) and "bpsm%d", packets decoded per model and offered at one of three levels.
#pragma once

#include "dev/atkbdc/atkbdc.h"
#include "kern/event/select.h"
#include "kern/time/callout.h"

namespace rk {

struct specinfo;

constexpr int PSM_CDEV_MAJOR = 21;
constexpr int PSM_BUFSIZE = 960, PSM_SMALLBUFSIZE = 240;

// Models.
enum : int {
    MOUSE_MODEL_GENERIC = 0, MOUSE_MODEL_GLIDEPOINT = 1, MOUSE_MODEL_NETSCROLL = 2, MOUSE_MODEL_NET = 3,
    MOUSE_MODEL_INTELLI = 4, MOUSE_MODEL_THINK = 5, MOUSE_MODEL_MOUSEMANPLUS = 7, MOUSE_MODEL_VERSAPAD = 9,
    MOUSE_MODEL_EXPLORER = 10, MOUSE_MODEL_4D = 11, MOUSE_MODEL_4DPLUS = 12,
};
constexpr int MOUSE_PROTO_PS2 = 7, MOUSE_PROTO_SYSMOUSE = 12, MOUSE_IF_PS2 = 3;
constexpr int MOUSE_BUTTON1DOWN = 1, MOUSE_BUTTON2DOWN = 2, MOUSE_BUTTON3DOWN = 4, MOUSE_BUTTON4DOWN = 8,
              MOUSE_BUTTON5DOWN = 0x10, MOUSE_EXTBUTTONS = 0x7ffffff8, MOUSE_POSCHANGED = static_cast<int>(0x80000000);

// Device flags.
constexpr int PSM_CONFIG_RESOLUTION = 0x000f, PSM_CONFIG_ACCEL = 0x00f0, PSM_CONFIG_NOCHECKSYNC = 0x0100,
              PSM_CONFIG_NOIDPROBE = 0x0200, PSM_CONFIG_NORESET = 0x0400, PSM_CONFIG_FORCETAP = 0x0800,
              PSM_CONFIG_IGNPORTERROR = 0x1000, PSM_CONFIG_HOOKRESUME = 0x2000, PSM_CONFIG_INITAFTERSUSPEND = 0x4000;
constexpr int PSM_FLAGS_FINGERDOWN = 0x0001;  // VersaPad

// The records of the 'M' ioctls.
struct mousehw {
    int32_t buttons, iftype, type, model, hwid;
};
static_assert(sizeof(mousehw) == 20);
struct old_mousehw {
    int32_t buttons, iftype, type, hwid;
};
static_assert(sizeof(old_mousehw) == 16);
struct mousemode {
    int32_t protocol, rate, resolution, accelfactor, level, packetsize;
    uint8_t syncmask[2];  // mask, expected bits
    uint16_t pad;
};
static_assert(sizeof(mousemode) == 28);
struct old_mousemode {
    int32_t protocol, rate, resolution, accelfactor;
};
static_assert(sizeof(old_mousemode) == 16);
struct mousestatus {
    int32_t flags, button, obutton, dx, dy, dz;
};
static_assert(sizeof(mousestatus) == 24);
struct mousevar {
    int32_t var[16];
};
static_assert(sizeof(mousevar) == 64);
struct mousedata {
    int32_t len, buf[16];
};
static_assert(sizeof(mousedata) == 68);

constexpr u_long MOUSE_GETSTATUS = 0x40184d00, MOUSE_GETHWINFO = 0x40144d01, OLD_MOUSE_GETHWINFO = 0x40104d01,
                 MOUSE_GETMODE = 0x401c4d02, OLD_MOUSE_GETMODE = 0x40104d02, MOUSE_SETMODE = 0x801c4d03,
                 OLD_MOUSE_SETMODE = 0x80104d03, MOUSE_GETLEVEL = 0x40044d04, MOUSE_SETLEVEL = 0x80044d05,
                 MOUSE_GETVARS = 0x40404d06, MOUSE_SETVARS = 0x80404d07, MOUSE_READSTATE = 0xc0444d08,
                 MOUSE_READDATA = 0xc0444d09;

constexpr int PSM_VALID = 0x80, PSM_OPEN = 0x01, PSM_ASLP = 0x02;

struct psm_softc {
    int unit;
    kbdc_state* kbdc;
    int state;
    int config;
    int flags;
    mousehw hw;
    mousemode mode, dflt_mode;
    uint8_t ipacket[16];
    int inputbytes;
    int button;
    int xold, yold;  // the last absolute position (VersaPad)
    mousestatus status;
    struct {
        int count, head, tail;
        uint8_t buf[PSM_BUFSIZE];
    } queue;
    select_info rsel;
    int watchdog;
    callout_handle callout;
    specinfo* dev, *bdev;
};

// The bus's test that the mouse's interrupt line can be had: taken and given back at once.
struct psm_irq_check {
    int line;
    bool (*available)(void* arg);
    void* arg;
};
// Probes the mouse behind kbdc; 0 or ENXIO. Attach makes the nodes.
int psmprobe(psm_softc* sc, kbdc_state* kbdc, int unit, int flags, const psm_irq_check* irq = nullptr);
void psmattach(psm_softc* sc);
// Takes every byte the controller holds for the mouse.
void psmintr(void* arg);
// One byte of a packet: assembly, sync check, decoding and queueing.
void psm_input(psm_softc* sc, int c);
// Brings the mouse back after a suspend (config PSM_CONFIG_HOOKRESUME); 0, EIO or ENXIO.
int psmresume(psm_softc* sc);

}  // namespace rk
