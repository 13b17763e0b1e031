#!/usr/bin/env python3
"""Fault trials for the Windows build under Wine: real system-call failures
and kills, injected with strace into the Windows process (which reads,
writes and flushes the data) or into the wineserver (which opens, renames
and unlinks), a kill during a large replacing copy, and a full disk.

The trials of copies run with INCLUDE and LIB on another file system (a
tmpfs), where a rename cannot go; those of renames with them beside the
originals.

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
from fixtures.trees import (Skip, directories_elsewhere, move_elsewhere,  # noqa: E402
                            read_tree, shown_report, write_tree)
from fixtures.trials import (ANOTHER_PLACED, CHANGED, COPIES, ELSEWHERE,  # noqa: E402
                             NOT_COPIED_LINE, NOT_REMOVED_AFTER_RETURN_LINE, NOT_REMOVED_LINE,
                             RENAMES, STAGING, STILL_THERE, edits_kept_problems,
                             elsewhere_for_the_run, nothing_lost_problems, outcome,
                             parse_strace_log, places, removals_not_done_outcome, report_naming,
                             report_problems, save_as_an_editor_does, staging_name,
                             trial_fixture, tree_of, tree_problems, exit_status)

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
UNCONFIRMED = "but it could not be confirmed there"  # moved, and in place
FALLS_BACK = "falls back"  # a copy places it instead: the clean tree, exit code 0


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
    where: str = COPIES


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
    # The rename path: one rename each, confirmed at the target, and the
    # directories flushed once.
    Trial("refused rename of an original", "server", "rename", "error=ENOSPC",
          "<dosdevices>alpha.h", 1, "alpha.h", where=RENAMES),
    Trial("a rename refused across volumes", "server", "rename", "error=EXDEV",
          "<dosdevices>alpha.h", 1, "alpha.h", FALLS_BACK, where=RENAMES),
    Trial("error confirming a rename", "server", "openat", "error=EIO",
          "<dosdevices>INCLUDE/alpha.h", 1, "alpha.h", UNCONFIRMED, where=RENAMES),
    Trial("error flushing the renames", "process", "fsync", "error=EIO",
          "INCLUDE", 1, "alpha.h", UNCONFIRMED, where=RENAMES),
]


def fixture(base, where=RENAMES):
    """The trials' tree; on the copy path its INCLUDE and LIB are on
    another file system."""
    return trial_fixture(base, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None,
                                OLD_TARGET[0]: OLD_TARGET[1]}, where)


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


def trace_paths(trial, top, prefix):
    """The paths a trial aims at: as the program names the file, and with
    its directory resolved, as an open file's path reads (INCLUDE and LIB
    may be links to another file system)."""
    if not trial.path:
        return []
    if trial.path.startswith("<staging>"):
        named = staging_name(os.path.join(top, trial.path[len("<staging>"):]))
    elif trial.path.startswith("<dosdevices>"):  # how the server names a file it opens
        named = os.path.join(prefix, "dosdevices", "z:") + os.path.join(top, trial.path[12:])
    else:
        named = os.path.join(top, trial.path)
    resolved = os.path.join(os.path.realpath(os.path.dirname(named)), os.path.basename(named))
    return [named] + ([resolved] if resolved != named else [])


def strace_options(call, action, when, paths):
    options = ["-e", f"trace={call}", "-e", f"inject={call}:{action}:when={when}"]
    return options + [option for path in paths for option in ("-P", path)]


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
    if trial.kind == FALLS_BACK:
        return [] if tree == clean and rc == 0 else \
            [f"not placed by a copy instead: exit code {rc}, report {report!r}"]
    problems = []
    expected = dict(clean)
    if trial.kind != UNCONFIRMED:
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
    top = fixture(base, trial.where)
    paths = trace_paths(trial, top, prefix)
    options = strace_options(trial.call, trial.action, trial.when, paths)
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
    tree = tree_of(top)
    shutil.rmtree(top)
    return rc, report_of(stderr), tree, injected


def converge_after_kill(wine, program, top, clean):
    problems = check_nothing_lost(tree_of(top), allow_staging=True)
    rc, stderr = run(wine, program, top)
    if rc != 0 or tree_of(top) != clean:
        problems.append(f"the second run gave exit code {rc}, paths "
                        f"{sorted(tree_of(top))}, report {report_of(stderr)!r}")
    return problems


def kill_at_flush(name, wine, program, base, clean):
    """A kill at the flush of the copy of `name`: every copy is flushed once."""
    top = fixture(base, COPIES)
    staging = staging_name(os.path.join(os.path.realpath(os.path.join(top, places(name)[1]))))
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
    away = move_elsewhere(top, "LIB", ELSEWHERE["under"])  # where only a copy goes
    staging = staging_name(os.path.join(away, "big.lib"))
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
    """A copy that does not fit INCLUDE, on a 1 MB tmpfs of its own: the old
    target stays whole, nothing is left behind, the report says so."""
    top = tempfile.mkdtemp(dir=base)
    mount = tempfile.mkdtemp(dir=base)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return mounted.stderr.strip() or f"mount gave exit code {mounted.returncode}"
    try:
        write_tree(mount, {"big.h": "old " * 50000})
        os.symlink(mount, os.path.join(top, "INCLUDE"))
        write_tree(top, {"small.h": "small", "big.h": "new " * 225000})
        rc, stderr = run(wine, program, top)
        tree = tree_of(top)
        problems = []
        if tree.get("INCLUDE/big.h") != "old " * 50000 or tree.get("big.h") != "new " * 225000:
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


def full_disk_renames(wine, program, base):
    """Everything on a full 1 MB tmpfs: a rename writes no bytes, so every
    file is placed, a large one replacing its old copy."""
    mount = tempfile.mkdtemp(dir=base)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                      capture_output=True).returncode != 0:
        return None
    try:
        write_tree(mount, {"small.h": "small", "INCLUDE/": None,
                           "INCLUDE/big.h": "old " * 50000, "big.h": "new " * 150000})
        rc, stderr = run(wine, program, mount)
        tree = read_tree(mount, "")
        expected = {"INCLUDE/": None, "INCLUDE/big.h": "new " * 150000,
                    "INCLUDE/small.h": "small", "LIB/": None}
        if rc != 0 or tree != expected:
            return [f"exit code {rc}, paths {sorted(tree)}, report {report_of(stderr)!r}"]
        return []
    finally:
        subprocess.run(["umount", mount])


def edits_during_the_run(wine, program, base):
    """The run is held at the flush of the copy of showcase.h, while the
    other headers' copies are flushed and put in place and before any
    original goes; meanwhile one of them is saved anew by an editor and the
    other grows in place. Both edits must survive, named."""
    top = fixture(base, COPIES)
    others = ["alpha.h", "beta.h"]
    env = dict(os.environ, WINEDEBUG="-all,+relay")
    env.pop("DISPLAY", None)
    held = staging_name(os.path.join(os.path.realpath(os.path.join(top, "INCLUDE")),
                                     "showcase.h"))
    with tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", held, "-e", "trace=fsync", "-e",
             "inject=fsync:delay_enter=2000000:when=1", wine, program],
            cwd=top, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        copied = []
        deadline = time.monotonic() + 30
        while len(copied) < len(others) and time.monotonic() < deadline:
            tree = tree_of(top)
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
    tree = tree_of(top)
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
    """Checks a clean run's traces of copies: each copy is flushed before it
    is put in place, and each original is removed after that."""
    top = fixture(base, COPIES)
    events = traced_events(wine, program, top, base, pid)
    flushed, placed, problems, removed = set(), {}, [], 0
    for call, args in events:
        if call == "fsync":
            flushed.add(re.search(r"<([^>]*)>", args).group(1))
        elif call == "rename" and f"{top}/" in args:
            # The server names files through the prefix's drive links.
            staging, target = map(os.path.realpath, re.findall(r'"([^"]*)"', args))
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
    shutil.rmtree(top)
    if removed != len(ORIGINALS):
        problems.append(f"{removed} originals were removed in the traced run, "
                        f"expected {len(ORIGINALS)}")
    return problems, removed


def durable_renames(wine, program, base, pid):
    """Checks a clean run's traces of renames: every original is renamed
    into place, and each target directory is flushed after the last rename
    into it."""
    top = fixture(base)
    events = traced_events(wine, program, top, base, pid)
    shutil.rmtree(top)
    problems, renamed, flushed_after = [], {}, set()
    for call, args in events:
        if call == "rename" and f"{top}/" in args:
            source, target = (p.split(f"{top}/", 1)[-1] for p in re.findall(r'"([^"]*)"', args))
            if source in ORIGINALS and target == places(source)[1]:
                renamed[source] = target.split("/")[0]
                flushed_after.discard(renamed[source])
        elif call == "fsync":
            for directory in ("INCLUDE", "LIB"):
                if f"<{os.path.join(top, directory)}>" in args:
                    flushed_after.add(directory)
    if len(renamed) != len(ORIGINALS):
        problems.append(f"{len(renamed)} of {len(ORIGINALS)} originals were renamed into place")
    for directory in set(renamed.values()) - flushed_after:
        problems.append(f"{directory} was not flushed after the last rename into it")
    return problems, len(renamed)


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


def durable_renames_trial(wine, program, base, clean, pid, prefix):
    problems, renamed = durable_renames(wine, program, base, pid)
    return outcome(f"durable renames: {renamed} renames into place, each directory flushed after"
                   " them", problems)


def durable_order_across_volumes_trial(wine, program, base, clean, pid, prefix):
    problems = durable_order_across_volumes(wine, program, base, pid)
    if problems is None:
        raise Skip("no tmpfs at /dev/shm on another file system")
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


def full_disk_renames_trial(wine, program, base, clean, pid, prefix):
    problems = full_disk_renames(wine, program, base)
    if problems is None:
        raise Skip("cannot mount a tmpfs here (needs root)")
    return outcome("a full disk is no obstacle to renames: a 600 KB header on a full 1 MB tmpfs",
                   problems)


def full_disk_trial(wine, program, base, clean, pid, prefix):
    problems = full_disk(wine, program, base)
    if problems is None:
        raise Skip("cannot mount a tmpfs here (needs root)")
    return outcome("error full disk: a 900 KB header copied to a 1 MB tmpfs", problems)


# The trials below put INCLUDE and LIB on another file system (a tmpfs),
# where a move cannot be a rename: a copy is made, flushed and proven
# before its original goes, through staging files. The wineserver names a
# file it opens through the prefix's drive (server_path), and the file it
# renames or removes, and one the Windows process has open, by its real path.
ACROSS = ["INCLUDE", "LIB"]


def server_path(prefix, path):
    return os.path.join(prefix, "dosdevices", "z:") + path


def new_fixture(base, tree):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, tree)
    return top


def traced_run(wine, program, top, base, pid, server=(), process=()):
    """Runs the program in `top` with strace's `server` options on the
    wineserver and `process` options on the Windows process (either may be
    empty): (exit code, standard error, the server's trace, the process's)."""
    server_log, process_log = os.path.join(base, "server.txt"), os.path.join(base, "process.txt")
    for log in (server_log, process_log):
        open(log, "w").close()
    tracer = attach_to_server(pid, list(server), server_log) if server else None
    try:
        tracing = ["strace", "-f", "-qq", "-o", process_log] + list(process) if process else []
        rc, stderr = run(wine, program, top, tracing)
    finally:
        if tracer:
            tracer.terminate()
            tracer.wait(timeout=30)
    return rc, stderr, server_log, process_log


def injected_count(log):
    with open(log) as f:
        return sum("(INJECTED)" in line for line in f)


def outcome_problems(rc, stderr, expected_report, tree, expected_tree):
    """The report (as far as Wine's trace shows it), exit code 1 and the tree."""
    shown = shown_report(stderr, "win32")
    problems = report_problems(shown and shown[1], expected_report, bool(shown and shown[2]))
    if rc != 1:
        problems.append(f"exit code {rc}, expected 1")
    return problems + tree_problems(tree, expected_tree)


def wine_listing_order(names):
    """The order in which a search under Wine lists `names`: sorted without
    regard to case, names equal but for case in the order of their bytes."""
    return sorted(names, key=lambda name: (name.lower(), name))


def first_open_after_removal(log, path):
    """The count, among the wineserver's opens of `path`, of the first open
    after its removal (the server makes every open and removal)."""
    opens = 0
    removed = False
    for _, _, call, args, _ in parse_strace_log(log):
        if call == "unlink" and f'"{path}"' in args:
            removed = True
        elif call == "openat":
            opens += 1
            if removed:
                return opens
    return None


def failing_look_after_a_removal_trial(wine, program, base, clean, pid, prefix):
    """The removal of alpha.h is reported done by the server and yet does
    not happen, and the look that would tell (opening it to identify it)
    is refused: the removal is not confirmed, so alpha.h is named with that
    error and the exit code is 1. A traced run first tells which of the
    server's opens of alpha.h comes after its removal."""
    def run_aimed(injections):
        top = fixture(base)
        original = os.path.join(top, "alpha.h")
        server = ["-P", server_path(prefix, original), "-e", "trace=openat,unlink",
                  "-e", "inject=unlink:retval=0"] + injections
        with directories_elsewhere(top, ACROSS):
            rc, stderr, log, _ = traced_run(wine, program, top, base, pid, server=server)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        return rc, stderr, log, tree, original

    _, _, log, _, original = run_aimed([])
    when = first_open_after_removal(log, original)
    if when is None:
        return outcome("a failing look after a removal",
                       ["no open of alpha.h after its removal to aim at"])
    rc, stderr, log, tree, _ = run_aimed(["-e", f"inject=openat:error=EACCES:when={when}"])
    problems = [] if injected_count(log) == 2 else ["the removal and the look were not both hit"]
    problems += outcome_problems(rc, stderr, report_naming([NOT_REMOVED_LINE.format(
        "alpha.h", "INCLUDE", "Access denied")]), tree,
        dict(clean, **{"alpha.h": ORIGINALS["alpha.h"]}))
    return outcome("a failing look after a removal: the original is named, not taken for gone",
                   problems)


def phases_of(events):
    """The threads of a trace in the phases they ran in: a thread whose
    first call comes after the last call of every thread before it begins
    a new phase."""
    first, last = {}, {}
    for index, (_, thread, *_) in enumerate(events):
        first.setdefault(thread, index)
        last[thread] = index
    phases, end = [], -1
    for thread in sorted(first, key=first.get):
        if first[thread] > end:
            phases.append([])
        phases[-1].append(thread)
        end = max(end, last[thread])
    return phases


THREE_HEADERS = {"a.h": "header a\n", "b.h": "header b\n", "c.h": "header c\n"}
REMOVING_THREADS = 3  # RemovalThreadCount of the Windows build


def removals_that_did_not_happen_trial(wine, program, base, clean, pid, prefix):
    """The server reports every removal of an original done and removes
    nothing; each look the process makes at an original is held a while,
    so that the three removals run on the three removing threads at once.
    Each original is still there and must be named so."""
    top = new_fixture(base, {**THREE_HEADERS, "INCLUDE/": None, "LIB/": None})
    originals = [os.path.join(top, name) for name in THREE_HEADERS]
    server = [option for path in originals for option in ("-P", path)] + [
        "-e", "trace=unlink", "-e", "inject=unlink:retval=0"]
    process = [option for path in originals for option in ("-P", path)] + [
        "-e", "trace=statx", "-e", "inject=statx:delay_enter=200000"]
    with directories_elsewhere(top, ACROSS):
        rc, stderr, _, process_log = traced_run(wine, program, top, base, pid, server, process)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    expected = {"INCLUDE/": None, "LIB/": None, **THREE_HEADERS,
                **{"INCLUDE/" + name: contents for name, contents in THREE_HEADERS.items()}}
    problems = outcome_problems(rc, stderr, report_naming(
        [NOT_REMOVED_LINE.format(name, "INCLUDE", STILL_THERE)
         for name in wine_listing_order(THREE_HEADERS)]), tree, expected)
    removers = phases_of(parse_strace_log(process_log))[-1]
    return removals_not_done_outcome(problems, removers, REMOVING_THREADS)


REFUSED = {f"r{i:02}.h": f"refused {i}\n" for i in range(1, 13)}


def removal_problems_in_listing_order_trial(wine, program, base, clean, pid, prefix):
    """Twelve read-only originals, whose removal Windows refuses, spread
    over the removing threads; each look the process makes at the first in
    listing order is held a while, so that its removal ends last. The
    report still names them in listing order (Wine's trace shows its first
    lines, which must begin the expected text). Three runs."""
    problems = []
    order = wine_listing_order(REFUSED)
    for attempt in range(1, 4):
        top = new_fixture(base, {**REFUSED, "INCLUDE/": None, "LIB/": None})
        for name in REFUSED:
            os.chmod(os.path.join(top, name), 0o444)
        process = ["-P", os.path.join(top, order[0]), "-e", "trace=statx",
                   "-e", "inject=statx:delay_enter=300000"]
        with directories_elsewhere(top, ACROSS):
            rc, stderr, _, _ = traced_run(wine, program, top, base, pid, process=process)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        expected = {"INCLUDE/": None, "LIB/": None, **REFUSED,
                    **{"INCLUDE/" + name: contents for name, contents in REFUSED.items()}}
        problems += [f"run {attempt}: {problem}" for problem in outcome_problems(
            rc, stderr, report_naming([NOT_REMOVED_LINE.format(name, "INCLUDE", "Access denied")
                                       for name in order]), tree, expected)]
    return outcome("removal problems in listing order, the first one's removal held: three runs",
                   problems)


def demo_header_whose_removal_did_not_happen_trial(wine, program, base, clean, pid, prefix):
    """The demo header comes back from an INCLUDE on another file system;
    the server reports the removal of its original there done and removes
    nothing: it must be named as still there."""
    top = fixture(base)
    with directories_elsewhere(top, ACROSS) as aways:
        server = ["-P", os.path.join(aways["INCLUDE"], "showcase.h"), "-e", "trace=unlink",
                  "-e", "inject=unlink:retval=0"]
        rc, stderr, log, _ = traced_run(wine, program, top, base, pid, server=server)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = [] if injected_count(log) == 1 else ["the removal was not hit once"]
    problems += outcome_problems(rc, stderr, report_naming([NOT_REMOVED_AFTER_RETURN_LINE.format(
        "showcase.h", "INCLUDE", STILL_THERE)]), tree,
        dict(clean, **{"INCLUDE/showcase.h": ORIGINALS["showcase.h"]}))
    return outcome("a demo header copied back whose removal did not happen is named", problems)


def demo_header_saved_anew_while_copied_back_trial(wine, program, base, clean, pid, prefix):
    """The demo header comes back from an INCLUDE on another file system;
    the run is held at the flush of its copy at the top, and meanwhile its
    original in INCLUDE is saved anew by an editor: the proof sees it
    changed, and it stays in INCLUDE with the edit, named."""
    top = fixture(base)
    held = staging_name(os.path.join(top, "showcase.h"))
    edited = "showcase demo, saved anew while it came back\n"
    saved = False
    env = dict(os.environ, WINEDEBUG="-all,+relay")
    env.pop("DISPLAY", None)
    with directories_elsewhere(top, ACROSS), tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", held, "-e", "trace=fsync", "-e",
             "inject=fsync:delay_enter=1500000:when=1", wine, program],
            cwd=top, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 60
        while not saved and process.poll() is None and time.monotonic() < deadline:
            if os.path.exists(held):
                save_as_an_editor_does(os.path.join(top, "INCLUDE", "showcase.h"), edited)
                saved = True
            time.sleep(0.005)
        process.wait(timeout=120)
        err.seek(0)
        stderr = err.read()
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = [] if saved else ["the copy back was never seen while it was flushed"]
    problems += outcome_problems(process.returncode, stderr, report_naming(
        [NOT_REMOVED_AFTER_RETURN_LINE.format("showcase.h", "INCLUDE", CHANGED)]), tree,
        dict(clean, **{"INCLUDE/showcase.h": edited}))
    return outcome("a demo header saved anew while it is copied back stays, named", problems)


