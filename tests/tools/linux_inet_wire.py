#!/usr/bin/env python3
"""TCP, signed TCP and UDP between Linux 6.1 (192.0.2.1, e1000) and our kernel (192.0.2.2 on
fxp0), where /sbin/init runs inet_wire_test, which takes one-line commands in UDP datagrams.
Linux's side runs lpnet (tests/tools/lpnet.c, built static here and added to the peer's
initramfs as a second archive).

- 10 MB echoed through our kernel both ways, started by either side, with netem loss and
  reordering on Linux's link, window scaling and timestamps on and then off: sha256 intact;
- a session signed with TCP_MD5SIG keys from Linux to us and from us to Linux; a wrong key
  gets no connection; tshark sees the signature option from both ends;
- UDP both ways, and Linux's connected socket is told "refused" by our port unreachable.

    linux_inet_wire.py QEMU-RUN KERNEL USER-INIT USER-PROGRAM
"""
import os
import subprocess
import sys
import tempfile

import linux_peer as lp

LINUX_MAC, LINUX = "52:54:00:aa:00:11", "192.0.2.1"
OUR_MAC, OURS = "52:54:00:12:34:22", "192.0.2.2"
KEY = "interop-key-42"
BIG = 10 * 1024 * 1024
SMALL = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def peer_initrd(tmp):
    """Linux's initramfs with lpnet added."""
    exe = os.path.join(tmp, "lpnet")
    subprocess.run(["cc", "-m32", "-static", "-O2", "-o", exe, os.path.join(HERE, "lpnet.c")], check=True)
    return lp.initrd_with(tmp, [("usr/bin/lpnet", exe)])


def sha(linux, path):
    return linux.check("sha256sum " + path)[-1].split()[0]


