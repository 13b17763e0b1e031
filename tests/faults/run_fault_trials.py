#!/usr/bin/env python3
"""Fault trials for the POSIX port: real system-call failures and kills,
injected with strace, at the first, a middle and the last call of each
family of calls that a run makes.

After an injected error: every original file's bytes exist complete under
its own name at the top or in its target; a target that existed before
holds its old bytes or the complete new ones; nothing is left behind; and
either the run left the clean tree and exited 0, or it exited 1 with a
report naming every file not in its place (or the failed search for it).

After a kill: the same, except that a staging file may remain; then a
second run exits 0 and leaves exactly the tree a clean run leaves.

    run_fault_trials.py --program PATH [--dir DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import read_tree, write_tree  # noqa: E402
from fixtures.trials import (STAGING, edits_kept_problems, nothing_lost_problems,  # noqa: E402
                             outcome, places, save_as_an_editor_does)


# name -> contents; the sizes make the kernel's copy take a few calls.
ORIGINALS = {
    "alpha.h": "alpha " * 3000,
    "beta.h": "beta " * 40,
    "gamma.h": "",
    "showcase.h": "showcase demo " * 500,
    "plotdesk.h": "plotdesk demo",
    "core.lib": "core library " * 90000,
    "extra.lib": "extra library",
}
OLD_TARGET = ("INCLUDE/beta.h", "old beta")  # replaced by the run
UNTOUCHED = {"readme.txt": "read me"}

# What an injected error must lead to, beyond nothing lost or torn:
GENERIC = "generic"  # the clean tree and exit 0, or exit 1 with every displaced file named
BATCH_STAYS = "batch stays"  # every original of the synced batch stays at the top, named; exit 1
COPY_FAILS = "copy fails"  # the copied file stays at the top, named; exit 1
SEARCH_NAMED = "search named"  # the failed search is named (or the run stops at the start); exit 1


@dataclass
class Family:
    name: str
    call: str
    errno: str
    expect: str = GENERIC
    copy_fd: bool = False  # only calls on a copy's file descriptor
    every_call: bool = False  # every call, not only the first, a middle and the last


FAMILIES = [
    Family("opening", "openat", "EACCES"),
    Family("looking at a file", "newfstatat", "EIO"),
    Family("listing", "getdents64", "EIO", SEARCH_NAMED),
    Family("making a directory", "mkdir", "ENOSPC"),
    Family("sharing blocks", "ioctl", "EIO"),
    Family("copying data", "copy_file_range", "ENOSPC", COPY_FAILS, copy_fd=True),
    Family("copying data", "copy_file_range", "EIO", COPY_FAILS, copy_fd=True),
    Family("copying times", "utimensat", "EIO", COPY_FAILS, copy_fd=True),
    Family("syncing a batch", "syncfs", "EIO", BATCH_STAYS),
    Family("syncing a replaced target's new bytes", "fdatasync", "EIO", COPY_FAILS, copy_fd=True),
    Family("linking", "linkat", "ENOSPC"),
    Family("renaming", "renameat2", "ENOSPC"),
    Family("unlinking", "unlink", "EACCES"),
    Family("closing", "close", "EIO"),
    Family("closing a copy", "close", "EIO", COPY_FAILS, copy_fd=True),
    Family("changing directory", "chdir", "EACCES", every_call=True),
]

# Copies go through named staging files where /proc is missing; the kills
# are tried in that mode too, in a mount namespace with an empty /proc.
WITHOUT_PROC = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"]


def fixture(base):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None, OLD_TARGET[0]: OLD_TARGET[1]})
    return top


def run(command, cwd):
    # LeakSanitizer cannot work under ptrace; the sanitizer build keeps its
    # other checks.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def calls_of_a_run(program, base, prefix=()):
    """Numbers each traced call per system call, as strace's `when` counts
    them, and keeps those made after the run reads its start directory:
    {call: [(number, file name of a copy's descriptor or None)]}."""
    top = fixture(base)
    trace = os.path.join(base, "trace.txt")
    names = sorted({f.call for f in FAMILIES} | {"getcwd"})
    run(list(prefix) + ["strace", "-qq", "-y", "-o", trace, "-e", "trace=" + ",".join(names),
                        program], top)
    shutil.rmtree(top)
    # A copy's descriptor shows only its directory while the copy is
    # anonymous; the original it copies is the last one named before.
    copy_fd = re.compile(r"\d+<" + re.escape(top) + r"/(INCLUDE|LIB)/")
    original = re.compile(r'(?:"|' + re.escape(top) + r'/)(' +
                          "|".join(re.escape(n) for n in ORIGINALS) + r')[">]')
    counts, relevant, started, current = {}, {}, False, None
    with open(trace) as f:
        for line in f:
            match = re.match(r"(\w+)\(", line)
            if not match:
                continue
            name = match.group(1)
            counts[name] = counts.get(name, 0) + 1
            started = started or name == "getcwd"
            named = original.search(line)
            current = named.group(1) if named else current
            if started and name != "getcwd":
                copied = current if copy_fd.search(line) else None
                relevant.setdefault(name, []).append((counts[name], copied))
    return relevant


def choose_points(positions):
    return sorted({positions[0], positions[len(positions) // 2], positions[-1]})


def check_nothing_lost(tree, allow_staging):
    return nothing_lost_problems(tree, ORIGINALS, OLD_TARGET, UNTOUCHED, allow_staging)


NOT_INSTALLED = "Zorvalt was not installed: the current directory could not be read."


def check_report(result, tree, clean, before):
    if tree == clean and result.returncode == 0:
        return []
    if NOT_INSTALLED in result.stderr:
        # The run stopped before any step: nothing may have been touched.
        return [] if tree == before and result.returncode == 1 else \
            [f"stopped at the start, yet exit code {result.returncode}, paths {sorted(tree)}"]
    if result.returncode != 1:
        return [f"exit code {result.returncode} with tree differing from a clean run"]
    problems = []
    for name in ORIGINALS:
        final = [p for p in places(name) if p in clean][0]
        if tree.get(final) != ORIGINALS[name] or any(
                p in tree for p in places(name) if p != final):
            pattern = "*.h" if name.endswith(".h") else "*.lib"
            search_failed = f"\n{pattern}: the search for files to place in" in result.stderr
            if name not in result.stderr and not search_failed:
                problems.append(f"{name} is out of place but not named in: {result.stderr!r}")
    return problems


def durable_order_problems(events, top):
    """Checks a clean run's trace: every original's removal comes after a
    successful file-system sync issued after its copy was put in place, and
    a target that is replaced gets its new bytes synced before the rename."""
    problems, placed_at, last_sync, last_placement = [], {}, -1, -1
    synced_since_placement = False
    for index, (call, args, result) in enumerate(events):
        ok = result == "0"
        paths = re.findall(r'"([^"]*)"', args)
        if call in ("syncfs", "fsync", "fdatasync") and ok:
            if call != "fdatasync" or "INCLUDE" in args or "LIB" in args:
                last_sync = index if call != "fdatasync" else last_sync
                synced_since_placement = True
        elif call in ("linkat", "rename", "renameat2") and ok and paths:
            target = os.path.relpath(paths[-1], top)
            if STAGING.match(target):
                continue
            if call == "rename" and target == OLD_TARGET[0] and not synced_since_placement:
                problems.append(f"{target} was replaced before its new bytes were synced")
            placed_at[target] = index
            last_placement, synced_since_placement = index, False
        elif call == "unlink" and ok and paths and paths[0] in ORIGINALS:
            target = places(paths[0])[1]
            if target not in placed_at:
                problems.append(f"{paths[0]} was removed, but its copy was never placed")
            elif last_sync < placed_at[target]:
                problems.append(f"{paths[0]} was removed before a sync after its copy was placed")
    del last_placement
    return problems


def check_expected(family, copied, when, result, tree, clean, before):
    """The outcome that an error of `family` must have."""
    if family.expect == GENERIC:
        return check_report(result, tree, clean, before)
    if family.expect == SEARCH_NAMED:
        named = NOT_INSTALLED in result.stderr or re.search(
            r"^(\*\.(h|lib): the search for files to place in|\S+\.h: not moved back from)",
            result.stderr, re.M)
        problems = check_report(result, tree, clean, before)
        if result.returncode != 1 or not named:
            problems.append(f"a failed listing is not named, exit code {result.returncode}: "
                            f"{result.stderr!r}")
        return problems
    if family.expect == BATCH_STAYS:
        batch = [n for n in ORIGINALS if n.endswith(".h") == (when == 1)]
    else:
        batch = [copied]
    problems = [] if result.returncode == 1 else [f"exit code {result.returncode}, expected 1"]
    for name in batch:
        if tree.get(name) != ORIGINALS[name]:
            problems.append(f"{name} is not at the top, complete")
        if not re.search(rf"^(zorvalt-install: )?{re.escape(name)}: ", result.stderr, re.M):
            problems.append(f"{name} is not named in: {result.stderr!r}")
    return problems


def check_durable_order(program, base):
    top = fixture(base)
    trace = os.path.join(base, "order.txt")
    run(["strace", "-qq", "-y", "-o", trace, "-e",
         "trace=linkat,rename,renameat2,unlink,syncfs,fsync,fdatasync", program], top)
    with open(trace) as f:
        events = [m.groups() for m in map(re.compile(r"(\w+)\((.*)\) += (-?\d+)").match, f) if m]
    removed = sum(call == "unlink" for call, _, _ in events)
    shutil.rmtree(top)
    problems = durable_order_problems(events, top)
    if removed < len(ORIGINALS) - 2:
        problems.append(f"only {removed} originals were removed in the traced run")
    return outcome(f"durable order: {removed} removals, each after a sync that followed its "
                   "copy's placement", problems)


def edits_during_the_run(program, base):
    """The run is held at its first sync, after the headers are copied and
    before their originals go; meanwhile one header is saved anew by an
    editor and one grows in place. Both edits must survive, named."""
    top = fixture(base)
    edited = {"alpha.h": "alpha, edited", "beta.h": ORIGINALS["beta.h"] + "one more line\n"}
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    process = subprocess.Popen(
        ["strace", "-qq", "-o", "/dev/null", "-e", "trace=syncfs",
         "-e", "inject=syncfs:delay_enter=1500000:when=1", program],
        cwd=top, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    copies = [os.path.join(top, "INCLUDE", name) for name in ORIGINALS if name.endswith(".h")]
    while time.monotonic() < deadline and not all(os.path.exists(c) for c in copies):
        time.sleep(0.01)
    save_as_an_editor_does(os.path.join(top, "alpha.h"), edited["alpha.h"])
    with open(os.path.join(top, "beta.h"), "a") as f:
        f.write("one more line\n")
    _, stderr = process.communicate(timeout=60)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    return outcome("edits during the run: one saved anew, one grown, while the run waits at its"
                   " sync", edits_kept_problems(tree, edited, stderr, process.returncode))

def growth_during_a_copy(program, base):
    """The run is held right after it measured its first header and before
    it copies it (at the opening of the copy in INCLUDE); meanwhile every
    header grows. The first header is not placed: its copy would miss the
    new line. The others are measured later and placed with it."""
    top = fixture(base)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    process = subprocess.Popen(
        ["strace", "-qq", "-o", "/dev/null", "-P", os.path.join(top, "INCLUDE"),
         "-e", "trace=openat", "-e", "inject=openat:delay_enter=1000000:when=1", program],
        cwd=top, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    headers = [name for name in ORIGINALS if name.endswith(".h")]
    for name in headers:
        with open(os.path.join(top, name), "a") as f:
            f.write("one more line\n")
    _, stderr = process.communicate(timeout=60)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    changed = re.findall(r"^(?:zorvalt-install: )?(\S+): not copied to INCLUDE "
                         r"\(it changed while it was copied\)$", stderr, re.M)
    problems = [] if len(changed) == 1 else [f"not one header named as changed: {stderr!r}"]
    for name in headers:
        grown = ORIGINALS[name] + "one more line\n"
        if grown not in (tree.get(name), tree.get("INCLUDE/" + name)):
            problems.append(f"{name}: its grown bytes are nowhere complete")
    if changed and tree.get(changed[0]) != ORIGINALS[changed[0]] + "one more line\n":
        problems.append(f"{changed[0]} is not kept at the top with its new line")
    if process.returncode != 1:
        problems.append(f"exit code {process.returncode}, expected 1")
    return outcome("growth during a copy: the headers grow while the first copy is held",
                   problems)


def identity_error_in_a_return(program, base):
    """An error while the return step identifies the copy of showcase.h this
    run placed (strace aims it by name): the header stays in INCLUDE, named
    with that error; exit code 1."""
    top = fixture(base)
    trace = os.path.join(base, "identity.txt")
    # The name as the program gives it: strace matches that text, and the
    # absolute path that it resolves it to.
    aim = ["-P", "showcase.h", "-e", "trace=newfstatat,unlink"]
    run(["strace", "-qq", "-o", trace] + aim + [program], top)
    shutil.rmtree(top)
    with open(trace) as f:
        calls = [line for line in f if line.startswith(("newfstatat", "unlink"))]
    removed = next(i for i, line in enumerate(calls) if line.startswith("unlink"))
    # The first successful look at "showcase.h" after the original's removal
    # is the return step's, in INCLUDE.
    aimed = next(i for i in range(removed, len(calls)) if calls[i].startswith("newfstatat") and
                 '"showcase.h"' in calls[i] and calls[i].rstrip().endswith("= 0"))
    when = sum(line.startswith("newfstatat") for line in calls[:aimed + 1])
    top = fixture(base)
    result = run(["strace", "-qq", "-o", "/dev/null", "-P", "showcase.h",
                  "-e", "trace=newfstatat", "-e", f"inject=newfstatat:error=EIO:when={when}",
                  program], top)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = check_nothing_lost(tree, allow_staging=False)
    if tree.get("INCLUDE/showcase.h") != ORIGINALS["showcase.h"] or result.returncode != 1 or \
            "showcase.h: not moved back from INCLUDE (Input/output error)" not in result.stderr:
        problems.append(f"exit code {result.returncode}, report {result.stderr!r}")
    return outcome("error identifying the demo header's copy in its return step", problems)


def durable_order_across_file_systems(program, base):
    """INCLUDE on another file system (a tmpfs): the demo headers come back
    by a copy, and each original in INCLUDE goes only after a sync of the
    top's file system that followed its copy's placement there."""
    top = fixture(base)
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(top).st_dev:
        shutil.rmtree(top)
        print("SKIP durable order across file systems: no tmpfs at /dev/shm elsewhere")
        return True
    away = tempfile.mkdtemp(prefix="zv-include-", dir="/dev/shm")
    shutil.rmtree(away)
    shutil.move(os.path.join(top, "INCLUDE"), away)
    os.symlink(away, os.path.join(top, "INCLUDE"))
    trace = os.path.join(base, "across.txt")
    result = run(["strace", "-qq", "-y", "-o", trace, "-e",
                  "trace=chdir,linkat,renameat2,unlink,syncfs", program], top)
    with open(trace) as f:
        events = f.read().splitlines()
    os.remove(os.path.join(top, "INCLUDE"))
    shutil.move(away, os.path.join(top, "INCLUDE"))
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = [] if result.returncode == 0 else [f"exit code {result.returncode}"]
    returning, placed, synced = False, set(), set()
    for line in events:
        # The return step begins with the rename that another file system refuses.
        returning = returning or (line.startswith("renameat2") and "EXDEV" in line)
        if not returning:
            continue
        name = re.search(r'"(showcase\.h|plotdesk\.h)"', line)
        if line.startswith(("linkat", "renameat2")) and line.endswith("= 0"):
            placed |= {n for n in ("showcase.h", "plotdesk.h") if f'"{top}/{n}"' in line}
        elif line.startswith(f"syncfs(") and f"<{top}>" in line and line.endswith("= 0"):
            synced |= placed
        elif line.startswith("unlink") and name and name.group(1) not in synced:
            problems.append(f"{name.group(1)} left INCLUDE before its copy at the top was synced")
    if not synced >= {"showcase.h", "plotdesk.h"}:
        problems.append(f"the demo headers did not come back by a synced copy: {events[-12:]}")
    for name in ("showcase.h", "plotdesk.h"):
        if tree.get(name) != ORIGINALS[name] or "INCLUDE/" + name in tree:
            problems.append(f"{name} is not back at the top alone")
    return outcome("durable order across file systems: each demo header leaves INCLUDE after "
                   "its copy at the top is synced", problems)


def run_families(program, base, clean, before, counts, kinds, prefix=()):
    """Every family's chosen points, with an error and with a kill (`kinds`),
    the program run behind `prefix`."""
    relevant = calls_of_a_run(program, base, prefix)
    mode = " (named staging)" if prefix else ""
    for family in FAMILIES:
        calls = [(n, copy) for n, copy in relevant.get(family.call, [])
                 if copy or not family.copy_fd]
        if not calls:  # e.g. no kernel copy where blocks are shared
            print(f"SKIP {family.name}{mode}: a run here makes no such {family.call} call")
            continue
        positions = list(range(len(calls)))
        for position in positions if family.every_call else choose_points(positions):
            when, copied = calls[position]
            for kind in kinds:
                action = f"error={family.errno}" if kind == "error" else "signal=KILL"
                top = fixture(base)
                result = run(list(prefix) + ["strace", "-qq", "-o", "/dev/null", "-e",
                                             f"trace={family.call}", "-e",
                                             f"inject={family.call}:{action}:when={when}",
                                             program], top)
                tree = read_tree(top, "")
                problems = check_nothing_lost(tree, allow_staging=kind == "kill")
                if kind == "error":
                    problems += check_expected(family, copied, when, result, tree, clean, before)
                else:
                    again = run(list(prefix) + [program], top)
                    if again.returncode != 0 or read_tree(top, "") != clean:
                        problems.append(f"the second run gave exit code {again.returncode}"
                                        f" and paths {sorted(read_tree(top, ''))}, "
                                        f"report {again.stderr!r}")
                shutil.rmtree(top)
                label = (f"{kind:5} {family.name}{mode}: {family.call} call {position + 1} of "
                         f"{len(calls)}, {action}")
                counts[kind][0 if outcome(label, problems) else 1] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--dir", default=None, help="where to make the fixtures")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if shutil.which("strace") is None:
        print("SKIP: strace is not installed")
        return 77

    base = tempfile.mkdtemp(prefix="zv-faults-", dir=args.dir)
    try:
        top = fixture(base)
        if run([program], top).returncode != 0:
            print("FAIL: a clean run did not succeed")
            return 1
        clean = read_tree(top, "")
        before = read_tree(fixture(base), "")
        counts = {"error": [0, 0], "kill": [0, 0]}
        run_families(program, base, clean, before, counts, ("error", "kill"))
        if os.geteuid() == 0 and shutil.which("unshare") and \
                b"__asan_init" not in open(program, "rb").read():
            run_families(program, base, clean, before, counts, ("kill",), WITHOUT_PROC)
        else:
            print("SKIP kills with named staging files: an empty /proc needs root and unshare,"
                  " and the sanitizer needs /proc")
        own = [edits_during_the_run(program, base), growth_during_a_copy(program, base),
               check_durable_order(program, base), identity_error_in_a_return(program, base),
               durable_order_across_file_systems(program, base)]
        passed = counts["error"][0] + counts["kill"][0] + sum(own)
        failed = counts["error"][1] + counts["kill"][1] + own.count(False)
        print(f"fault trials: {counts['error'][0] + counts['error'][1]} error points, "
              f"{counts['kill'][0] + counts['kill'][1]} kill points")
        print(f"fault trials: {passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
