#!/usr/bin/env python3
"""The terminal beside the peer terminals, measured from outside.

Each terminal runs on the slave of a pty pair of its own, under one Xvfb
display, while this program feeds the master: a full-speed flood of one
shape (CR LF lines, one line with no break, binary bytes), or a steady
stream of 256 bytes every 10 ms (25.6 KB/s, CR LF lines). During the feed
it presses Return in the terminal's window through XTest at fixed
intervals and times each press until the terminal's byte arrives at the
master: how fast the window answers a key.

Figures per run (one terminal, one shape, a fresh start of the terminal):
  cpu_s        CPU time (user + system) of the terminal's processes from
               the first byte to the catch-up point (flood) or over the
               stream (steady); per MiB, or as a share of one core
  catch-up     seconds from the feeder's last write (the kernel has taken
               every byte) to the point where the terminal is idle again:
               the first 500 ms window in which the terminal's processes
               and the X server together use at most their idle rate
               (measured before the feed, with the same key presses) plus
               3 % of a core (15 ms)
  keys         Return presses answered during the feed, including the
               catch-up: p50 and p95 of press -> byte at the master
  memory       RSS and PSS summed over the terminal's processes at the end
  xvfb_s       CPU of the X server over the same span (drawing that a
               terminal leaves to the server shows there)

Rounds are interleaved: every terminal runs a shape before any runs the
next, and round 2 starts after round 1 has run everything. The summary
takes the median over rounds, and the key times pooled over rounds.
"""
import argparse
import ctypes
import json
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import tty

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# --- /proc ------------------------------------------------------------------