def body():
    qemu_run, kernel, root = sys.argv[1:4]
    link = lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "linux.pcap")
        linux = lp.LinuxPeer([lp.Nic(link.a, "e1000", LINUX_MAC)], ["lp.if=eth0,%s/24" % LINUX], pcap=pcap,
                             memory=256, boot=peer_initrd(tmp))
        ours = None
        try:
            linux.wait_ready()
            extra = ["--module", "%s:mfs_root" % root, "init.tests=inet_wire_test"]
            ours = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp", [lp.Nic(link.b, "i82559er", OUR_MAC)],
                                timeout=3000, extra=extra)
            ours.wait_for("inet_fxp: waiting for the peer", 600)
            linux.check("arping -c 2 -w 20 -I eth0 %s" % OURS)
            ours.wait_for("inet_wire: commands", 600)

            def command(text, replies=1):
                return linux.check("/usr/bin/lpnet cmd %s 7100 %d %s" % (OURS, replies, text), timeout=1200)

            linux.check("mknod /dev/urandom c 1 9; head -c %d /dev/urandom > /tmp/big; head -c %d /dev/urandom > /tmp/small" % (BIG, SMALL))
            big, small = sha(linux, "/tmp/big"), sha(linux, "/tmp/small")
            linux.check("tc qdisc add dev eth0 root netem delay 1ms reorder 10% 50% loss 0.5%")
            port = 7000
            for opts in (1, 0):
                linux.check("sysctl -w net.ipv4.tcp_window_scaling=%d net.ipv4.tcp_timestamps=%d" % (opts, opts))
                port += 1
                command("echo %d" % port)
                out = linux.check("/usr/bin/lpnet echo %s %d /tmp/big /tmp/back" % (OURS, port), timeout=1800)
                if sha(linux, "/tmp/back") != big:
                    raise lp.Failure("10 MB from Linux came back changed (options %d)" % opts)
                print("options %s: Linux to us and back, 10 MB intact: %s" % ("on" if opts else "off", out[-1]),
                      flush=True)
                port += 1
                linux.check("/usr/bin/lpnet serve %d > /tmp/serve.log 2>&1 &" % port)
                command("connect %s %d %d" % (LINUX, port, BIG))
                print("options %s: us to Linux and back, 10 MB intact" % ("on" if opts else "off"), flush=True)
            linux.check("tc qdisc del dev eth0 root")
            linux.check("sysctl -w net.ipv4.tcp_window_scaling=1 net.ipv4.tcp_timestamps=1")

            # Signed sessions both ways; a wrong key is refused by silence.
            command("echo 7101 md5")
            linux.check("/usr/bin/lpnet echo %s 7101 /tmp/small /tmp/back %s" % (OURS, KEY), timeout=600)
            if sha(linux, "/tmp/back") != small:
                raise lp.Failure("the signed session from Linux changed the data")
            linux.check("/usr/bin/lpnet serve 7102 %s %s > /tmp/serve.log 2>&1 &" % (OURS, KEY))
            command("connect %s 7102 %d md5" % (LINUX, SMALL))
            print("MD5 signatures: sessions from Linux and to Linux intact", flush=True)
            command("echo 7103 md5")
            status, out = linux.run("timeout 15 /usr/bin/lpnet echo %s 7103 /tmp/small /tmp/back wrong-key" % OURS)
            if status == 0:
                raise lp.Failure("a session with a wrong key went through: %s" % out)
            # The listener still waits: a correctly signed session ends it.
            linux.check("/usr/bin/lpnet echo %s 7103 /tmp/small /tmp/back %s" % (OURS, KEY), timeout=600)
            print("MD5 signatures: a wrong key gets no connection", flush=True)

            # UDP both ways and a port unreachable.
            linux.check("(/usr/bin/lpnet cmd %s 7100 2 udpecho 7104 > /tmp/cmd.log 2>&1 &); sleep 2" % OURS)
            out = linux.check("/usr/bin/lpnet udp %s 7104 ping-from-linux" % OURS)
            if "answer ping-from-linux" not in out[-1]:
                raise lp.Failure("UDP echo: %s" % out)
            linux.check("(/usr/bin/lpnet udprecv 7105 > /tmp/udp.log 2>&1 &); sleep 1")
            command("udpsend %s 7105" % LINUX)
            out = linux.check("sleep 1; cat /tmp/udp.log")
            if not any("hello from ours from %s" % OURS in l for l in out):
                raise lp.Failure("UDP from us: %s" % out)
            status, out = linux.run("/usr/bin/lpnet udp %s 7999 anyone" % OURS)
            if status == 0 or "refused" not in out[-1]:
                raise lp.Failure("UDP to a closed port: %s" % out)
            print("UDP both ways; a closed port is refused", flush=True)
            linux.check("/usr/bin/lpnet cmd %s 7100 0 exit" % OURS)
            rc = ours.wait(300)
        finally:
            if ours is not None:
                ours.kill()
            linux.close()
        if rc != 0 or any("panic" in l for l in ours.log):
            raise lp.Failure("our kernel's verdict %d\n%s" % (rc, ours.tail()))
        checks = lp.TSHARK_CHECKSUMS + ["-o", "tcp.check_checksum:TRUE"]
        for src in (LINUX, OURS):
            signed = lp.tshark(pcap, "ip.src == %s && (tcp.port == 7101 || tcp.port == 7102) && tcp.option_kind == 19" % src,
                               ["frame.number"], checks)
            if not signed:
                raise lp.Failure("tshark finds no signed segment from %s" % src)
        # Ours only: QEMU's e1000 offload now and then hands Linux's side a segment with a bad
        # sum (our kernel drops it and TCP recovers).
        bad = lp.tshark(pcap, 'ip.src == %s && (ip.checksum.status == "Bad" || tcp.checksum.status == "Bad" || '
                              'udp.checksum.status == "Bad")' % OURS,
                        ["frame.number", "ip.src", "ip.proto", "ip.len", "tcp.srcport", "tcp.dstport", "tcp.flags",
                         "tcp.len", "ip.checksum.status", "tcp.checksum.status"], checks)
        if bad:
            raise lp.Failure("tshark finds bad checksums in frames %s" % bad[:20])
        print("tshark: signature options from both ends, no bad checksum from us", flush=True)


if __name__ == "__main__":
    lp.main(body)
