#!/usr/bin/env python3
"""Builds the Linux network peer: Debian's 6.1 686 kernel and an initramfs holding busybox,
iproute2, iputils' ping, arping and tracepath with their libraries, the kernel's own NIC modules (e1000,
e100 with mii, sch_netem) and our start-up script.

    linux_netpeer.py [--cache DIR] build      # prints the kernel and initramfs paths
    linux_netpeer.py [--cache DIR] versions   # the Debian packages used, with versions

Every file comes from Debian packages fetched with `apt-get download` and unpacked with
dpkg-deb; the results stay in the cache (default build/linux-netpeer) and later calls reuse
them. Modules are stored uncompressed (busybox insmod does not read xz).

The start-up script reads its set-up from the kernel command line:
    lp.if=DEV,ADDR/LEN      address on a device (repeatable); the device is brought up
    lp.mtu=DEV,MTU          link MTU
    lp.route=DEST,GATEWAY   route (DEST may be "default")
    lp.neigh=DEV,ADDR,MAC   permanent neighbour entry
    lp.forward=1            IPv4 forwarding on
    lp.run=WORD,WORD...     a command run at boot (commas stand for spaces; repeatable)
    lp.halt=1               power off after the boot commands instead of reading commands
It prints "@@lp ready" once the links are configured, then reads one command a line from the
console; each command's output (stdout and stderr) is framed by "@@lp begin N" and
"@@lp end N STATUS". The line "poweroff" ends the machine.
"""
import gzip
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = ["iproute2:i386", "iputils-ping:i386", "iputils-arping:i386", "iputils-tracepath:i386"]
MODULES = ["e1000", "e100", "sch_netem"]
# Where MODULES and what they depend on are found in the kernel image package.
KERNEL_MEMBERS = ["./boot/vmlinuz-*", "./lib/modules/*/kernel/drivers/net/*", "./lib/modules/*/kernel/net/sched/*"]
# The programs taken from TOOLS; busybox provides every other command.
PROGRAMS = ["sbin/ip", "sbin/tc", "bin/ping", "usr/sbin/arping", "usr/bin/arping", "bin/ip", "usr/bin/tracepath",
            "bin/tracepath"]

INIT = r"""#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
echo 1 > /proc/sys/kernel/printk
for m in $(cat /modules.order); do insmod /modules/$m.ko || echo "@@lp error insmod $m"; done
/usr/bin/ip link set lo up
words=$(cat /proc/cmdline)
for w in $words; do
    v=$(echo "${w#*=}" | tr , ' ')
    case "$w" in
        lp.if=*) set -- $v; /usr/bin/ip link set "$1" up && /usr/bin/ip addr add "$2" dev "$1" || echo "@@lp error if $v" ;;
        lp.mtu=*) set -- $v; /usr/bin/ip link set "$1" mtu "$2" || echo "@@lp error mtu $v" ;;
    esac
done
for w in $words; do
    v=$(echo "${w#*=}" | tr , ' ')
    case "$w" in
        lp.route=*) set -- $v; /usr/bin/ip route add "$1" via "$2" || echo "@@lp error route $v" ;;
        lp.neigh=*) set -- $v; /usr/bin/ip neigh replace "$2" lladdr "$3" dev "$1" nud permanent || echo "@@lp error neigh $v" ;;
        lp.forward=1) echo 1 > /proc/sys/net/ipv4/ip_forward ;;
    esac
done
# Links report carrier a moment after they are set up: wait (at most 30 s) for each.
for d in /sys/class/net/eth*; do
    [ -e "$d" ] || continue
    i=0
    while [ "$(cat $d/operstate)" != up ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
done
# This busybox runs its own applets before searching PATH: functions name the full tools.
tools='ip() { /usr/bin/ip "$@"; }; tc() { /usr/sbin/tc "$@"; }; ping() { /usr/bin/ping "$@"; }; arping() { /usr/bin/arping "$@"; }; '
n=0
run() {
    n=$((n + 1))
    echo "@@lp begin $n"
    sh -c "$tools$1" 2>&1 < /dev/null
    echo "@@lp end $n $?"
}
stty -echo -F /dev/console 2>/dev/null
echo "@@lp ready"
for w in $words; do
    case "$w" in lp.run=*) run "$(echo "${w#lp.run=}" | tr , ' ')" ;; esac
done
case " $words " in *" lp.halt=1 "*) poweroff -f ;; esac
while read -r line; do
    [ "$line" = poweroff ] && break
    [ -n "$line" ] && run "$line"
done
poweroff -f
"""


