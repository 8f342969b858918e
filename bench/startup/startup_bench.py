#!/usr/bin/env python3
"""Start-up benchmark: the application against a bare WebKitGTK window and
Chromium's app mode, in one run, with ratios against the targets.

Scenarios (each run starts every program cold: fresh home, configuration,
caches and runtime folder, on a private Xvfb display and D-Bus session;
contenders alternate, run after run, in a rotating order):

platform  A loopback HTTPS server (throwaway CA) serves a ~110 KB page whose
          DOMContentLoaded sends a beacon. The application starts with that
          server saved and automatic opening on; the bare window
          (startup_baseline) and `chromium --app` load the page directly.
          Measured: exec -> the page's first frame on screen after its
          DOMContentLoaded ("painted", two animation frames later, reported
          by the probe both WebKit contenders share: the application's
          TAVO_LORVAK_TEST_BENCH_READY_FILE, the bare window's --ready-file),
          and exec -> beacon received ("beacon"). The page also reports
          that first frame itself, with a second beacon two animation frames
          after DOMContentLoaded ("page painted"). The application may load
          the page in a view not yet on screen, where DOMContentLoaded comes
          early but no engine runs an animation frame until the view is
          shown: the targets compare painted times. Chromium cannot run the
          probe: against it, the page's own reports are compared. The bare
          window drawn by the processor ("bare-sw", the path the application
          takes where the only GL is a software one, as under Xvfb) is shown
          beside, for information. 3 s after
          both, the summed RSS and PSS of the program and every process it
          started, their CPU time (user + sys) since exec, and the number of
          processes.
          Both WebKit contenders trust the CA the same way. By default
          (--trust system) they find it where a real server's CA is found,
          in the system's trust file, as a private mount namespace shows
          them one with the bench CA added: the page loads at once, as
          Chromium does, told to accept the server's key. With --trust seam,
          the first load fails on the unknown CA, the certificate is checked
          against it, allowed for the host, and the page loads again (a
          cost Chromium does not pay).
launcher  First run, no server: exec -> the launcher's first frame after
          DOMContentLoaded, against the bare window loading the same files;
          summed PSS 3 s later. The bare window drawn by the processor
          ("bare-sw", as the application draws its launcher) is shown beside.
cycles    The application (server saved, automatic opening on) opens and
          closes its platform window 20 times: opened by a deep link handed
          to the running instance (a second launch), closed as a window
          manager asks (WM_DELETE_WINDOW). The summed RSS of the tree is
          sampled after each close; the growth per cycle after the first 5 is
          the least-squares slope.

Every program runs as an unprivileged user, as users run them (--user,
"nobody" by default when the bench runs as root): Chromium then keeps its
sandbox, as the WebKit contenders keep theirs.

Needs Xvfb, dbus-daemon, openssl and, for Chromium, `chromium` (skipped with a
note when absent). The application must be built with test seams (its CA
seam TAVO_LORVAK_TEST_CA_FILE and its probe TAVO_LORVAK_TEST_BENCH_READY_FILE,
which writes one line "<CLOCK_MONOTONIC ns> <scheme>" per document drawn:
`lorvak-ui` for the launcher, `https` for the platform).
"""

import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import http.server
import json
import os
import pwd
import select
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE_TITLE = "Plateforme du banc"
WINDOW_SIZE = (1200, 760)
TICKS = os.sysconf("SC_CLK_TCK")

