#!/usr/bin/env python3
"""Start-up benchmark of the application against a minimal WebKitGTK window.

Each run starts one program cold (fresh home, caches and runtime folder) on a
private Xvfb display and D-Bus session, measures the time from the start of the
process to the launcher page's first DOMContentLoaded, waits for the page to
settle, and sums the memory (RSS, and PSS which counts shared pages once) of the
program and every process it started (WebKit's web and network processes, the
sandbox helpers). The application and the baseline alternate, run after run;
the report gives medians and the application/baseline ratios.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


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


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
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


def one_run(program, base_env, settle):
    home = tempfile.mkdtemp(prefix="tavo-bench-")
    try:
        env = dict(base_env)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                          ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(home, sub)
            os.makedirs(path, mode=0o700)
            env[name] = path
        ready_file = os.path.join(home, "ready")
        env["TAVO_LORVAK_TEST_BENCH_READY_FILE"] = ready_file
        started = time.monotonic_ns()
        process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        deadline = time.monotonic() + 90
        stamp = None
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(ready_file) as ready:
                    text = ready.read().strip()
                if text:
                    stamp = int(text)
                    break
            except OSError:
                pass
            time.sleep(0.005)
        memory = (0, 0)
        if stamp is not None:
            time.sleep(settle)
            memory = memory_kib(process_tree(process.pid))
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if stamp is None:
            return None
        return (stamp - started) / 1e6, memory[0], memory[1]
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds between DOMContentLoaded and the memory sample")
    args = parser.parse_args()
    for tool in ("Xvfb", "dbus-daemon"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: start-up benchmark skipped")
            return 0

    xvfb, display = start_reporting(["Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"])
    bus, address = start_reporting(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address={fd}"])
    try:
        if not display or not address:
            print("could not start Xvfb or dbus-daemon")
            return 1
        env = {key: value for key, value in os.environ.items() if key != "WAYLAND_DISPLAY"}
        env.update(DISPLAY=":" + display, DBUS_SESSION_BUS_ADDRESS=address, GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        results = {"app": [], "baseline": []}
        for run in range(args.runs):
            for name, program in (("app", args.app), ("baseline", args.baseline)):
                outcome = one_run(program, env, args.settle)
                if outcome is None:
                    print(f"{name}: run {run + 1} never reached DOMContentLoaded")
                    return 1
                results[name].append(outcome)
                print(f"run {run + 1} {name:8}  start {outcome[0]:8.1f} ms  "
                      f"RSS {outcome[1] / 1024:7.1f} MiB  PSS {outcome[2] / 1024:7.1f} MiB")
        medians = {name: [statistics.median(r[i] for r in runs) for i in range(3)]
                   for name, runs in results.items()}
        print()
        print(f"{'':10}{'start (ms)':>12}{'RSS (MiB)':>12}{'PSS (MiB)':>12}")
        for name in ("app", "baseline"):
            start, rss, pss = medians[name]
            print(f"{name:10}{start:12.1f}{rss / 1024:12.1f}{pss / 1024:12.1f}")
        app, base = medians["app"], medians["baseline"]
        print(f"{'ratio':10}{app[0] / base[0]:12.2f}{app[1] / base[1]:12.2f}{app[2] / base[2]:12.2f}")
        return 0
    finally:
        for process in (bus, xvfb):
            process.terminate()
            process.wait()


if __name__ == "__main__":
    sys.exit(main())