def staging_file_removed_at_second_attempt_trial(wine, program, base, clean, pid, prefix):
    """The replacement of INCLUDE/beta.h by its staging file is refused,
    and so is the first removal of that staging file: the second attempt
    (a handle that deletes on close) removes it, so it is neither left
    behind nor named as left; beta.h stays at the top, named."""
    top = fixture(base)
    with directories_elsewhere(top, ACROSS) as aways:
        staging = staging_name(os.path.join(aways["INCLUDE"], "beta.h"))
        server = ["-P", staging, "-e", "trace=rename,unlink",
                  "-e", "inject=rename:error=EACCES:when=1",
                  "-e", "inject=unlink:error=EACCES:when=1"]
        rc, stderr, log, _ = traced_run(wine, program, top, base, pid, server=server)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = [] if injected_count(log) == 2 else ["the replacement and the first removal were"
                                                    " not both hit"]
    problems += outcome_problems(rc, stderr, report_naming(
        ["beta.h: not copied to INCLUDE (Access denied)"]), tree,
        dict(clean, **{"beta.h": ORIGINALS["beta.h"], OLD_TARGET[0]: OLD_TARGET[1]}))
    return outcome("a staging file removed at the second attempt is not left behind", problems)


SPELLINGS = {"FOO.h": "upper\n", "Foo.h": "capital\n", "foo.h": "lower\n"}


