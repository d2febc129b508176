// Compares a crash dump with QEMU's own copy of guest memory.
//   dumpcmp MEMORY-FILE CONSOLE-LOG [DISK-IMAGE]
// The log names the dump partition ("dumpcmp: device ADDR blocks N maxmem M": its byte offset
// in the disk image, or in memory without one) and the frames the dump itself changes after
// writing them ("dumpcmp: volatile ADDR"). Every page of the dump's bitmap must equal that
// frame of memory, the volatile frames excepted.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPage = 4096, kBlock = 512, kDumpMagic = 0x8fca0101;

uint32_t word(const std::vector<uint8_t>& m, size_t off) {
    uint32_t w;
    std::memcpy(&w, &m[off], 4);
    return w;
}

int fail(const char* why) {
    std::fprintf(stderr, "dumpcmp: %s\n", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return fail("usage: dumpcmp MEMORY-FILE CONSOLE-LOG [DISK-IMAGE]");
    std::ifstream memf(argv[1], std::ios::binary);
    std::vector<uint8_t> mem((std::istreambuf_iterator<char>(memf)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> diskimg;
    if (argc == 4) {
        std::ifstream diskf(argv[3], std::ios::binary);
        diskimg.assign(std::istreambuf_iterator<char>(diskf), std::istreambuf_iterator<char>());
    }
    const std::vector<uint8_t>& part = argc == 4 ? diskimg : mem;
    std::ifstream log(argv[2]);
    unsigned long dev = 0, blocks = 0, maxmem = 0, addr;
    std::set<unsigned long> volatile_frames;
    for (std::string line; std::getline(log, line);) {
        if (line.find("FAIL") == 0) return fail("a check failed in the guest");
        if (std::sscanf(line.c_str(), "dumpcmp: device 0x%lx blocks %lu maxmem %lu", &dev, &blocks, &maxmem) == 3) continue;
        if (std::sscanf(line.c_str(), "dumpcmp: volatile 0x%lx", &addr) == 1) volatile_frames.insert(addr / kPage);
    }
    if (blocks == 0 || part.size() < dev + blocks * kBlock) return fail("no dump partition in the log or the file");
    size_t end = dev + blocks * kBlock, hdr = end - kPage;
    if (word(part, hdr + 2080) != kDumpMagic) return fail("no dump header at the end of the partition");
    uint32_t dumplo = word(part, hdr + 4), dumpsize = word(part, hdr + 16), bitmap_pages = word(part, hdr + 20),
             map_words = word(part, hdr + 24), data_pages = word(part, hdr + 28);
    if (dev + (dumplo + uint64_t(dumpsize) * 8) * kBlock != end) return fail("the dump does not end at the end of the partition");
    if (dumpsize != data_pages + bitmap_pages + 1) return fail("header sizes disagree");
    size_t bitmap = dev + size_t(dumplo) * kBlock, page = bitmap + size_t(bitmap_pages) * kPage;
    unsigned compared = 0, skipped = 0, differ = 0, set = 0;
    for (uint32_t f = 0; f < map_words * 32 && f < maxmem; f++) {
        if (!(word(part, bitmap + f / 32 * 4) >> (f % 32) & 1)) continue;
        set++;
        if (volatile_frames.count(f)) skipped++;
        else if (std::memcmp(&part[page], &mem[size_t(f) * kPage], kPage) != 0) {
            if (differ++ < 10) std::fprintf(stderr, "dumpcmp: frame 0x%x differs\n", f);
        } else compared++;
        page += kPage;
    }
    std::printf("dumpcmp: %u pages in the dump, %u equal QEMU's memory, %u volatile, %u differ\n", set, compared, skipped, differ);
    if (set != data_pages) return fail("the bitmap and the header disagree on the page count");
    if (differ != 0 || compared < 100) return fail("the dump does not match memory");
    return 0;
}
