// The serial driver's port record and the entry points its bus attachments (ISA, PC card,
// PCI) end in. The interrupt routine touches the record's buffers with interrupts off; every
// process-side access to them does the same.
#pragma once

#include "dev/bus/bus.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/time/timepps.h"
#include "tty/termios.h"

namespace rk {

struct isa_pnp_id;
struct resource;
struct specinfo;
struct tty;

// Device flags beyond the console's (dev/sio/sio_cons.h).
constexpr uint32_t SIO_FLAG_LOSESOUTINTS = 0x8, SIO_FLAG_ST16650A = 0x20000, SIO_FLAG_NOPROBE = 0x40000,
                   SIO_FLAG_NO_IIR_TXRDY = 0x80000;
constexpr int SIO_MAX_UNITS = 32;  // the unit is five bits of the minor number
constexpr int SIO_OBUFSIZE = 256;

struct com_s {
    uint32_t flags;
    int unit, base;
    bool hasfifo, st16650a, gone, callout_open;
    bool no_irq, loses_outints, poll, poll_output;
    int tx_fifo_size;
    uint8_t mcr_image, fifo_image;
    uint8_t last_msr, prev_msr;
    uint8_t hotchar;
    // Set by the interrupt routine, taken by the software interrupt.
    volatile bool check_msr, output_done, transmitting;
    // Input: bytes from ibuf up to iptr, each byte's line status ierroff bytes behind it.
    uint8_t* ibuf;
    uint8_t* ibufend;
    uint8_t* ihighwater;
    uint8_t* volatile iptr;
    int ibufsize, ierroff;
    // Output: the buffer being sent and the one filled behind it.
    uint8_t obuf[2][SIO_OBUFSIZE];
    int olen[2], opos[2];
    int ocur;
    tty* tp;                               // from the first open on
    termios it_in, it_out, lt_in, lt_out;  // initial and lock states, dial-in and call-out
    int dtr_wait;                          // ticks DTR stays down after a close
    bool dtr_held;                         // DTR is down after a close: opens wait
    bool rts_iflow, cts_oflow;             // RTS follows the input buffer; output waits for CTS
    bool odev_ready;                       // the far end takes output (CTS, with CTS flow)
    bool busycheck_armed;
    callout_handle busycheck_ch, dtr_ch;   // the port's timers, stopped when the port goes
    // Input and carrier-rise time stamps, kept once asked for.
    bool stamp_input, stamp_dcd;
    timeval input_stamp, dcd_stamp;
    pps_state pps;
    uint32_t bytes_in, bytes_out, overruns, ibuf_overflows, tty_overflows;
    uint32_t errors_logged[3];  // what the once-a-second log has reported of each kind
    specinfo* devs[6];
    resource* ioportres;
    resource* irqres;
    void* cookie;
};

extern devclass* sio_devclass;

// The machine's side of the driver: the UART's ports, the processor's interrupt flag (the
// interrupt routine and every process-side access to its buffers run with it clear) and the
// interrupt controller's request bits, which show the line a port raises while probed.
struct sio_port_ops {
    uint8_t (*in8)(u_int port);
    void (*out8)(u_int port, uint8_t v);
    uint32_t (*intr_off)();  // the state before, for intr_restore
    void (*intr_on)();
    void (*intr_restore)(uint32_t state);
    u_int (*irq_pending)();
};
extern sio_port_ops sio_ports;

// The probe and attach every bus attachment ends in; rid names the port resource.
int sioprobe(device* dev, int rid);
int sioattach(device* dev, int rid);
// A PC card's removal: the port is gone, an open line is forced closed.
int siodetach(device* dev);

// The input buffer's size for a line speed: 128 doubled until it holds four clock ticks.
int sio_ibufsize(int speed, int ticks_per_second);

// The ISA Plug and Play ids of serial ports and modems, ended by a zero id.
extern isa_pnp_id sio_ids[];

// The PCI modem cards: the port resource id of a known card (its name in *desc), -1 for others.
int sio_pci_rid(uint32_t devid, const char** desc);
// The unit a PCI port moves to: past the first `hinted` units, to the first free one; the
// unit itself when it may stay.
int sio_pci_unit(int unit, int hinted, bool (*taken)(int unit));

}  // namespace rk
