// Text buffers and the scroll-back ring at their edges: positions that wrap, appends that
// cross the ring's end, inserts and deletes at the buffer's end, and the history's line budget,
// resizing, and paging through it.
#include <gtest/gtest.h>

#include <string>

#include "dev/syscons/syscons.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

uint16_t cell_at(const sc_vtb* v, int at) { return *sc_vtb_pointer(v, at); }

TEST(ScVtb, RingAppendWrapsAroundTheEnd) {
    sc_vtb src, ring;
    sc_vtb_init(&src, VTB_MEMORY, 100, 1, nullptr, 1);
    for (int i = 0; i < 100; i++) sc_vtb_putc(&src, i, i, 0x0700);
    sc_vtb_init(&ring, VTB_RINGBUFFER, 80, 1, nullptr, 1);
    sc_vtb_seek(&ring, 70);
    sc_vtb_append(&src, 0, &ring, 100);
    EXPECT_EQ(sc_vtb_tail(&ring), 10);
    // 10 cells at the end, 80 from the start, 10 from the start again: the last 80 written.
    EXPECT_EQ(cell_at(&ring, 70) & 0xff, 0 + 80);  // cells 0-9 were overwritten by 80-89
    EXPECT_EQ(cell_at(&ring, 9) & 0xff, 99);
    EXPECT_EQ(cell_at(&ring, 10) & 0xff, 20);
    sc_vtb_append(&src, 0, &src, 5);  // not a ring: nothing
    sc_vtb_append(&src, 0, &ring, 0);
    EXPECT_EQ(sc_vtb_tail(&ring), 10);
    sc_vtb_destroy(&src);
    sc_vtb_destroy(&ring);
}

TEST(ScVtb, PositionsAndEdgeEdits) {
    sc_vtb v;
    sc_vtb_init(&v, VTB_MEMORY, 80, 25, nullptr, 1);
    ASSERT_TRUE(sc_vtb_valid(&v));
    EXPECT_EQ(sc_vtb_pos(&v, 0, -1), 1999);
    EXPECT_EQ(sc_vtb_pos(&v, 1999, 1), 0);
    EXPECT_EQ(sc_vtb_pos(&v, 5, -2000), 5);
    for (int i = 0; i < 2000; i++) sc_vtb_putc(&v, i, 'a' + i % 26, 0x0700);
    // Inserting 5 at size - 3 fills the last 3 and moves nothing.
    sc_vtb_ins(&v, 1997, 5, ' ', 0x1f00);
    EXPECT_EQ(cell_at(&v, 1996), ('a' + 1996 % 26) | 0x0700);
    for (int i = 1997; i < 2000; i++) EXPECT_EQ(cell_at(&v, i), ' ' | 0x1f00);
    // Deleting 10 at 0 moves 1990 down and fills the last 10.
    sc_vtb_delete(&v, 0, 10, '.', 0x0200);
    EXPECT_EQ(cell_at(&v, 0), ('a' + 10 % 26) | 0x0700);
    EXPECT_EQ(cell_at(&v, 1986), ('a' + 1996 % 26) | 0x0700);
    for (int i = 1990; i < 2000; i++) EXPECT_EQ(cell_at(&v, i), '.' | 0x0200);
    // Erase and move are capped at the end.
    sc_vtb_erase(&v, 1995, 100, 'e', 0x0700);
    EXPECT_EQ(cell_at(&v, 1999), 'e' | 0x0700);
    sc_vtb_move(&v, 1990, 0, 50);  // only 10 cells exist from 1990
    EXPECT_EQ(cell_at(&v, 9), 'e' | 0x0700);
    EXPECT_EQ(cell_at(&v, 10), ('a' + 20 % 26) | 0x0700);
    EXPECT_EQ(sc_vtb_getc(&v, 9), 'e');
    EXPECT_EQ(sc_vtb_geta(&v, 9), 0x0700);
    sc_vtb_destroy(&v);
    EXPECT_FALSE(sc_vtb_valid(&v));
    EXPECT_EQ(v.vtb_type, 0);
}

TEST(ScVtb, OverlappingMovesKeepTheSource) {
    sc_vtb v;
    sc_vtb_init(&v, VTB_MEMORY, 10, 1, nullptr, 1);
    for (int i = 0; i < 10; i++) sc_vtb_putc(&v, i, '0' + i, 0);
    sc_vtb_move(&v, 0, 2, 8);
    std::string s;
    for (int i = 0; i < 10; i++) s += static_cast<char>(sc_vtb_getc(&v, i));
    EXPECT_EQ(s, "0101234567");
    sc_vtb_move(&v, 2, 0, 8);
    s.clear();
    for (int i = 0; i < 10; i++) s += static_cast<char>(sc_vtb_getc(&v, i));
    EXPECT_EQ(s, "0123456767");
    sc_vtb_destroy(&v);
}

