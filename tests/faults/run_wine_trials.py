#!/usr/bin/env python3
"""Fault trials for the Windows build under Wine: real system-call failures
and kills, injected with strace into the Windows process (which reads,
writes and flushes the data) or into the wineserver (which opens, renames
and unlinks), a kill during a large replacing copy, and a full disk.

Each trial states its expected outcome: the file hit stays complete at the
top (and a replaced target keeps its old bytes), the report names it with
what did not happen, the exit code is 1, and every other file is placed as
in a clean run. After a kill nothing is lost, and a second run converges on
the clean tree with nothing left behind.

    run_wine_trials.py --program EXE --wine WRAPPER [--dir DIR]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import read_tree, shown_report, write_tree  # noqa: E402
from fixtures.trials import (STAGING, edits_kept_problems, nothing_lost_problems,  # noqa: E402
                             outcome, parse_strace_log, places, save_as_an_editor_does,
                             staging_name)

ORIGINALS = {
    "alpha.h": "alpha " * 30000,  # three reads of the 64 KiB copy buffer
    "beta.h": "beta " * 40,
    "showcase.h": "showcase demo " * 500,
    "core.lib": "core library " * 90000,
    "extra.lib": "extra library",
}
OLD_TARGET = ("INCLUDE/beta.h", "old beta")  # replaced by the run
UNTOUCHED = {"readme.txt": "read me"}

NOT_COPIED = "not copied to"
NOT_REMOVED = "but the original could not be removed"


@dataclass
class Trial:
    name: str
    side: str  # "process" (the Windows process) or "server" (the wineserver)
    call: str
    action: str  # strace's inject action
    path: str  # the -P path, relative to the fixture ("" for none); may name a staging file
    when: int
    hit: str = ""  # the original that must stay at the top, named in the report
    kind: str = NOT_COPIED  # what the report says did not happen to it


TRIALS = [
    Trial("read error in a source's first chunk", "process", "read", "error=EIO",
          "alpha.h", 1, "alpha.h"),
    # Wine takes a read error for the end of the file; the size check tells.
    Trial("read error in a source's second chunk", "process", "read", "error=EIO",
          "alpha.h", 2, "alpha.h"),
    Trial("write error in a copy", "process", "write", "error=ENOSPC",
          "<staging>INCLUDE/alpha.h", 2, "alpha.h"),
    Trial("flush error on a copy", "process", "fsync", "error=EIO",
          "<staging>INCLUDE/alpha.h", 1, "alpha.h"),
    Trial("refused replacement of a target", "server", "rename", "error=EACCES",
          "<staging>INCLUDE/beta.h", 1, "beta.h"),
    Trial("refused removal of an original", "server", "unlink", "error=EACCES",
          "alpha.h", 1, "alpha.h", NOT_REMOVED),
    Trial("refused opening of a source", "server", "openat", "error=EACCES",
          "<dosdevices>core.lib", 1, "core.lib"),
]


def fixture(base):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None, OLD_TARGET[0]: OLD_TARGET[1]})
    return top


def run(wine, program, cwd, prefix_command=(), env_extra=None):
    env = dict(os.environ, WINEDEBUG="-all,+relay", **(env_extra or {}))
    env.pop("DISPLAY", None)
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        result = subprocess.run(list(prefix_command) + [wine, program], cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
        err.seek(0)
        return result.returncode, err.read()


def report_of(stderr):
    shown = shown_report(stderr, "win32")
    return shown[1] if shown else ""


def server_pid(wine):
    """The persistent wineserver of the tests' headless prefix."""
    prefix = subprocess.run([wine, "--headless-prefix"], capture_output=True, text=True,
                            check=True).stdout.strip()
    status = os.stat(prefix)
    suffix = f"/server-{status.st_dev:x}-{status.st_ino:x}"
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            if open(f"{proc}/comm").read().startswith("wineserver") and \
                    os.readlink(f"{proc}/cwd").endswith(suffix):
                return int(os.path.basename(proc)), prefix
        except OSError:
            continue
    raise RuntimeError("no persistent wineserver runs for the tests' prefix")


