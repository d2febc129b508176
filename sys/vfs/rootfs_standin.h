// Stand-in for the root file system: waits for the root mount of the disk file-system issue.
// The files the kernel holds in memory, as the least file-system type under the real VFS.
#pragma once

#include "kern/types.h"

namespace rk {

struct vnode;

// Registers a file the kernel holds in memory under an absolute path (data is not copied;
// capacity > size makes it writable up to capacity). The vnode comes back with a use
// reference, which vfs_standin_remove drops; null when the name exists or the table is full.
[[nodiscard]] vnode* vfs_standin_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode);
// Makes the vnode dead (whoever still holds it gets errors) and forgets the file.
void vfs_standin_remove(vnode* vp);
// The file's length in bytes.
uint32_t vfs_standin_size(vnode* vp);
// A stand-in file whose bytes never change: only those get a VM object.
bool vfs_standin_fixed(vnode* vp);
// Makes a regular file one that owns its bytes and grows as written (a core file), owned by
// uid and gid; truncates it.
void vfs_standin_make_growing(vnode* vp, uid_t uid, gid_t gid);
bool vfs_standin_growing(vnode* vp);
// Registers the operation tables and the type and mounts the root, once; the kernel does it
// at start-up, host tests on first use.
void vfs_standin_start();

}  // namespace rk
