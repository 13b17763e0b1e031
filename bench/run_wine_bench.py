#!/usr/bin/env python3
"""Benchmark of the Windows product under Wine against what a Windows user
would otherwise type.

Generates a distribution (fewer headers than the POSIX benchmark: Wine's
case-insensitive look-ups scan a whole directory for each new name, which
NTFS does not), copies it identically for each contender, and runs,
interleaved over several rounds with a `sync` before each timing:

  ours         the exe: a rename per file within one volume, the
               directories flushed once; elsewhere each copy flushed before
               its original goes
  move         `move` into INCLUDE and LIB, the demo headers moved back: a
               rename per file, the contender to beat
  xcopy+sync   Wine's `cmd` running `xcopy` into INCLUDE and LIB, a `sync`
               of the whole system, `del` of the sources, the demo headers
               moved back: a copy with the same durability as ours

It runs them with INCLUDE and LIB beside the distribution and again with
them on another file system (a tmpfs, where a move must copy).

It prints the median of the per-round ratios ours/peer (with their range),
the exe's flushes per placed file (strace on the Windows process and on the
wineserver) and its peak memory beside that of an idle Windows program.
The ratios are the result. A persistent wineserver serves every run, so
that Wine's start-up does not dominate.

    run_wine_bench.py --program EXE --wine WRAPPER [--quick] [--rounds N] [--dir DIR]

WRAPPER is the build's run-under-wine: its own prefix, no display (the box
returns at once), --start-server and --stop-server.
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from run_bench import (check_sorted, fresh_copy, generate, peak_memory, ratio_text, ratios_to,
                       timed_rounds)

FULL = dict(headers=1000, header_kb=(1, 16), libraries=10, library_kb=(512, 2048), rounds=5,
            memory_runs=3)
QUICK = dict(headers=150, header_kb=(1, 16), libraries=3, library_kb=(256, 1024), rounds=3,
             memory_runs=1)

CONTENDERS = ["ours", "move", "xcopy+sync"]

# Batch files for Wine's cmd; SYNC is the Unix path of sync, which cmd's
# `start /unix` runs as a Unix program.
BATCHES = {
    "xcopy+sync": ["mkdir INCLUDE", "mkdir LIB",
                   "xcopy /q /y /k *.h INCLUDE\\", "if errorlevel 1 exit /b 1",
                   "xcopy /q /y /k *.lib LIB\\", "if errorlevel 1 exit /b 1",
                   "start /wait /unix {sync}", "if errorlevel 1 exit /b 1",
                   "del /q *.h", "del /q *.lib",
                   # A copy back, which also crosses volumes.
                   "copy /y INCLUDE\\showcase.h . >nul", "del INCLUDE\\showcase.h",
                   "copy /y INCLUDE\\plotdesk.h . >nul", "del INCLUDE\\plotdesk.h"],
    "move": ["mkdir INCLUDE", "mkdir LIB", "move *.h INCLUDE", "move *.lib LIB",
             "move INCLUDE\\showcase.h .", "move INCLUDE\\plotdesk.h ."],
}

FLUSH_CALLS = ["fsync", "fdatasync", "syncfs", "sync", "sync_file_range"]
IDLE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_idle.c")


def windows_path(path):
    """The path as Wine's Z: drive (the Unix root) shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write_batches(work):
    sync = shutil.which("sync")
    if sync is None:
        raise RuntimeError("sync is not installed")
    paths = {}
    for contender, lines in BATCHES.items():
        paths[contender] = os.path.join(work, f"{contender.replace('+', '_')}.bat")
        with open(paths[contender], "w", newline="\r\n") as f:
            f.write("@echo off\n" + "\n".join(lines).format(sync=sync) + "\n")
    return paths


def commands(wine, program, batches):
    return {c: [wine, program] if c == "ours" else [wine, "cmd", "/c", windows_path(batches[c])]
            for c in CONTENDERS}


def server_pid(wine):
    """The persistent wineserver of the wrapper's headless prefix: its
    working directory is named after the prefix's device and inode."""
    prefix = subprocess.run([wine, "--headless-prefix"], capture_output=True, text=True,
                            check=True).stdout.strip()
    status = os.stat(prefix)
    suffix = f"/server-{status.st_dev:x}-{status.st_ino:x}"
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            with open(f"{proc}/comm") as f:
                if f.read().startswith("wineserver") and os.readlink(f"{proc}/cwd").endswith(
                        suffix):
                    return int(os.path.basename(proc))
        except OSError:
            continue
    return None


def count_flushes(log):
    pattern = re.compile(r"\b(" + "|".join(FLUSH_CALLS) + r")\(")
    with open(log) as f:
        return sum(1 for line in f if pattern.search(line))


def flushes(command, cwd, work, server):
    """The flushes of one run: those of the Windows process (and anything
    it starts), and those of the wineserver while it served the run; the
    server's are None when it could not be traced."""
    calls = "trace=" + ",".join(FLUSH_CALLS)
    process_log = os.path.join(work, "process.strace")
    server_log = os.path.join(work, "server.strace")
    tracer = None
    if server is not None:
        tracer = subprocess.Popen(["strace", "-f", "-p", str(server), "-o", server_log,
                                   "-e", calls], stderr=subprocess.PIPE, text=True)
        if "attached" not in tracer.stderr.readline():  # strace says when it holds it
            tracer.kill()
            tracer.wait()
            tracer = None
    # Only the traced calls stop the process (seccomp), so the run keeps
    # its pace; the server, joined while it runs, cannot be filtered so.
    subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-o", process_log, "-e", calls]
                   + command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    if tracer is None:
        return count_flushes(process_log), None
    tracer.terminate()
    tracer.wait()
    return count_flushes(process_log), count_flushes(server_log)