def trace_path(trial, top, prefix):
    if trial.path.startswith("<staging>"):
        return staging_name(os.path.join(top, trial.path[len("<staging>"):]))
    if trial.path.startswith("<dosdevices>"):  # how the server names a file it opens
        return os.path.join(prefix, "dosdevices", "z:") + os.path.join(top, trial.path[12:])
    return os.path.join(top, trial.path) if trial.path else ""


def strace_options(call, action, when, path):
    options = ["-e", f"trace={call}", "-e", f"inject={call}:{action}:when={when}"]
    return options + (["-P", path] if path else [])


def attach_to_server(pid, options, log):
    """Starts strace on the running wineserver; returns once it holds it."""
    tracer = subprocess.Popen(["strace", "-f", "-p", str(pid), "-o", log] + options,
                              stderr=subprocess.PIPE, text=True)
    said = []
    while not said or ("attached" not in said[-1] and said[-1] != ""):
        said.append(tracer.stderr.readline())  # notes on -P paths may come first
    if "attached" not in said[-1]:
        tracer.kill()
        raise RuntimeError(f"strace could not attach to the wineserver: {said}")
    return tracer


def check_nothing_lost(tree, allow_staging):
    return nothing_lost_problems(tree, ORIGINALS, OLD_TARGET, UNTOUCHED, allow_staging)


def check_expected_outcome(trial, hit, rc, report, tree, clean):
    """The hit file stays at the top, complete, and is named; everything else
    is as a clean run leaves it; exit code 1."""
    problems = []
    expected = dict(clean)
    expected[hit] = ORIGINALS[hit]
    if trial.kind == NOT_COPIED:
        target = places(hit)[1]
        if target == OLD_TARGET[0]:
            expected[target] = OLD_TARGET[1]
        else:
            expected.pop(target, None)
    if tree != expected:
        differ = sorted(p for p in set(tree) | set(expected) if tree.get(p) != expected.get(p))
        problems.append(f"tree differs from the expected outcome at {differ}")
    if rc != 1:
        problems.append(f"exit code {rc}, expected 1")
    if not re.search(rf"^{re.escape(hit)}: [^\n]*{trial.kind}", report, re.M):
        problems.append(f"the report does not say {hit!r} was {trial.kind!r}: {report!r}")
    return problems


def run_injected(trial, wine, program, base, pid, prefix):
    top = fixture(base)
    path = trace_path(trial, top, prefix)
    options = strace_options(trial.call, trial.action, trial.when, path)
    log = os.path.join(base, "trace.txt")
    if trial.side == "server":
        tracer = attach_to_server(pid, options, log)
        try:
            rc, stderr = run(wine, program, top)
        finally:
            tracer.terminate()
            tracer.wait(timeout=30)
    else:
        rc, stderr = run(wine, program, top, ["strace", "-f", "-qq", "-o", log] + options)
    with open(log) as f:
        injected = sum("INJECTED" in line for line in f)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    return rc, report_of(stderr), tree, injected


def converge_after_kill(wine, program, top, clean):
    problems = check_nothing_lost(read_tree(top, ""), allow_staging=True)
    rc, stderr = run(wine, program, top)
    if rc != 0 or read_tree(top, "") != clean:
        problems.append(f"the second run gave exit code {rc}, paths "
                        f"{sorted(read_tree(top, ''))}, report {report_of(stderr)!r}")
    return problems


def kill_at_flush(name, wine, program, base, clean):
    """A kill at the flush of the copy of `name`: every copy is flushed once."""
    top = fixture(base)
    staging = staging_name(os.path.join(top, places(name)[1]))
    run(wine, program, top, ["strace", "-f", "-qq", "-o", "/dev/null", "-P", staging,
                             "-e", "trace=fsync", "-e", "inject=fsync:signal=KILL:when=1"])
    problems = converge_after_kill(wine, program, top, clean)
    shutil.rmtree(top)
    return problems


