#!/usr/bin/env python3
"""Boots the real-UART guest under QEMU (TCG) and plays the far end of its lines.

The guest (a Debian kernel with its built-in 8250 driver, and the component's
real-UART suite as the payload of its init) sees four 16550s:

  ttyS0  0x3f8 irq 4  console: the suite's output, read here and printed
  ttyS1  0x2f8 irq 3  data line with modem lines: a pty whose master is held
                      here; QEMU (with the pty modem library preloaded) reads
                      CTS/DSR/RI/DCD from the pty's control file and writes
                      DTR/RTS into it
  ttyS2  0x3e8 irq 5  data line over a telnet socket: a break is IAC BRK
  ttyS3  0x2e8 irq 7  control channel: the suite asks for what the far end
                      should do, one line per request, one line per answer
  ttyS4+              PCI serial cards (pci-serial, slots 0x10..), to be
                      unplugged while open

Requests (all answers start with OK, or ERR and a reason):
  HELLO                          the far end is there
  LINES <bits> [nowait]          the far end's lines (TIOCM_CTS|DSR|CAR|RNG
                                 values) become <bits>; answered once QEMU has
                                 read them ("OK polled"), or "OK unpolled" when
                                 QEMU stopped asking (modem interrupts off);
                                 with nowait at once
  RING [<bits>]                  RI on, then off (the 16550 reports the fall);
                                 with bits, the other lines become those while
                                 RI is on
  OUT                            "OK <bits>": DTR/RTS as the guest set them
  SEND <pty|tel> <hex>           these bytes to the guest
  BREAK [<hex>]                  a break on the telnet line, and these bytes
                                 in the same write
  FLOOD <n> <seed>               n pattern bytes to the guest on the pty, from
                                 a thread of their own
  FLOODSTOP                      ends the flood; what QEMU has not read of it
                                 is dropped
  DRAIN                          forget what the guest sent on the pty so far
  GOT <n> <seed> <ms>            waits for n bytes from the guest on the pty
                                 since DRAIN (giving up when none came for ms);
                                 "OK <n>" when they are the pattern, else
                                 "ERR <count> <first bad offset>"
  PARAMS                         "OK <baud> <parity> <data> <stop>": what the
                                 guest last programmed into a UART (QEMU's
                                 serial_update_parameters trace)
  UNPLUG <id>                    asks QEMU's monitor to remove a PCI device
                                 (the guest is told, and lets it go); "OK <ms>"
                                 once the monitor has answered

The pattern is byte i = ((i * 0x9E3779B1 + seed) mod 2^32) >> 24.

The run ends when the console shows the suite's result line
("ZV-UART-RESULT <rc>") and the guest powers off, or at the deadline. The
exit status is 0 only when the suite passed.
"""

import argparse
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

TIOCM_CAR = 0x040
TIOCM_RNG = 0x080
TIOCM_CTS = 0x020
TIOCM_DSR = 0x100
IN_LINES = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG
MAGIC = 0x4C4D565A  # "ZVML"
IAC, BRK = 255, 243


def pattern(n, seed, start=0):
    return bytes((((i * 0x9E3779B1) + seed) & 0xFFFFFFFF) >> 24 for i in range(start, start + n))


class ModemFile:
    """The pty's control file, as tests/win32/pty_modem/pty_modem.c reads it."""

    def __init__(self, path):
        self.path = path
        with open(path + ".tmp", "wb") as f:
            f.write(struct.pack("<8I", MAGIC, 0, 0, 0, 0, 0, 0, 0))
        os.replace(path + ".tmp", path)
        self.fd = os.open(path, os.O_RDWR)
        self.lock = threading.Lock()

    def word(self, i):
        return struct.unpack("<I", os.pread(self.fd, 4, i * 4))[0]

    def set_word(self, i, v):
        os.pwrite(self.fd, struct.pack("<I", v & 0xFFFFFFFF), i * 4)

    def set_lines(self, bits):
        with self.lock:
            old = self.word(2)
            changed = (old ^ bits) & IN_LINES
            # Counters first, then the level: a reader never sees a level
            # without its count.
            for idx, bit in ((3, TIOCM_CTS), (4, TIOCM_DSR), (5, TIOCM_RNG), (6, TIOCM_CAR)):
                if changed & bit:
                    self.set_word(idx, self.word(idx) + 1)
            self.set_word(2, bits & IN_LINES)

    def wait_polled(self, polls=3, limit=3.0):
        """Waits until QEMU has read the lines `polls` more times."""
        start = self.word(7)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.word(7) - start >= polls:
                return True
            time.sleep(0.002)
        return False