def build_idle(work):
    """The idle Windows program, built with the cross compiler as the
    product is (static, GUI subsystem); None where that compiler is
    missing."""
    compiler = shutil.which("i686-w64-mingw32-gcc")
    if compiler is None:
        return None
    idle = os.path.join(work, "bin", "idle.exe")
    os.makedirs(os.path.dirname(idle), exist_ok=True)
    subprocess.run([compiler, "-Os", "-Wall", "-Wextra", "-Werror", "-mwindows", "-static",
                    "-s", IDLE_SOURCE, "-o", idle], check=True)
    return idle


def warm_up(commands_by_contender, work):
    """Runs each contender once in an empty directory, untimed: a program's
    first start under a fresh server loads what later starts find ready
    (its DLLs read, the prefix's registry looked up)."""
    empty = os.path.join(work, "empty")
    for command in commands_by_contender.values():
        os.makedirs(empty)
        subprocess.run(command, cwd=empty, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(empty)


def median_peak(command, cwd_for_run, work, runs):
    """The median over `runs` runs of GNU time's peak resident memory (KB);
    `cwd_for_run()` gives each run its directory."""
    peaks = [peak_memory(command, cwd_for_run(), work) for _ in range(runs)]
    return None if None in peaks else statistics.median(peaks)


def print_costs(master, work, wine, command, placed, runs):
    directory = fresh_copy(master, work, "ours")
    if shutil.which("strace") is None:
        print("flushes per placed file: n/a (strace is not installed)")
    else:
        process, server = flushes(command, directory, work, server_pid(wine))
        check_sorted(directory, placed)
        server_text = f"{server / placed:.2f}" if server is not None else "n/a"
        print(f"flushes per placed file: {process / placed:.2f} in the Windows process "
              f"({process} for {placed} placed files), {server_text} in the wineserver")
    # Peak memory: the resident peak of the Windows process as GNU time
    # reports it, Wine's loader and DLLs included; the idle program shows
    # what of it is Wine's.
    ours = median_peak(command, lambda: fresh_copy(master, work, "ours"), work, runs)
    idle_program = build_idle(work)
    idle = median_peak([wine, idle_program], lambda: work, work, runs) if idle_program else None
    if ours is None:
        print("peak memory: n/a (GNU time is not installed)")
    elif idle is None:
        print(f"peak memory of the Windows process: {ours:.0f} KB (median of {runs}; no idle "
              "program to compare)")
    else:
        print(f"peak memory of the Windows process: {ours:.0f} KB, of an idle Windows program "
              f"{idle:.0f} KB (medians of {runs}); the difference {ours - idle:.0f} KB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="zorvalt-install.exe")
    parser.add_argument("--wine", required=True, help="the build's run-under-wine")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--dir", default=None, help="where to work (default: a temporary dir)")
    args = parser.parse_args()
    program, wine = os.path.abspath(args.program), os.path.abspath(args.wine)
    size = dict(QUICK if args.quick else FULL)
    if args.rounds:
        size["rounds"] = args.rounds

    work = tempfile.mkdtemp(prefix="zv-wine-bench-", dir=args.dir)
    subprocess.run([wine, "--start-server"], check=True)
    try:
        master = os.path.join(work, "master")
        placed = generate(master, size)
        commands_by_contender = commands(wine, program, write_batches(work))
        print(f"distribution: {size['headers']} headers of {size['header_kb'][0]}-"
              f"{size['header_kb'][1]} KB, {size['libraries']} libraries of "
              f"{size['library_kb'][0]}-{size['library_kb'][1]} KB, 2 demo headers; "
              f"{size['rounds']} rounds under Wine")
        warm_up(commands_by_contender, work)
        places = [("INCLUDE and LIB beside the distribution", None, CONTENDERS)]
        if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(work).st_dev:
            # Wine's `move` refuses another volume, as MoveFileEx does
            # without MOVEFILE_COPY_ALLOWED: a copy is the only peer there.
            elsewhere = tempfile.mkdtemp(prefix="zv-wine-bench-", dir="/dev/shm")
            places.append(("INCLUDE and LIB on another file system (a tmpfs)", elsewhere,
                           ["ours", "xcopy+sync"]))
        else:
            print("INCLUDE and LIB on another file system: skipped, no tmpfs at /dev/shm")
        for name, targets_in, contenders in places:
            times = timed_rounds(master, work, {c: commands_by_contender[c] for c in contenders},
                                 placed, size["rounds"], targets_in)
            print(f"\n{name}\n{'contender':11} {'median s':>9}  ours/peer, median (min-max)")
            for contender in contenders:
                print(f"{contender:11} {statistics.median(times[contender]):9.3f}  "
                      f"{ratio_text(ratios_to(times, contender))}")
            if targets_in:
                shutil.rmtree(targets_in, ignore_errors=True)
        print_costs(master, work, wine, commands_by_contender["ours"], placed,
                    size["memory_runs"])
    finally:
        subprocess.run([wine, "--stop-server"])
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