def kill_during_large_replacement(wine, program, base):
    """A kill while a 120 MB library replaces its old copy: the old copy
    stays whole, the original too, and a second run places it."""
    top = tempfile.mkdtemp(dir=base)
    os.makedirs(os.path.join(top, "LIB"))
    block = os.urandom(1 << 20)
    with open(os.path.join(top, "big.lib"), "wb") as f:
        for _ in range(120):
            f.write(block)
    write_tree(top, {"LIB/big.lib": "old library"})
    staging = staging_name(os.path.join(top, "LIB", "big.lib"))
    env = dict(os.environ, WINEDEBUG="-all")
    env.pop("DISPLAY", None)
    process = subprocess.Popen([wine, program], cwd=top, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(staging) and os.path.getsize(staging) > 30 << 20:
            break
        time.sleep(0.005)
    killed_at = os.path.getsize(staging) if os.path.exists(staging) else 0
    process.kill()
    process.wait()
    problems = []
    if killed_at == 0:
        problems.append("the kill came too late: no partial copy was seen")
    with open(os.path.join(top, "LIB", "big.lib"), "rb") as f:
        if f.read() != b"old library":
            problems.append("the old LIB/big.lib is not whole")
    if os.path.getsize(os.path.join(top, "big.lib")) != 120 << 20:
        problems.append("the original big.lib is not whole")
    rc, _ = run(wine, program, top)
    leftovers = [p for p in read_tree_names(top) if STAGING.match(p)]
    if rc != 0 or os.path.exists(os.path.join(top, "big.lib")) or leftovers or \
            os.path.getsize(os.path.join(top, "LIB", "big.lib")) != 120 << 20:
        problems.append(f"the second run gave exit code {rc}, staging files {leftovers}")
    shutil.rmtree(top)
    return problems, killed_at


def read_tree_names(top):
    return [os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs]


def full_disk(wine, program, base):
    """A copy that does not fit: the old target stays whole, nothing is
    left behind, the report says so. A text (why not) where no tmpfs can
    be mounted here."""
    mount = tempfile.mkdtemp(dir=base)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return mounted.stderr.strip() or f"mount gave exit code {mounted.returncode}"
    try:
        write_tree(mount, {"small.h": "small", "INCLUDE/": None,
                           "INCLUDE/big.h": "old " * 50000})
        with open(os.path.join(mount, "big.h"), "w") as f:
            f.write("new " * 150000)
        rc, stderr = run(wine, program, mount)
        tree = read_tree(mount, "")
        problems = []
        if tree.get("INCLUDE/big.h") != "old " * 50000 or tree.get("big.h") != "new " * 150000:
            problems.append("the old target or the original is not whole")
        report = report_of(stderr)
        # A copy made beside the big one may find the disk full too.
        small_placed = tree.get("INCLUDE/small.h") == "small" and "small.h" not in tree
        small_kept = tree.get("small.h") == "small" and "small.h: not copied" in report
        if not (small_placed or small_kept) or any(STAGING.match(p) for p in tree):
            problems.append(f"unexpected tree: {sorted(tree)}")
        if rc != 1 or not re.search(r"^big\.h: not copied to INCLUDE \(", report, re.M):
            problems.append(f"exit code {rc}, report {report!r}")
        return problems
    finally:
        subprocess.run(["umount", mount])


def edits_during_the_run(wine, program, base):
    """The run is held at the flush of the copy of showcase.h, while the
    other headers' copies are flushed and put in place and before any
    original goes; meanwhile one of them is saved anew by an editor and the
    other grows in place. Both edits must survive, named."""
    top = fixture(base)
    others = ["alpha.h", "beta.h"]
    env = dict(os.environ, WINEDEBUG="-all,+relay")
    env.pop("DISPLAY", None)
    held = staging_name(os.path.join(top, "INCLUDE", "showcase.h"))
    with tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", held, "-e", "trace=fsync", "-e",
             "inject=fsync:delay_enter=2000000:when=1", wine, program],
            cwd=top, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        copied = []
        deadline = time.monotonic() + 30
        while len(copied) < len(others) and time.monotonic() < deadline:
            tree = read_tree(top, "")
            copied = [n for n in others if tree.get("INCLUDE/" + n) == ORIGINALS[n]]
            time.sleep(0.01)
        edited = {}
        if len(copied) == len(others) and os.path.exists(held):
            edited = {"alpha.h": "saved anew", "beta.h": ORIGINALS["beta.h"] + "one more\n"}
            save_as_an_editor_does(os.path.join(top, "alpha.h"), edited["alpha.h"])
            with open(os.path.join(top, "beta.h"), "a") as f:
                f.write("one more\n")
        process.wait(timeout=60)
        err.seek(0)
        report = report_of(err.read())
    tree = read_tree(top, "")
    shutil.rmtree(top)
    if not edited:
        return ["the run was not caught between its copies"]
    return edits_kept_problems(tree, edited, report, process.returncode)


