"""The Linux peer on the wire: starts Linux 6.1 (tools/linux_netpeer.py) and our kernel in
QEMUs joined by QEMU socket links on 127.0.0.1, runs commands on Linux, captures frames with
QEMU's filter-dump and reads them with tshark.

    link = Link()                              # two free UDP ports, one per end
    linux = LinuxPeer([Nic(link.a, "e1000", mac)], ["lp.if=eth0,192.0.2.1/24"], pcap=path)
    linux.wait_ready()
    ours = OurKernel(qemu_run, kernel, "fxp_peer", [Nic(link.b, "i82559er", mac)])
    status, out = linux.run("cat /sys/class/net/eth0/statistics/rx_packets")
    host = link.host_end()                     # or the host plays one end (crafted frames)

Every wait is generous (host load must not fail a test); nothing here times guest work.
Addresses used by tests are documentation ranges, and every socket is on 127.0.0.1.
"""
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import linux_netpeer  # noqa: E402

BOOT_TIMEOUT = 300  # host seconds for Linux to boot and configure its links
COMMAND_TIMEOUT = 300
TRACE = bool(os.environ.get("LINUX_PEER_TRACE"))
STARTED = time.monotonic()


def trace(what):
    if TRACE:
        print("[%.1f] %s" % (time.monotonic() - STARTED, what), flush=True)


class Failure(Exception):
    pass


def cache_dir():
    return os.environ.get("LINUX_NETPEER_DIR", os.path.join(ROOT, "build", "linux-netpeer"))


def free_udp_ports(n):
    """n distinct UDP ports free on 127.0.0.1 now (held until all are chosen)."""
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class End:
    """One end of a point-to-point link: QEMU's `-netdev socket,udp=` sends to the far port
    and listens on its own."""

    def __init__(self, port, far):
        self.port, self.far = port, far

    def netdev(self, ident):
        return "socket,id=%s,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (ident, self.far, self.port)


class Link:
    def __init__(self):
        pa, pb = free_udp_ports(2)
        self.a, self.b = End(pa, pb), End(pb, pa)


class HostEnd:
    """The host plays end b of a link: raw Ethernet frames as UDP datagrams."""

    def __init__(self, link):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", link.b.port))
        self.far = ("127.0.0.1", link.b.far)

    def send(self, frame):
        self.sock.sendto(frame, self.far)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class Nic:
    def __init__(self, end, model, mac):
        self.end, self.model, self.mac = end, model, mac


def end(proc):
    """Ends a process started in its own session and everything it started: tools/qemu-run's
    QEMU outlives a kill of the script alone and would run on to its own time limit. Its
    status stays the one it ended with if it had ended."""
    proc.poll()
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


class Console:
    """A QEMU process whose serial console is read line by line by a thread."""

    def __init__(self, cmd, name):
        self.name = name
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.log = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n").replace("\r", "")
            self.log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, deadline):
        try:
            return self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise Failure("%s: nothing within the time limit\n%s" % (self.name, self.tail()))

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise Failure("%s ended before %r\n%s" % (self.name, text, self.tail()))
            if text in line:
                return line

    def tail(self, n=40):
        return "\n".join("  | " + l for l in self.log[-n:])

    def kill(self):
        end(self.proc)


class LinuxPeer(Console):
    """Linux 6.1 i386 in QEMU, its NICs on the given link ends, configured by kernel command
    line words (see tools/linux_netpeer.py); pcap: QEMU's filter-dump of the first NIC, each frame
    cut to snaplen bytes."""

    def __init__(self, nics, words=(), pcap=None, memory=128, boot=None, snaplen=65535):
        kernel, initrd = boot or linux_netpeer.build(cache_dir())
        cmd = ["qemu-system-i386", "-machine", "pc", "-cpu", "pentium3", "-m", str(memory), "-accel", "tcg",
               "-nographic", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", kernel,
               "-initrd", initrd, "-append",
               " ".join(["console=ttyS0", "quiet", "panic=-1", "rdinit=/init", "ipv6.disable=1"] + list(words))]
        for i, nic in enumerate(nics):
            cmd += ["-netdev", nic.end.netdev("n%d" % i), "-device", "%s,netdev=n%d,mac=%s" % (nic.model, i, nic.mac)]
        if pcap is not None:
            cmd += ["-object", "filter-dump,id=d0,netdev=n0,file=%s,maxlen=%d" % (pcap, snaplen)]
        super().__init__(cmd, "linux")
        self.count = 0

    def wait_ready(self, timeout=BOOT_TIMEOUT):
        self.wait_for("@@lp ready", timeout)
        errors = [l for l in self.log if l.startswith("@@lp error")]
        if errors:
            raise Failure("linux: set-up failed: %s\n%s" % (errors, self.tail()))

    def run(self, command, timeout=COMMAND_TIMEOUT):
        """Runs one shell line on Linux; its status and output lines."""
        if "\n" in command:
            raise ValueError("one line per command")
        self.count += 1
        trace("linux: " + command)
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        self._until(deadline, "@@lp begin %d" % self.count)
        out = []
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise Failure("linux ended during %r\n%s" % (command, self.tail()))
            if line.startswith("@@lp end %d " % self.count):
                return int(line.split()[-1]), out
            out.append(line)

    def check(self, command, timeout=COMMAND_TIMEOUT):
        """Runs a command that must succeed; its output lines."""
        status, out = self.run(command, timeout)
        if status != 0:
            raise Failure("linux: %r exited with %d:\n%s" % (command, status, "\n".join(out)))
        return out

    def _until(self, deadline, text):
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise Failure("linux ended before %r\n%s" % (text, self.tail()))
            if line.startswith(text):
                return

    def close(self, timeout=60):
        trace("linux: poweroff")
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"poweroff\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()


