"""A desktop for the tray's tests: Xvfb with trayer as tray host, screenshots and window
closes through libX11 (ctypes), clicks and keys through xdotool."""

import ctypes
import ctypes.util
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _x11():
    name = ctypes.util.find_library("X11")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XGetImage.restype = ctypes.POINTER(XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


def _png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows), 6))
            + chunk(b"IEND", b""))


class Desktop:
    """Xvfb on a free display with trayer docked at the top left."""

    def __init__(self):
        self.xvfb = self.trayer = None
        self.x11 = _x11()
        missing = [t for t in ("Xvfb", "trayer", "xdotool") if not shutil.which(t)]
        if missing or self.x11 is None:
            raise RuntimeError("missing " + ", ".join(missing or ["libX11"]))
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        # No session bus: the tray icon docks through the X11 tray protocol.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="qvhub-xdg-"))
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
             "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false",
             "--transparent", "false"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # trayer's panel is the window as tall as asked; it widens as icons dock.
        self.tray_window = self.wait_window(["--class", "trayer"], what="trayer", tall=32)

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                             timeout=30)
        return out.stdout.split()

    def geometry(self, window):
        """(x, y, width, height) of a window."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                             env=self.env, capture_output=True, text=True, timeout=30).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))

    def wait_window(self, search, what, timeout=30.0, tall=0):
        """The first window the search finds (at least `tall` pixels high)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for w in self.xdotool("search", *search):
                if self.geometry(w)[3] >= tall:
                    return int(w)
            time.sleep(0.1)
        raise AssertionError(f"{what} did not appear within {timeout}s")

    def visible(self, name):
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--name", name)]

    def click(self, x, y, button=1):
        self.xdotool("mousemove", str(x), str(y), "click", str(button))

    def key(self, *keys):
        self.xdotool("key", *keys)

    def screenshot(self, path, box=None):
        """Writes the screen (or the box x, y, width, height of it) as a PNG."""
        dpy = self.x11.XOpenDisplay(self.display.encode())
        try:
            root = self.x11.XDefaultRootWindow(dpy)
            x, y, w, h = box or (0, 0, 1024, 768)
            image = self.x11.XGetImage(dpy, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                raise AssertionError("XGetImage failed")
            img = image.contents
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            rows = []
            for r in range(img.height):
                line = raw[r * img.bytes_per_line:r * img.bytes_per_line + img.width * 4]
                # 32-bit pixels, blue first in memory.
                rgb = bytearray(img.width * 3)
                rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                rows.append(bytes(rgb))
            self.x11.XDestroyImage(image)
        finally:
            self.x11.XCloseDisplay(dpy)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(_png(w, h, rows))

    def close_window(self, window):
        """Asks a window to close, as a window manager's close button does."""
        dpy = self.x11.XOpenDisplay(self.display.encode())
        try:
            ev = XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = window
            ev.xclient.message_type = self.x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = self.x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            self.x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
            self.x11.XFlush(dpy)
        finally:
            self.x11.XCloseDisplay(dpy)

    def stop(self):
        for p in (self.trayer, self.xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
