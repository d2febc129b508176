#!/usr/bin/env python3
"""ufscheck over makefs images of three geometries, read side by side with sleuthkit, and over
seeded corruptions that must fail with their named error; with --root, the root image.

Usage: ufscheck_test.py --ufscheck TOOL --work DIR [--root IMAGE --stage DIR]"""
import argparse
import contextlib
import hashlib
import importlib.machinery
import importlib.util
import json
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import unittest

ARGS = None
# block size, fragment size, image size, bytes per inode (the last gives two groups)
GEOMETRIES = [(8192, 1024, "8m", None), (16384, 2048, "8m", None), (4096, 512, "12m", 1024)]
MAKEFS = shutil.which("makefs") or "/usr/sbin/makefs"
MANY = 30   # names in one directory: several 512-byte chunks; istat reads the first and last
DOUBLE_INDIRECT_LIMIT = 5 << 20


def load_checker():
    loader = importlib.machinery.SourceFileLoader("ufscheck", ARGS.ufscheck)
    mod = importlib.util.module_from_spec(importlib.util.spec_from_loader("ufscheck", loader))
    loader.exec_module(mod)
    return mod


def content(name, size):
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def stage(root, bsize, fsize):
    """Files of every block-map shape for the geometry, nested and large directories, links."""
    nindir = bsize // 4
    sizes = {"empty": 0, "one": 1, "frags": fsize + 1, "block": bsize, "tail": 3 * bsize + fsize + 5,
             "direct": 12 * bsize, "indirect1": 12 * bsize + 1}
    if (12 + nindir) * bsize + 3 <= DOUBLE_INDIRECT_LIMIT:
        sizes["indirect_full"] = (12 + nindir) * bsize
        sizes["double"] = (12 + nindir) * bsize + 3
    shutil.rmtree(root, ignore_errors=True)
    for d in ("files", "d1/d2/d3", "many", "emptydir"):
        os.makedirs(os.path.join(root, d))
    files = {"files/" + n: s for n, s in sizes.items()}
    files["d1/d2/d3/deep"] = 777
    for k in range(MANY):
        files["many/an_entry_with_a_rather_long_name_%02d" % k] = k
    for path, size in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(content(path, size))
    os.link(os.path.join(root, "files/one"), os.path.join(root, "d1/hard_one"))
    os.link(os.path.join(root, "files/block"), os.path.join(root, "d1/d2/hard_block"))
    os.symlink("d1/d2/d3/deep", os.path.join(root, "short"))
    os.symlink("/" + "a_long_symbolic_link_target/" * 5, os.path.join(root, "long"))


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def check(image, relaxed=False, listing=None):
    """Runs ufscheck; returns (exit status, names of errors, names of tolerated findings, text)."""
    cmd = [sys.executable, ARGS.ufscheck, "--relaxed" if relaxed else "--strict", image]
    if listing:
        cmd[2:2] = ["--list", listing]
    p = run(cmd)
    errors, tolerated = set(), set()
    for line in p.stdout.splitlines():
        if line.startswith("ufscheck:") or ":" not in line:
            continue
        head = line.split(":")[0]
        (tolerated if head.endswith("(tolerated)") else errors).add(head.split(" ")[0])
    return p.returncode, errors, tolerated, p.stdout


def sleuth_tree(image):
    out = run(["fls", "-r", "-p", image]).stdout
    tree = {}
    for line in out.splitlines():
        kind, rest = line.split(" ", 1)
        if kind.startswith("V/") or rest.startswith("*"):
            continue
        ino, path = rest.split(":", 1)
        tree["/" + path.strip()] = int(ino)
    return tree


def sleuth_inode(image, ino):
    out = run(["istat", image, str(ino)]).stdout
    info, part = {"data": [], "indirect": []}, None
    for line in out.splitlines():
        if line.startswith("size:"):
            info["size"] = int(line.split()[1])
        elif line.startswith("num of links:"):
            info["links"] = int(line.split()[3])
        elif line.startswith("mode:"):
            info["mode"] = line.split()[1]
        elif line.startswith("uid / gid:"):
            info["owner"] = line.split(":")[1].strip()
        elif line.startswith("symbolic link to:"):
            info["target"] = line.split(": ", 1)[1]
        elif line.startswith("Direct Blocks:"):
            part = "data"
        elif line.startswith("Indirect Blocks:"):
            part = "indirect"
        elif part and line.strip():
            info[part] += [int(w) for w in line.split()]
    return info


