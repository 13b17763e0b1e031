#!/usr/bin/env python3
"""Benchmark of the POSIX port against the tools a user would otherwise use.

Generates a distribution, copies it identically for each contender, and
runs, interleaved over several rounds with a `sync` before each timing:

  ours       the POSIX port: a rename per file within one file system, made
             durable before the report; elsewhere copies durable before any
             source goes
  mv+sync    `mv` into INCLUDE and LIB, the demo headers moved back, then
             `sync -f`: the shell's move with the same durability, the
             contender to beat
  cp+sync    `cp -p` into INCLUDE and LIB, `sync`, `rm` of the sources, the
             demo headers moved back: the shell peer of a copy with the same
             durability
  mv         a rename per file, not made durable
  floor      bench/floor.c: the same bytes written once, one `syncfs`, the
             sources removed from 16 threads, the demo headers moved back:
             the floor for a copy with the same durability

It runs them in the working directory's file system and, where root can
mount one, again on a journaled ext4 loop image, and with INCLUDE and LIB
on that image while the distribution stays here (another file system,
where a move must copy), and prints for each place
the median of the per-round ratios ours/peer (with their range), then
system calls per placed file (strace -c -f) and peak memory. The ratios are
the result.

    run_bench.py --program PATH [--quick] [--rounds N] [--dir DIR]
                 [--loop-ext4 auto|on|off]
"""
import argparse
import contextlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FULL = dict(headers=4000, header_kb=(1, 16), libraries=30, library_kb=(1024, 3072), rounds=5)
QUICK = dict(headers=400, header_kb=(1, 16), libraries=5, library_kb=(256, 1024), rounds=3)

PEERS = {
    "mv+sync": "mkdir -p INCLUDE LIB && mv -- *.h INCLUDE/ && mv -- *.lib LIB/"
               " && mv INCLUDE/showcase.h INCLUDE/plotdesk.h . && sync -f . INCLUDE/ LIB/",
    "cp+sync": "mkdir -p INCLUDE LIB && cp -p -- *.h INCLUDE/ && cp -p -- *.lib LIB/ && sync"
               " && rm -f -- *.h *.lib && mv INCLUDE/showcase.h INCLUDE/plotdesk.h .",
    "mv": "mkdir -p INCLUDE LIB && mv -- *.h INCLUDE/ && mv -- *.lib LIB/"
          " && mv INCLUDE/showcase.h INCLUDE/plotdesk.h .",
}
CONTENDERS = ["ours", "mv+sync", "cp+sync", "mv", "floor"]

FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")


def generate(directory, size):
    rng = random.Random(2026)
    os.makedirs(directory)

    def write(name, kilobytes):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(rng.randbytes(kilobytes * 1024))

    for i in range(size["headers"]):
        write(f"zv_part_{i:05}.h", rng.randint(*size["header_kb"]))
    for i in range(size["libraries"]):
        write(f"zv_lib_{i:02}.lib", rng.randint(*size["library_kb"]))
    write("showcase.h", 4)
    write("plotdesk.h", 4)
    return size["headers"] + size["libraries"] + 2


def build_floor(work):
    """Compiles the floor with the system's C compiler: it is a measuring
    tool, not part of the product, and this way the benchmark runs against
    any build of the installer without a build directory of its own."""
    os.makedirs(os.path.join(work, "bin"))
    floor = os.path.join(work, "bin", "floor")
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O2", "-std=gnu11", "-Wall", "-Wextra", "-Werror", "-pthread",
                    FLOOR_SOURCE, "-o", floor], check=True)
    return floor


def fresh_copy(master, work, name, targets_in=None):
    """A copy of the distribution named `name` in `work`; with `targets_in`,
    its INCLUDE and LIB are directories there, linked from the copy."""
    target = os.path.join(work, name)
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", master, target], check=True)
    if targets_in:
        for directory in ("INCLUDE", "LIB"):
            away = os.path.join(targets_in, f"{name}-{directory}")
            shutil.rmtree(away, ignore_errors=True)
            os.makedirs(away)
            os.symlink(away, os.path.join(target, directory))
    return target