class Collector:
    """What the guest sends on a descriptor, read from a thread of its own."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.5)
                if not r:
                    continue
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                # A pty master reads EIO while QEMU has not opened the slave yet.
                if self.closed:
                    return
                time.sleep(0.01)
                continue
            with self.cond:
                self.data += chunk
                self.cond.notify_all()

    def drain(self):
        with self.cond:
            self.data = bytearray()

    def wait_for(self, n, stall):
        """Waits until n bytes came, or none came for `stall` seconds."""
        with self.cond:
            have = len(self.data)
            moved = time.monotonic()
            while len(self.data) < n:
                if len(self.data) != have:
                    have, moved = len(self.data), time.monotonic()
                left = moved + stall - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 1.0))
            return bytes(self.data)


class FarEnd:
    def __init__(self, args):
        self.args = args
        self.run = args.run_dir
        os.makedirs(self.run, exist_ok=True)
        for name in ("ctl.sock", "brk.sock", "mon.sock", "trace.log"):
            try:
                os.unlink(os.path.join(self.run, name))
            except FileNotFoundError:
                pass
        self.result = None
        self.console_tail = []
        self.failed = False
        self.mon_lock = threading.Lock()
        self.flood = None
        self.flood_stop = False

    # --- set-up -------------------------------------------------------------

    def open_pty(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[1] = 0  # no output processing: QEMU turns OPOST on, nothing else
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.pty_master, self.pty_slave = master, slave
        self.pty_path = os.ttyname(slave)
        n = self.pty_path.rsplit("/", 1)[1]
        modem_dir = os.path.join(self.run, "lines")
        os.makedirs(modem_dir, exist_ok=True)
        self.modem = ModemFile(os.path.join(modem_dir, "pts" + n))
        self.modem_dir = modem_dir
        self.pty_in = Collector(master)

    def start_qemu(self):
        a = self.args
        run = self.run
        cmd = [
            a.qemu, "-M", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
            "-display", "none", "-vga", "none", "-nic", "none", "-parallel", "none",
            "-no-reboot", "-nodefaults", "-no-user-config",
            "-kernel", a.kernel, "-initrd", a.initrd,
            "-append", "console=ttyS0 quiet loglevel=3 panic=-1 8250.nr_uarts=8 " + a.append,
            "-chardev", "stdio,id=con,signal=off",
            "-device", "isa-serial,index=0,iobase=0x3f8,irq=4,chardev=con",
            "-chardev", "serial,id=data,path=" + self.pty_path,
            "-device", "isa-serial,index=1,iobase=0x2f8,irq=3,chardev=data",
            "-chardev", "socket,id=brk,path=%s/brk.sock,server=on,wait=off,telnet=on" % run,
            "-device", "isa-serial,index=2,iobase=0x3e8,irq=5,chardev=brk",
            "-chardev", "socket,id=ctl,path=%s/ctl.sock,server=on,wait=off" % run,
            "-device", "isa-serial,index=3,iobase=0x2e8,irq=7,chardev=ctl",
            "-monitor", "unix:%s/mon.sock,server=on,wait=off" % run,
            "-trace", "serial_update_parameters,file=%s/trace.log" % run,
        ]
        # PCI serial cards to unplug while open, one per delivery mode, at
        # slots 0x10.. (the guest finds its ttyS by the slot).
        for i in range(a.pci_cards):
            cmd += ["-chardev", "null,id=pcinull%d" % i,
                    "-device", "pci-serial,id=pciser%d,chardev=pcinull%d,bus=pci.0,addr=0x%x"
                    % (i, i, 0x10 + i)]
        env = dict(os.environ)
        env["LD_PRELOAD"] = a.pty_modem
        env["ZV_PTY_MODEM_DIR"] = self.modem_dir
        self.qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        threading.Thread(target=self._stderr, daemon=True).start()

    def _stderr(self):
        for line in self.qemu.stderr:
            sys.stdout.write("qemu: " + line.decode(errors="replace"))
            sys.stdout.flush()

    def connect(self, name, limit=20.0):
        path = os.path.join(self.run, name)
        end = time.monotonic() + limit
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > end or self.qemu.poll() is not None:
                    raise RuntimeError("QEMU never offered " + path)
                time.sleep(0.05)

    # --- the guest's console ------------------------------------------------

    def console(self):
        buf = b""
        while True:
            chunk = self.qemu.stdout.read1(4096) if hasattr(self.qemu.stdout, "read1") \
                else os.read(self.qemu.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode(errors="replace").rstrip("\r")
                print("guest: " + text, flush=True)
                self.console_tail = (self.console_tail + [text])[-40:]
                m = re.search(r"ZV-UART-RESULT (\d+)", text)
                if m:
                    self.result = int(m.group(1))

    # --- the control channel ------------------------------------------------

    def serve(self):
        buf = b""
        while True:
            try:
                chunk = self.ctl.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                req = line.decode(errors="replace").strip()
                if not req:
                    continue
                try:
                    answer = self.handle(req.split())
                except Exception as e:  # an answer, never a silent hang
                    answer = "ERR %s" % e
                if self.args.verbose:
                    print("far end: %.3f %s -> %s" % (time.monotonic() - self.t0, req, answer),
                          flush=True)
                self.ctl.sendall((answer + "\n").encode())

    def handle(self, words):
        cmd, args = words[0], words[1:]
        if cmd == "HELLO":
            return "OK"
        if cmd == "LINES":
            self.modem.set_lines(int(args[0], 0))
            if args[1:] == ["nowait"]:
                return "OK"
            return "OK polled" if self.modem.wait_polled() else "OK unpolled"
        if cmd == "RING":
            lines = self.modem.word(2) & ~TIOCM_RNG
            steps = [lines | TIOCM_RNG]
            if args:  # other lines change while RI is on
                lines = int(args[0], 0) & ~TIOCM_RNG
                steps.append(lines | TIOCM_RNG)
            steps.append(lines)
            polled = True
            for bits in steps:
                self.modem.set_lines(bits)
                polled = self.modem.wait_polled() and polled
            return "OK polled" if polled else "OK unpolled"
        if cmd == "OUT":
            return "OK %d" % self.modem.word(1)
        if cmd == "SEND":
            data = bytes.fromhex(args[1]) if len(args) > 1 else b""
            if args[0] == "pty":
                os.write(self.pty_master, data)
            else:
                self.tel.sendall(data.replace(b"\xff", b"\xff\xff"))
            return "OK"
        if cmd == "BREAK":
            data = bytes.fromhex(args[0]) if args else b""
            self.tel.sendall(bytes([IAC, BRK]) + data.replace(b"\xff", b"\xff\xff"))
            return "OK"
        if cmd == "FLOOD":
            n, seed = int(args[0]), int(args[1], 0)
            data = pattern(n, seed)

            def write_all():
                view = memoryview(data)
                while view and not self.flood_stop:
                    try:
                        k = os.write(self.pty_master, view[:65536])
                    except BlockingIOError:
                        time.sleep(0.001)
                        continue
                    view = view[k:]

            self.flood_stop = False
            self.flood = threading.Thread(target=write_all, daemon=True)
            self.flood.start()
            return "OK"
        if cmd == "FLOODSTOP":
            self.flood_stop = True
            if self.flood:
                self.flood.join(10)
            # What the guest's UART has not taken yet is dropped.
            termios.tcflush(self.pty_slave, termios.TCIFLUSH)
            return "OK"
        if cmd == "DRAIN":
            self.pty_in.drain()
            return "OK"
        if cmd == "GOT":
            n, seed, ms = int(args[0]), int(args[1], 0), int(args[2])
            got = self.pty_in.wait_for(n, ms / 1000.0)
            want = pattern(n, seed)
            if got == want:
                return "OK %d" % n
            bad = next((i for i in range(min(len(got), n)) if got[i] != want[i]), min(len(got), n))
            return "ERR %d %d" % (len(got), bad)
        if cmd == "PARAMS":
            return self.params()
        if cmd == "UNPLUG":
            return self.unplug(args[0])
        return "ERR unknown request"

    def params(self):
        last = None
        try:
            with open(os.path.join(self.run, "trace.log"), errors="replace") as f:
                for line in f:
                    m = re.search(r"serial_update_parameters baudrate=(\d+) parity='?([A-Z])'? "
                                  r"data=(\d+) stop=(\d+)", line)
                    if m:
                        last = m.groups()
        except FileNotFoundError:
            pass
        return "OK " + " ".join(last) if last else "ERR no trace"

    def monitor(self, command, limit=20.0):
        with self.mon_lock:
            s = self.connect("mon.sock")
            s.settimeout(limit)
            try:
                out = b""
                while b"(qemu)" not in out:
                    out += s.recv(4096)
                s.sendall((command + "\n").encode())
                out = b""
                while out.count(b"(qemu)") < 1:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    out += chunk
                return out.decode(errors="replace")
            finally:
                s.close()

    def unplug(self, dev):
        start = time.monotonic()
        reply = self.monitor("device_del " + dev)
        took = time.monotonic() - start
        text = " ".join(reply.replace("(qemu)", " ").split())
        if "rror" in text:
            return "ERR " + text
        return "OK %d" % int(took * 1000)

    # --- the whole run ------------------------------------------------------

    def main(self):
        self.t0 = time.monotonic()
        self.open_pty()
        self.start_qemu()
        deadline = time.monotonic() + self.args.timeout
        con = threading.Thread(target=self.console, daemon=True)
        con.start()
        try:
            self.ctl = self.connect("ctl.sock")
            self.tel = self.connect("brk.sock")
        except RuntimeError as e:
            print("far end: %s" % e, flush=True)
            self.stop()
            return 1
        threading.Thread(target=self._discard, args=(self.tel,), daemon=True).start()
        threading.Thread(target=self.serve, daemon=True).start()
        while time.monotonic() < deadline and self.qemu.poll() is None:
            time.sleep(0.1)
        timed_out = self.qemu.poll() is None
        self.stop()
        con.join(5)
        if timed_out:
            print("far end: the guest did not finish within %d s" % self.args.timeout, flush=True)
            return 1
        if self.result is None:
            print("far end: the guest ended without a result (qemu exit %s)" % self.qemu.returncode,
                  flush=True)
            return 1
        print("far end: the suite ended with %d" % self.result, flush=True)
        return 0 if self.result == 0 else 1

    def _discard(self, s):
        # What the guest sends on the telnet line (and QEMU's own telnet
        # negotiation) is not looked at.
        while True:
            try:
                if not s.recv(4096):
                    return
            except OSError:
                return

    def stop(self):
        if self.qemu.poll() is None:
            try:
                os.killpg(self.qemu.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.qemu.wait()
        self.pty_in.closed = True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--pty-modem", required=True, help="the pty modem preload library")
    p.add_argument("--run-dir", required=True)
    p.add_argument("--append", default="", help="more kernel command line")
    p.add_argument("--pci-cards", type=int, default=3,
                   help="PCI serial cards (pciser0.., slots 0x10..) to unplug")
    p.add_argument("--timeout", type=int, default=170)
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    sys.exit(FarEnd(args).main())


if __name__ == "__main__":
    main()
