#!/usr/bin/env python3
"""Drives serial lines of the booted kernel from the host, expect-style.

    sio_expect.py port QEMU_RUN KERNEL_TEST ROOT_IMAGE
    sio_expect.py console QEMU_RUN KERNEL ROOT_IMAGE

port: the second serial port is a QEMU chardev socket; init runs sio_line_test on it. The
script types lines and control characters and checks the echo and the program's answers.
A third port, hinted without an interrupt (polled), echoes a long line; the boot lines of the
three ports' attachments are checked.
console: the console of `make run` (the plain kernel and init): typed text is echoed and a
DEL erases the character before it, through the line discipline.
Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT = int(os.environ.get("SIO_EXPECT_WAIT", "240"))


class Line:
    def __init__(self, send, recv):
        self.send, self.recv, self.seen = send, recv, b""

    def expect(self, want, what):
        deadline = time.time() + WAIT
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                sys.exit(f"FAIL {what}: {want!r} not seen; got {self.seen[-400:]!r}")
            chunk = self.recv(left)
            if chunk is None:
                continue
            if chunk == b"":
                sys.exit(f"FAIL {what}: the line closed; got {self.seen[-400:]!r}")
            self.seen += chunk
        self.seen = self.seen[self.seen.index(want) + len(want):]
        print(f"ok {what}")

    def type(self, data):
        self.send(data)

    def type_paced(self, data, chunk=48, gap=0.05):
        # About 1000 bytes a second, as a real line would bring them: QEMU's UART takes bytes
        # as fast as the guest reads them, and one interrupt could read more than the
        # driver's interrupt-level buffer (128 bytes at 4800 bit/s) holds.
        for i in range(0, len(data), chunk):
            self.send(data[i:i + chunk])
            time.sleep(gap)


def start(cmd, **kw):
    return subprocess.Popen(cmd, start_new_session=True, **kw)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def port(qemu_run, kernel, root):
    tmp = tempfile.mkdtemp()
    sock_path = os.path.join(tmp, "com2")
    sock3_path = os.path.join(tmp, "com3")
    log_path = os.path.join(tmp, "console.log")
    with open(log_path, "wb") as log:
        # COM3's chip raises IRQ 5, which the kernel is told nothing of: the hint takes the
        # port's interrupt away, so the driver polls it.
        q = start([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2),
                   "--module", f"{root}:mfs_root",
                   "--qemu", "-serial", "--qemu", f"unix:{sock_path},server=on,wait=off",
                   "--qemu", "-chardev", "--qemu", f"socket,id=com3,path={sock3_path},server=on,wait=off",
                   "--qemu", "-device", "--qemu", "isa-serial,chardev=com3,iobase=0x3e8,irq=5",
                   "hint.sio.2.disabled=0", "hint.sio.2.irq=0",
                   "init.tests=sio_line_test"], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        def connect(path):
            for _ in range(WAIT * 10):
                try:
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    c.connect(path)
                    return c
                except OSError:
                    time.sleep(0.1)
            sys.exit("FAIL the chardev socket never came up")

        def reader(c):
            def recv(t):
                r, _, _ = select.select([c], [], [], t)
                return c.recv(4096) if r else None
            return recv

        s = connect(sock_path)
        s3 = connect(sock3_path)
        line = Line(s.sendall, reader(s))
        polled = Line(s3.sendall, reader(s3))
        line.expect(b"ready\r\n", "the program is on the line")
        line.type(b"abc\x7fd\r")
        line.expect(b"abc\b \bd\r\n", "typed text is echoed, DEL rubs out, CR ends the line")
        line.expect(b"line: abd\r\n", "the program read the edited line")
        line.type(b"one two\x17three\r")
        line.expect(b"line: one three\r\n", "^W erases a word")
        line.expect(b"int?\r\n", "a reader waits on the line")
        line.type(b"\x03")
        line.expect(b"^C", "^C is echoed")
        line.expect(b"sigint\r\n", "^C killed the waiting reader with SIGINT")
        line.expect(b"raw\r\n", "the program switched to raw mode")
        line.type(b"\x7f")
        line.expect(b"byte: 127\r\n", "a raw DEL arrives as it is")
        line.expect(b"poll\r\n", "the program polls")
        line.type(b"q")
        line.expect(b"flood\r\n", "poll saw the byte; the program asks for a flood")
        line.type_paced(b"x" * 700)
        line.expect(b"hog\r\n", "the flood was read with RTS flow control")
        line.type_paced(b"y" * 1500)
        line.expect(b"bye\r\n", "the terminal dropped what it could not hold")
        long_line = bytes(ord("a") + i % 26 for i in range(200))
        polled.expect(b"polled: send me this line back\r\n" + long_line + b"\r\n",
                      "the polled port sends a line longer than its FIFO")
        polled.type(long_line + b"\r")
        polled.expect(b"polled: read 201\r\n", "and reads one back")
        rc = q.wait(WAIT)
    finally:
        stop(q)
        print(open(log_path, errors="replace").read())
    text = open(log_path, errors="replace").read()
    shutil.rmtree(tmp, ignore_errors=True)
    if rc != 0 or "1 passed, 0 failed" not in text:
        sys.exit(f"FAIL the program's verdict (exit {rc})")
    for want in ("sio0: type 16550A, console\n", "sio1: type 16550A\n", "sio2: type 16550A\n",
                 "sio1 at port 0x2f8-0x2ff irq 3 on isa0\n", "sio2 at port 0x3e8-0x3ef on isa0\n"):
        if want not in text:
            sys.exit(f"FAIL the attach line {want!r} is missing")
    print("ok the three ports attached on the ISA bus, the third without an interrupt")
    # The flood's bytes past what the terminal held were dropped at the tty level, or, when
    # the CPU fell behind the emulated line, at the interrupt level: both logged.
    held = re.findall(r"sio_line_test: the terminal held (\d+) bytes", text)
    tty = [int(t) for t in re.findall(r"sio1: \d+ more tty-level buffer overflows? \(total (\d+)\)", text)]
    intr = [int(t) for t in re.findall(r"sio1: \d+ more interrupt-level buffer overflows? \(total (\d+)\)", text)]
    dropped = (tty[-1] if tty else 0) + (intr[-1] if intr else 0)
    if not held or dropped != 1500 - int(held[-1]):
        sys.exit(f"FAIL the once-a-second log of the dropped bytes: held {held}, tty-level {tty}, "
                 f"interrupt-level {intr}")
    print("ok the dropped bytes were logged once a second")


def console(qemu_run, kernel, root):
    # No --timeout: qemu-run would give QEMU /dev/null for input. The script stops it.
    q = start([qemu_run, "--kernel", kernel, "--module", f"{root}:mfs_root"],
              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.set_blocking(q.stdout.fileno(), False)

    def recv(t):
        r, _, _ = select.select([q.stdout], [], [], t)
        return q.stdout.read() if r else None

    def send(data):
        q.stdin.write(data)
        q.stdin.flush()

    try:
        line = Line(send, recv)
        line.expect(b"init: the system has no shell yet; waiting.", "init is on the console")
        line.type(b"ab\x7fc\r")
        line.expect(b"ab\b \bc\r\n", "the console echoes what is typed and DEL erases")
        line.type(b"q\x08")
        line.expect(b"q\b \b", "so does backspace")
        line.type(b"xy\x15")
        line.expect(b"xy\b \b\b \b", "the kill character erases the line")
    finally:
        stop(q)


def main(argv):
    if len(argv) == 5 and argv[1] == "port":
        port(*argv[2:])
    elif len(argv) == 5 and argv[1] == "console":
        console(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