def sleuth_groups(image):
    """The per-group summaries fsstat prints from each group block."""
    groups, local = [], False
    for line in run(["fsstat", image]).stdout.splitlines():
        line = line.strip()
        if line.startswith("Local Summary"):
            local, cur = True, []
            groups.append(cur)
        elif line.startswith("Global Summary") or line.startswith("Group "):
            local = False
        elif local and line.startswith("Num of"):
            cur.append(int(line.split(":")[1]))
    return groups


class Image:
    """A makefs image of one geometry with ufscheck's listing of it."""
    built = {}

    @classmethod
    def get(cls, bsize, fsize, size, density):
        key = (bsize, fsize)
        if key not in cls.built:
            base = os.path.join(ARGS.work, "ufs_%d_%d" % key)
            stage(base + ".stage", bsize, fsize)
            opts = "version=1,bsize=%d,fsize=%d" % key + (",density=%d" % density if density else "")
            p = run([MAKEFS, "-t", "ffs", "-s", size, "-o", opts, base + ".img", base + ".stage"])
            assert p.returncode == 0, p.stdout
            rc, errors, tolerated, text = check(base + ".img", listing=base + ".json")
            with open(base + ".json") as f:
                cls.built[key] = (base, rc, text, json.load(f))
        return cls.built[key]