def cpio(entries):
    """A newc archive of (name, mode, data) entries, owned by root."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        nb = name.encode() + b"\0"
        major, minor = (data if isinstance(data, tuple) else (0, 0))
        body = b"" if isinstance(data, tuple) else data
        fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, major, minor, len(nb), 0]
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + nb
        out += b"\0" * (-len(out) % 4) + body
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


DIR, FILE, EXE, CHR, LNK = 0o040755, 0o100644, 0o100755, 0o020600, 0o120777


def apt(*args):
    return subprocess.run(["apt-cache", *args], check=True, capture_output=True, text=True).stdout


def closure(packages):
    """The i386 library packages the packages need, directly or through other libraries (one
    recursive query: apt-cache is slow to start)."""
    graph, cur = {}, None
    for line in apt("depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts", "--no-breaks",
                    "--no-replaces", "--no-enhances", *packages).splitlines():
        if not line.startswith(" "):
            cur = line.strip()
            graph.setdefault(cur, [])
            continue
        m = re.match(r"\s+\|?(?:Pre)?Depends: <?([^ >]+)>?", line)
        if m and cur is not None:
            name = m.group(1).split(":")[0]
            if (name.startswith("lib") or name.startswith("zlib")) and not name.endswith("-bin") \
                    and not name.endswith("-common"):
                graph[cur].append(name + ":i386")
    seen, todo = set(), list(packages)
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo += graph.get(p, [])
    return sorted(seen)


def image_package():
    """The unsigned image package of the 686 kernel Debian's meta-package points at."""
    m = re.search(r"Depends: (linux-image-6\.1\.[0-9.]+-[0-9]+-686)(:i386)?\s", apt("depends", "linux-image-686:i386"))
    if not m:
        sys.exit("linux_netpeer: no 6.1 686 kernel image package in apt's lists (apt-get update?)")
    return m.group(1) + "-unsigned:i386"


