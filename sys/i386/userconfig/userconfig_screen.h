// The configuration editor's view of the console as an 80x25 ANSI screen: positioning, the
// "!b" (bold), "!i" (inverse) and "!n" (normal) markup, and keys with the cursor sequences
// decoded. Rows and columns count from 0.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int SCREEN_COLS = 80, SCREEN_ROWS = 25;

void scr_clear();
void scr_move(int row, int col);
void scr_clear_row(int row);
// Our own texts, with markup.
void scr_markup(const char* s);
void scr_put(int row, int col, const char* markup);
// Data (device names, descriptions): no markup, control characters shown as '?'. scr_text
// writes at most max characters and returns how many; scr_field pads or cuts to width.
int scr_text(const char* s, int max);
int scr_field(const char* s, int width);

// What uc_getkey returns besides plain characters.
enum uc_key : int {
    KEY_EOF = -1,
    KEY_NONE = 0x1000,  // a sequence we do not know, dropped
    KEY_UP,
    KEY_DOWN,
    KEY_LEFT,
    KEY_RIGHT,
    KEY_DEL,      // backspace, delete
    KEY_ESC_ESC,  // escape pressed twice
};
constexpr int KEY_ESC = 0x1b, KEY_TAB = '\t', KEY_ENTER = '\n', KEY_CTRL_L = 0x0c;
// The console's own codes for cursor up, cursor down and delete.
constexpr int CN_KEY_UP = 588, CN_KEY_DOWN = 596, CN_KEY_DEL = 599;

// The next key; every wait is for one more character of input.
int uc_getkey();

}  // namespace rk