# Targets of the issue, as (what, the app's figure, peer, the peer's figure, at most).
# Chromium cannot run the probe: against it, the page's own report of its
# painted frame is compared on both sides.
TARGETS = [
    ("exec -> platform painted", "painted_ms", "bare", "painted_ms", 1.15),
    ("exec -> platform painted", "page_painted_ms", "chromium", "page_painted_ms", 1.0),
    ("summed PSS 3 s after", "pss", "bare", "pss", 1.10),
    ("CPU time to that point", "cpu_ms", "bare", "cpu_ms", 1.15),
]
# Shown for information: the bare window drawn by the processor (the path the
# application takes where the only GL is a software one, as under Xvfb), and
# the beacon alone, which flatters a page loaded out of sight.
PAINTED_PEERS = ("bare-sw",)
BEACON_PEERS = ("bare", "bare-sw", "chromium")
LAUNCHER_SCHEME = "lorvak-ui"  # the local pages; tavo-lorvak: is the deep links' scheme
PLATFORM_SCHEME = "https"
LAUNCHER_TARGETS = [("exec -> launcher painted", "ready_ms", 1.0), ("launcher PSS", "pss", 1.05)]
GROWTH_TARGET_KIB = 50
SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"  # where GnuTLS finds the system's CAs


# ---------------------------------------------------------------- processes