def traced_events(wine, program, top, base, pid):
    """A clean run's successful flushes (the Windows process), renames and
    unlinks (the wineserver), merged by time: [(call, args)]."""
    server_log, process_log = os.path.join(base, "server.txt"), os.path.join(base, "process.txt")
    tracer = attach_to_server(pid, ["-ttt", "-e", "trace=rename,unlink"], server_log)
    try:
        run(wine, program, top, ["strace", "-f", "-qq", "-ttt", "-y", "-o", process_log,
                                 "-e", "trace=fsync"])
    finally:
        tracer.terminate()
        tracer.wait(timeout=30)
    events = [(time, call, args) for log in (server_log, process_log)
              for time, _, call, args, result in parse_strace_log(log) if result == "0"]
    return [(call, args) for _, call, args in sorted(events)]


def durable_order(wine, program, base, pid):
    """Checks a clean run's traces: each copy is flushed before it is put in
    place (with write-through), and each original is removed after that."""
    top = fixture(base)
    events = traced_events(wine, program, top, base, pid)
    shutil.rmtree(top)
    flushed, placed, problems, removed = set(), {}, [], 0
    for call, args in events:
        if call == "fsync" and f"{top}/" in args:
            flushed.add(re.search(r"<([^>]*)>", args).group(1))
        elif call == "rename" and f"{top}/" in args:
            staging, target = re.findall(r'"([^"]*)"', args)
            if not STAGING.match(staging):
                continue  # a demo header moved back
            name = os.path.basename(target)
            placed[name] = staging in flushed
            if not placed[name]:
                problems.append(f"{name} was put in place before it was flushed")
        elif call == "unlink" and os.path.dirname(args.strip('"')) == top:
            name = os.path.basename(args.strip('"'))
            removed += name in ORIGINALS
            if name in ORIGINALS and not placed.get(name):
                problems.append(f"{name} was removed before its flushed copy was in place")
    if removed != len(ORIGINALS):
        problems.append(f"{removed} originals were removed in the traced run, "
                        f"expected {len(ORIGINALS)}")
    return problems, removed


def durable_order_across_volumes(wine, program, base, pid):
    """INCLUDE on another file system (a tmpfs): the demo header comes back
    by a copy flushed and put in place at the top before its original in
    INCLUDE is removed, not by the platform's own move, which removes it by
    name alone."""
    top = fixture(base)
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(top).st_dev:
        shutil.rmtree(top)
        return None
    away = tempfile.mkdtemp(prefix="zv-include-", dir="/dev/shm")
    shutil.rmtree(away)
    shutil.move(os.path.join(top, "INCLUDE"), away)
    os.symlink(away, os.path.join(top, "INCLUDE"))
    try:
        events = traced_events(wine, program, top, base, pid)
    finally:
        os.remove(os.path.join(top, "INCLUDE"))
        shutil.move(away, os.path.join(top, "INCLUDE"))
    tree = read_tree(top, "")
    shutil.rmtree(top)
    flushed, placed, problems = set(), set(), []
    for call, args in events:
        if call == "fsync":
            flushed.add(re.search(r"<([^>]*)>", args).group(1))
        elif call == "rename":
            # The server names files through the prefix's drive links.
            staging, target = map(os.path.realpath, re.findall(r'"([^"]*)"', args))
            if staging in flushed and target == f"{top}/showcase.h":
                placed.add(target)
        elif call == "unlink" and args.strip('"').endswith("/showcase.h") and \
                args.strip('"') != f"{top}/showcase.h" and f"{top}/showcase.h" not in placed:
            problems.append(f"showcase.h left INCLUDE before its flushed copy was in place: {args}")
    if f"{top}/showcase.h" not in placed:
        problems.append("showcase.h did not come back by a flushed copy")
    if tree.get("showcase.h") != ORIGINALS["showcase.h"] or "INCLUDE/showcase.h" in tree:
        problems.append("showcase.h is not back at the top alone")
    return problems


