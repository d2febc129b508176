// Terminals: the tty record, its state bits, and the line discipline's receive, output, echo,
// flow-control and flush routines that drivers and the read/write layer call. Everything that
// touches the queues or the state from process context runs at spltty.
#pragma once

#include "kern/event/select.h"
#include "kern/types.h"
#include "tty/termios.h"
#include "tty/tty_subr.h"

namespace rk {

struct pgrp;
struct proc;
struct session;
struct sigio;
struct specinfo;
struct uio;

// State bits.
constexpr int TS_SO_OLOWAT = 0x1;     // a writer waits for output to fall to low water
constexpr int TS_ASYNC = 0x2;         // SIGIO to the owner on progress
constexpr int TS_BUSY = 0x4;          // the driver is transmitting
constexpr int TS_CARR_ON = 0x8;
constexpr int TS_FLUSH = 0x10;        // the driver is flushing output
constexpr int TS_ISOPEN = 0x20;
constexpr int TS_TBLOCK = 0x40;       // input blocked: stop character sent or line asserted
constexpr int TS_TIMEOUT = 0x80;      // driver output delay in progress
constexpr int TS_TTSTOP = 0x100;      // output stopped
constexpr int TS_XCLUDE = 0x400;
constexpr int TS_BKSL = 0x800;        // backslash pending
constexpr int TS_CNTTB = 0x1000;      // counting a tab's width during erase
constexpr int TS_ERASE = 0x2000;      // inside a printed erase "\...\/"
constexpr int TS_LNCH = 0x4000;       // the next character is quoted
constexpr int TS_TYPEN = 0x8000;      // re-processing pending input
constexpr int TS_LOCAL = TS_BKSL | TS_CNTTB | TS_ERASE | TS_LNCH | TS_TYPEN;
constexpr int TS_CAN_BYPASS_L_RINT = 0x10000;
constexpr int TS_CONNECTED = 0x20000;
constexpr int TS_SO_OCOMPLETE = 0x80000;
constexpr int TS_ZOMBIE = 0x100000;
constexpr int TS_CAR_OFLOW = 0x200000;
constexpr int TS_CTS_OFLOW = 0x400000;
constexpr int TS_DSR_OFLOW = 0x800000;

// Receive error bits above the character.
constexpr int TTY_FE = 0x1000000, TTY_PE = 0x2000000, TTY_OE = 0x4000000, TTY_BI = 0x8000000;
constexpr int TTY_ERRORMASK = TTY_FE | TTY_PE | TTY_OE | TTY_BI;

constexpr int TTYHOG = 1024;          // raw + canonical characters held at most
constexpr int TTY_CANQ_RESERVE = 512;
constexpr uint32_t TTY_WATER_FROM_SPEED = ~0u;  // water-speed coding: derive from the line speed

struct tty;
using tty_oproc_t = void (*)(tty*);
using tty_stop_t = void (*)(tty*, int rw);
using tty_param_t = int (*)(tty*, termios*);

// The byte image of this record is exported per terminal: field order and widths are fixed.
struct tty {
    clist t_rawq;
    int t_rawcc;
    clist t_canq;
    int t_cancc;
    clist t_outq;
    int t_outcc;
    int t_line;
    dev_t t_dev;
    int t_state;
    int t_flags;
    int t_timeout;
    pgrp* t_pgrp;         // foreground process group
    session* t_session;
    sigio* t_sigio;
    select_info t_rsel;
    uint8_t t_rsel_pad[16 - sizeof(select_info)];
    select_info t_wsel;
    uint8_t t_wsel_pad[16 - sizeof(select_info)];
    termios t_termios;
    winsize t_winsize;
    tty_oproc_t t_oproc;
    tty_stop_t t_stop;
    tty_param_t t_param;
    void* t_sc;
    int t_column;
    int t_rocount;        // characters echoed since the last output from elsewhere
    int t_rocol;          // column where they start
    int t_ififosize;
    int t_ihiwat;
    int t_ilowat;
    speed_t t_ispeedwat;
    int t_ohiwat;
    int t_olowat;
    speed_t t_ospeedwat;
    int t_gen;
    tty* t_list;
};
static_assert(sizeof(tty) == 264, "kern.ttys exports the record as it is");

// Wait channels.
inline const void* tsa_carr_on(const tty* tp) { return &tp->t_rawq; }
inline const void* tsa_hup_or_input(const tty* tp) { return &tp->t_rawcc; }
inline const void* tsa_ocomplete(const tty* tp) { return &tp->t_outq; }
inline const void* tsa_olowat(const tty* tp) { return &tp->t_outcc; }

extern int tk_nin, tk_rawcc, tk_cancc, tk_nout;

int ttyinput(int c, tty* tp);
int ttyoutput(int c, tty* tp);  // -1 consumed, else the character that found no room
int ttstart(tty* tp);
void ttwakeup(tty* tp);
void ttwwakeup(tty* tp);
void ttyflush(tty* tp, int rw);
void ttyblock(tty* tp);
void ttyunblock(tty* tp);
void ttsetwater(tty* tp);
void ttychars(tty* tp);
// Input that arrived before canonical mode was switched on, edited again as lines.
void ttypend(tty* tp);

// Within the discipline: echo, rub out and retype keep the rubout count and column.
void ttyecho(int c, tty* tp);
void ttyrub(int c, tty* tp);
void ttyretype(tty* tp);

// Character classes: parity and word bits above a class in the low six bits.
enum class CharClass : uint8_t { Ordinary, Control, Backspace, Newline, Tab, Vtab, Return };
constexpr uint8_t CT_PARITY = 0x80, CT_WORD = 0x40, CT_CLASS_MASK = 0x3f;
extern const uint8_t char_type[256];
inline CharClass char_class(int c) { return static_cast<CharClass>(char_type[c & TTY_CHARMASK] & CT_CLASS_MASK); }
inline bool char_is_word(int c) { return (char_type[c & TTY_CHARMASK] & CT_WORD) != 0; }

// One character to the terminal's output queue; negative when the terminal cannot take it.
int tputchar(int c, tty* tp);
// Non-zero when the output queue can take more without waiting.
int ttycheckoutq(tty* tp, int wait);

// Records, open and close, carrier.
extern tty* tty_list;
tty* ttymalloc(tty* tp);
void ttyregister(tty* tp);
// Off the list and freed: for a terminal whose device is gone and which nothing reaches.
void ttyfree(tty* tp);
int ttyopen(specinfo* dev, tty* tp);
int ttylclose(tty* tp, int flag);
int ttyclose(tty* tp);
int ttymodem(tty* tp, int flag);  // 0 when the terminal was hung up
// tsleep that answers ERESTART when the terminal was closed meanwhile.
int ttysleep(tty* tp, const void* chan, int pri, const char* wmesg, int timo);

// Process side: reads, writes, polls and drains.
constexpr int TTIPRI = 25, TTOPRI = 26;
constexpr int TTY_NOPGRP = 100000;  // TIOCGPGRP's answer when there is no foreground group
int ttread(tty* tp, uio* uio, int flag);
int ttwrite(tty* tp, uio* uio, int flag);
int ttnread(tty* tp);
int ttywait(tty* tp);
int ttywflush(tty* tp);
int ttypoll(specinfo* dev, int events, proc* p);
int ttyread(specinfo* dev, uio* uio, int flag);
int ttywrite(specinfo* dev, uio* uio, int flag);
void nottystop(tty* tp, int rw);
[[nodiscard]] int ttioctl(tty* tp, u_long cmd, void* data, int flag);
[[nodiscard]] int ttcompat(tty* tp, u_long cmd, caddr_t data, int flag);
void ttyinfo(tty* tp);
// Job control: p is in the background on tp, its controlling terminal.
bool tty_isbackground(const proc* p, const tty* tp);
bool tty_isctty(const proc* p, const tty* tp);

// Line disciplines.
struct linesw_entry {
    int (*l_open)(specinfo* dev, tty* tp);
    int (*l_close)(tty* tp, int flag);
    int (*l_read)(tty* tp, uio* uio, int flag);
    int (*l_write)(tty* tp, uio* uio, int flag);
    int (*l_ioctl)(tty* tp, u_long cmd, caddr_t data, int flag, proc* p);
    int (*l_rint)(int c, tty* tp);
    int (*l_start)(tty* tp);
    int (*l_modem)(tty* tp, int flag);
    uint8_t l_hotchar;
};
constexpr int NLINESW = 9;
extern linesw_entry linesw[NLINESW];
extern const int nlinesw;
int ldisc_register(int slot, const linesw_entry* entry);
void ldisc_deregister(int slot);

}  // namespace rk