def start_reporting(argv, env=None):
    """Starts argv, with "{fd}" in its arguments replaced by a pipe's write end;
    returns (process, first line written there)."""
    read_end, write_end = os.pipe()
    argv = [arg.replace("{fd}", str(write_end)) for arg in argv]
    process = subprocess.Popen(
        argv, pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    line = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 256)
            if not chunk:
                break
            line += chunk
    os.close(read_end)
    return process, line.decode().strip()


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(read_stat(entry)[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def cpu_ms(pids):
    """User + system time of the live processes and of the children they reaped."""
    ticks = 0
    for pid in pids:
        try:
            fields = read_stat(pid)
            ticks += sum(int(fields[i]) for i in (11, 12, 13, 14))
        except (OSError, IndexError, ValueError):
            continue
    return ticks * 1000 / TICKS


def sample(root):
    pids = process_tree(root)
    rss, pss = memory_kib(pids)
    return {"rss": rss, "pss": pss, "cpu_ms": cpu_ms(pids), "processes": len(pids),
            "each": {pid: memory_kib([pid])[0] for pid in pids}}


def end_tree(process):
    pids = process_tree(process.pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def as_owner(owner):
    """The prefix that starts a program as owner (uid, gid); none for None."""
    if owner is None:
        return []
    return ["setpriv", f"--reuid={owner[0]}", f"--regid={owner[1]}", "--clear-groups", "--"]


def give(path, owner):
    """Hands path and what it holds to owner (uid, gid); None leaves them."""
    if owner is None:
        return
    os.chown(path, *owner)
    for root, folders, files in os.walk(path):
        for name in folders + files:
            os.chown(os.path.join(root, name), *owner, follow_symlinks=False)


def fresh_home(base_env):
    home = tempfile.mkdtemp(prefix="tavo-bench-")
    env = dict(base_env)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                      ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700)
        env[name] = path
    return home, env


def wait_until(done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.005)
    return None


def read_stamps(path, scheme=LAUNCHER_SCHEME):
    """The CLOCK_MONOTONIC times of the documents of `scheme` drawn, in order
    (the probe writes "<ns> <scheme>" per document)."""
    try:
        with open(path) as ready:
            lines = ready.read().splitlines()
    except OSError:
        return []
    stamps = []
    for line in lines:
        fields = line.split()
        # A line being written may be incomplete: it is complete at the next read.
        if len(fields) == 2 and fields[1] == scheme and fields[0].isdigit():
            stamps.append(int(fields[0]))
    return stamps


def read_stamp(path, scheme=LAUNCHER_SCHEME):
    stamps = read_stamps(path, scheme)
    return stamps[0] if stamps else None


# ---------------------------------------------------------------- TLS and server


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=TAVO bench CA", "-keyout", path("ca.key"), "-out", path("ca.pem"),
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", path("server.key"), "-out", path("server.csr"))
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("leaf.ext"),
            "-out", path("server.pem"))
    der = subprocess.run(["openssl", "x509", "-in", path("server.pem"), "-pubkey", "-noout"],
                         check=True, capture_output=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der,
                          check=True, capture_output=True).stdout
    return path("ca.pem"), path("server.pem"), path("server.key"), \
        base64.b64encode(hashlib.sha256(spki).digest()).decode()


def platform_page():
    """A dedicated page of about 110 KB: styles, a script, a long body."""
    style = "".join(
        f".b{i} {{ margin: {i % 7}px; padding: {i % 5}px; color: #{(i * 2654435761) % 0xffffff:06x};"
        f" border-radius: {i % 9}px; }}\n" for i in range(160))
    # The page reports its DOMContentLoaded, then the first frame drawn after
    # it (two animation frames later: no engine runs them for a page out of
    # sight), the same way in every browser.
    script = (
        "function report(url) {"
        " if (!(navigator.sendBeacon && navigator.sendBeacon(url, 'ready')))"
        " fetch(url, {method: 'POST', body: 'ready', keepalive: true}); }\n"
        "document.addEventListener('DOMContentLoaded', function () {"
        " report('/bench/beacon');"
        " requestAnimationFrame(function () { requestAnimationFrame(function () {"
        " report('/bench/painted'); }); }); });\n"
        + "".join(f"function helper{i}(x) {{ return (x * {i + 3}) % 97; }}\n"
                  for i in range(120)))
    words = ("sceau document contrôle intégrité alerte fichier émis révocation registre "
             "signature empreinte horodatage archive institution").split()
    rows = []
    for i in range(330):
        text = " ".join(words[(i * 7 + j) % len(words)] for j in range(22))
        rows.append(f"<tr class=\"b{i % 160}\"><td>{i}</td><td>{text}</td>"
                    f"<td><a href=\"/lorvak/sceau/{i}/\">voir</a></td></tr>")
    return (
        "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
        f"<title>{PAGE_TITLE}</title><style>{style}</style><script>{script}</script></head>"
        "<body><header><strong>TAVO · Lorvak</strong><nav><a href=\"/lorvak/\">Lorvak émis</a>"
        "<a href=\"/lorvak/controle/\">Contrôler</a></nav></header><main><h1>Sceaux émis</h1>"
        "<table>" + "".join(rows) + "</table></main></body></html>").encode()


class BenchServer:
    """The loopback platform: discovery, the page, the beacon. Every request is
    recorded with its CLOCK_MONOTONIC arrival time."""

    def __init__(self, cert, key):
        page = platform_page()
        self.page_size = len(page)
        self.events = []
        self.lock = threading.Lock()
        bench = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.connection.settimeout(30)
                try:
                    self.connection.do_handshake()
                except (ssl.SSLError, OSError):
                    self.close_connection = True

            def log_message(self, *args):
                pass

            def record(self):
                with bench.lock:
                    bench.events.append((time.monotonic_ns(), self.command,
                                         self.path.split("?")[0]))

            def answer(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.record()
                path = self.path.split("?")[0]
                if path == "/mobile/setup/":
                    self.answer(200, b'{"service": "tavo-web", "reachable": true, '
                                b'"backend_reachable": true}', "application/json")
                elif path.startswith("/lorvak/"):
                    self.answer(200, page, "text/html; charset=utf-8")
                else:
                    self.answer(404, b"", "text/plain")

            def do_POST(self):
                self.record()
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.answer(204, b"", "text/plain")

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def first(self, method, prefix, since):
        with self.lock:
            for stamp, m, path in self.events:
                if stamp >= since and m == method and path.startswith(prefix):
                    return stamp
        return None

    def count(self, method, prefix, since):
        with self.lock:
            return sum(1 for stamp, m, path in self.events
                       if stamp >= since and m == method and path.startswith(prefix))

    def stop(self):
        self.server.shutdown()


# ---------------------------------------------------------------- X11


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class X11:
    """Just enough Xlib to find the top-level windows and ask one to close."""

    def __init__(self, display):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib = self.lib
        # A window may go between listing and reading it: ignore the error
        # instead of Xlib's default of ending the process.
        self.on_error = XErrorHandler(lambda display, event: 0)
        lib.XSetErrorHandler.argtypes = [XErrorHandler]
        lib.XSetErrorHandler.restype = ctypes.c_void_p
        lib.XSetErrorHandler(self.on_error)
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_char_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        self.display = lib.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open the display")
        self.root = lib.XDefaultRootWindow(self.display)
        self.net_wm_name = lib.XInternAtom(self.display, b"_NET_WM_NAME", 0)
        self.utf8 = lib.XInternAtom(self.display, b"UTF8_STRING", 0)

    def close(self):
        self.lib.XCloseDisplay(self.display)

    def name(self, window):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.lib.XGetWindowProperty(self.display, window, self.net_wm_name, 0, 1024, 0,
                                       self.utf8, ctypes.byref(kind), ctypes.byref(fmt),
                                       ctypes.byref(count), ctypes.byref(after),
                                       ctypes.byref(data)) == 0 and data.value:
            text = ctypes.string_at(data.value, count.value).decode("utf-8", "replace")
            self.lib.XFree(data)
            return text
        return ""

    def windows(self):
        self.lib.XSync(self.display, 0)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.display, self.root, ctypes.byref(root),
                                   ctypes.byref(parent), ctypes.byref(children),
                                   ctypes.byref(count)):
            return []
        found = [(children[i], self.name(children[i])) for i in range(count.value)]
        if children:
            self.lib.XFree(children)
        return found

    def find(self, title):
        return [window for window, name in self.windows() if title in name]

    def request_close(self, window):
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)


