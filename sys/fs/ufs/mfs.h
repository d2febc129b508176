// The memory file system: an FFS whose disk is a range of the mounting process's memory. The
// mounting process stays in the kernel (the start operation) and serves every block request
// by copying between the buffers and its own address space until the file system goes.
#pragma once

#include "fs/ufs/ufs_inode.h"
#include "vfs/bio/buf.h"

namespace rk {

struct mfs_node {
    vnode* mfs_vnode;     // the pseudo device's vnode
    caddr_t mfs_baseoff;  // the image in the server's address space
    long mfs_size;        // bytes
    pid_t mfs_pid;        // the server; 0: the image is in kernel memory, served in place
    proc* mfs_proc;
    Tailq<buf, &buf::b_act> mfs_buflist;  // requests for the server, in arrival order
    int mfs_active;       // 1 while the server runs
    int mfs_serving;      // 1 while the server is inside its loop (it still reads the node)
};

// What the mount call hands in: the export-only device name, the export arguments, the image.
struct mfs_mount_args {
    char* fspec;
    uint8_t export_args[108];
    caddr_t base;
    uint32_t size;
};
static_assert(sizeof(mfs_mount_args) == 120);

constexpr int MFS_MAJOR = 253;

extern vop_t** mfs_vnodeop_p;
extern vfsconf mfs_vfsconf;
extern int mfs_devices;  // pseudo devices that exist; each holds the lowest unit free when made

// A new pseudo block device over [base, base + size), served by server (null: kernel memory).
[[nodiscard]] int mfs_newdev(caddr_t base, long size, proc* server, vnode** vpp);
// Performs one request against the node's image in the current address space.
void mfs_doio(buf* bp, mfs_node* mfsp);
// Registers the operation vector and the type, once.
void mfs_start_type();

}  // namespace rk