def remove_copy(directory):
    for name in ("INCLUDE", "LIB"):
        link = os.path.join(directory, name)
        if os.path.islink(link):
            shutil.rmtree(os.path.realpath(link))
    shutil.rmtree(directory)


def commands(program, floor):
    own = {"ours": [program], "floor": [floor]}
    return {c: own[c] if c in own else ["sh", "-c", PEERS[c]] for c in CONTENDERS}


def timed_run(command, cwd):
    """Wall time of one run."""
    subprocess.run(["sync"], check=True)
    started = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise RuntimeError(f"{command} failed in {cwd}")
    return elapsed


def peak_memory(command, cwd, work):
    """Peak resident memory (KB) of one run, as GNU time reports it: a
    child's peak counts what it held before exec, so the small time
    program starts it rather than this Python process."""
    if not os.path.exists("/usr/bin/time"):
        return None
    report = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1])


def check_sorted(directory, placed):
    count = len(os.listdir(os.path.join(directory, "INCLUDE"))) + \
        len(os.listdir(os.path.join(directory, "LIB"))) + 2
    leftovers = [n for n in os.listdir(directory) if n.endswith((".h", ".lib"))]
    if count != placed or sorted(leftovers) != ["plotdesk.h", "showcase.h"]:
        raise RuntimeError(f"{directory} is not sorted: {count} placed, top holds {leftovers}")


def system_calls(command, cwd, work):
    if shutil.which("strace") is None:
        return None
    summary = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", summary] + command, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])  # % time, seconds, usecs/call, calls
    return None


def mount_of(path):
    """The /proc/mounts line (device, mount point, type, options) of the
    file system that holds `path`."""
    path = os.path.realpath(path)
    best = None
    with open("/proc/mounts") as f:
        for line in f:
            device, point, kind, options = line.split()[:4]
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and (best is None or len(point) >= len(best[1])):
                best = (device, point, kind, options)
    return best


def describe_place(path):
    """The file system under `path`, with what matters to a sync: whether
    ext4 keeps a journal there (jbd2 lists every journaled device) and
    whether it discards freed blocks."""
    found = mount_of(path)
    if found is None:
        return "unknown file system"
    device, point, kind, options = found
    traits = []
    if kind == "ext4":
        journals = os.listdir("/proc/fs/jbd2") if os.path.isdir("/proc/fs/jbd2") else []
        name = os.path.basename(device)
        traits.append("journal" if any(j.startswith(name + "-") for j in journals)
                      else "no journal")
    if "discard" in options.split(","):
        traits.append("discard")
    return f"{kind} at {point}" + (f" ({', '.join(traits)})" if traits else "")


def tree_bytes(directory):
    return sum(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory))


@contextlib.contextmanager
def journaled_ext4(work, capacity):
    """Mounts a fresh ext4 image with a journal, in its default mode, for as
    long as the block runs; yields its mount point, or the reason it could
    not be made. Inode tables and the journal are written by mkfs, so no
    background initialisation runs during the timings."""
    image, point = os.path.join(work, "ext4.img"), os.path.join(work, "ext4")
    if os.geteuid() != 0:
        yield None, "needs root to mount a loop image"
        return
    if shutil.which("mkfs.ext4") is None:
        yield None, "mkfs.ext4 is not installed"
        return
    os.makedirs(point)
    with open(image, "wb") as f:
        f.truncate(capacity)
    step = subprocess.run(["mkfs.ext4", "-q", "-F", "-j", "-E",
                           "lazy_itable_init=0,lazy_journal_init=0", image],
                          capture_output=True, text=True)
    if step.returncode == 0:
        step = subprocess.run(["mount", "-o", "loop", image, point], capture_output=True,
                              text=True)
    if step.returncode != 0:
        said = step.stderr.strip() or "no reason given"
        yield None, f"cannot make or mount a loop image here ({said})"
        return
    try:
        yield point, None
    finally:
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)


