#!/usr/bin/env python3
"""The soft-updates crash loop: a machine frozen at random moments while it writes.

Each round boots the kernel with a fresh soft-updates image (made once by makefs, the flag set, and copied) preloaded
as md0 (the root image after it, md1) and runs user/tests/ufs_crash_test.cc as ufs_crash_work, which writes until it is
stopped and announces every file it has fsynced with its directories. The host waits for a
random announcement (then a random extra pause), freezes the guest with the monitor's "stop",
saves md0's bytes from guest memory with "pmemsave" (md writes are synchronous: that is the
disk at the crash) and kills QEMU. Every saved image must pass ufscheck --relaxed and
sleuthkit (fls, tsk_recover) must find each announced name with its content. One more boot preloads
a few of the saved images as md0, md1, ... and the same program, as ufs_crash_mount, mounts
each one read-write, reads every file and writes one; a remount per round would only add boots.
The rounds' freeze points come from a seeded RNG; the seed is printed (UFS_CRASH_SEED sets it).
No step is timed: waits are generous and a loaded host only makes the freeze land later.
usage: ufs_crash.py QEMU-RUN KERNEL INIT PROGRAM UFSCHECK
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import rootimg

ROUNDS = int(os.environ.get("UFS_CRASH_ROUNDS", "20"))
WAIT = 300
KEEPS = 300
# Frees reach the disk's maps only when the syncer writes them, up to a minute later; a crash
# leaks them until a check reclaims them. A whole run churns about 12 MB through the disk and
# keeps 4.5 MB, and the remount writes 50 KB after the crash: 16 MB could come back full.
IMAGE_MB = 24  # four of them and the root pass the loader's mapping at 32
KERNBASE = 0xC0000000
SB_FLAGS = 8192 + 211
FS_DOSOFTDEP = 2
FS_MAGIC_OFF = 8192 + 1372
FS_MAGIC = 0x011954
REMOUNTED = 4


def fail(msg, detail=""):
    print("FAIL: " + msg)
    if detail:
        print(detail)
    sys.exit(1)


def keep_bytes(k):
    size = 1 + (k * 4099) % 30000
    return bytes((i * 31 + k * 17 + i // 97) & 0xFF for i in range(size))


def make_image(path, scratch):
    stage = os.path.join(scratch, "stage")
    os.makedirs(stage, exist_ok=True)
    with open(os.path.join(stage, "from_host.txt"), "w") as f:
        f.write("made on the host\n")
    subprocess.run(["makefs", "-t", "ffs", "-s", "%dm" % IMAGE_MB, "-f", "2000", "-o", "version=1,bsize=8192,fsize=1024",
                    path, stage], check=True, capture_output=True)
    with open(path, "r+b") as f:
        f.seek(SB_FLAGS)
        flags = f.read(1)[0]
        f.seek(SB_FLAGS)
        f.write(bytes([flags | FS_DOSOFTDEP]))


class Monitor:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(path)
        self.data = b""
        self.until_prompt()

    def until_prompt(self):
        while not self.data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the monitor closed")
            self.data += chunk
        out, self.data = self.data, b""
        return out.decode(errors="replace")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self.until_prompt()


def root_image(args, d):
    """The root: init and the program as ufs_crash_work and ufs_crash_mount, made once."""
    image = os.path.join(d, "root", "root.ufs")
    if not os.path.exists(image):
        os.makedirs(os.path.dirname(image), exist_ok=True)
        program = os.path.basename(args[3])[len("user_"):]
        rootimg.make(os.path.dirname(os.path.abspath(args[2])), os.path.dirname(image), [],
                     aliases=[("ufs_crash_work", program), ("ufs_crash_mount", program)])
    return image


def one_round(n, rng, args, d):
    qemu_run, kernel = args[:2]
    img = os.path.join(d, "round%d.img" % n)
    fresh = os.path.join(d, "fresh.img")
    if not os.path.exists(fresh):
        make_image(fresh, d)
    shutil.copyfile(fresh, img)
    mon_path = os.path.join(d, "mon%d" % n)
    log_path = os.path.join(d, "console%d.log" % n)
    saved = os.path.join(d, "crash%d.img" % n)
    target = rng.randrange(KEEPS + KEEPS // 10)  # some freezes land after the last kept file
    pause = rng.uniform(0.0, 0.05)
    with open(log_path, "wb") as log:
        q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2),
                              "--module", img + ":md_image"] + rootimg.modules(root_image(args, d)) + [
                              "--qemu", "-monitor", "--qemu", "unix:%s,server=on,wait=off" % mon_path] +
                             rootimg.words(1) + ["init.tests=ufs_crash_work"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        return open(log_path, errors="replace").read()

    try:
        deadline = time.time() + WAIT
        if target < KEEPS:
            want = re.compile(r"^ufs_crash: synced \S+ %d\r?\n" % target, re.M)
        else:
            want = re.compile(r"^ufs_crash: all kept\r?\n", re.M)
        while not want.search(text()):
            if q.poll() is not None or time.time() > deadline:
                fail("round %d: the workload never reached its freeze point" % n, text())
            time.sleep(0.01)
        time.sleep(pause)
        mon = Monitor(mon_path)
        mon.command("stop")
        out = text()
        m = re.search(r"^md0: Preloaded image <[^>]*> (\d+) bytes at 0x([0-9a-f]+)\r?$", out, re.M)
        if m is None:
            fail("round %d: the console gave no address for md0" % n, out)
        size, phys = int(m.group(1)), int(m.group(2), 16) - KERNBASE
        said = mon.command('pmemsave %d %d "%s"' % (phys, size, saved))  # unquoted, "/" divides
        if not os.path.exists(saved):
            fail("round %d: the monitor did not save md0's memory" % n, said)
        mon.sock.sendall(b"quit\n")  # no prompt follows
    finally:
        if q.poll() is None:
            try:
                os.killpg(q.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        q.wait()
    if re.search(r"^(user FAIL|FAIL|panic)", out, re.M):
        fail("round %d: the workload failed before the freeze" % n, out)
    # Only whole lines: the freeze can cut the last one short ("synced /d1/k222 2" of k222).
    synced = [(m.group(1), int(m.group(2))) for m in
              re.finditer(r"^ufs_crash: synced (\S+) (\d+)\r?\n", out, re.M)]
    image = open(saved, "rb").read()
    if len(image) != size or int.from_bytes(image[FS_MAGIC_OFF:FS_MAGIC_OFF + 4], "little") != FS_MAGIC:
        fail("round %d: the saved memory is not the image (%d bytes)" % (n, len(image)))
    c = subprocess.run([sys.executable, args[4], "--relaxed", saved], capture_output=True, text=True)
    if c.returncode != 0:
        fail("round %d: ufscheck --relaxed refuses the crashed image (kept: %s)" % (n, saved),
             c.stdout + c.stderr)
    fls = subprocess.run(["fls", "-f", "ufs", "-r", "-p", saved], capture_output=True, text=True)
    names = {}
    for line in fls.stdout.splitlines():
        m = re.match(r"^\S+ (\d+):\t(.*)$", line)  # deleted entries ("* N") are not names
        if m:
            names[m.group(2)] = int(m.group(1))
    # One sleuthkit run reads every allocated file back by its name (an icat per file cost
    # more than the boot); icat, by the listed inode, has the last word on a file that differs.
    recovered = os.path.join(d, "recovered%d" % n)
    subprocess.run(["tsk_recover", "-a", "-f", "ufs", saved, recovered], check=True, capture_output=True)
    for path, k in synced:
        rel = path.lstrip("/")
        if rel not in names:
            fail("round %d: fsynced %s is not in sleuthkit's listing" % (n, path), fls.stdout)
        try:
            got = open(os.path.join(recovered, rel), "rb").read()
        except FileNotFoundError:
            got = b""  # it recovers no empty file
        if got != keep_bytes(k):
            got = subprocess.run(["icat", "-f", "ufs", saved, str(names[rel])], capture_output=True).stdout
        if got != keep_bytes(k):
            fail("round %d: fsynced %s reads back %d bytes, not what was written" % (n, path, len(got)))
    shutil.rmtree(recovered)
    os.unlink(img)
    print("round %d: frozen %s +%.2fs; %d fsynced files found; ufscheck --relaxed: %s" %
          (n, "after kept file %d" % target if target < KEEPS else "after the last kept file", pause,
           len(synced), (c.stdout.strip().splitlines() or ["clean"])[-1]))
    return saved


def remount(images, args, d):
    qemu_run, kernel = args[:2]
    mods = []
    for img in images:
        mods += ["--module", img + ":md_image"]
    r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2)] +
                       mods + rootimg.modules(root_image(args, d)) + rootimg.words(len(images)) + ["init.tests=ufs_crash_mount"],
                       capture_output=True, text=True)
    out = r.stdout
    print(out)
    said = re.findall(r"^ufs_crash: md(\d+) remounted", out, re.M)
    failures = re.findall(r"^(?:user )?FAIL.*$", out, re.M)
    if len(said) != len(images) or failures or r.returncode != 0:
        fail("the kernel does not mount every crashed image", r.stderr)


def main():
    args = sys.argv[1:6]
    seed = int(os.environ.get("UFS_CRASH_SEED", str(random.SystemRandom().randrange(1 << 32))))
    print("ufs_crash: seed %d (UFS_CRASH_SEED=%d reproduces the freeze points)" % (seed, seed))
    rng = random.Random(seed)
    d = tempfile.mkdtemp(prefix="ufs_crash.")
    saved = []
    for n in range(ROUNDS):
        saved.append(one_round(n, rng, args, d))
    step = max(1, len(saved) // REMOUNTED)
    remount(saved[::step][:REMOUNTED], args, d)
    shutil.rmtree(d, ignore_errors=True)
    print("ufs_crash: %d crashes, every image accepted by ufscheck --relaxed and sleuthkit; %d remounted" %
          (ROUNDS, min(REMOUNTED, len(saved))))


if __name__ == "__main__":
    main()