def fetch(cache, packages):
    """Downloads the packages (those not yet in the cache) and unpacks them; their directories."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    os.chmod(debs, 0o777)  # apt's download user writes here
    have = {f.split("_")[0]: f for f in os.listdir(debs) if f.endswith(".deb")}
    missing = [p for p in packages if p.split(":")[0] not in have]
    if missing:
        subprocess.run(["apt-get", "download", "-q", *missing], cwd=debs, check=True, stdout=subprocess.DEVNULL)
        have = {f.split("_")[0]: f for f in os.listdir(debs) if f.endswith(".deb")}
    trees = {}
    os.makedirs(os.path.join(cache, "x"), exist_ok=True)
    for p in packages:
        name = p.split(":")[0]
        tree = os.path.join(cache, "x", name)
        if not os.path.isdir(tree):
            os.makedirs(tree + ".part", exist_ok=True)
            # Of the kernel image only the kernel and the modules' folders are unpacked.
            members = KERNEL_MEMBERS if name.startswith("linux-image-") else []
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(debs, have[name])], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", tree + ".part", "--wildcards", *members], stdin=tar.stdout, check=True)
            if tar.wait() != 0:
                sys.exit("linux_netpeer: cannot unpack %s" % have[name])
            os.rename(tree + ".part", tree)
        trees[name] = tree
    return trees


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.+)\]", out)


def modules(tree):
    """(name, data) of MODULES and what they depend on, dependencies first, uncompressed."""
    base = os.path.join(tree, "lib", "modules")
    kver = os.listdir(base)[0]
    files = {}
    for d, _, names in os.walk(os.path.join(base, kver, "kernel")):
        for n in names:
            m = re.match(r"(.+)\.ko(\.xz|\.gz)?$", n)
            if m:
                files[m.group(1).replace("-", "_")] = os.path.join(d, n)
    order = []

    def add(name):
        if name in order:
            return
        if name not in files:
            sys.exit("linux_netpeer: module %s is not among the unpacked folders (KERNEL_MEMBERS)" % name)
        path = files[name]
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".xz"):
            data = lzma.decompress(data)
        elif path.endswith(".gz"):
            data = gzip.decompress(data)
        m = re.search(rb"\0depends=([^\0]*)\0", data)
        for dep in (m.group(1).decode().split(",") if m and m.group(1) else []):
            add(dep.replace("-", "_"))
        order.append(name)
        blobs[name] = data

    blobs = {}
    for name in MODULES:
        add(name)
    return [(n, blobs[n]) for n in order]


def fetch_all(cache):
    image = image_package()
    libs = [p for p in closure(TOOLS) if p not in TOOLS]
    return image, libs, fetch(cache, [image, "busybox-static:i386"] + TOOLS + libs)


def build(cache):
    kernel, initrd = os.path.join(cache, "vmlinuz"), os.path.join(cache, "initrd.cpio")
    stamp = os.path.join(cache, "versions.txt")
    # What the image is made from: a change to this script builds it again.
    with open(os.path.abspath(__file__), "rb") as f:
        recipe = hashlib.sha256(f.read()).hexdigest()
    if os.path.exists(kernel) and os.path.exists(initrd) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.readline().strip() == "recipe " + recipe:
                os.utime(kernel)  # newer than this script for the build tool's check
                os.utime(initrd)
                return kernel, initrd
    os.makedirs(cache, exist_ok=True)
    try:
        image, libs, trees = fetch_all(cache)
    except subprocess.CalledProcessError:
        # Lists older than the archive name versions it no longer has: refresh them once.
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        image, libs, trees = fetch_all(cache)
    entries = [("dev", DIR, b""), ("dev/console", CHR, (5, 1)), ("dev/null", CHR | 0o666, (1, 3)),
               ("proc", DIR, b""), ("sys", DIR, b""), ("tmp", DIR | 0o1777, b""), ("bin", DIR, b""),
               ("sbin", DIR, b""), ("usr", DIR, b""), ("usr/bin", DIR, b""), ("usr/sbin", DIR, b""),
               ("lib", DIR, b""), ("lib/i386-linux-gnu", DIR, b""), ("modules", DIR, b""),
               ("root", DIR, b"")]

    def add_file(name, path, mode=EXE):
        with open(path, "rb") as f:
            entries.append((name, mode, f.read()))

    add_file("bin/busybox", os.path.join(trees["busybox-static"], "bin", "busybox"))
    entries.append(("bin/sh", LNK, b"busybox"))
    # The tools, then every library they need (by DT_NEEDED), found in the unpacked packages.
    sonames = {}
    for t in trees.values():
        for d in ("lib/i386-linux-gnu", "usr/lib/i386-linux-gnu", "lib"):
            p = os.path.join(t, d)
            if os.path.isdir(p):
                for n in os.listdir(p):
                    if ".so" in n:
                        sonames.setdefault(n, os.path.realpath(os.path.join(p, n)))
    want = []
    for t in TOOLS:
        for prog in PROGRAMS:
            p = os.path.join(trees[t.split(":")[0]], prog)
            if os.path.isfile(p) and not os.path.islink(p):
                dest = "usr/" + prog if not prog.startswith("usr/") else prog
                add_file(dest, p)
                want.append(p)
    done = set()
    while want:
        for so in needed(want.pop()):
            if so in done:
                continue
            if so not in sonames:
                sys.exit("linux_netpeer: no package here provides %s" % so)
            done.add(so)
            add_file("lib/i386-linux-gnu/" + so, sonames[so])
            want.append(sonames[so])
    entries.append(("lib/ld-linux.so.2", LNK, b"i386-linux-gnu/ld-linux.so.2"))
    mods = modules(trees[image.split(":")[0]])
    for name, data in mods:
        entries.append(("modules/%s.ko" % name, FILE, data))
    entries.append(("modules.order", FILE, "\n".join(n for n, _ in mods).encode() + b"\n"))
    entries.append(("init", EXE, INIT.encode()))
    boot = os.path.join(trees[image.split(":")[0]], "boot")
    vmlinuz = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0]
    shutil.copy(os.path.join(boot, vmlinuz), kernel + ".part")
    with open(initrd + ".part", "wb") as f:
        f.write(cpio(entries))
    versions = []
    for p in [image, "busybox-static:i386"] + TOOLS + libs:
        deb = [f for f in os.listdir(os.path.join(cache, "debs")) if f.startswith(p.split(":")[0] + "_")][0]
        versions.append(deb)
    os.rename(initrd + ".part", initrd)
    os.rename(kernel + ".part", kernel)
    with open(stamp, "w") as f:
        f.write("\n".join(["recipe " + recipe] + versions) + "\n")
    shutil.rmtree(os.path.join(cache, "x"))  # the unpacked trees are not needed any more
    return kernel, initrd


def main(argv):
    cache = os.path.join(ROOT, "build", "linux-netpeer")
    if argv[:1] == ["--cache"]:
        cache, argv = os.path.abspath(argv[1]), argv[2:]
    if argv == ["build"]:
        print("\n".join(build(cache)))
        return 0
    if argv == ["versions"]:
        build(cache)
        with open(os.path.join(cache, "versions.txt")) as f:
            sys.stdout.write("".join(f.readlines()[1:]))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
