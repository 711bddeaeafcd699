#!/usr/bin/python3
"""Start-up time: from spawning a program to its first window being mapped, under a private
Xvfb, for the viewer and for a minimal gtkmm window, alternating, in one run.

usage: startup.py VIEWER MINIMAL [RUNS]
"""
import ctypes, ctypes.util, os, random, statistics, subprocess, sys, time

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]


def start_xvfb():
    num = str(random.randrange(100, 30000))
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", ":" + num, "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    os.read(r, 16)
    os.close(r)
    return server, ":" + num


def time_to_map(program, display):
    dpy = x11.XOpenDisplay(display.encode())
    x11.XSelectInput(dpy, x11.XDefaultRootWindow(dpy), 1 << 19)   # SubstructureNotifyMask
    event = ctypes.create_string_buffer(192)
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        x11.XNextEvent(dpy, event)
        if ctypes.c_int.from_buffer(event).value == 19:           # MapNotify
            elapsed = time.monotonic() - start
            break
    proc.kill()
    proc.wait()
    return elapsed * 1000


def main():
    viewer, minimal = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    server, display = start_xvfb()
    try:
        times = {viewer: [], minimal: []}
        for _ in range(runs):
            for program in (viewer, minimal):
                times[program].append(time_to_map(program, display))
        v, m = statistics.median(times[viewer]), statistics.median(times[minimal])
        print(f"start ruruziv3d median_ms={v:.1f} min_ms={min(times[viewer]):.1f} reps={runs}")
        print(f"start minimal-gtkmm-window median_ms={m:.1f} min_ms={min(times[minimal]):.1f} reps={runs} "
              f"ratio_ours_to_it={v / m:.2f}")
    finally:
        server.terminate()


main()
