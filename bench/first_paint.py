#!/usr/bin/env python3
"""Time from starting the desktop application to its first painted frame, and to its page's first paint, as
the X server shows them: the screen is read one pixel at a time while the program starts.

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/first_paint.py build/morva-app [--theme dark] [--runs 5]

The main window lands at the screen's top-left corner on a display without a window manager. The first frame
is the window's start frame, in the page's background colour; the page has painted once its bottom bar (the
page's panel colour) shows. The program's own log lines for the same two moments are printed beside.
"""
import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import time

# The pages' tokens: the background ("--bg") and the panel ("--panel") of each theme.
BACKGROUND = {"light": 0xEEEAE3, "dark": 0x191714}
PANEL = {"light": 0xF8F6F1, "dark": 0x211E1B}
# A point of the start frame away from its words, and a point of the page's bottom bar (the window is
# 1100 × 792 with the menu bar inside it).
FRAME_POINT = (100, 400)
PAGE_POINT = (550, 788)
POLL_SECONDS = 0.002
BOUND_SECONDS = 120.0

ZPIXMAP = 2
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class Screen:
    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display: run under xvfb-run")
        self.root = self.x.XDefaultRootWindow(self.display)

    def pixel(self, point):
        image = self.x.XGetImage(self.display, self.root, point[0], point[1], 1, 1, ALL_PLANES, ZPIXMAP)
        if not image:
            return None
        value = self.x.XGetPixel(image, 0, 0) & 0xFFFFFF
        self.x.XDestroyImage(image)
        return value


def one_run(app, theme, screen):
    with tempfile.TemporaryDirectory() as home:
        settings = os.path.join(home, "settings.json")
        with open(settings, "w") as f:
            json.dump({"jobs": None, "theme": theme}, f)
        env = dict(os.environ, MORVA_SETTINGS=settings, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home)
        log_path = os.path.join(home, "log")
        with open(log_path, "w") as log:
            started = time.monotonic()
            child = subprocess.Popen([app], env=env, stdout=log, stderr=log)
            first = page = None
            while time.monotonic() - started < BOUND_SECONDS and (first is None or page is None):
                now = time.monotonic() - started
                if first is None and screen.pixel(FRAME_POINT) == BACKGROUND[theme]:
                    first = now
                if first is not None and page is None and screen.pixel(PAGE_POINT) == PANEL[theme]:
                    page = now
                time.sleep(POLL_SECONDS)
            child.terminate()
            child.wait()
        with open(log_path) as log:
            text = log.read()
    said = {}
    for key, pattern in (("frame", r"the start frame drawn ([0-9.]+) s"),
                         ("page", r"the main window's page painted ([0-9.]+) s")):
        found = re.search(pattern, text)
        said[key] = float(found.group(1)) if found else None
    return first, page, said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--theme", choices=sorted(BACKGROUND), default="dark")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    screen = Screen()

    def seconds(value):
        return "never" if value is None else f"{value:.3f} s"

    for run in range(args.runs):
        first, page, said = one_run(args.app, args.theme, screen)
        load = os.getloadavg()[0]
        print(f"run {run + 1} ({args.theme}, load {load:.1f}): first frame on screen {seconds(first)} "
              f"(the program: drawn {seconds(said['frame'])}), page on screen {seconds(page)} "
              f"(the program: painted {seconds(said['page'])})", flush=True)


if __name__ == "__main__":
    main()
