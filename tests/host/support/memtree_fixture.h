// Host test fixture: a file tree in memory mounted as the root (see memtree_fixture.cc).
#pragma once

#include "kern/types.h"

namespace rk {

struct vnode;

// Registers a file held in memory under an absolute path (data is not copied; capacity >
// size makes it writable up to capacity). The vnode comes back with a use reference, which
// memtree_remove drops; null when the name exists or the table is full.
[[nodiscard]] vnode* memtree_add(const char* path, void* data, uint32_t size, uint32_t capacity, uint32_t mode);
// Makes the vnode dead (whoever still holds it gets errors) and forgets the file.
void memtree_remove(vnode* vp);
// The file's length in bytes.
uint32_t memtree_size(vnode* vp);
// A file whose bytes never change.
bool memtree_fixed(vnode* vp);
// Makes a regular file one that owns its bytes and grows as written (a core file), owned by
// uid and gid; truncates it.
void memtree_make_growing(vnode* vp, uid_t uid, gid_t gid);
bool memtree_growing(vnode* vp);
// Starts the file-system layer and mounts the tree as the root, once.
void memtree_start();

}  // namespace rk