def names_equal_but_for_case_trial(wine, program, base, clean, pid, prefix):
    """Three names INCLUDE takes for one, copied there: the one listed
    first is placed, and the others are never put over it; they stay at the
    top, named. The flush of the first one's copy is held a while: were they
    copied at once, the others would be placed before it and it over them.
    Two runs."""
    order = wine_listing_order(SPELLINGS)
    problems = []
    for attempt in (1, 2):
        top = new_fixture(base, {**SPELLINGS, "INCLUDE/": None, "LIB/": None})
        with directories_elsewhere(top, ACROSS) as aways:
            process = ["-P", staging_name(os.path.join(aways["INCLUDE"], order[0])),
                       "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000"]
            rc, stderr, _, log = traced_run(wine, program, top, base, pid, process=process)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        expected = {"INCLUDE/": None, "LIB/": None, "INCLUDE/" + order[0]: SPELLINGS[order[0]],
                    **{n: SPELLINGS[n] for n in order[1:]}}
        run_problems = []
        with open(log) as f:
            if "(DELAYED)" not in f.read():
                run_problems.append(f"the flush of the copy of {order[0]} was not held")
        run_problems += outcome_problems(rc, stderr, report_naming(
            [NOT_COPIED_LINE.format(name, "INCLUDE", ANOTHER_PLACED) for name in order[1:]]),
            tree, expected)
        problems += [f"run {attempt}: {problem}" for problem in run_problems]
    return outcome("names equal but for case: the one listed first is placed, never replaced",
                   problems)