# ---------------------------------------------------------------- scenarios


class Bench:
    def __init__(self, args, env, server, ca_file, spki, owner, bundle):
        self.args = args
        self.env = env
        self.server = server
        self.ca_file = ca_file
        self.spki = spki
        self.owner = owner  # (uid, gid) every program runs as, or None
        self.bundle = bundle  # the system's trust file with the CA, or None

    def launch(self, contender, argv):
        """argv as the contender is started: as the bench's user, and for the
        WebKit contenders with the system trust file that holds the CA."""
        drop = as_owner(self.owner)
        if self.bundle and contender != "chromium":
            # A private mount namespace: the bind mount goes with the process.
            return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                    'mount --bind "$0" "$1" && shift && exec "$@"',
                    self.bundle, SYSTEM_TRUST, *drop, *argv]
        return drop + argv

    def app_env(self, env, with_server):
        env = dict(env)
        if not self.bundle:
            env["TAVO_LORVAK_TEST_CA_FILE"] = self.ca_file
        if with_server:
            folder = os.path.join(env["XDG_CONFIG_HOME"], "org.tavo.lorvak.desktop")
            os.makedirs(folder, mode=0o700)
            settings = {
                "version": 1, "active": self.server.base, "auto_open": True,
                "servers": [{"url": self.server.base, "label": "Banc d’essai", "last_ok": 0,
                             "last_latency_ms": 0, "last_opened": 0}],
                "window": {"width": WINDOW_SIZE[0], "height": WINDOW_SIZE[1],
                           "maximized": False, "zoom": 1.0},
            }
            with open(os.path.join(folder, "desktop-settings.json"), "w") as file:
                json.dump(settings, file, ensure_ascii=False)
        return env

    def command(self, contender, env, home, ready_file):
        page = self.server.base + "lorvak/"
        if contender == "app":
            return [self.args.app]
        if contender == "other":
            return [self.args.compare]
        if contender in ("bare", "bare-sw"):
            software = ["--software"] if contender == "bare-sw" else []
            trust = [] if self.bundle else ["--ca-file", self.ca_file]
            return [self.args.baseline, "--ready-file", ready_file, *software, *trust, page]
        argv = [self.args.chromium, f"--app={page}", f"--user-data-dir={home}/chromium",
                "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}",
                f"--ignore-certificate-errors-spki-list={self.spki}"]
        if os.geteuid() == 0 and not self.owner:
            argv.append("--no-sandbox")
        return argv

    def measure(self, argv, env, arrived):
        """Starts argv cold, waits for arrived() to give its time stamp (or the
        program to end), lets it settle, and samples its process tree; returns
        (stamp, sample), or (None, None) when nothing arrived."""
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            stamp = wait_until(lambda: arrived() or (process.poll() is not None and -1), 60)
            if not stamp or stamp == -1:
                return None, None
            time.sleep(self.args.settle)
            return stamp, sample(process.pid)
        finally:
            end_tree(process)

    def platform_run(self, contender):
        home, env = fresh_home(self.env)
        try:
            ready_file = os.path.join(home, "ready")
            if contender in ("app", "other"):
                env = self.app_env(env, with_server=True)
                env["TAVO_LORVAK_TEST_BENCH_READY_FILE"] = ready_file
            argv = self.launch(contender, self.command(contender, env, home, ready_file))
            give(home, self.owner)
            started = time.monotonic_ns()
            probed = contender != "chromium"

            def arrived():
                beacon = self.server.first("POST", "/bench/beacon", started)
                reported = self.server.first("POST", "/bench/painted", started)
                painted = read_stamp(ready_file, PLATFORM_SCHEME) if probed else reported
                return (beacon, reported, painted) if beacon and reported and painted else None

            stamps, result = self.measure(argv, env, arrived)
            if result is None:
                return None
            beacon, reported, painted = stamps
            result["platform_ms"] = (beacon - started) / 1e6
            result["page_painted_ms"] = (reported - started) / 1e6
            result["painted_ms"] = (painted - started) / 1e6 if probed else None
            discovery = self.server.first("GET", "/mobile/setup/", started)
            page = self.server.first("GET", "/lorvak/", started)
            result["discovery_ms"] = (discovery - started) / 1e6 if discovery else None
            result["page_ms"] = (page - started) / 1e6 if page else None
            return result
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def launcher_run(self, contender):
        home, env = fresh_home(self.env)
        try:
            ready_file = os.path.join(home, "ready")
            if contender == "app":
                env = self.app_env(env, with_server=False)
                env["TAVO_LORVAK_TEST_BENCH_READY_FILE"] = ready_file
                argv = [self.args.app]
            elif contender == "bare-sw":
                argv = [self.args.baseline, "--ready-file", ready_file, "--software"]
            else:
                argv = [self.args.baseline, "--ready-file", ready_file]
            argv = self.launch(contender, argv)
            give(home, self.owner)
            started = time.monotonic_ns()
            stamp, result = self.measure(argv, env, lambda: read_stamp(ready_file))
            if result is None:
                return None
            result["ready_ms"] = (stamp - started) / 1e6
            return result
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def cycles(self, display):
        home, env = fresh_home(self.env)
        env = self.app_env(env, with_server=True)
        ready_file = os.path.join(home, "ready")
        env["TAVO_LORVAK_TEST_BENCH_READY_FILE"] = ready_file
        give(home, self.owner)
        x11 = X11(display)
        started = time.monotonic_ns()
        process = subprocess.Popen(self.launch("app", [self.args.app]), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        samples = []
        try:
            since = started
            for cycle in range(self.args.cycles + 1):
                if cycle > 0:
                    since = time.monotonic_ns()
                    link = "tavo-lorvak://open?path=%2Florvak%2F"
                    subprocess.run(self.launch("app", [self.args.app, link]), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=30)
                if not wait_until(lambda: self.server.first("POST", "/bench/beacon", since), 30):
                    print(f"cycles: the platform page did not open (cycle {cycle})")
                    return None
                windows = wait_until(lambda: x11.find(PAGE_TITLE), 10)
                if not windows:
                    print(f"cycles: no platform window found (cycle {cycle})")
                    return None
                time.sleep(self.args.cycle_settle)
                painted = len(read_stamps(ready_file))
                closed = time.monotonic_ns()
                for window in windows:
                    x11.request_close(window)
                if not wait_until(lambda: not x11.find(PAGE_TITLE), 10):
                    print(f"cycles: the platform window did not close (cycle {cycle})")
                    return None
                # A launcher that gave its page back paints it again.
                again = wait_until(lambda: read_stamps(ready_file)[painted:], 10)
                time.sleep(self.args.cycle_settle)
                if cycle > 0:
                    memory = sample(process.pid)
                    memory["back_ms"] = (again[0] - closed) / 1e6 if again else None
                    samples.append(memory)
                    back = (f"launcher painted again {memory['back_ms']:5.0f} ms after the close"
                            if again else "launcher shown as it was")
                    print(f"cycle {cycle:2}  RSS {memory['rss'] / 1024:7.1f} MiB  "
                          f"PSS {memory['pss'] / 1024:7.1f} MiB  "
                          f"processes {memory['processes']}  {back}")
        finally:
            end_tree(process)
            x11.close()
            shutil.rmtree(home, ignore_errors=True)
        return samples


def slope(values):
    xs = list(range(len(values)))
    mean_x, mean_y = statistics.mean(xs), statistics.mean(values)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, values)) / \
        sum((x - mean_x) ** 2 for x in xs)


