#!/usr/bin/env python3
"""Reassembles the IPv4 fragments a host test wrote, independently of the kernel's code.

The file holds records {u32 length, u32 case, bytes}: the fragments of a case, each behind
a 14-byte Ethernet header, then the original packet under case 0xffffffff. For every case the
fragments must: carry the link header, have valid header checksums, offsets that are multiples
of 8 bytes, and together give back exactly the original payload, with the original header's
copied options in every later fragment."""
import struct
import sys

LINK = 14


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def copied_options(opts):
    out, i = b"", 0
    while i < len(opts):
        t = opts[i]
        if t == 0:
            break
        if t == 1:
            out += b"\1"
            i += 1
            continue
        n = opts[i + 1]
        if n == 0:
            break
        if t & 0x80:
            out += opts[i:i + n]
        i += n
    return out


def check(case, frags, orig):
    ohl = (orig[0] & 15) * 4
    payload = orig[ohl:]
    data = bytearray(len(payload))
    seen = [False] * len(payload)
    last_seen = False
    for k, f in enumerate(frags):
        ip = f[LINK:]
        hl = (ip[0] & 15) * 4
        assert ip[0] >> 4 == 4, "case %d: version" % case
        assert csum(ip[:hl]) == 0xFFFF, "case %d fragment %d: header checksum" % (case, k)
        total, off = struct.unpack("!H2xH", ip[2:8])
        assert total == len(ip), "case %d fragment %d: length %d vs %d" % (case, k, total, len(ip))
        more = bool(off & 0x2000)
        off = (off & 0x1FFF) * 8
        body = ip[hl:total]
        if more:
            assert len(body) % 8 == 0, "case %d fragment %d: not a multiple of 8" % (case, k)
        else:
            last_seen = True
            assert off + len(body) == len(payload), "case %d: last fragment ends at %d" % (case, off + len(body))
        if off > 0:
            want = copied_options(orig[20:ohl])
            assert ip[20:20 + len(want)] == want, "case %d fragment %d: options" % (case, k)
        assert ip[12:20] == orig[12:20] and ip[9] == orig[9] and ip[4:6] == orig[4:6], "case %d: identity" % case
        for i, c in enumerate(body):
            assert not seen[off + i], "case %d: byte %d twice" % (case, off + i)
            seen[off + i] = True
            data[off + i] = c
    assert last_seen and all(seen), "case %d: gaps" % case
    assert bytes(data) == payload, "case %d: payload differs" % case


def main(path):
    with open(path, "rb") as f:
        blob = f.read()
    at, frags, cases = 0, [], 0
    while at < len(blob):
        n, case = struct.unpack_from("<II", blob, at)
        rec = blob[at + 8:at + 8 + n]
        at += 8 + n
        if case == 0xFFFFFFFF:
            check(cases + 1, frags, rec)
            cases += 1
            frags = []
        else:
            assert rec[12:14] == b"\x08\x00", "link header missing"
            frags.append(rec)
    assert cases > 0 and not frags, "no complete case in %s" % path
    print("%d cases reassembled" % cases)


if __name__ == "__main__":
    main(sys.argv[1])
