#!/usr/bin/python3
# Peer: pyserial (Debian's python3-serial), reading the usual way:
# read(in_waiting or 1), which blocks in select() until something arrives and
# then takes everything queued. Same protocol as the C++ contenders
# (bench_common.h); run with /usr/bin/python3.
import os
import sys
import time

import serial

PERIOD = 65521
CHUNK = 4096


def pattern():
    out = bytearray(PERIOD)
    x = 0x2545F491
    for i in range(PERIOD):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out * 2)


def say(line):
    os.write(1, (line + "\n").encode())


def await_release():
    while os.read(0, 64):
        pass


def main():
    mode, path = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    pat = pattern()
    port = serial.Serial(path, 115200, bytesize=8, parity="N", stopbits=1, timeout=None)
    say("ready")
    if mode == "rx":
        got, ok, reads = 0, True, 0
        while got < n:
            data = port.read(port.in_waiting or 1)
            reads += 1
            pos = 0
            while pos < len(data):
                off = got % PERIOD
                k = min(len(data) - pos, PERIOD)
                if data[pos:pos + k] != pat[off:off + k]:
                    ok = False
                pos += k
                got += k
        say("done %d %d %d" % (got, 1 if ok else 0, reads))
    elif mode == "tx":
        while os.read(0, 1) != b"g":
            pass
        off = 0
        while off < n:
            o = off % PERIOD
            port.write(pat[o:o + CHUNK])
            off += CHUNK
        say("done %d 1" % n)
    elif mode == "lat":
        i = 0
        while i < n:
            data = port.read(port.in_waiting or 1)
            t = time.monotonic_ns()
            for _ in data:
                say("t %d" % t)
            i += len(data)
        say("done %d 1" % n)
    elif mode == "echo":
        i = 0
        while i < n:
            data = port.read(port.in_waiting or 1)
            port.write(data)
            i += len(data)
        say("done %d 1" % n)
    elif mode == "idle":
        port.read(port.in_waiting or 1)
        say("done 0 1")
    await_release()
    port.close()


if __name__ == "__main__":
    main()