def verdict(ratio, limit):
    return "ok" if ratio <= limit else "MISSED"


def report_platform(results):
    print()
    print("platform page (medians)")
    print(f"{'':10}{'painted':>12}{'page pnt':>10}{'beacon':>12}{'PSS MiB':>10}{'RSS MiB':>10}"
          f"{'CPU ms':>10}"
          f"{'procs':>7}{'discovery':>11}{'page GET':>10}")
    medians = {}
    for name, runs in results.items():
        if not runs:
            continue
        med = {key: statistics.median(r[key] for r in runs)
               for key in ("platform_ms", "page_painted_ms", "pss", "rss", "cpu_ms",
                           "processes")}
        for key in ("painted_ms", "discovery_ms", "page_ms"):
            values = [r[key] for r in runs if r.get(key) is not None]
            med[key] = statistics.median(values) if values else None
        medians[name] = med
        painted = f"{med['painted_ms']:10.0f}ms" if med["painted_ms"] is not None \
            else f"{'—':>10}  "
        extra = "".join(f"{med[k]:10.0f} " if med[k] is not None else f"{'—':>10} "
                        for k in ("discovery_ms", "page_ms"))
        print(f"{name:10}{painted}{med['page_painted_ms']:8.0f}ms"
              f"{med['platform_ms']:10.0f}ms{med['pss'] / 1024:10.1f}"
              f"{med['rss'] / 1024:10.1f}{med['cpu_ms']:10.0f}{med['processes']:7.0f} {extra}")
    print()
    for what, key, peer, peer_key, limit in TARGETS:
        if "app" in medians and peer in medians:
            ratio = medians["app"][key] / medians[peer][peer_key]
            note = "  (the page's own reports)" if key == "page_painted_ms" else ""
            print(f"{what:26} app/{peer:9} {ratio:5.2f}  (target <= {limit:.2f})  "
                  f"{verdict(ratio, limit)}{note}")
    for peer in PAINTED_PEERS:
        if "app" in medians and peer in medians:
            ratio = medians["app"]["painted_ms"] / medians[peer]["painted_ms"]
            print(f"{'exec -> platform painted':26} app/{peer:9} {ratio:5.2f}  (information)")
    for peer in BEACON_PEERS:
        if "app" in medians and peer in medians:
            ratio = medians["app"]["platform_ms"] / medians[peer]["platform_ms"]
            print(f"{'exec -> platform beacon':26} app/{peer:9} {ratio:5.2f}  (information)")
    if "app" in medians and "chromium" in medians:
        ratio = medians["app"]["pss"] / medians["chromium"]["pss"]
        print(f"{'summed PSS 3 s after':26} app/{'chromium':9} {ratio:5.2f}")
    if "app" in medians and "other" in medians:
        for what, key in (("exec -> platform painted", "painted_ms"),
                          ("exec -> page painted", "page_painted_ms"),
                          ("exec -> platform beacon", "platform_ms")):
            ratio = medians["app"][key] / medians["other"][key]
            # Run by run (each run starts both, one after the other): the
            # machine's pace drifts between runs more than between neighbours.
            diffs = [a[key] - o[key] for a, o in zip(results["app"], results["other"])]
            faster = sum(1 for d in diffs if d < 0)
            print(f"{what:26} app/{'other':9} {ratio:5.2f}  (the other build; run by run: "
                  f"median {statistics.median(diffs):+.0f} ms, "
                  f"app first in {faster} of {len(diffs)})")