# name -> (wine, program, base, clean, server pid, prefix) -> True when it
# passed, False when it failed, None when it could not run here (it printed why)
TRIALS_BY_NAME = dict([injected_trial(trial) for trial in TRIALS] + [
    ("durable order", durable_order_trial),
    ("durable renames", durable_renames_trial),
    ("durable order across volumes", durable_order_across_volumes_trial),
    ("kills at each flush", kills_at_flushes_trial),
    ("edits during the run", edits_trial),
    ("a kill during a large replacing copy", large_replacement_trial),
    ("a full disk", full_disk_trial),
    ("a full disk under renames", full_disk_renames_trial),
    ("a failing look after a removal", failing_look_after_a_removal_trial),
    ("removals that did not happen, on every removing thread",
     removals_that_did_not_happen_trial),
    ("removal problems in listing order", removal_problems_in_listing_order_trial),
    ("a demo header copied back whose removal did not happen",
     demo_header_whose_removal_did_not_happen_trial),
    ("a demo header saved anew while it is copied back",
     demo_header_saved_anew_while_copied_back_trial),
    ("a staging file removed at the second attempt", staging_file_removed_at_second_attempt_trial),
    ("names equal but for case: the one listed first is placed",
     names_equal_but_for_case_trial),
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
    with elsewhere_for_the_run():
        try:
            top = fixture(base)
            rc, _ = run(wine, program, top)
            clean = tree_of(top)
            shutil.rmtree(top)
            if rc != 0:
                print("FAIL: a clean run did not succeed")
                return 1
            passed = failed = skipped = 0
            for name in chosen:
                try:
                    if TRIALS_BY_NAME[name](wine, program, base, clean, pid, prefix):
                        passed += 1
                    else:
                        failed += 1
                except Skip as reason:
                    print(f"SKIP {name}: {reason}")
                    skipped += 1
        finally:
            shutil.rmtree(base, ignore_errors=True)
    return exit_status("wine fault trials", passed, failed, skipped)


if __name__ == "__main__":
    sys.exit(main())