def proc_children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def descendants(pid):
    kids = proc_children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def proc_start(pid):
    """The process's start time (ticks since boot), to tell a reused id."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except OSError:
        return None
    return int(s[s.rfind(")") + 2:].split()[19])


def proc_cpu_ticks(pid):
    """utime + stime of the whole process (its exited threads included)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except OSError:
        return None
    fields = s[s.rfind(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def task_runtimes(pids):
    """{(pid, tid): ns on a CPU} from schedstat, for the idle detection."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    out[(pid, tid)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return out


def runtime_delta(a, b):
    """CPU ns between two task_runtimes samples (threads that ended are lost)."""
    return sum(max(0, v - a.get(k, 0)) for k, v in b.items())


def memory(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024.0, pss / 1024.0  # MiB


class CpuSet:
    """CPU time of a fixed set of processes, from /proc/PID/stat."""

    def __init__(self, pids):
        self.pids = list(pids)

    def ticks(self):
        return {p: proc_cpu_ticks(p) for p in self.pids}

    @staticmethod
    def seconds(a, b):
        total = 0
        for p, v in b.items():
            if v is not None and a.get(p) is not None:
                total += v - a[p]
        return total / CLK_TCK


# --- X ----------------------------------------------------------------------


class XTest:
    """Key presses through the XTEST extension, with no process per press."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.lock = threading.Lock()

    def key(self, name="Return"):
        with self.lock:
            code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
            t = time.monotonic()
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
            self.x11.XFlush(self.dpy)
            return t


def xdotool(env, *args, timeout=30):
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                       timeout=timeout)
    return r.stdout.strip()


def find_window(env, pattern, proc, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"the terminal ended early (exit {proc.returncode})")
        out = xdotool(env, "search", "--onlyvisible", "--name", pattern)
        if out:
            return out.split()[-1]
        time.sleep(0.2)
    raise RuntimeError(f"no window named {pattern!r} within {timeout} s")


# --- Data -------------------------------------------------------------------


def crlf_lines(size):
    out = bytearray()
    n = 0
    while len(out) < size:
        line = b"%08d The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLM" % n
        out += line[:78].ljust(78, b".") + b"\r\n"
        n += 1
    return bytes(out[:size])


def no_break(size):
    unit = bytes(range(0x20, 0x7F))
    return (unit * (size // len(unit) + 1))[:size]


def binary(size):
    return random.Random(23).randbytes(size)


SHAPES = {"crlf": crlf_lines, "no-break": no_break, "binary": binary}
SHAPE_TITLES = {"crlf": "CR LF lines", "no-break": "no line break", "binary": "binary",
                "steady": "steady 25.6 KB/s"}


# --- Terminals --------------------------------------------------------------


class Terminal:
    name = ""
    title = ""
    window = ""  # regular expression for xdotool search --name
    start_timeout = 30
    ready_timeout = 30
    flood_mib = None  # default flood size

    def __init__(self, bench):
        self.bench = bench

    def available(self):
        return True

    def argv(self, slave):
        raise NotImplementedError

    def popen_kwargs(self, slave_fd):
        return {}

    def prepare(self, slave):
        pass

    def connect(self, env, wid):
        pass

    def extra_pids(self):
        return []

    def cleanup(self):
        pass


class XtermHosted(Terminal):
    """A terminal program inside an xterm, which draws (its CPU counts)."""
    program = ""

    def available(self):
        return shutil.which("xterm") and shutil.which(self.program)

    def argv(self, slave):
        return ["xterm", "-T", f"bench-{self.name}", "-geometry", "80x24", "-e", *self.inner(slave)]


class Picocom(XtermHosted):
    name, title, program, window = "picocom", "picocom", "picocom", "^bench-picocom$"

    def inner(self, slave):
        return ["picocom", "-q", "-b", "115200", slave]


class Tio(XtermHosted):
    name, title, program, window = "tio", "tio", "tio", "^bench-tio$"

    def inner(self, slave):
        return ["tio", "-b", "115200", slave]


class Minicom(XtermHosted):
    name, title, program, window = "minicom", "minicom", "minicom", "^bench-minicom$"

    def inner(self, slave):
        return ["minicom", "-o", "-b", "115200", "-D", slave]


class Screen(XtermHosted):
    name, title, program, window = "screen", "screen", "screen", "^bench-screen$"

    def inner(self, slave):
        return ["screen", "-S", f"zvbench{os.getpid()}", slave, "115200"]


class Microcom(XtermHosted):
    name, title, program, window = "microcom", "microcom", "microcom", "^bench-microcom$"

    def inner(self, slave):
        return ["microcom", "-s", "115200", "-p", slave]


class Gtkterm(Terminal):
    """GTKTerm closes a port that udev does not know or whose modem lines
    cannot be read, which a pty is; gtkterm_pty_shim.c, preloaded, answers
    both for pty slaves (the multiplexer's udev device, every line off)."""
    name, title, window = "gtkterm", "GTKTerm", "^GTKTerm - /dev/"

    def available(self):
        return shutil.which("gtkterm") and os.path.exists(self.bench.args.gtkterm_shim)

    def argv(self, slave):
        return ["gtkterm", "-p", slave, "-s", "115200"]

    def popen_kwargs(self, slave_fd):
        return {"env": dict(self.bench.xenv, LD_PRELOAD=os.path.abspath(self.bench.args.gtkterm_shim))}


class Putty(Terminal):
    name, title, window = "putty", "PuTTY", "PuTTY"

    def available(self):
        return shutil.which("putty")

    def argv(self, slave):
        return ["putty", "-serial", slave, "-sercfg", "115200,8,n,1,N"]


class OursGtk(Terminal):
    """Our GTK program. Its port list is the serial devices sysfs shows
    (plus loopback), which leaves pseudo-terminals out; a pty is a port
    name it accepts (pts/N, or a link below /dev). The program runs in a
    mount namespace of its own where /sys/class/tty shows one serial device,
    stdin, whose /dev/stdin leads to the pty slave it is given as standard
    input, so a user's steps pick it: the port list, Connect."""
    name, title, window = "ours-gtk", "ours, GTK", "^Zyvarn Terminal$"

    def available(self):
        return os.access(self.bench.args.gtk_terminal, os.X_OK) and shutil.which("unshare")

    def argv(self, slave):
        script = ('mount -t tmpfs zvbench /sys/class/tty && '
                  'mkdir -p /sys/class/tty/stdin/device/driver && exec "$0"')
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                self.bench.args.gtk_terminal]

    def popen_kwargs(self, slave_fd):
        return {"stdin": slave_fd}

    def connect(self, env, wid):
        # The list is [loopback, stdin]: Tab to it, the second item, back to
        # Connect, press it.
        for k in ["Tab", "Home", "Down", "shift+Tab", "space"]:
            xdotool(env, "key", k)
            time.sleep(0.3)


class OursWine(Terminal):
    """Our Windows program under Wine, on a COM name linked to the pty."""
    name, title, window = "ours-wine", "ours, Win32 under Wine", "^Zyvarn Terminal$"
    start_timeout = 90
    ready_timeout = 60
    com = "COM10"

    def available(self):
        return (self.bench.args.wine_build and
                os.path.exists(os.path.join(self.bench.args.wine_build, "src/terminal/terminal.exe"))
                and os.path.exists(self.bench.args.serialcomm_exe))

    @property
    def prefix(self):
        return os.path.join(os.path.abspath(self.bench.args.wine_build), "wineprefix")

    def wine_env(self):
        """The environment scripts/win/wine-env.sh makes, with the prefix
        ready, the pty modem library loaded and the server running."""
        root = self.bench.root
        script = (f'. "{root}/scripts/win/wine-env.sh" "$0" && zv_wine_prefix_ready && '
                  'zv_pty_modem_ready && zv_wine_server_start && env -0')
        out = subprocess.run(["bash", "-c", script, self.prefix], env=self.bench.xenv,
                             capture_output=True, check=True).stdout
        env = {}
        for item in out.split(b"\0"):
            if b"=" in item:
                k, v = item.split(b"=", 1)
                env[k.decode()] = v.decode()
        return env

    def prepare(self, slave):
        self.env = self.wine_env()
        n = slave.rsplit("/", 1)[1]
        self.modem = os.path.join(self.env["ZV_PTY_MODEM_DIR"], "pts" + n)
        with open(self.modem + ".tmp", "wb") as f:
            f.write(b"ZVML" + bytes(28))
        os.replace(self.modem + ".tmp", self.modem)
        self.link = os.path.join(self.prefix, "dosdevices", self.com.lower())
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(slave, self.link)
        subprocess.run(["wine", self.bench.args.serialcomm_exe, self.com], env=self.env,
                       check=True, capture_output=True, timeout=60)

    def argv(self, slave):
        return ["wine", os.path.join(self.bench.args.wine_build, "src/terminal/terminal.exe")]

    def popen_kwargs(self, slave_fd):
        return {"env": self.env}

    def connect(self, env, wid):
        # One COM name in the list, selected at start; the focus is on
        # Connect.
        time.sleep(1.0)
        xdotool(env, "key", "space")
        time.sleep(0.5)

    def extra_pids(self):
        """The prefix's wine server (it does the device I/O for the program)."""
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/comm") as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open(f"/proc/{d}/environ", "rb") as f:
                    if ("WINEPREFIX=" + self.prefix).encode() in f.read().split(b"\0"):
                        pids.append(int(d))
            except OSError:
                pass
        return pids

    def cleanup(self):
        for p in [getattr(self, "link", None), getattr(self, "modem", None)]:
            if p and os.path.lexists(p):
                os.unlink(p)


ALL_TERMINALS = [OursGtk, OursWine, Gtkterm, Putty, Picocom, Tio, Minicom, Microcom, Screen]
# screen takes a binary flood at a few KB/s (2 MiB would take a quarter of
# an hour), so it runs only when named in --terminals.
DEFAULT_OFF = {"screen"}


# --- One run ----------------------------------------------------------------


def pct(values, q):
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


class Run:
    def __init__(self, bench, term, shape, round_no):
        self.bench, self.term, self.shape, self.round = bench, term, shape, round_no
        self.result = {"terminal": term.name, "shape": shape, "round": round_no}

    # keys -------------------------------------------------------------
    def reader(self):
        while not self.stop_reader.is_set():
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                continue
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            t = time.monotonic()
            if self.answer is not None:
                for _ in range(data.count(self.answer)):
                    self.answers.append(t)
                    self.answer_event.set()
            else:
                self.first_bytes.extend(data)
                self.answer_event.set()

    def key_loop(self, stop, interval):
        nxt = time.monotonic()
        # A run that fails ends its presses too (stop_reader is set then).
        while not stop.is_set() and not self.stop_reader.is_set():
            self.sent.append(self.bench.xtest.key("Return"))
            nxt += interval
            stop.wait(max(0.0, nxt - time.monotonic()))

    def key_times(self, first, last):
        """Answer times (ms) of the presses with index first..last-1."""
        out = []
        for i in range(first, last):
            if i < len(self.answers):
                out.append((self.answers[i] - self.sent[i]) * 1000.0)
        return out

    # the run ------------------------------------------------------------
    def execute(self):
        b = self.bench
        args = b.args
        env = b.xenv
        self.master, slave_fd = os.openpty()
        tty.setraw(slave_fd)
        os.set_blocking(self.master, False)
        slave = os.ttyname(slave_fd)
        self.answer = None
        self.first_bytes = bytearray()
        self.answers, self.sent = [], []
        self.answer_event = threading.Event()
        self.stop_reader = threading.Event()
        proc = None
        term = self.term
        try:
            term.prepare(slave)
            kw = {"env": env, "stdout": subprocess.DEVNULL, "stderr": b.errlog,
                  "stdin": subprocess.DEVNULL, "start_new_session": True}
            kw.update(term.popen_kwargs(slave_fd))
            proc = subprocess.Popen(term.argv(slave), **kw)
            self.proc = proc
            wid = find_window(env, term.window, proc, term.start_timeout)
            xdotool(env, "windowfocus", "--sync", wid)
            term.connect(env, wid)
            rd = threading.Thread(target=self.reader, daemon=True)
            rd.start()
            # Ready: a Return press comes back at the master.
            end = time.monotonic() + term.ready_timeout
            while not self.first_bytes:
                if time.monotonic() > end:
                    raise RuntimeError("no answer to a key press: not connected")
                if proc.poll() is not None:
                    raise RuntimeError(f"the terminal ended (exit {proc.returncode})")
                xdotool(env, "windowfocus", "--sync", wid)
                b.xtest.key("Return")
                self.answer_event.wait(0.5)
                self.answer_event.clear()
            time.sleep(0.5)
            self.answer = b"\r" if b"\r" in self.first_bytes else self.first_bytes[:1]
            self.result["answer_byte"] = self.answer.hex()
            own = [p for p in descendants(proc.pid) if p != os.getpid()]
            self.own = [(p, proc_start(p)) for p in own]
            pids = own + term.extra_pids()
            self.result["processes"] = [open(f"/proc/{p}/comm").read().strip() for p in pids
                                        if os.path.exists(f"/proc/{p}/comm")]
            self.pids = pids
            cpu = CpuSet(pids)
            xcpu = CpuSet([b.xvfb.pid])
            watch = pids + [b.xvfb.pid]
            interval = args.key_interval

            # Idle rate, with the same key presses as during the feed.
            stop = threading.Event()
            k0 = len(self.sent)
            rt0 = task_runtimes(watch)
            t_idle = time.monotonic()
            kt = threading.Thread(target=self.key_loop, args=(stop, interval), daemon=True)
            kt.start()
            time.sleep(args.idle_seconds)
            stop.set()
            kt.join()
            idle_rate = runtime_delta(rt0, task_runtimes(watch)) / 1e9 / (time.monotonic() - t_idle)
            time.sleep(0.3)
            self.result["idle_cpu_pct"] = round(idle_rate * 100, 2)
            self.result["idle_key_ms"] = self.key_times(k0, len(self.sent))

            self.result["loadavg"] = open("/proc/loadavg").read().split()[:3]
            if self.shape == "steady":
                self.steady(cpu, xcpu, interval)
            else:
                self.flood(cpu, xcpu, watch, idle_rate, interval)
            rss, pss = memory(pids)
            self.result["rss_mib"] = round(rss, 1)
            self.result["pss_mib"] = round(pss, 1)
            self.result["ok"] = True
        except Exception as e:  # noqa: BLE001 - a failed run is reported, the others go on
            self.result["ok"] = False
            self.result["error"] = str(e)
            log(f"  {term.name} {self.shape}: {e}")
        finally:
            self.stop_reader.set()
            if proc is not None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait(5)
            # Processes that left the terminal's session (screen's backend
            # starts one of its own) are ended by their id.
            for p, start in getattr(self, "own", []):
                if start is not None and proc_start(p) == start:
                    try:
                        os.kill(p, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            term.cleanup()
            os.close(slave_fd)
            os.close(self.master)
        return self.result

    def write_all(self, data, stall_timeout):
        """Writes everything as fast as the pty takes it; a terminal that
        takes nothing for stall_timeout seconds has stopped reading."""
        view = memoryview(data)
        off = 0
        last = start = time.monotonic()
        while off < len(data):
            _, w, _ = select.select([], [self.master], [], 0.5)
            if w:
                try:
                    off += os.write(self.master, view[off:off + 4096])
                    last = time.monotonic()
                    continue
                except BlockingIOError:
                    pass
            if time.monotonic() - start > self.bench.args.flood_timeout:
                raise RuntimeError(f"too slow: {off} of {len(data)} bytes taken in "
                                   f"{self.bench.args.flood_timeout:g} s")
            if time.monotonic() - last > stall_timeout:
                raise RuntimeError(f"stopped reading: {off} of {len(data)} bytes taken, "
                                   f"nothing more for {stall_timeout:g} s")
            if self.proc.poll() is not None:
                raise RuntimeError(f"the terminal ended during the feed (exit {self.proc.returncode})")

    def flood(self, cpu, xcpu, watch, idle_rate, interval):
        args = self.bench.args
        mib = self.term.flood_mib or args.flood_mib
        if self.term.name == "ours-wine":
            mib = args.wine_flood_mib
        data = self.bench.data(self.shape, int(mib * MIB))
        self.result["mib"] = mib
        stop = threading.Event()
        k0 = len(self.sent)
        c0, x0 = cpu.ticks(), xcpu.ticks()
        t0 = time.monotonic()
        kt = threading.Thread(target=self.key_loop, args=(stop, interval), daemon=True)
        kt.start()
        try:
            self.write_all(data, args.stall_timeout)
        except Exception:
            stop.set()
            kt.join()
            raise
        t_written = time.monotonic()
        # Caught up: the first window of idle_window seconds in which the
        # terminal and the X server together use no more than their idle
        # rate plus 3 % of a core.
        win = args.idle_window
        allow = idle_rate * win + 0.03 * win
        samples = [(t_written, task_runtimes(watch))]
        caught = None
        deadline = t_written + args.catchup_timeout
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = time.monotonic()
            rt = task_runtimes(watch)
            samples.append((now, rt))
            # the oldest sample at least win seconds back
            j = None
            for i in range(len(samples) - 1, -1, -1):
                if now - samples[i][0] >= win:
                    j = i
                    break
            if j is None:
                continue
            if runtime_delta(samples[j][1], rt) / 1e9 <= allow:
                caught = samples[j][0]
                break
            del samples[:max(0, j - 1)]
        stop.set()
        kt.join()
        t_end = caught if caught is not None else time.monotonic()
        c1, x1 = cpu.ticks(), xcpu.ticks()
        cpu_s = CpuSet.seconds(c0, c1)
        self.result["write_s"] = round(t_written - t0, 3)
        self.result["catchup_s"] = round(t_end - t_written, 2) if caught is not None else None
        self.result["catchup_timeout"] = caught is None
        self.result["cpu_s"] = round(cpu_s, 3)
        self.result["cpu_s_per_mib"] = round(cpu_s / mib, 4)
        self.result["xvfb_s_per_mib"] = round(CpuSet.seconds(x0, x1) / mib, 4)
        # Presses still unanswered get a moment (a terminal that blocks on
        # its output answers late); what never comes is counted as lost.
        k1 = len(self.sent)
        end = time.monotonic() + args.answer_grace
        while len(self.answers) < k1 and time.monotonic() < end:
            time.sleep(0.05)
        self.result["key_ms"] = [round(v, 2) for v in self.key_times(k0, k1)]
        self.result["keys_sent"] = k1 - k0
        self.result["keys_lost"] = max(0, k1 - len(self.answers))

    def steady(self, cpu, xcpu, interval):
        args = self.bench.args
        data = self.bench.data("crlf", 256 * 100 * int(args.steady + 1))
        stop = threading.Event()
        k0 = len(self.sent)
        c0, x0 = cpu.ticks(), xcpu.ticks()
        t0 = time.monotonic()
        kt = threading.Thread(target=self.key_loop, args=(stop, interval), daemon=True)
        kt.start()
        off = 0
        nxt = t0
        behind = 0.0
        while True:
            now = time.monotonic()
            if now - t0 >= args.steady:
                break
            chunk = data[off:off + 256]
            while chunk:
                _, w, _ = select.select([], [self.master], [], 0.5)
                try:
                    n = os.write(self.master, chunk) if w else 0
                except BlockingIOError:
                    n = 0
                chunk = chunk[n:]
                off += n
                if not n and time.monotonic() - t0 > args.steady + args.stall_timeout:
                    raise RuntimeError("stopped reading during the steady stream")
            nxt += 0.010
            delay = nxt - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                behind = max(behind, -delay)
        t1 = time.monotonic()
        stop.set()
        kt.join()
        c1, x1 = cpu.ticks(), xcpu.ticks()
        dur = t1 - t0
        self.result["duration_s"] = round(dur, 2)
        self.result["bytes"] = off
        self.result["rate_kbps"] = round(off / dur / 1000, 2)
        self.result["max_behind_s"] = round(behind, 3)
        self.result["cpu_pct"] = round(CpuSet.seconds(c0, c1) / dur * 100, 2)
        self.result["xvfb_pct"] = round(CpuSet.seconds(x0, x1) / dur * 100, 2)
        k1 = len(self.sent)
        end = time.monotonic() + args.answer_grace
        while len(self.answers) < k1 and time.monotonic() < end:
            time.sleep(0.05)
        self.result["key_ms"] = [round(v, 2) for v in self.key_times(k0, k1)]
        self.result["keys_sent"] = k1 - k0
        self.result["keys_lost"] = max(0, k1 - len(self.answers))


# --- The bench --------------------------------------------------------------


def machine():
    model = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    u = os.uname()
    return {"uname": f"{u.sysname} {u.release} {u.machine}", "cpu": model, "nproc": os.cpu_count()}


def versions():
    out = {}
    for pkg in ["gtkterm", "putty", "picocom", "tio", "minicom", "screen", "microcom", "xterm",
                "wine", "wine64", "xvfb", "libgtk-3-0"]:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                           text=True)
        if r.returncode == 0 and r.stdout:
            out[pkg] = r.stdout
    return out


def summarize(runs, names, shapes):
    summary = {}
    for t in names:
        summary[t] = {}
        for s in shapes:
            rs = [r for r in runs if r["terminal"] == t and r["shape"] == s and r.get("ok")]
            fails = [r for r in runs if r["terminal"] == t and r["shape"] == s and not r.get("ok")]
            e = {"runs": len(rs), "failed": len(fails)}
            if fails:
                e["errors"] = sorted({r.get("error", "?") for r in fails})

            def med(key, rs=rs):
                v = [r[key] for r in rs if r.get(key) is not None]
                return round(statistics.median(v), 4) if v else None

            keys = [v for r in rs for v in r.get("key_ms", [])]
            e["key_p50_ms"] = round(pct(keys, 0.5), 2) if keys else None
            e["key_p95_ms"] = round(pct(keys, 0.95), 2) if keys else None
            e["keys"] = len(keys)
            e["keys_lost"] = sum(r.get("keys_lost", 0) for r in rs)
            for k in ["rss_mib", "pss_mib", "idle_cpu_pct"]:
                e[k] = med(k)
            if s == "steady":
                for k in ["cpu_pct", "xvfb_pct", "rate_kbps"]:
                    e[k] = med(k)
            else:
                for k in ["cpu_s_per_mib", "xvfb_s_per_mib", "write_s", "mib"]:
                    e[k] = med(k)
                c = [r["catchup_s"] for r in rs if r.get("catchup_s") is not None]
                e["catchup_s"] = round(statistics.median(c), 2) if c else None
                e["catchup_timeouts"] = sum(1 for r in rs if r.get("catchup_timeout"))
            e["loadavg"] = [r["loadavg"][0] for r in rs if "loadavg" in r]
            summary[t][s] = e
    return summary


def fmt(v, digits=2, unit=""):
    if v is None:
        return "–"
    if isinstance(v, float):
        if abs(v) >= 100:
            s = f"{v:.0f}"
        elif abs(v) >= 10:
            s = f"{v:.1f}"
        else:
            s = f"{v:.{digits}f}"
    else:
        s = str(v)
    return s + unit


def markdown(doc):
    s = doc["summary"]
    names = [t for t in doc["terminals"] if t in s]
    titles = doc["titles"]
    shapes = doc["shapes"]
    m = doc["machine"]
    lines = [f"Date: {doc['date']}  ",
             f"Machine: {m['uname']}; {m['cpu']}, {m['nproc']} CPUs; load average at start "
             f"{doc['loadavg_start']}, at end {doc['loadavg_end']}  ",
             f"Command: `{doc['command']}`  ",
             f"Measured: commit {doc.get('commit', '?')}" +
             ("" if doc.get("complete", True) else " (partial: the run was cut short)"), "",
             "| | " + " | ".join(titles[t] for t in names) + " |",
             "|---|" + "--:|" * len(names)]

    def row(label, f):
        lines.append(f"| {label} | " + " | ".join(f(s[t]) for t in names) + " |")

    for sh in [x for x in shapes if x != "steady"]:
        row(f"flood, {SHAPE_TITLES[sh]}: CPU s per MiB",
            lambda e, sh=sh: fmt(e[sh].get("cpu_s_per_mib"), 3))
    for sh in [x for x in shapes if x != "steady"]:
        def cu(e, sh=sh):
            v = e[sh].get("catchup_s")
            t = e[sh].get("catchup_timeouts", 0)
            if v is None and t:
                return f"> {doc['settings']['catchup_timeout']:g} s"
            return fmt(v, 1, " s") + (f" ({t} of {t + e[sh]['runs'] - t} timed out)" if t else "")
        row(f"catch-up after the {SHAPE_TITLES[sh]} flood", cu)
    for sh in [x for x in shapes if x != "steady"]:
        row(f"key answer p50 / p95 during the {SHAPE_TITLES[sh]} flood",
            lambda e, sh=sh: fmt(e[sh].get("key_p50_ms"), 1) + " / " +
            fmt(e[sh].get("key_p95_ms"), 1, " ms") +
            (f" ({e[sh]['keys_lost']} lost)" if e[sh].get("keys_lost") else ""))
    for sh in [x for x in shapes if x != "steady"]:
        row(f"memory after the {SHAPE_TITLES[sh]} flood: RSS / PSS MiB",
            lambda e, sh=sh: fmt(e[sh].get("rss_mib"), 1) + " / " + fmt(e[sh].get("pss_mib"), 1))
    if "steady" in shapes:
        row(f"steady 25.6 KB/s, {doc['settings']['steady']:g} s: CPU (share of one core)",
            lambda e: fmt(e["steady"].get("cpu_pct"), 1, " %"))
        row("key answer p50 / p95 during the steady stream",
            lambda e: fmt(e["steady"].get("key_p50_ms"), 1) + " / " +
            fmt(e["steady"].get("key_p95_ms"), 1, " ms") +
            (f" ({e['steady']['keys_lost']} lost)" if e["steady"].get("keys_lost") else ""))
        row("memory after the steady stream: RSS / PSS MiB",
            lambda e: fmt(e["steady"].get("rss_mib"), 1) + " / " + fmt(e["steady"].get("pss_mib"), 1))
    lines.append("")
    lines.append("Beside it, what the X server (Xvfb) spent on each terminal's drawing, and the "
                 "idle rate before each feed (with the same key presses):")
    lines.append("")
    lines.append("| | " + " | ".join(titles[t] for t in names) + " |")
    lines.append("|---|" + "--:|" * len(names))
    for sh in [x for x in shapes if x != "steady"]:
        row(f"Xvfb CPU s per MiB, {SHAPE_TITLES[sh]} flood",
            lambda e, sh=sh: fmt(e[sh].get("xvfb_s_per_mib"), 3))
    if "steady" in shapes:
        row("Xvfb CPU, steady stream", lambda e: fmt(e["steady"].get("xvfb_pct"), 1, " %"))
    sh0 = shapes[0]
    row("idle CPU before the feed (terminal + Xvfb)",
        lambda e: fmt(e[sh0].get("idle_cpu_pct"), 2, " %"))
    row("flood size MiB", lambda e: "%g" % next((e[x].get("mib") for x in shapes
                                                 if x != "steady" and e[x].get("mib")), 0))
    row("load average (1 min) at the runs' start, min–max", lambda e: "–".join(
        f"{v:g}" for v in sorted({min(ls), max(ls)})) if (ls := [float(v) for x in shapes
                                                                 for v in e[x]["loadavg"]]) else "–")
    row("runs (failed)", lambda e: "/".join(
        str(e[x]["runs"]) + (f" ({e[x]['failed']})" if e[x]["failed"] else "") for x in shapes))
    lines.append("")
    st = doc["settings"]
    lines.append(
        f"{st['rounds']} interleaved round(s), medians over rounds; key answer times pooled over "
        f"the rounds ({st['key_interval'] * 1000:g} ms between presses, from the first byte of "
        f"the feed to the catch-up point). CPU: user + system time of the terminal's own "
        f"processes (the xterm's included where it draws; wineserver and the program's Wine "
        f"process for ours under Wine) from the first byte to the catch-up point. Catch-up: "
        f"from the feeder's last write to the first {st['idle_window'] * 1000:g} ms window in "
        f"which the terminal and Xvfb use at most their idle rate plus 3 % of a core.")
    fails = [(t, x, e[x]["errors"]) for t in names for x in shapes if (e := s[t]).get(x, {}).get("errors")]
    if fails:
        lines.append("")
        lines.append("Failed runs: " + "; ".join(f"{t} {x}: {', '.join(err)}" for t, x, err in fails))
    loads = [f"{r['terminal']} {r['shape']} r{r['round']}: {r['loadavg'][0]}"
             for r in doc["runs"] if "loadavg" in r]
    lines.append("")
    lines.append("Load average (1 min) at the start of each run: " + ", ".join(loads))
    return "\n".join(lines) + "\n"


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.root)
        self._data = {}
        self.errlog = open(args.stderr_log, "ab") if args.stderr_log else subprocess.DEVNULL

    def data(self, shape, size):
        key = (shape, size)
        if key not in self._data:
            self._data[key] = SHAPES[shape](size)
        return self._data[key]

    def start_xvfb(self):
        for n in range(90, 200):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten",
                                  "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    break
                if p.poll() is not None:
                    break
                time.sleep(0.05)
            if p.poll() is None:
                self.xvfb = p
                self.display = f":{n}"
                self.xenv = dict(os.environ, DISPLAY=self.display)
                self.xenv.pop("WAYLAND_DISPLAY", None)
                time.sleep(0.3)
                return
        raise RuntimeError("no free display for Xvfb")

    def run(self):
        args = self.args
        self.start_xvfb()
        try:
            self.xtest = XTest(self.display)
            terms = []
            for cls in ALL_TERMINALS:
                t = cls(self)
                if args.terminals and t.name not in args.terminals:
                    continue
                if not args.terminals and t.name in DEFAULT_OFF:
                    continue
                if not t.available():
                    log(f"{t.name}: not available, skipped")
                    continue
                terms.append(t)
            shapes = args.shapes
            doc = {"date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                   "command": args.record_command or " ".join(sys.argv),
                   "commit": args.commit, "machine": machine(), "versions": versions(),
                   "loadavg_start": " ".join(open("/proc/loadavg").read().split()[:3]),
                   "settings": {"rounds": args.rounds, "flood_mib": args.flood_mib,
                                "wine_flood_mib": args.wine_flood_mib, "steady": args.steady,
                                "key_interval": args.key_interval, "idle_window": args.idle_window,
                                "idle_seconds": args.idle_seconds,
                                "catchup_timeout": args.catchup_timeout},
                   "terminals": [t.name for t in terms],
                   "titles": {t.name: t.title for t in terms}, "shapes": shapes, "runs": []}
            for r in range(1, args.rounds + 1):
                for s in shapes:
                    for t in terms:
                        t0 = time.monotonic()
                        res = Run(self, t, s, r).execute()
                        doc["runs"].append(res)
                        # What has run so far is on disk after every run, so
                        # that a run cut short still leaves its figures.
                        doc["loadavg_end"] = " ".join(open("/proc/loadavg").read().split()[:3])
                        doc["summary"] = summarize(doc["runs"], doc["terminals"], shapes)
                        doc["complete"] = False
                        write_results(doc, args)
                        brief = {k: res.get(k) for k in ["cpu_s_per_mib", "catchup_s", "cpu_pct",
                                                         "rss_mib", "idle_cpu_pct", "keys_lost"]
                                 if res.get(k) is not None}
                        km = res.get("key_ms") or []
                        if km:
                            brief["key_p95_ms"] = round(pct(km, 0.95), 1)
                        log(f"round {r} {s:8} {t.name:9} {'ok ' if res.get('ok') else 'FAIL'} "
                            f"{time.monotonic() - t0:5.1f} s load {open('/proc/loadavg').read().split()[0]} "
                            f"{json.dumps(brief)}")
            doc["loadavg_end"] = " ".join(open("/proc/loadavg").read().split()[:3])
            doc["summary"] = summarize(doc["runs"], doc["terminals"], shapes)
            doc["complete"] = True
            return doc
        finally:
            os.killpg(self.xvfb.pid, signal.SIGTERM)
            self.xvfb.wait()


def main():
    # A stop ends the runs through their cleanup (the terminals, Xvfb).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    ap.add_argument("--gtk-terminal", default="")
    ap.add_argument("--wine-build", default="")
    ap.add_argument("--serialcomm-exe", default="")
    ap.add_argument("--gtkterm-shim", default="")
    ap.add_argument("--terminals", default="", help="comma-separated names (default: all)")
    ap.add_argument("--shapes", default="crlf,no-break,binary,steady")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--flood-mib", type=float, default=16)
    ap.add_argument("--wine-flood-mib", type=float, default=2)
    ap.add_argument("--steady", type=float, default=90, help="seconds of the steady stream")
    ap.add_argument("--key-interval", type=float, default=0.1)
    ap.add_argument("--idle-seconds", type=float, default=2.0)
    ap.add_argument("--idle-window", type=float, default=0.5)
    ap.add_argument("--catchup-timeout", type=float, default=300)
    ap.add_argument("--answer-grace", type=float, default=10)
    ap.add_argument("--flood-timeout", type=float, default=300,
                    help="a flood not taken within this many seconds fails the run")
    ap.add_argument("--stall-timeout", type=float, default=60,
                    help="a flood that makes no progress this long fails the run")
    ap.add_argument("--json", default="")
    ap.add_argument("--markdown", default="")
    ap.add_argument("--record-command", default="")
    ap.add_argument("--commit", default="")
    ap.add_argument("--stderr-log", default="")
    ap.add_argument("--render", default="", help="write the tables of this results JSON again")
    ap.add_argument("--quick", action="store_true",
                    help="1 round, 2 MiB floods (0.5 MiB under Wine), 5 s of steady stream")
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.flood_mib, args.wine_flood_mib, args.steady = 1, 2, 0.5, 5
    args.terminals = [t for t in args.terminals.split(",") if t]
    args.shapes = [s for s in args.shapes.split(",") if s]
    for s in args.shapes:
        if s not in SHAPES and s != "steady":
            ap.error(f"unknown shape {s}")
    if args.render:
        # Renders the tables again from a run's JSON (after a change of the layout).
        with open(args.render) as f:
            doc = json.load(f)
        args.json = ""
    else:
        doc = Bench(args).run()
    print(write_results(doc, args))


def write_results(doc, args):
    text = markdown(doc)
    if args.json:
        with open(args.json + ".tmp", "w") as f:
            json.dump(doc, f, indent=1)
        os.replace(args.json + ".tmp", args.json)
    if args.markdown:
        with open(args.markdown + ".tmp", "w") as f:
            f.write(text)
        os.replace(args.markdown + ".tmp", args.markdown)
    return text


if __name__ == "__main__":
    main()
