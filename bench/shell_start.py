#!/usr/bin/env python3
"""Start-up of the program with a fresh profile and no account (fake mail),
timed from outside: exec to the welcome screen painted in the desktop shell
under Xvfb, beside the HTTP shell's exec to its printed address (the
reference). Prints the back end's RSS, CPU and threads at that moment, and
the CPU of the whole process tree (WebKit's web and network processes).
The rounds alternate the two shells.

  bench/shell_start.py BINARY [ROUNDS]
"""
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
XVFB = os.path.join(HERE, "..", "scripts", "testenv", "xvfb")


class Screen:
    """The root window of an X display, read through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def colours(self, w=1280, h=800, step=7):
        """The number of distinct colours among a sample of the screen."""
        img = self.x.XGetImage(self.dpy, self.root, 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return 0
        # XImage begins with four ints (width, height, xoffset, format), then
        # the pixel data's pointer.
        data = ctypes.c_void_p.from_address(img + 16).value
        raw = ctypes.string_at(data, w * h * 4)
        self.x.XDestroyImage(img)
        view = memoryview(raw).cast("I")
        return len(set(view[::step]))


def proc_stats(pid):
    """RSS in MB, CPU seconds and threads of a live process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / tick
        threads = int(fields[17])
        with open(f"/proc/{pid}/status") as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024
        return rss, cpu, threads
    except (OSError, AttributeError, IndexError):
        return 0.0, 0.0, 0


def tree_cpu(pid):
    """CPU seconds of a process and every process below it (the web views'
    own processes)."""
    total = proc_stats(pid)[1]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    total += tree_cpu(int(child))
    except OSError:
        pass
    return total


def fresh_env(root, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MORVANE_"))}
    env.update(HOME=root, XDG_CONFIG_HOME=f"{root}/config", XDG_CACHE_HOME=f"{root}/cache",
               XDG_STATE_HOME=f"{root}/state", MORVANE_DEBUG_FAKE_IMAP="1")
    env.update(extra)
    return env


def stop(p):
    """Asks the program to quit; one that does not within 10 s is killed."""
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def desktop_round(binary, display, screen, extra=None):
    root = tempfile.mkdtemp(prefix="morvane-start-")
    try:
        env = fresh_env(root, {"DISPLAY": display, **(extra or {})})
        env.pop("MORVANE_DEBUG_HTTP_SHELL", None)
        t0 = time.monotonic()
        p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = None
        stats = (0.0, 0.0, 0, 0.0)
        last = -1
        while time.monotonic() - t0 < 60:
            n = screen.colours()
            # The welcome screen's text and controls: many colours, held still
            # for two looks (the loading notice is one or two).
            if n > 40 and n == last:
                shown = time.monotonic() - t0
                stats = proc_stats(p.pid) + (tree_cpu(p.pid), )
                break
            last = n if n > 40 else -1
            if p.poll() is not None:
                break
            time.sleep(0.02)
        stop(p)
        return shown, stats
    finally:
        shutil.rmtree(root, ignore_errors=True)


def http_round(binary):
    root = tempfile.mkdtemp(prefix="morvane-start-")
    try:
        env = fresh_env(root, {"MORVANE_DEBUG_HTTP_SHELL": "1"})
        env.pop("DISPLAY", None)
        t0 = time.monotonic()
        p = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        printed = None
        for line in p.stdout:
            if "http://" in line:
                printed = time.monotonic() - t0
                break
        stats = proc_stats(p.pid) + (tree_cpu(p.pid), )
        stop(p)
        return printed, stats
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    xdir = tempfile.mkdtemp(prefix="morvane-xvfb-")
    out = subprocess.run([XVFB, "start", xdir], check=True, capture_output=True, text=True).stdout
    display = re.search(r"XVFB_DISPLAY=(\S+)", out).group(1)
    try:
        screen = Screen(display)
        desk, http = [], []
        for _ in range(rounds):
            d = desktop_round(binary, display, screen)
            h = http_round(binary)
            if d[0] is not None:
                desk.append(d)
            if h[0] is not None:
                http.append(h)
        def show(name, rs, what):
            if not rs:
                print(f"{name}: no {what} in any round")
                return
            secs = sorted(r[0] for r in rs)
            print(f"{name}: {what} median {statistics.median(secs):.2f} s (min {secs[0]:.2f}, max {secs[-1]:.2f});"
                  f" back end then {statistics.median(r[1][0] for r in rs):.0f} MB RSS,"
                  f" {statistics.median(r[1][1] for r in rs):.2f} s CPU,"
                  f" {statistics.median(r[1][2] for r in rs):.0f} threads;"
                  f" {statistics.median(r[1][3] for r in rs):.2f} s CPU with its child processes")
        show("desktop shell", desk, "exec to welcome screen")
        show("HTTP shell (reference)", http, "exec to printed address")
        print(f"load average {os.getloadavg()[0]:.1f}, {rounds} rounds")
    finally:
        subprocess.run([XVFB, "stop", xdir], capture_output=True)


if __name__ == "__main__":
    main()
