"""Damaged UFS images for the crafted-image mounter (ufs_crafted.py): a makefs image whose
metadata (superblock fields, cylinder-group headers and maps, inodes, directory entries) is
changed at random from a seed, and the fixed damages that once brought the kernel down.

The image's layout is read with tools/ufscheck's own classes and its --list tree, so the
changes land on real metadata. Each change is described in one line, which a failure prints."""
import importlib.machinery
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys

from ufs_image import make_image

HERE = os.path.dirname(os.path.abspath(__file__))
UFSCHECK = os.path.join(HERE, "..", "..", "tools", "ufscheck")
OLDDIR = os.path.join(HERE, "..", "..", "tools", "ufs_olddir")


def _ufscheck():
    loader = importlib.machinery.SourceFileLoader("ufscheck", UFSCHECK)
    spec = importlib.util.spec_from_loader("ufscheck", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


uc = _ufscheck()

CG_HEADER = 168  # bytes of a group header before its maps
IFMT_VALUES = [0, uc.IFIFO, uc.IFCHR, uc.IFDIR, uc.IFBLK, uc.IFREG, uc.IFLNK, uc.IFSOCK, 0xE000]
# Inode fields: (name, offset, struct format).
INODE_FIELDS = [("mode", 0, "<H"), ("nlink", 2, "<h"), ("size", 8, "<Q"), ("flags", 32, "<I"),
                ("blocks", 104, "<i"), ("gen", 108, "<i"), ("uid", 112, "<I")] + \
    [("db[%d]" % i, 40 + 4 * i, "<i") for i in range(uc.NDADDR)] + \
    [("ib[%d]" % i, 88 + 4 * i, "<i") for i in range(uc.NIADDR)]
SB_EXTRA = {"cstotal.ndir": 192, "cstotal.nbfree": 196, "cstotal.nifree": 200, "cstotal.nffree": 204,
            "dblkno": 20, "sblkno": 8, "minfree": 64, "maxcontig": 136, "maxbpg": 140, "id0": 144,
            "id1": 148}


def stage_tree(root, links=True):
    """The tree every image starts from: small and indirect-block files, nested and empty
    directories, short and long symbolic links (none for the old directory format, which keeps
    no link in its inode), a directory of several chunks."""
    os.makedirs(os.path.join(root, "a", "b"))
    os.makedirs(os.path.join(root, "empty"))
    os.makedirs(os.path.join(root, "many"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes((i * 13 + i // 977) & 0xFF for i in range(200000)))
    with open(os.path.join(root, "a", "b", "deep.txt"), "w") as f:
        f.write("deep\n")
    if links:
        os.symlink("../hello.txt", os.path.join(root, "a", "link"))
        os.symlink("/" + "long-target/" * 8 + "end", os.path.join(root, "a", "longlink"))
    for i in range(40):
        with open(os.path.join(root, "many", "file_with_a_longish_name_%02d" % i), "w") as f:
            f.write("%d\n" % i)


class Image:
    """A writable copy of the base image with its layout located."""

    def __init__(self, base, listing):
        self.base = bytes(base)  # the layout is read from here, whatever the changes did to it
        self.raw = bytearray(base)
        self.sb = uc.Superblock(bytes(self.raw[uc.SBLOCK_OFF:uc.SBLOCK_OFF + uc.SBLOCK_READ]))
        self.tree = listing["tree"]
        self.changes = []

    def put(self, off, fmt, value, what):
        size = struct.calcsize(fmt)
        old = struct.unpack_from(fmt, self.raw, off)[0]
        mask = (1 << (8 * size)) - 1
        value &= mask
        if fmt[1].islower() and value >> (8 * size - 1):
            value -= 1 << (8 * size)
        struct.pack_into(fmt, self.raw, off, value)
        self.changes.append("%s: %#x -> %#x" % (what, old & mask, value & mask))

    def cg_off(self, c):
        return self.sb.cgstart(c) * self.sb.fsize + self.sb.cblkno * self.sb.fsize

    def inode_off(self, ino):
        sb = self.sb
        c, i = divmod(ino, sb.ipg)
        return (sb.cgstart(c) + sb.iblkno) * sb.fsize + i * uc.DINODE_SIZE

    def group(self, c):
        off = self.cg_off(c)
        return uc.Group(self.sb, c, self.base[off:off + self.sb.cgsize]), off

    def paths(self, kind=None):
        return sorted(p for p, e in self.tree.items() if kind is None or e["type"] == kind)


def interesting(rng, old, bits=32):
    return rng.choice([0, 1, -1, old + 1, old - 1, old * 2, old ^ (1 << rng.randrange(bits)),
                       rng.getrandbits(bits), 1 << rng.randrange(bits), 0x7FFFFFFF])


def mutate_superblock(img, rng):
    fields = dict(uc.Superblock.FIELDS)
    fields.update(SB_EXTRA)
    name = rng.choice(sorted(fields))
    off = uc.SBLOCK_OFF + fields[name]
    old = struct.unpack_from("<i", img.raw, off)[0]
    img.put(off, "<i", interesting(rng, old), "superblock %s" % name)


def mutate_group_header(img, rng):
    c = rng.randrange(img.sb.ncg)
    off = img.cg_off(c) + 4 * rng.randrange(CG_HEADER // 4)
    old = struct.unpack_from("<i", img.raw, off)[0]
    img.put(off, "<i", interesting(rng, old), "group %d header word at %d" % (c, off - img.cg_off(c)))


def mutate_inode_map(img, rng):
    c = rng.randrange(img.sb.ncg)
    g, off = img.group(c)
    if not g.ok:
        return mutate_group_header(img, rng)
    i = rng.randrange(img.sb.ipg)
    at = off + g.iusedoff + i // 8
    img.put(at, "<B", img.raw[at] ^ (1 << (i % 8)), "group %d inode map bit %d flipped" % (c, i))


def mutate_block_map(img, rng):
    c = rng.randrange(img.sb.ncg)
    g, off = img.group(c)
    if not g.ok:
        return mutate_group_header(img, rng)
    f = rng.randrange(img.sb.group_frags(c))
    at = off + g.freeoff + f // 8
    value = rng.choice([img.raw[at] ^ (1 << (f % 8)), 0, 0xFF])
    img.put(at, "<B", value, "group %d free-map byte of fragment %d" % (c, f))


def mutate_inode(img, rng):
    path = rng.choice(img.paths())
    ino = img.tree[path]["inode"]
    name, off, fmt = rng.choice(INODE_FIELDS)
    at = img.inode_off(ino) + off
    old = struct.unpack_from(fmt, img.raw, at)[0]
    if name == "mode":
        value = rng.choice(IFMT_VALUES) | (old & 0o7777)
    elif name == "size":
        value = rng.choice([0, 1, 511, 513, old + 8192, 1 << 40, (1 << 64) - 1, rng.getrandbits(24)])
    elif name.startswith(("db", "ib")):
        value = rng.choice([0, -1, img.sb.size, img.sb.size - 1, img.sb.fpg, rng.randrange(img.sb.size),
                            img.tree["/"]["data"][0], rng.getrandbits(31)])
    else:
        value = interesting(rng, old, 8 * struct.calcsize(fmt))
    img.put(at, fmt, value, "inode %d (%s) %s" % (ino, path, name))


def entries(img, frag):
    """(offset in the image, d_ino, reclen, namlen) of the first chunk's entries."""
    base = frag * img.sb.fsize
    out, off = [], 0
    while off < uc.DIRBLK:
        ino, reclen, _, namlen = struct.unpack_from("<IHBB", img.raw, base + off)
        out.append((base + off, ino, reclen, namlen))
        if reclen < 8:
            break
        off += reclen
    return out


def mutate_directory(img, rng):
    path = rng.choice(img.paths("dir"))
    data = [f for f in img.tree[path]["data"] if f]
    if not data:
        return mutate_inode(img, rng)
    ents = entries(img, rng.choice(data))
    at, ino, reclen, namlen = rng.choice(ents)
    field = rng.choice(["ino", "reclen", "type", "namlen"])
    if field == "ino":
        img.put(at, "<I", rng.choice([0, 1, 2, img.sb.ipg * img.sb.ncg, img.sb.ipg * img.sb.ncg - 1,
                                      rng.randrange(img.sb.ipg * img.sb.ncg), rng.getrandbits(32)]),
                "%s entry d_ino" % path)
    elif field == "reclen":
        img.put(at + 4, "<H", rng.choice([0, 1, 4, 8, 12, reclen + 4, reclen - 4, 511, 512, 1024, 0xFFFF]),
                "%s entry d_reclen" % path)
    elif field == "type":
        img.put(at + 6, "<B", rng.getrandbits(8), "%s entry d_type" % path)
    else:
        img.put(at + 7, "<B", rng.choice([0, 1, 2, 255, namlen + 1, reclen]), "%s entry d_namlen" % path)


MUTATORS = [mutate_superblock, mutate_group_header, mutate_inode_map, mutate_block_map, mutate_inode,
            mutate_inode, mutate_directory, mutate_directory]


def random_image(base, listing, rng):
    img = Image(base, listing)
    for _ in range(rng.randint(1, 3)):
        rng.choice(MUTATORS)(img, rng)
    return img


def fixed_images(base, listing):
    """The damages that once panicked or stuck the kernel, each on its own image."""
    out = []
    # A directory that says it is empty, then a directory renamed into it.
    img = Image(base, listing)
    img.put(img.inode_off(img.tree["/empty"]["inode"]) + 8, "<Q", 0, "/empty size (fixed case)")
    out.append(img)
    # An inode map that calls every inode free, then a create.
    img = Image(base, listing)
    g, off = img.group(0)
    for i in range(img.sb.ipg // 8):
        img.put(off + g.iusedoff + i, "<B", 0, "group 0 inode map byte %d cleared (fixed case)" % i)
    img.changes = ["group 0 inode map all free (fixed case)"]
    out.append(img)
    # A root that is a symbolic link.
    img = Image(base, listing)
    at = img.inode_off(uc.ROOTINO)
    img.put(at, "<H", uc.IFLNK | 0o755, "root inode typed as a symbolic link (fixed case)")
    out.append(img)
    return out


def nth_entry(img, path, n):
    """The image offset of the n-th record of path's first chunk."""
    at = img.tree[path]["data"][0] * img.sb.fsize
    for _ in range(n):
        at += struct.unpack_from("<H", img.base, at + 4)[0]
    return at


def damaged_directories(base, listing, old):
    """Directory records damaged the ways that trip a reader walking a listing by record
    lengths: a length of 0, one running past its chunk, one shorter than its name."""
    img = Image(base, listing)
    fmt = "old" if old else "current"
    img.put(nth_entry(img, "/many", 3) + 4, "<H", 0, "/many record 3 length 0 (%s format, fixed case)" % fmt)
    img.put(nth_entry(img, "/a/b", 2) + 4, "<H", uc.DIRBLK + 508,
            "/a/b record 2 length past its chunk (%s format, fixed case)" % fmt)
    img.put(nth_entry(img, "/empty", 1) + (6 if old else 7), "<B", 200,
            "/empty record 1 name longer than its record (%s format, fixed case)" % fmt)
    return img


def base_image(work, old=False):
    """The base image's bytes and its --list tree; old: in the old directory format."""
    stage = os.path.join(work, "crafted.old.stage" if old else "crafted.stage")
    stage_tree(stage, links=not old)
    img = os.path.join(work, "crafted.old.base" if old else "crafted.base")
    make_image(stage, img)
    if old:
        subprocess.run([sys.executable, OLDDIR, img], check=True, capture_output=True)
    listing = os.path.join(work, "crafted.json")
    subprocess.run([sys.executable, UFSCHECK, "--strict", "--list", listing, img], check=True, capture_output=True)
    with open(img, "rb") as f, open(listing) as g:
        return f.read(), json.load(g)


def images(work, seed, count, fixed=True):
    """count random images from seed (and the fixed ones first): a list of Image."""
    base, listing = base_image(work)
    out = []
    if fixed:
        out = fixed_images(base, listing) + [damaged_directories(base, listing, False),
                                             damaged_directories(*base_image(work, old=True), True)]
    for i in range(count):
        img = random_image(base, listing, random.Random("%d/%d" % (seed, i)))
        img.changes.insert(0, "seed %d image %d" % (seed, i))
        out.append(img)
    return out