def injected_trial(trial):
    def run_trial(wine, program, base, clean, pid, prefix):
        rc, report, tree, injected = run_injected(trial, wine, program, base, pid, prefix)
        problems = [] if injected == 1 else [f"{injected} calls were hit, expected 1"]
        problems += check_nothing_lost(tree, allow_staging=False)
        problems += check_expected_outcome(trial, trial.hit, rc, report, tree, clean)
        return outcome(f"error {trial.name}: {trial.call} ({trial.side}), {trial.action}",
                       problems)
    return trial.name, run_trial


def durable_order_trial(wine, program, base, clean, pid, prefix):
    problems, removed = durable_order(wine, program, base, pid)
    return outcome(f"durable order: {removed} removals, each after its copy was flushed and put"
                   " in place", problems)


def durable_order_across_volumes_trial(wine, program, base, clean, pid, prefix):
    problems = durable_order_across_volumes(wine, program, base, pid)
    if problems is None:
        print("SKIP durable order across volumes: no tmpfs at /dev/shm elsewhere")
        return None
    return outcome("durable order across volumes: the demo header leaves INCLUDE after its"
                   " flushed copy is at the top", problems)


def kills_at_flushes_trial(wine, program, base, clean, pid, prefix):
    return all([outcome(f"kill  at the flush of the copy of {name}",
                        kill_at_flush(name, wine, program, base, clean)) for name in ORIGINALS])


def edits_trial(wine, program, base, clean, pid, prefix):
    return outcome("edits during the run: one saved anew, one grown, while the run waits at a"
                   " flush", edits_during_the_run(wine, program, base))


def large_replacement_trial(wine, program, base, clean, pid, prefix):
    problems, killed_at = kill_during_large_replacement(wine, program, base)
    return outcome(f"kill  during a 120 MB replacing copy, at {killed_at >> 20} MB", problems)


def full_disk_trial(wine, program, base, clean, pid, prefix):
    problems = full_disk(wine, program, base)
    if isinstance(problems, str):
        print(f"SKIP full disk: cannot mount a tmpfs here (root can): {problems}")
        return None
    return outcome("error full disk: a 600 KB header on a 1 MB tmpfs", problems)


# name -> (wine, program, base, clean, server pid, prefix) -> True when it
# passed, False when it failed, None when it could not run here (it printed why)
TRIALS_BY_NAME = dict([injected_trial(trial) for trial in TRIALS] + [
    ("durable order", durable_order_trial),
    ("durable order across volumes", durable_order_across_volumes_trial),
    ("kills at each flush", kills_at_flushes_trial),
    ("edits during the run", edits_trial),
    ("a kill during a large replacing copy", large_replacement_trial),
    ("a full disk", full_disk_trial),
])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine", default="")
    parser.add_argument("--trial", default="", help="run only the trial of this name")
    parser.add_argument("--list", action="store_true", help="print the names of the trials")
    parser.add_argument("--dir", default=None, help="where to make the fixtures")
    args = parser.parse_args()
    if args.list:
        print("\n".join(TRIALS_BY_NAME))
        return 0
    chosen = [name for name in TRIALS_BY_NAME if not args.trial or name == args.trial]
    if not chosen:
        print(f"no trial is named {args.trial!r}")
        return 1
    program, wine = os.path.abspath(args.program), os.path.abspath(args.wine)
    if shutil.which("strace") is None:
        print("SKIP: strace is not installed")
        return 77
    pid, prefix = server_pid(wine)
    base = tempfile.mkdtemp(prefix="zv-wine-faults-", dir=args.dir)
    try:
        top = fixture(base)
        rc, _ = run(wine, program, top)
        clean = read_tree(top, "")
        shutil.rmtree(top)
        if rc != 0:
            print("FAIL: a clean run did not succeed")
            return 1
        results = [TRIALS_BY_NAME[name](wine, program, base, clean, pid, prefix)
                   for name in chosen]
    finally:
        shutil.rmtree(base, ignore_errors=True)
    passed, failed = results.count(True), results.count(False)
    print(f"wine fault trials: {passed} passed, {failed} failed, {results.count(None)} skipped")
    # 77: CTest's skip code (SKIP_RETURN_CODE), where nothing could run here.
    return 1 if failed else 0 if passed else 77


if __name__ == "__main__":
    sys.exit(main())
