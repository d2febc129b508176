// Stand-in for the mbuf pool sizes until the network buffers land: weak, so the real
// definitions replace these without a clash. 0 leaves no room for mbufs in kmem_map.
namespace rk {

__attribute__((weak)) int nmbclusters;
__attribute__((weak)) int nmbufs;

}  // namespace rk