class Geometries(unittest.TestCase):
    def test_strict_clean_and_matches_sleuthkit(self):
        for geo in GEOMETRIES:
            with self.subTest(geometry=geo[:2]):
                base, rc, text, listing = Image.get(*geo)
                image = base + ".img"
                self.assertEqual(rc, 0, text)
                self.assertEqual(check(image, relaxed=True)[0], 0)
                tree = listing["tree"]
                self.assertEqual({p: v["inode"] for p, v in tree.items() if p != "/"}, sleuth_tree(image))
                for path, item in sorted(tree.items()):
                    if path.startswith("/many/") and not path.endswith(("_00", "_%02d" % (MANY - 1))):
                        continue
                    got = sleuth_inode(image, item["inode"])
                    want = {"size": item["size"], "links": item["links"]}
                    if not item.get("inline"):
                        want.update(data=item["data"], indirect=sorted(item["indirect"]))
                    if "target" in item:
                        want["target"] = item["target"]
                    got["indirect"].sort()
                    self.assertEqual({k: got.get(k) for k in want}, want, path)
                self.assertEqual([g[:4] for g in sleuth_groups(image)], listing["groups"])

    def test_tree_is_the_staged_tree(self):
        """The listing names every staged file with its type, size and links."""
        for geo in GEOMETRIES:
            base, rc, text, listing = Image.get(*geo)
            tree = listing["tree"]
            staged = {}
            for d, dirs, files in os.walk(base + ".stage"):
                for n in dirs + files:
                    full = os.path.join(d, n)
                    st = os.lstat(full)
                    path = "/" + os.path.relpath(full, base + ".stage")
                    kind = "symlink" if os.path.islink(full) else "dir" if os.path.isdir(full) else "reg"
                    staged[path] = (kind, st.st_size if kind != "dir" else None, st.st_nlink)
            have = {p: (v["type"], v["size"] if v["type"] != "dir" else None, v["links"])
                    for p, v in tree.items() if p != "/"}
            self.assertEqual(have, staged, geo[:2])
            self.assertTrue(tree["/files/indirect1"]["indirect"])
            if geo[0] == 4096:
                self.assertGreater(listing["superblock"]["groups"], 1)
                # single indirect, double indirect and one pointer block below it
                self.assertEqual(len(tree["/files/double"]["indirect"]), 3 * geo[0] // geo[1])


class Corruptions(unittest.TestCase):
    """Each case edits a copy of the image and names what ufscheck must report."""

    def setUp(self):
        self.uc = load_checker()

    def layout(self, img):
        self.sb = self.uc.Superblock(bytes(img[8192:16384]))

    def inode_off(self, ino):
        sb = self.sb
        c, i = divmod(ino, sb.ipg)
        blk = sb.cgstart(c) + sb.iblkno + ((i // sb.inopb) << sb.fragshift)
        return blk * sb.fsize + (i % sb.inopb) * 128

    def cg_off(self, c):
        return (self.sb.cgstart(c) + self.sb.cblkno) * self.sb.fsize

    def add_summary(self, img, c, field, delta):
        """Moves one summary count in the group, the summary area and the superblock alike."""
        for off in (self.cg_off(c) + 24, self.sb.csaddr * self.sb.fsize + 16 * c, 8192 + 192):
            v = struct.unpack_from("<i", img, off + 4 * field)[0]
            struct.pack_into("<i", img, off + 4 * field, v + delta)

    def group(self, img, c):
        sb = self.sb
        return self.uc.Group(sb, c, bytes(img[self.cg_off(c):self.cg_off(c) + sb.cgsize]))

    def dirent(self, img, tree, dirpath, name):
        """Byte offset in the image of the entry `name` in a directory."""
        fs = self.sb.fsize
        for frag in tree[dirpath]["data"]:
            chunk = img[frag * fs:(frag + 1) * fs]
            off = 0
            while off < fs:
                ino, reclen, _, namlen = struct.unpack_from("<IHBB", chunk, off)
                if ino and chunk[off + 8:off + 8 + namlen] == name.encode():
                    return frag * fs + off
                off += reclen
        raise KeyError(name)

    # ---------------------------------------------------------------- the cases
    def dup_block(self, img, tree):
        struct.pack_into("<i", img, self.inode_off(tree["/files/block"]["inode"]) + 40,
                         tree["/files/direct"]["data"][0])

    def block_in_metadata(self, img, tree):
        struct.pack_into("<i", img, self.inode_off(tree["/files/block"]["inode"]) + 40,
                         self.sb.iblkno)

    def cg_summary(self, img, tree):
        off = self.cg_off(0) + 24 + 4
        struct.pack_into("<i", img, off, struct.unpack_from("<i", img, off)[0] + 1)

    def link_low(self, img, tree):
        struct.pack_into("<h", img, self.inode_off(tree["/files/one"]["inode"]) + 2, 1)

    def link_high(self, img, tree):
        struct.pack_into("<h", img, self.inode_off(tree["/files/tail"]["inode"]) + 2, 2)

    def dirent_free(self, img, tree):
        ino = tree["/files/empty"]["inode"]
        off = self.inode_off(ino)
        img[off:off + 128] = bytes(128)
        g = self.group(img, ino // self.sb.ipg)
        at = self.cg_off(g.c) + g.iusedoff + (ino % self.sb.ipg) // 8
        img[at] &= ~(1 << (ino % 8)) & 0xFF
        self.add_summary(img, g.c, 2, +1)

    def leaked_inode(self, img, tree):
        g = self.group(img, 0)
        i = next(i for i in range(3, self.sb.ipg) if not g.inode_used(i))
        img[self.cg_off(0) + g.iusedoff + i // 8] |= 1 << (i % 8)
        self.add_summary(img, 0, 2, -1)

    def leaked_block(self, img, tree):
        """Marks in use the last block of the longest free run, which keeps its cluster count."""
        sb = self.sb
        for c in range(sb.ncg):
            g = self.group(img, c)
            nblk = sb.group_frags(c) // sb.frag
            free = [all(g.frag_free(b * sb.frag + k) for k in range(sb.frag)) for b in range(nblk)]
            for b in range(nblk - 1, sb.contigsumsize, -1):
                if all(free[b - sb.contigsumsize:b + 1]) and (b + 1 == nblk or not free[b + 1]):
                    base = self.cg_off(c)
                    for k in range(b * sb.frag, (b + 1) * sb.frag):
                        img[base + g.freeoff + k // 8] &= ~(1 << (k % 8)) & 0xFF
                    img[base + g.clusteroff + b // 8] &= ~(1 << (b % 8)) & 0xFF
                    self.add_summary(img, c, 1, -1)
                    return
        raise AssertionError("no free run to take a block from")

    def bad_dotdot(self, img, tree):
        struct.pack_into("<I", img, self.dirent(img, tree, "/d1/d2", ".."), 2)

    def bad_reclen(self, img, tree):
        struct.pack_into("<H", img, self.dirent(img, tree, "/d1", "hard_one") + 4, 6)

    def bad_geometry(self, img, tree):
        struct.pack_into("<i", img, 8192 + 56, 3)

    def no_magic(self, img, tree):
        struct.pack_into("<i", img, 8192 + 1372, 0)

    def truncated(self, img, tree):
        del img[12000:]

    # case, exit status strict, errors strict (exact, or at least with "+"), relaxed status
    CASES = [
        ("dup_block", 1, {"DUP_BLOCK", "LEAKED_BLOCK"}, 1),
        ("block_in_metadata", 1, {"BLOCK_IN_METADATA", "LEAKED_BLOCK"}, 1),
        ("cg_summary", 1, {"CG_SUMMARY_MISMATCH", "CS_SUMMARY_MISMATCH"}, 1),
        ("link_low", 1, {"BAD_LINK_COUNT"}, 1),
        ("link_high", 1, {"LINK_COUNT_HIGH"}, 0),
        ("dirent_free", 1, {"DIRENT_FREE_INODE"}, 1),
        ("leaked_inode", 1, {"LEAKED_INODE"}, 0),
        ("leaked_block", 1, {"LEAKED_BLOCK"}, 0),
        ("bad_dotdot", 1, {"+", "DIR_BAD_DOTDOT", "BAD_LINK_COUNT"}, 1),
        ("bad_reclen", 1, {"+", "DIR_BAD_ENTRY"}, 1),
        ("bad_geometry", 1, {"SB_BAD_GEOMETRY"}, 1),
        ("no_magic", 2, set(), 2),
        ("truncated", 2, set(), 2),
    ]

    def test_seeded_corruptions(self):
        for geo in GEOMETRIES:
            base, rc, text, listing = Image.get(*geo)
            with open(base + ".img", "rb") as f:
                clean = f.read()
            for name, strict_rc, names, relaxed_rc in self.CASES:
                with self.subTest(geometry=geo[:2], case=name):
                    img = bytearray(clean)
                    self.layout(img)
                    getattr(self, name)(img, listing["tree"])
                    path = "%s.%s.img" % (base, name)
                    with open(path, "wb") as f:
                        f.write(img)
                    rc, errors, _, out = check(path)
                    self.assertEqual(rc, strict_rc, out)
                    if "+" in names:
                        self.assertLessEqual(names - {"+"}, errors, out)
                    else:
                        self.assertEqual(errors, names, out)
                    rc, errors, tolerated, out = check(path, relaxed=True)
                    self.assertEqual(rc, relaxed_rc, out)
                    if relaxed_rc == 0:
                        self.assertEqual(tolerated, names, out)
                    os.unlink(path)


    def body_unwritten(self, img, tree, path):
        """The directory as soft updates write a new one before its first block: size 0, no block."""
        off = self.inode_off(tree[path]["inode"])
        struct.pack_into("<qi", img, off + 8, 0, 0)
        struct.pack_into("<i", img, off + 40, 0)

    def test_directory_without_its_block(self):
        """A named directory of size 0 is an error also relaxed; one that only a stale ".." reaches
        (/d1/d2/d3 moved out to /emptydir's name before d2's block was written, d2 removed) is
        what soft updates may leave."""
        cases = [
            ("named", False, 1, "BAD_DIR_SIZE"),
            ("only a stale '..'", True, 0, "UNNAMED_DIR_SIZE"),
        ]
        for geo in GEOMETRIES:
            base, _, _, listing = Image.get(*geo)
            tree = listing["tree"]
            with open(base + ".img", "rb") as f:
                clean = f.read()
            for what, moved, relaxed_rc, finding in cases:
                with self.subTest(geometry=geo[:2], case=what):
                    img = bytearray(clean)
                    self.layout(img)
                    self.body_unwritten(img, tree, "/d1/d2")
                    if moved:
                        struct.pack_into("<I", img, self.dirent(img, tree, "/", "emptydir"),
                                         tree["/d1/d2/d3"]["inode"])
                        struct.pack_into("<I", img, self.dirent(img, tree, "/d1", "d2"), 0)
                    path = "%s.dirbody.img" % base
                    with open(path, "wb") as f:
                        f.write(img)
                    rc, errors, _, out = check(path)
                    self.assertEqual(rc, 1, out)
                    self.assertIn("BAD_DIR_SIZE", errors, out)
                    rc, errors, tolerated, out = check(path, relaxed=True)
                    self.assertEqual(rc, relaxed_rc, out)
                    self.assertIn(finding, errors | tolerated, out)
                    if moved:
                        self.assertIn("DOTDOT_OLD_PARENT", tolerated, out)
                    os.unlink(path)

    def test_directory_named_by_renames_not_yet_removed(self):
        """/d1/d2/d3 renamed twice, to /emptydir's name and then to /d1/hard_one's, before
        either old name was removed on disk: three names, each counted in its link count, are
        what soft updates may leave; a count one short of the names is an error also relaxed."""
        cases = [
            ("every name counted", 2, 0, "DIR_RENAME_PENDING"),
            ("a name not counted", 1, 1, "BAD_LINK_COUNT"),
        ]
        for geo in GEOMETRIES:
            base, _, _, listing = Image.get(*geo)
            tree = listing["tree"]
            with open(base + ".img", "rb") as f:
                clean = f.read()
            d3 = tree["/d1/d2/d3"]["inode"]
            for what, raised, relaxed_rc, finding in cases:
                with self.subTest(geometry=geo[:2], case=what):
                    img = bytearray(clean)
                    self.layout(img)
                    for dirpath, name in (("/", "emptydir"), ("/d1", "hard_one")):
                        at = self.dirent(img, tree, dirpath, name)
                        struct.pack_into("<I", img, at, d3)
                        img[at + 6] = 4   # the entry's type: directory
                    links = self.inode_off(d3) + 2
                    struct.pack_into("<h", img, links, struct.unpack_from("<h", img, links)[0] + raised)
                    path = "%s.renamed.img" % base
                    with open(path, "wb") as f:
                        f.write(img)
                    rc, errors, _, out = check(path)
                    self.assertEqual(rc, 1, out)
                    self.assertIn("DIR_MULTIPLY_LINKED", errors, out)
                    rc, errors, tolerated, out = check(path, relaxed=True)
                    self.assertEqual(rc, relaxed_rc, out)
                    self.assertIn(finding, errors | tolerated, out)
                    self.assertNotIn("DIR_MULTIPLY_LINKED", errors, out)
                    os.unlink(path)


class Hostile(unittest.TestCase):
    """Bytes changed at random in the superblock, group blocks, summary area, first inodes and
    first directory blocks: ufscheck reports or refuses, it never fails with a traceback."""
    ROUNDS = 200

    def test_random_metadata_bytes(self):
        uc = load_checker()
        base, rc, text, listing = Image.get(*GEOMETRIES[2])
        with open(base + ".img", "rb") as f:
            clean = f.read()
        sb = uc.Superblock(clean[8192:16384])
        hot = [(8192, 8192 + 1400), (sb.csaddr * sb.fsize, sb.csaddr * sb.fsize + 16 * sb.ncg)]
        for c in range(sb.ncg):
            cg = (sb.cgstart(c) + sb.cblkno) * sb.fsize
            ino = (sb.cgstart(c) + sb.iblkno) * sb.fsize
            hot += [(cg, cg + sb.cgsize), (ino, ino + 64 * 128)]
        data = (sb.iblkno + sb.inode_frags()) * sb.fsize
        hot.append((data, data + 16 * sb.fsize))
        found = set()
        for seed in range(self.ROUNDS):
            r = random.Random(seed)
            img = bytearray(clean)
            for _ in range(r.randint(1, 6)):
                a, b = r.choice(hot)
                o = r.randrange(a, b)
                img[o] = r.choice([0, 0xFF, r.randrange(256), img[o] ^ (1 << r.randrange(8))])
            rep = uc.Report(False)
            with contextlib.redirect_stdout(io.StringIO()):
                try:
                    uc.Checker(img, rep).run()
                except uc.Unreadable:
                    rep.counts["unreadable"] = 1
            found |= set(rep.counts)
        self.assertGreater(len(found), 8, found)


class RootImage(unittest.TestCase):
    """The root image: clean, every staged node in it owned by root with its mode, every file
    reading back the same through sleuthkit."""

    def test_root_image(self):
        rc, errors, tolerated, out = check(ARGS.root)
        self.assertEqual(rc, 0, out)
        tree = sleuth_tree(ARGS.root)
        self.assertIn("/sbin/init", tree)
        self.assertEqual(sleuth_inode(ARGS.root, tree["/tmp"])["mode"], "drwxrwxrwt")
        # One sleuthkit run reads every allocated file back by its name (not an icat per file).
        recovered = os.path.join(ARGS.work, "root.recovered")
        shutil.rmtree(recovered, ignore_errors=True)
        subprocess.run(["tsk_recover", "-a", ARGS.root, recovered], check=True, stdout=subprocess.DEVNULL)
        staged = set()
        for d, dirs, files in os.walk(ARGS.stage):
            for n in dirs + files:
                full = os.path.join(d, n)
                path = "/" + os.path.relpath(full, ARGS.stage)
                staged.add(path)
                self.assertIn(path, tree)
                info = sleuth_inode(ARGS.root, tree[path])
                self.assertEqual(info["owner"], "0 / 0", path)
                if os.path.isfile(full):
                    self.assertEqual(info["mode"], "rr-xr-xr-x", path)
                    try:
                        with open(recovered + path, "rb") as f:
                            got = f.read()
                    except FileNotFoundError:
                        got = b""  # it recovers no empty file
                    with open(full, "rb") as f:
                        want = f.read()
                    if got != want:  # icat, by the listed inode, has the last word
                        got = subprocess.run(["icat", ARGS.root, str(tree[path])], stdout=subprocess.PIPE).stdout
                    self.assertEqual(got, want, path)
        self.assertEqual(set(tree), staged)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ufscheck", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--root")
    ap.add_argument("--stage")
    ARGS, rest = ap.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    tests = ["RootImage"] if ARGS.root else ["Geometries", "Corruptions", "Hostile"]
    unittest.main(argv=[sys.argv[0], "-v"] + tests + rest)
