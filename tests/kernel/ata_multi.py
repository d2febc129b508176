#!/usr/bin/env python3
"""Disks on every ATA channel and controller QEMU offers, in two boots:
  pc: PIIX3's primary and secondary channel (master and slave each) and an isa-ide controller at
      0x1e8 (irq 5, from the kernel environment's hints), whose channel the ISA bus names ata4;
      the secondary slave's image sits behind blkdebug, which fails every read of sector 1500;
  q35: a piix4-ide controller with disks on both channels.
The ISA channel's slave is an ide-cd whose medium (a 1 MB image) the program reads back.
Each image holds a pattern of the disk's seed (its number + 1); user/tests/ata_multi_test.cc
reads it back, writes sectors and says so ("wrote adN FIRST COUNT SEED"), reads across the bad
sector ("badread adN ERRNO"); afterwards every image must equal the pattern with the writes
applied. The injected error must give EIO, after the DMA attempt failed over to PIO as the driver
says ("HARD READ ERROR", "DMA problem fallback to PIO mode", then the PIO error's status).
usage: ata_multi.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import re
import subprocess
import sys
import tempfile

SECTOR = 512
DISK_BYTES = 1 << 20
BAD = 1500
EIO = 5


def pattern(s, seed):
    return bytes(((j * 7 + s * 31 + seed * 101) ^ (s >> 3)) & 0xFF for j in range(SECTOR))


def image(seed):
    return bytearray(b"".join(pattern(s, seed) for s in range(DISK_BYTES // SECTOR)))


def fail(msg, out=""):
    print(out)
    print("FAIL ata_multi: " + msg)
    sys.exit(1)


def run(qemu_run, kernel, root, qemu_words, kernel_words):
    args = [qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "300",
            "--module", root + ":mfs_root"]
    for w in qemu_words:
        args += ["--qemu", w]
    r = subprocess.run(args + kernel_words + ["init.tests=ata_multi_test"], capture_output=True, text=True,
                       errors="replace")
    out = r.stdout
    print(out)
    if r.returncode != 0:
        # The nodes made on demand for the disks stay (devfs names them on first lookup).
        m = re.search(r"^FAIL init: ata_multi_test passed, but leaked (?:dev_t|DEVFS node): \d+ before, \d+ after\r?$", out, re.M)
        if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
            fail("the run failed", r.stderr)
    return out


def check(out, disks, want, bad_disk, where):
    """disks: ad number -> (image path, "ataN-master" text, mode); want: ad number -> bytes."""
    for n, (path, position, mode) in disks.items():
        if re.search(r"^ad%d: \d+MB <[^>]*> \[[\d/]+\] at %s using %s\r?$" % (n, position, mode), out, re.M) is None:
            fail("%s: ad%d is not at %s using %s" % (where, n, position, mode))
    present = {int(m) for m in re.findall(r"^present ad(\d+) \d+\r?$", out, re.M)}
    if present != set(disks):
        fail("%s: the program found disks %s, not %s" % (where, sorted(present), sorted(disks)))
    for disk, first, count, seed in re.findall(r"^wrote ad(\d+) (\d+) (\d+) (\d+)\r?$", out, re.M):
        disk, first, count, seed = int(disk), int(first), int(count), int(seed)
        for s in range(first, first + count):
            want[disk][s * SECTOR:(s + 1) * SECTOR] = pattern(s, seed)
    for disk, err in re.findall(r"^badread ad(\d+) (\d+)\r?$", out, re.M):
        expect = EIO if int(disk) == bad_disk else 0
        if int(err) != expect:
            fail("%s: the read across sector %d of ad%s gave %s, not %d" % (where, BAD, disk, err, expect))
    for n, (path, _, _) in disks.items():
        with open(path, "rb") as f:
            got = f.read()
        if got != bytes(want[n]):
            first = next(i for i in range(len(got)) if got[i] != want[n][i]) // SECTOR
            fail("%s: ad%d's image differs from what was written, first at sector %d" % (where, n, first))


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        def make(n):
            path = os.path.join(d, "ad%d.img" % n)
            data = image(n + 1)
            with open(path, "wb") as f:
                f.write(data)
            return path, data

        # Boot 1: PIIX3 both channels, an ISA controller, an injected read error on ad3.
        paths, want = {}, {}
        for n in range(5):
            paths[n], want[n] = make(n)
        conf = os.path.join(d, "blkdebug.conf")
        with open(conf, "w") as f:
            f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\n' % BAD)
        words = []
        for n in range(3):
            words += ["-drive", "file=%s,if=ide,format=raw,index=%d" % (paths[n], n)]
        words += ["-drive", "file=blkdebug:%s:%s,if=ide,format=raw,index=3" % (conf, paths[3])]
        cd = os.path.join(d, "cd.img")
        with open(cd, "wb") as f:
            f.write(image(50))
        words += ["-device", "isa-ide,id=isaide,iobase=0x1e8,iobase2=0x3ee,irq=5",
                  "-drive", "if=none,id=isa0,format=raw,file=%s" % paths[4],
                  "-device", "ide-hd,drive=isa0,bus=isaide.0,unit=0",
                  "-drive", "if=none,id=cd0,format=raw,media=cdrom,readonly=on,file=%s" % cd,
                  "-device", "ide-cd,drive=cd0,bus=isaide.0,unit=1"]
        out = run(qemu_run, kernel, root, words, ["hint.ata.2.port=0x1e8", "hint.ata.2.irq=5"])
        disks = {0: (paths[0], "ata0-master", "WDMA2"), 1: (paths[1], "ata0-slave", "WDMA2"),
                 2: (paths[2], "ata1-master", "WDMA2"), 3: (paths[3], "ata1-slave", "WDMA2"),
                 4: (paths[4], "ata4-master", "BIOSPIO")}
        check(out, disks, want, 3, "pc")
        msgs = [r"^ad3: HARD READ ERROR blk# \d+\r?$", r"^ad3: DMA problem fallback to PIO mode\r?$",
                r"^ad3: HARD READ ERROR blk# \d+ status=[0-9a-f]{2} error=[0-9a-f]{2}\r?$"]
        for m in msgs:
            if re.search(m, out, re.M) is None:
                fail("pc: no line matching %s" % m)
        if re.search(r"^ata4 at port 0x1e8-0x1ef,0x3ee irq 5 on isa0\r?$", out, re.M) is None:
            fail("pc: the ISA channel's attach line is missing")
        if re.search(r"^acd0: <QEMU DVD-ROM> CDROM drive at ata4 as slave using BIOSPIO\r?$", out, re.M) is None:
            fail("pc: no CD-ROM at ata4's slave")
        if re.search(r"^present acd0\r?$", out, re.M) is None:
            fail("pc: the program did not find the CD-ROM")
        print("ata_multi: PIIX3 (both channels) and isa-ide disks hold the host's pattern and the writes")

        # Boot 2: a PIIX4 on both channels (on q35, whose own disk controller is AHCI).
        paths, want = {}, {}
        for n in range(4):
            paths[n], want[n] = make(n)
        words = ["-machine", "q35", "-device", "piix4-ide,id=p4"]
        for n in range(4):
            words += ["-drive", "if=none,id=d%d,format=raw,file=%s" % (n, paths[n]),
                      "-device", "ide-hd,drive=d%d,bus=p4.%d,unit=%d" % (n, n // 2, n % 2)]
        out = run(qemu_run, kernel, root, words, [])
        if re.search(r"^atapci\d: <Intel PIIX4 ATA33 controller>", out, re.M) is None:
            fail("q35: no PIIX4 controller")
        disks = {0: (paths[0], "ata0-master", "UDMA33"), 1: (paths[1], "ata0-slave", "UDMA33"),
                 2: (paths[2], "ata1-master", "UDMA33"), 3: (paths[3], "ata1-slave", "UDMA33")}
        check(out, disks, want, -1, "q35")
        print("ata_multi: PIIX4 disks on both channels hold the host's pattern and the writes")


if __name__ == "__main__":
    main()