def timed_rounds(master, place, commands_by_contender, placed, rounds, targets_in=None):
    """Each contender once per round, in an order that rotates from round
    to round; returns each contender's times, one per round."""
    contenders = list(commands_by_contender)
    times = {c: [] for c in contenders}
    for round_number in range(rounds):
        shift = round_number % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            directory = fresh_copy(master, place, contender, targets_in)
            times[contender].append(timed_run(commands_by_contender[contender], directory))
            check_sorted(directory, placed)
            remove_copy(directory)
    return times


def ratios_to(times, peer):
    return [o / p for o, p in zip(times["ours"], times[peer])]


def ratio_text(ratios):
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def print_place(name, description, times):
    print(f"\n{name}: {description}")
    print(f"{'contender':10} {'median s':>9}  {'ours/peer, median (min-max)'}")
    for contender in CONTENDERS:
        print(f"{contender:10} {statistics.median(times[contender]):9.3f}  "
              f"{ratio_text(ratios_to(times, contender))}")


def print_summary(results):
    peers = CONTENDERS[1:]
    print("\nmedians of per-round ratios (min-max)")
    print(f"{'place':16}" + "".join(f" {'ours/' + peer:>18}" for peer in peers))
    for name, times in results:
        print(f"{name:16}" + "".join(f" {ratio_text(ratios_to(times, peer)):>18}"
                                     for peer in peers))


def print_costs(master, work, commands_by_contender, placed):
    """System calls per placed file and peak memory, measured once: they do
    not depend on the place."""
    print(f"\n{'contender':10} {'calls/file':>11} {'peak KB':>8}")
    for contender in CONTENDERS:
        command = commands_by_contender[contender]
        directory = fresh_copy(master, work, contender)
        calls = system_calls(command, directory, work)
        directory = fresh_copy(master, work, contender)
        peak = peak_memory(command, directory, work)
        shutil.rmtree(directory)
        per_file = f"{calls / placed:.1f}" if calls is not None else "n/a"
        print(f"{contender:10} {per_file:>11} {peak or 'n/a':>8}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--dir", default=None, help="where to work (default: a temporary dir)")
    parser.add_argument("--loop-ext4", choices=["auto", "on", "off"], default="auto",
                        help="also run on a journaled ext4 loop image: auto (where root can "
                             "mount one), on (fail where not), off")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    size = dict(QUICK if args.quick else FULL)
    if args.rounds:
        size["rounds"] = args.rounds

    work = tempfile.mkdtemp(prefix="zv-bench-", dir=args.dir)
    try:
        master = os.path.join(work, "master")
        placed = generate(master, size)
        commands_by_contender = commands(program, build_floor(work))
        print(f"distribution: {size['headers']} headers of {size['header_kb'][0]}-"
              f"{size['header_kb'][1]} KB, {size['libraries']} libraries of "
              f"{size['library_kb'][0]}-{size['library_kb'][1]} KB, 2 demo headers; "
              f"{size['rounds']} rounds")
        results = [("this disk", timed_rounds(master, work, commands_by_contender, placed,
                                              size["rounds"]))]
        print_place(results[0][0], describe_place(work), results[0][1])
        if args.loop_ext4 != "off":
            # The master, a contender's copy and that contender's copies of
            # it at once, with room to spare.
            capacity = 4 * tree_bytes(master) + (64 << 20)  # also the targets of the next place
            with journaled_ext4(work, capacity) as (point, reason):
                if point is None:
                    print(f"\next4 loop image: skipped, {reason}")
                    if args.loop_ext4 == "on":
                        return 1
                else:
                    loop_master = fresh_copy(master, point, "master")
                    results.append(("ext4 loop image", timed_rounds(
                        loop_master, point, commands_by_contender, placed, size["rounds"])))
                    print_place(results[-1][0], describe_place(point), results[-1][1])
                    shutil.rmtree(loop_master)
                    results.append(("targets on ext4", timed_rounds(
                        master, work, commands_by_contender, placed, size["rounds"], point)))
                    print_place(results[-1][0], f"the distribution on {describe_place(work)}, "
                                f"INCLUDE and LIB on {describe_place(point)}", results[-1][1])
        print_summary(results)
        print_costs(master, work, commands_by_contender, placed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