TEST(ScVtb, UnknownTypeAndZeroSizeBuffers) {
    sc_vtb v;
    sc_vtb_init(&v, 7, 80, 25, nullptr, 1);
    EXPECT_FALSE(sc_vtb_valid(&v));
    sc_vtb_init(&v, VTB_MEMORY, 0, 0, nullptr, 1);
    EXPECT_TRUE(sc_vtb_valid(&v));  // nothing to hold
    sc_vtb_destroy(&v);
    uint16_t cells[4];
    sc_vtb_init(&v, VTB_MEMORY, 2, 2, cells, 0);
    EXPECT_TRUE(sc_vtb_valid(&v));
    sc_vtb_destroy(&v);  // storage given by the caller is not freed
    EXPECT_EQ(v.vtb_buffer, 0u);
}

// Storage that cannot be had without sleeping leaves the buffer invalid, never "valid without
// storage"; a history without its ring is never written or shown.
TEST(ScVtb, NoStorageWithoutSleepingLeavesTheBufferInvalid) {
    void* held = malloc(16, M_DEVBUF, M_WAITOK);  // the type set up and in use
    int32_t limit = M_DEVBUF->ks_limit;
    M_DEVBUF->ks_limit = M_DEVBUF->ks_memuse;  // the next no-wait request fails
    sc_vtb v;
    sc_vtb_init(&v, VTB_MEMORY, 80, 25, nullptr, 0);
    sc_vtb ring;
    sc_vtb_init(&ring, VTB_RINGBUFFER, 80, 100, nullptr, 0);
    M_DEVBUF->ks_limit = limit;
    free(held, M_DEVBUF);
    EXPECT_FALSE(sc_vtb_valid(&v));
    EXPECT_EQ(v.vtb_buffer, 0u);
    EXPECT_FALSE(sc_vtb_valid(&ring));
    sc_vtb_destroy(&v);
    sc_vtb_destroy(&ring);

    sc_softc sc{};
    scr_stat scp{};
    scp.sc = &sc;
    scp.xsize = 80;
    scp.ysize = 25;
    sc_vtb_init(&scp.vtb, VTB_MEMORY, 80, 25, nullptr, 1);
    scp.history = &ring;  // a record whose ring could not be had
    sc_hist_save_one_line(&scp, 0);
    sc_hist_save(&scp);
    EXPECT_EQ(sc_hist_up_line(&scp), -1);
    EXPECT_EQ(sc_hist_restore(&scp), 1);
    scp.history = nullptr;
    sc_vtb_destroy(&scp.vtb);
}

// A screen of its own with a history: rows 0..ROWS-1 hold "line N".
struct HistScreen {
    static constexpr int COLS = 80, ROWS = 25;
    sc_softc sc{};
    scr_stat scp{};
    int next = 0;
    HistScreen() {
        for (int i = 0; i < 256; i++) sc.scr_map[i] = static_cast<uint8_t>(i);
        scp.sc = &sc;
        scp.xsize = COLS;
        scp.ysize = ROWS;
        sc_vtb_init(&scp.vtb, VTB_MEMORY, COLS, ROWS, nullptr, 1);
    }
    ~HistScreen() {
        sc_free_history_buffer(&scp, scp.ysize);
        sc_vtb_destroy(&scp.vtb);
    }
    // Scrolls a line with the next number off the top into the history.
    void scroll_line() {
        std::string t = "line " + std::to_string(next++);
        sc_vtb_erase(&scp.vtb, 0, COLS, ' ', 0x0700);
        for (size_t i = 0; i < t.size(); i++) sc_vtb_putc(&scp.vtb, static_cast<int>(i), t[i], 0x0700);
        sc_hist_save_one_line(&scp, 0);
    }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < scp.xsize; x++) s += static_cast<char>(sc_vtb_getc(&scp.vtb, y * scp.xsize + x));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

TEST(ScHistory, DefaultSizeIsFreeAndLargerSizesChargeTheBudget) {
    int budget = extra_history_size;
    {
        HistScreen h;
        ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 0, 25, 1), 0);
        EXPECT_EQ(sc_vtb_rows(h.scp.history), 100);
        EXPECT_EQ(extra_history_size, budget);
        ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 1000, 25, 1), 0);
        EXPECT_EQ(sc_vtb_rows(h.scp.history), 1000);
        EXPECT_EQ(extra_history_size, budget - 900);
        // More than the default, the budget and the old surplus: refused, the old one kept.
        sc_vtb* old = h.scp.history;
        EXPECT_EQ(sc_alloc_history_buffer(&h.scp, 100 + budget + 900 + 1, 25, 1), EINVAL);
        EXPECT_EQ(h.scp.history, old);
        EXPECT_EQ(extra_history_size, budget - 900);
        // Exactly all of it fits, counting the surplus the old buffer gives back.
        ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 100 + budget, 25, 1), 0);
        EXPECT_EQ(extra_history_size, 0);
        // Fewer lines than rows become the rows.
        ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 3, 25, 1), 0);
        EXPECT_EQ(sc_vtb_rows(h.scp.history), 25);
        EXPECT_EQ(extra_history_size, budget);
    }
    EXPECT_EQ(extra_history_size, budget);
}