def initrd_with(tmp, files):
    """The peer's kernel and its initramfs with files ((path in the archive, file on the host))
    added as a second archive: LinuxPeer's boot."""
    kernel, initrd = linux_netpeer.build(cache_dir())
    entries = []
    for path, host in files:
        with open(host, "rb") as f:
            entries.append((path, linux_netpeer.EXE, f.read()))
    combined = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "rb") as src, open(combined, "wb") as dst:
        base = src.read()
        dst.write(base + b"\0" * (-len(base) % 4) + linux_netpeer.cpio(entries))
    return kernel, combined


def our_kernel_cmd(qemu_run, kernel, scenario, nics, timeout=600, extra=()):
    """The tools/qemu-run line of our test kernel running one scenario, its NICs on link ends."""
    cmd = [qemu_run, "--kernel", kernel, "--test", scenario, "--timeout", str(timeout)]
    for i, nic in enumerate(nics):
        cmd += ["--qemu", "-netdev", "--qemu", nic.end.netdev("n%d" % i),
                "--qemu", "-device", "--qemu", "%s,netdev=n%d,mac=%s" % (nic.model, i, nic.mac)]
    return cmd + list(extra)


def host_wired(qemu_run, kernel, scenario, mac, timeout, model="i82559er", pcap=None, icount=False):
    """Our kernel running SCENARIO with one NIC whose far end the host plays: the HostEnd and
    the QEMU process (console on its stdout, for select; end it with end()). pcap: QEMU's filter-dump of the NIC,
    stamped in guest time."""
    link = Link()
    host = HostEnd(link)
    extra = ["--icount"] if icount else []
    if pcap is not None:
        extra += ["--qemu", "-object", "--qemu", "filter-dump,id=d0,netdev=n0,file=%s,maxlen=65535" % pcap]
    cmd = our_kernel_cmd(qemu_run, kernel, scenario, [Nic(link.a, model, mac)], timeout, extra)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    return host, proc


class OurKernel(Console):
    """Our test kernel running one scenario under tools/qemu-run, its NICs on link ends."""

    def __init__(self, qemu_run, kernel, scenario, nics, timeout=600, extra=()):
        super().__init__(our_kernel_cmd(qemu_run, kernel, scenario, nics, timeout, extra), "ours")

    def wait(self, timeout=660):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("ours: no verdict\n" + self.tail())
        self.thread.join()
        return rc


# Preferences that have tshark verify the IPv4 header checksum too (ICMP's always is).
TSHARK_CHECKSUMS = ["-o", "ip.check_checksum:TRUE"]


def tshark(pcap, display_filter, fields, options=()):
    """The capture's frames that match, one tuple of field values per frame."""
    cmd = ["tshark", "-n", "-r", pcap, *options, "-Y", display_filter, "-T", "fields", "-E", "separator=\t"]
    for f in fields:
        cmd += ["-e", f]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise Failure("tshark: %s" % res.stderr.strip())
    return [tuple(l.split("\t")) for l in res.stdout.splitlines()]


def main(body):
    """Runs a test body, printing a verdict line; the exit status is the verdict."""
    started = time.monotonic()
    try:
        body()
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        sys.exit(1)
    print("passed in %.0f s" % (time.monotonic() - started), flush=True)
