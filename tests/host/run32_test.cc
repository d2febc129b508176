// The room tools/run32 gives a host test: a block the emulator maps at the top of it, once
// the space below the program is taken, is freed without upsetting AddressSanitizer's heap.
#include <gtest/gtest.h>
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

TEST(Run32, ABlockMappedAtTheTopOfTheRoomIsFreed) {
    constexpr size_t kBlock = 32u << 20;
    constexpr uintptr_t kProgram = 0x40000000;  // below it, the room taken first
    std::vector<void*> below;
    void* top = nullptr;
    for (int i = 0; i < 40 && top == nullptr; i++) {
        void* p = std::malloc(kBlock);
        ASSERT_NE(p, nullptr);
        if (reinterpret_cast<uintptr_t>(p) >= kProgram) top = p;
        else below.push_back(p);
    }
    ASSERT_NE(top, nullptr) << "every block lay below the program";
    std::free(top);
    for (void* p : below) std::free(p);
    __sanitizer_purge_allocator();  // the quarantine gives the blocks back now, not at some later free
    void* again = std::malloc(kBlock);
    EXPECT_NE(again, nullptr);
    std::free(again);
}

}  // namespace