TEST(ScHistory, ResizingKeepsTheNewestLinesAtTheNewWidth) {
    HistScreen h;
    ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 100, 25, 1), 0);
    for (int i = 0; i < 130; i++) h.scroll_line();  // lines 0-29 fell out of the ring
    // Narrower screen: the ring keeps the newest lines, each cut to 40 columns.
    h.scp.xsize = 40;
    ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 100, 25, 1), 0);
    sc_vtb* r = h.scp.history;
    EXPECT_EQ(sc_vtb_cols(r), 40);
    auto line_at = [&](int back) {
        int pos = sc_vtb_pos(r, sc_vtb_tail(r), -40 * back);
        std::string s;
        for (int x = 0; x < 8; x++) s += static_cast<char>(sc_vtb_getc(r, pos + x));
        return s;
    };
    EXPECT_EQ(line_at(1), "line 129");
    EXPECT_EQ(line_at(100), "line 30 ");
    h.scp.xsize = 80;
}

TEST(ScHistory, SaveRestoreAndPagingAtTheEdges) {
    HistScreen h;
    ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 100, 25, 1), 0);
    for (int i = 0; i < 40; i++) h.scroll_line();
    for (int y = 0; y < 25; y++) {
        std::string t = "screen " + std::to_string(y);
        sc_vtb_erase(&h.scp.vtb, y * 80, 80, ' ', 0x0700);
        for (size_t i = 0; i < t.size(); i++) sc_vtb_putc(&h.scp.vtb, y * 80 + static_cast<int>(i), t[i], 0x0700);
    }
    int tail = sc_vtb_tail(h.scp.history);
    sc_hist_save(&h.scp);
    EXPECT_EQ(h.scp.history_pos, sc_vtb_tail(h.scp.history));
    // Restoring with no movement: nothing redrawn, and the ring is as before the save.
    EXPECT_EQ(sc_hist_restore(&h.scp), 1);
    EXPECT_EQ(sc_vtb_tail(h.scp.history), tail);
    EXPECT_EQ(h.row(0), "screen 0");

    sc_hist_save(&h.scp);
    EXPECT_EQ(sc_hist_down_line(&h.scp), -1);  // already at the saved lines
    ASSERT_EQ(sc_hist_up_line(&h.scp), 0);
    EXPECT_EQ(h.row(0), "line 39");
    EXPECT_EQ(h.row(24), "screen 23");
    // Up to the oldest line kept: 100 lines in the ring, 25 on the screen.
    int ups = 1;
    while (sc_hist_up_line(&h.scp) == 0) ups++;
    EXPECT_EQ(ups, 75);
    EXPECT_EQ(h.row(0), "");  // the ring's first 35 lines were never written
    sc_hist_home(&h.scp);
    EXPECT_EQ(h.row(0), "screen 0");
    sc_hist_end(&h.scp);
    EXPECT_EQ(sc_hist_up_line(&h.scp), -1);
    ASSERT_EQ(sc_hist_down_line(&h.scp), 0);
    // Leaving: the screen is redrawn from the saved lines and the save is dropped.
    EXPECT_EQ(sc_hist_restore(&h.scp), 0);
    EXPECT_EQ(h.row(0), "screen 0");
    EXPECT_EQ(h.row(24), "screen 24");
    EXPECT_EQ(sc_vtb_tail(h.scp.history), tail);
}

TEST(ScHistory, SizeIoctlRefusesBadSizesAndAScreenShowingHistory) {
    HistScreen h;
    ASSERT_EQ(sc_alloc_history_buffer(&h.scp, 0, 25, 1), 0);
    int lines = 0;
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x80046309, reinterpret_cast<caddr_t>(&lines), 0, nullptr), EINVAL);
    lines = -5;
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x80046309, reinterpret_cast<caddr_t>(&lines), 0, nullptr), EINVAL);
    lines = 0x7fffffff;
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x80046309, reinterpret_cast<caddr_t>(&lines), 0, nullptr), EINVAL);
    EXPECT_EQ(sc_vtb_rows(h.scp.history), 100);
    lines = 200;
    h.scp.status |= BUFFER_SAVED;
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x80046309, reinterpret_cast<caddr_t>(&lines), 0, nullptr), EBUSY);
    h.scp.status &= ~BUFFER_SAVED;
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x80046309, reinterpret_cast<caddr_t>(&lines), 0, nullptr), 0);
    EXPECT_EQ(sc_vtb_rows(h.scp.history), 200);
    EXPECT_EQ(sc_hist_ioctl(&h.scp, nullptr, 0x12345678, reinterpret_cast<caddr_t>(&lines), 0, nullptr), ENOIOCTL);
}

}  // namespace
}  // namespace rk