def report_launcher(results):
    print()
    print("launcher alone, first run (medians)")
    print(f"{'':10}{'painted':>12}{'PSS MiB':>10}{'RSS MiB':>10}{'procs':>7}")
    medians = {}
    for name, runs in results.items():
        med = {key: statistics.median(r[key] for r in runs)
               for key in ("ready_ms", "pss", "rss", "processes")}
        medians[name] = med
        print(f"{name:10}{med['ready_ms']:10.0f}ms{med['pss'] / 1024:10.1f}"
              f"{med['rss'] / 1024:10.1f}{med['processes']:7.0f}")
    print()
    for what, key, limit in LAUNCHER_TARGETS:
        ratio = medians["app"][key] / medians["bare"][key]
        print(f"{what:26} app/{'bare':9} {ratio:5.2f}  (target <= {limit:.2f})  "
              f"{verdict(ratio, limit)}")
        if "bare-sw" in medians:
            print(f"{what:26} app/{'bare-sw':9} {medians['app'][key] / medians['bare-sw'][key]:5.2f}")


def report_cycles(samples):
    print()
    if samples is None or len(samples) < 7:
        print("open/close cycles: not measured")
        return
    after = samples[5:]
    rss = slope([s["rss"] for s in after])
    pss = slope([s["pss"] for s in after])
    # Processes that live through every cycle (the application, the network
    # process, a launcher that keeps its page): where a leak accumulates.
    lasting = set(after[0]["each"])
    for s in after[1:]:
        lasting &= set(s["each"])
    kept = slope([sum(s["each"][pid] for pid in lasting) for s in after])
    print(f"open/close cycles ({len(samples)}): growth per cycle after the first 5: "
          f"RSS {rss:+.0f} KiB, PSS {pss:+.0f} KiB  (target <= {GROWTH_TARGET_KIB} KiB)  "
          f"{'ok' if rss <= GROWTH_TARGET_KIB else 'MISSED'}")
    print(f"  of which the {len(lasting)} processes present in every cycle: RSS {kept:+.0f} KiB")
    back = [s["back_ms"] for s in samples if s.get("back_ms") is not None]
    if back:
        print(f"  launcher painted again after the close: median {statistics.median(back):.0f} ms"
              f" (max {max(back):.0f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--compare", metavar="APP",
                        help="another build of the application, run beside in the platform "
                             "scenario as \"other\" (a change measured in the same run)")
    parser.add_argument("--chromium", default=shutil.which("chromium"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the page being ready and the memory sample")
    parser.add_argument("--cycle-settle", type=float, default=1.0,
                        help="seconds after each open and each close in the cycles")
    parser.add_argument("--scenarios", default="platform,launcher,cycles",
                        help="comma-separated: platform, launcher, cycles")
    parser.add_argument("--user", default="nobody" if os.geteuid() == 0 else None,
                        help="the unprivileged user every program runs as when the bench "
                             "runs as root (default nobody); '' runs them as root, Chromium "
                             "then without its sandbox")
    parser.add_argument("--trust", choices=("system", "seam"), default="system",
                        help="how the WebKit contenders trust the bench CA: in the system's "
                             "trust file (needs root) or through the CA seam")
    args = parser.parse_args()
    scenarios = set(args.scenarios.split(","))
    owner = None
    if args.user and os.geteuid() == 0:
        entry = pwd.getpwnam(args.user)
        owner = (entry.pw_uid, entry.pw_gid)
    if args.trust == "system" and (os.geteuid() != 0 or not os.path.isfile(SYSTEM_TRUST)):
        print(f"--trust system needs root and {SYSTEM_TRUST}: the CA seam is used")
        args.trust = "seam"
    for tool in ("Xvfb", "dbus-daemon", "openssl"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: start-up benchmark skipped")
            return 0

    folder = tempfile.mkdtemp(prefix="tavo-bench-tls-")
    xvfb, display = start_reporting(["Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"])
    bus, address = start_reporting(as_owner(owner) + [
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"])
    server = None
    try:
        if not display or not address:
            print("could not start Xvfb or dbus-daemon")
            return 1
        ca_file, cert, key, spki = make_certificates(folder)
        server = BenchServer(cert, key)
        env = {key: value for key, value in os.environ.items()
               if key != "WAYLAND_DISPLAY" and not key.startswith("TAVO_LORVAK_TEST_")}
        env.update(DISPLAY=":" + display, DBUS_SESSION_BUS_ADDRESS=address, GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        bundle = None
        if args.trust == "system":
            bundle = os.path.join(folder, "system-and-bench.pem")
            with open(SYSTEM_TRUST) as system, open(ca_file) as ca, \
                    open(bundle, "w") as out:
                out.write(system.read() + "\n" + ca.read())
            os.chmod(bundle, 0o644)
        bench = Bench(args, env, server, ca_file, spki, owner, bundle)
        trust = "in the system trust file" if bundle else "through the seam"
        print(f"programs run as {args.user if owner else 'the bench user'}; "
              f"WebKit contenders trust the CA {trust}")
        print(f"page {server.page_size / 1024:.0f} KiB at {server.base}lorvak/, "
              f"{args.runs} runs, memory {args.settle:g} s after")

        if "platform" in scenarios:
            contenders = ["app", "bare", "bare-sw"] + (["chromium"] if args.chromium else []) \
                + (["other"] if args.compare else [])
            if not args.chromium:
                print("chromium is not installed: its column is left out")
            results = {name: [] for name in contenders}
            for run in range(args.runs):
                order = contenders[run % len(contenders):] + contenders[:run % len(contenders)]
                for name in order:
                    outcome = bench.platform_run(name)
                    if outcome is None:
                        print(f"{name}: run {run + 1} never sent the beacon or never painted")
                        return 1
                    results[name].append(outcome)
                    painted = outcome["painted_ms"]
                    painted = f"{painted:7.0f} ms" if painted is not None else f"{'—':>7}   "
                    print(f"run {run + 1} {name:9} painted {painted}  "
                          f"page painted {outcome['page_painted_ms']:7.0f} ms  "
                          f"beacon {outcome['platform_ms']:7.0f} ms  "
                          f"PSS {outcome['pss'] / 1024:6.1f} MiB  "
                          f"RSS {outcome['rss'] / 1024:6.1f} MiB  "
                          f"CPU {outcome['cpu_ms']:6.0f} ms  procs {outcome['processes']}")
            report_platform(results)

        if "launcher" in scenarios:
            contenders = ["app", "bare", "bare-sw"]
            results = {name: [] for name in contenders}
            for run in range(args.runs):
                for name in contenders[run % 3:] + contenders[:run % 3]:
                    outcome = bench.launcher_run(name)
                    if outcome is None:
                        print(f"launcher {name}: run {run + 1} never painted")
                        return 1
                    results[name].append(outcome)
                    print(f"run {run + 1} launcher {name:7} painted {outcome['ready_ms']:7.0f} ms"
                          f"  PSS {outcome['pss'] / 1024:6.1f} MiB  "
                          f"RSS {outcome['rss'] / 1024:6.1f} MiB")
            report_launcher(results)

        if "cycles" in scenarios:
            report_cycles(bench.cycles(":" + display))
        return 0
    finally:
        if server is not None:
            server.stop()
        for process in (bus, xvfb):
            process.terminate()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
