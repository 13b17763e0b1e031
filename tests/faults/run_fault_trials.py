#!/usr/bin/env python3
"""Fault trials for the POSIX port: real system-call failures and kills,
injected with strace into the threaded program, each aimed at one file.

strace counts a call for injection per thread and, with -P, only the calls
on the path it is given. The program copies, proves and removes on threads
started for each phase, so the calls of one phase on one file are one
thread's; aimed at a file's path, the Nth call of each phase is the same
call in every run. Each family of calls is tried at the first, a middle
and the last of its calls on each file it is aimed at.

After an injected error: every original file's bytes exist complete under
its own name at the top or in its target; a target that existed before
holds its old bytes or the complete new ones; nothing is left behind; and
the family's own outcome holds (see Family.expect). After a kill: the
same, except that a staging file may remain; then a second run exits 0
and leaves exactly the tree a clean run leaves. Kills are also tried with
named staging files, in a mount namespace with an empty /proc.

    run_fault_trials.py --program PATH [--trial NAME] [--list] [--dir DIR]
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
                             outcome, parse_strace_log, places, save_as_an_editor_does,
                             staging_name)
from fixtures.without_proc import WITHOUT_PROC, outside_root, why_not_here  # noqa: E402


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
COPY_FAILS = "copy fails"  # the aimed file stays at the top, named; exit 1
SEARCH_NAMED = "search named"  # the failed search is named (or the run stops at the start); exit 1

# Files the faults are aimed at, relative to the start directory.
SOURCES = ["alpha.h", "showcase.h", "core.lib"]
TARGETS = ["INCLUDE/alpha.h", "INCLUDE/beta.h", "LIB/core.lib"]
STAGING_FILES = [os.path.relpath(staging_name(target)) for target in TARGETS]
REPLACED_STAGING = [os.path.relpath(staging_name(OLD_TARGET[0]))]
ANONYMOUS, NAMED = "anonymous staging", "named staging"


@dataclass
class Family:
    name: str
    call: str
    errno: str
    paths: list  # aimed at each; None: calls only the main thread makes
    expect: str = GENERIC
    # Where copies go through anonymous staging files, or named ones: the
    # family's errors are tried in the first mode given, its kills in each.
    modes: tuple = (ANONYMOUS, NAMED)
    every_call: bool = False  # every call, not only the first, a middle and the last
    # Only where the call works in a clean run: blocks are shared only on
    # some file systems, and elsewhere one failed call ends the trying.
    where_it_works: bool = False


# strace matches a path that the program gives, or an open file's path:
# the program names its sources relative to the start directory and all
# else by absolute path; a rename matches by its first path only.
FAMILIES = [
    Family("opening a source", "openat", "EACCES", SOURCES, COPY_FAILS),
    Family("opening a staging file", "openat", "EACCES", STAGING_FILES, COPY_FAILS,
           modes=(NAMED,)),
    Family("looking at a source", "newfstatat", "EIO", SOURCES),
    Family("looking at a target", "newfstatat", "EIO", TARGETS),
    Family("listing", "getdents64", "EIO", ["."], SEARCH_NAMED),
    Family("making a directory", "mkdir", "ENOSPC", ["LIB"]),
    Family("sharing blocks", "ioctl", "EIO", STAGING_FILES, modes=(NAMED,), where_it_works=True),
    Family("copying data", "copy_file_range", "ENOSPC", SOURCES, COPY_FAILS),
    Family("copying data", "copy_file_range", "EIO", SOURCES, COPY_FAILS),
    Family("copying times", "utimensat", "EIO", STAGING_FILES, COPY_FAILS, modes=(NAMED,)),
    Family("syncing a batch", "syncfs", "EIO", ["INCLUDE", "LIB"], BATCH_STAYS),
    Family("syncing a replaced target's new bytes", "fdatasync", "EIO", REPLACED_STAGING,
           COPY_FAILS, modes=(NAMED,)),
    Family("linking", "linkat", "ENOSPC", TARGETS, COPY_FAILS, modes=(ANONYMOUS,)),
    Family("replacing", "rename", "ENOSPC", REPLACED_STAGING, COPY_FAILS),
    Family("placing without replacing", "renameat2", "ENOSPC", STAGING_FILES, COPY_FAILS,
           modes=(NAMED,)),
    Family("moving a demo header back", "renameat2", "ENOSPC", ["showcase.h", "plotdesk.h"]),
    Family("unlinking", "unlink", "EACCES", SOURCES),
    Family("closing a source", "close", "EIO", SOURCES),
    Family("closing a copy", "close", "EIO", TARGETS, COPY_FAILS, modes=(NAMED,)),
    Family("changing directory", "chdir", "EACCES", [None], every_call=True),
]

# Copies go through named staging files where /proc is missing; the kills
# are tried in that mode too, in a mount namespace with an empty /proc
# (WITHOUT_PROC). strace runs outside it, so that it still sees the
# program's files.
NOT_INSTALLED = "Zorvalt was not installed: the current directory could not be read."


def fixture(base):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None, OLD_TARGET[0]: OLD_TARGET[1]})
    return top


def run(command, cwd):
    # LeakSanitizer cannot work under ptrace; the sanitizer build keeps its
    # other checks.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def strace(options, program, named_staging=False):
    """The command that runs the program under strace -f with `options`."""
    inner = [program]
    if named_staging:
        inner = WITHOUT_PROC + inner
    return ["strace", "-f", "-qq"] + options + inner


def aimed(path, top, named_staging=False):
    """strace's options that aim it at `path` of the fixture `top`: a
    source by its name, all else by absolute path; and, for a run in a
    namespace without /proc inside a chroot, by the name strace sees for
    the file once the program has it open (see outside_root)."""
    if path is None:
        return []
    options = ["-P", path if path in ORIGINALS or path == "." else os.path.join(top, path)]
    if named_staging and outside_root():
        options += ["-P", outside_root() + opened_path(path, top)]
    return options


def opened_path(path, top):
    """The absolute path of `path` of the fixture `top` as an open file's
    path reads: resolved where it exists, else its directory resolved (a
    file the run makes cannot be resolved before it)."""
    full = os.path.normpath(os.path.join(top, path))
    if os.path.exists(full):
        return os.path.realpath(full)
    return os.path.join(os.path.realpath(os.path.dirname(full)), os.path.basename(full))


def makes_such_calls(family, path, program, base, named_staging):
    """Whether a clean run, traced without aim, makes a call of `family`
    on `path` (as strace -y names its files, which ends in the path an
    open file reads): where an aimed trace caught none, this tells a call
    that runs here never make from an aim that misses."""
    top = fixture(base)
    opened = path and opened_path(path, top)
    trace = os.path.join(base, "unaimed.txt")
    run(strace(["-y", "-o", trace, "-e", f"trace={family.call}"], program, named_staging), top)
    shutil.rmtree(top)
    for _, _, call, args, result in parse_strace_log(trace):
        works = not family.where_it_works or result == "0"
        if call == family.call and works and (
                path is None or f"{opened}>" in args or f'{opened}"' in args or
                f'"{path}"' in args):
            return True
    return False


def calls_per_thread(family, path, program, base, named_staging):
    """How many calls of `family` on `path` the thread that makes most of
    them makes in a clean run, and the problems of that run: a run that
    failed counts no calls."""
    top = fixture(base)
    trace = os.path.join(base, "calls.txt")
    aim = aimed(path, top, named_staging)
    result = run(strace(["-o", trace, "-e", f"trace={family.call}"] + aim, program,
                        named_staging), top)
    shutil.rmtree(top)
    if result.returncode != 0:
        return 0, [f"the clean run that counts the calls gave exit code {result.returncode}: "
                   f"{result.stderr[-500:]!r}"]
    per_thread = {}
    with open(trace) as f:
        for line in f:
            match = re.match(r"(\d+) +(?:<\.\.\. )?(\w+)", line)
            works = not family.where_it_works or line.rstrip().endswith("= 0")
            if match and match.group(2) == family.call and "resumed>" not in line and works:
                per_thread[match.group(1)] = per_thread.get(match.group(1), 0) + 1
    return max(per_thread.values(), default=0), []


def choose_points(count):
    return sorted({1, (count + 1) // 2, count})


def check_nothing_lost(tree, allow_staging):
    return nothing_lost_problems(tree, ORIGINALS, OLD_TARGET, UNTOUCHED, allow_staging)


def check_report(result, tree, clean, before):
    """The clean tree with exit 0, or exit 1 with every displaced file named."""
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


def original_aimed_at(path):
    """The original whose copy a path of AIMS concerns."""
    name = os.path.basename(path)
    if STAGING.match(path):
        name = next(n for n in ORIGINALS if staging_name(places(n)[1]) == path)
    return name


def check_expected(family, path, result, tree, clean, before):
    """The outcome that an error of `family` aimed at `path` must have."""
    problems = check_report(result, tree, clean, before)
    if family.expect == GENERIC:
        return problems
    if family.expect == SEARCH_NAMED:
        named = NOT_INSTALLED in result.stderr or re.search(
            r"^(\*\.(h|lib): the search for files to place in|\S+\.h: not moved back from)",
            result.stderr, re.M)
        if result.returncode != 1 or not named:
            problems.append(f"a failed listing is not named, exit code {result.returncode}: "
                            f"{result.stderr!r}")
        return problems
    if family.expect == BATCH_STAYS:
        batch = [n for n in ORIGINALS if n.endswith(".h") == (path == "INCLUDE")]
    else:
        batch = [original_aimed_at(path)]
    if result.returncode != 1:
        problems.append(f"exit code {result.returncode}, expected 1")
    for name in batch:
        if tree.get(name) != ORIGINALS[name]:
            problems.append(f"{name} is not at the top, complete")
        if not re.search(rf"^(zorvalt-install: )?{re.escape(name)}: ", result.stderr, re.M):
            problems.append(f"{name} is not named in: {result.stderr!r}")
    return problems


def try_family(family, program, base, clean, before):
    """Every aimed point of `family`: its errors in its first mode, its
    kills in each. True when all that ran passed, None when none could run
    here."""
    modes = list(family.modes)
    reason = NAMED in modes and why_not_without_proc(program)
    if reason:
        print(f"SKIP {family.name} with named staging files: {reason}")
        modes.remove(NAMED)
    results = []
    for mode in modes:
        named = mode == NAMED
        kinds = ("error", "kill") if mode == family.modes[0] else ("kill",)
        for path in family.paths:
            count, problems = calls_per_thread(family, path, program, base, named)
            if problems:
                results.append(outcome(f"count {family.name} ({mode}): {family.call} calls"
                                       f" on {path}", problems))
                continue
            if count == 0 and makes_such_calls(family, path, program, base, named):
                results.append(outcome(f"aim {family.name} ({mode}): {family.call} calls on"
                                       f" {path}", ["a clean run makes them, but strace's aim "
                                                    "caught none"]))
                continue
            if count == 0:  # e.g. no kernel copy where blocks are shared
                print(f"SKIP {family.name} ({mode}) on {path}: a run here makes no such "
                      f"{family.call}")
                continue
            points = range(1, count + 1) if family.every_call else choose_points(count)
            for when in points:
                for kind in kinds:
                    results.append(try_point(family, path, when, kind, named, program, base,
                                             clean, before))
    return all(results) if results else None


def try_point(family, path, when, kind, named, program, base, clean, before):
    action = f"error={family.errno}" if kind == "error" else "signal=KILL"
    top = fixture(base)
    aim = aimed(path, top, named)
    log = os.path.join(base, "injected.txt")
    result = run(strace(["-o", log, "-e", f"trace={family.call}", "-e",
                         f"inject={family.call}:{action}:when={when}"] + aim, program, named), top)
    tree = read_tree(top, "")
    problems = check_nothing_lost(tree, allow_staging=kind == "kill")
    with open(log) as f:
        if ("INJECTED" if kind == "error" else "killed by SIGKILL") not in f.read():
            problems.append("the fault was never injected")
    if kind == "error":
        problems += check_expected(family, path, result, tree, clean, before)
    else:
        again = run(WITHOUT_PROC + [program] if named else [program], top)
        if again.returncode != 0 or read_tree(top, "") != clean:
            problems.append(f"the second run gave exit code {again.returncode} and paths "
                            f"{sorted(read_tree(top, ''))}, report {again.stderr!r}")
    shutil.rmtree(top)
    where = f" on {path}" if path else ""
    mode = NAMED if named else ANONYMOUS
    return outcome(f"{kind:5} {family.name} ({mode}): {family.call} call {when}{where}, {action}",
                   problems)


def why_not_without_proc(program):
    """None where `program` can run without /proc here; otherwise why not."""
    with open(program, "rb") as f:
        if b"__asan_init" in f.read():
            return "the sanitizer needs /proc"
    return why_not_here()


def durable_order_problems(events, top):
    """Checks a clean run's trace: every original's removal comes after a
    successful file-system sync that completed after its copy was put in
    place, and a target that is replaced gets its new bytes synced by the
    thread that replaces it, before the rename."""
    problems, placed_at, last_sync, synced = [], {}, -1, set()
    for index, (thread, call, args, result) in enumerate(events):
        ok = result == "0"
        paths = re.findall(r'"([^"]*)"', args)
        if call == "syncfs" and ok:
            last_sync = index
        elif call == "fdatasync" and ok:
            synced.add(thread)
        elif call in ("linkat", "rename", "renameat2") and ok and paths:
            target = os.path.relpath(paths[-1], top)
            if STAGING.match(target):
                continue
            if call == "rename" and target == OLD_TARGET[0] and thread not in synced:
                problems.append(f"{target} was replaced before its new bytes were synced")
            placed_at[target] = index
        elif call == "unlink" and ok and paths and paths[0] in ORIGINALS:
            target = places(paths[0])[1]
            if target not in placed_at:
                problems.append(f"{paths[0]} was removed, but its copy was never placed")
            elif last_sync < placed_at[target]:
                problems.append(f"{paths[0]} was removed before a sync after its copy was placed")
    return problems


def durable_order(program, base):
    """A clean run's trace: each removal after a sync that followed the placement."""
    top = fixture(base)
    trace = os.path.join(base, "order.txt")
    run(strace(["-y", "-o", trace, "-e",
                "trace=linkat,rename,renameat2,unlink,syncfs,fdatasync"], program), top)
    events = [event[1:] for event in parse_strace_log(trace)]
    removed = sum(call == "unlink" for _, call, _, _ in events)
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
    # The sync is the main thread's: strace need not follow the workers.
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
    """Each copying thread is held at the first copy it opens in INCLUDE,
    right after it measured that header; meanwhile every header grows. A
    header measured before it grew is not placed, since its copy would miss
    the new line: it stays at the top, grown, and is named. Those measured
    after are placed with the new line."""
    top = fixture(base)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    process = subprocess.Popen(
        strace(["-o", "/dev/null", "-P", os.path.join(top, "INCLUDE"), "-e", "trace=openat",
                "-e", "inject=openat:delay_enter=1000000:when=1"], program),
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
    problems = [] if changed else [f"no header named as changed: {stderr!r}"]
    for name in headers:
        grown = ORIGINALS[name] + "one more line\n"
        place = name if name in changed else places(name)[name not in ("showcase.h", "plotdesk.h")]
        if tree.get(place) != grown:
            problems.append(f"{name}: its grown bytes are not where the report says")
    if process.returncode != 1:
        problems.append(f"exit code {process.returncode}, expected 1")
    return outcome("growth during a copy: the headers grow while the copies are held",
                   problems)


def identity_error_in_a_return(program, base):
    """An error while the return step identifies the copy of showcase.h this
    run placed: the header stays in INCLUDE, named with that error; exit
    code 1. strace follows only the main thread, which makes the return
    step's calls; the first look at "showcase.h" it makes is the return
    step's."""
    top = fixture(base)
    # The name as the program gives it: strace matches that text, and the
    # absolute path that it resolves it to.
    result = run(["strace", "-qq", "-o", "/dev/null", "-P", "showcase.h", "-e",
                  "trace=newfstatat", "-e", "inject=newfstatat:error=EIO:when=1", program], top)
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
        return None
    away = tempfile.mkdtemp(prefix="zv-include-", dir="/dev/shm")
    shutil.rmtree(away)
    shutil.move(os.path.join(top, "INCLUDE"), away)
    os.symlink(away, os.path.join(top, "INCLUDE"))
    trace = os.path.join(base, "across.txt")
    result = run(strace(["-y", "-o", trace, "-e", "trace=linkat,renameat2,unlink,syncfs"],
                        program), top)
    events = [event[1:] for event in parse_strace_log(trace)]
    os.remove(os.path.join(top, "INCLUDE"))
    shutil.move(away, os.path.join(top, "INCLUDE"))
    tree = read_tree(top, "")
    shutil.rmtree(top)
    problems = [] if result.returncode == 0 else [f"exit code {result.returncode}"]
    returning, placed, synced = False, set(), set()
    for _, call, args, value in events:
        # The return step begins with the rename that another file system refuses.
        returning = returning or (call == "renameat2" and value != "0")
        if not returning:
            continue
        name = re.search(r'"(showcase\.h|plotdesk\.h)"', args)
        if call in ("linkat", "renameat2") and value == "0":
            placed |= {n for n in ("showcase.h", "plotdesk.h") if f'"{top}/{n}"' in args}
        elif call == "syncfs" and f"<{top}>" in args and value == "0":
            synced |= placed
        elif call == "unlink" and name and name.group(1) not in synced:
            problems.append(f"{name.group(1)} left INCLUDE before its copy at the top was synced")
    if not synced >= {"showcase.h", "plotdesk.h"}:
        problems.append(f"the demo headers did not come back by a synced copy: {events[-12:]}")
    for name in ("showcase.h", "plotdesk.h"):
        if tree.get(name) != ORIGINALS[name] or "INCLUDE/" + name in tree:
            problems.append(f"{name} is not back at the top alone")
    return outcome("durable order across file systems: each demo header leaves INCLUDE after "
                   "its copy at the top is synced", problems)


@dataclass
class Trial:
    name: str
    # (program, base, clean, before) -> True when it passed, False when it
    # failed, None when it could not run here (it printed why)
    run: object


def combined(results):
    """A failure if any failed; skipped if none ran; otherwise passed."""
    ran = [result for result in results if result is not None]
    return all(ran) if ran else None


def family_trial(name):
    families = [f for f in FAMILIES if f.name == name]
    return Trial(name, lambda program, base, clean, before: combined(
        [try_family(f, program, base, clean, before) for f in families]))


TRIALS = [family_trial(name) for name in dict.fromkeys(f.name for f in FAMILIES)] + [
    Trial("durable order", lambda program, base, *_: durable_order(program, base)),
    Trial("durable order across file systems",
          lambda program, base, *_: durable_order_across_file_systems(program, base)),
    Trial("edits during the run", lambda program, base, *_: edits_during_the_run(program, base)),
    Trial("growth during a copy", lambda program, base, *_: growth_during_a_copy(program, base)),
    Trial("an identity error in a return step",
          lambda program, base, *_: identity_error_in_a_return(program, base)),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--trial", default="", help="run only the trial of this name")
    parser.add_argument("--list", action="store_true", help="print the names of the trials")
    parser.add_argument("--dir", default=None, help="where to make the fixtures")
    args = parser.parse_args()
    if args.list:
        print("\n".join(t.name for t in TRIALS))
        return 0
    program = os.path.abspath(args.program)
    if shutil.which("strace") is None:
        print("SKIP: strace is not installed")
        return 77
    chosen = [t for t in TRIALS if not args.trial or t.name == args.trial]
    if not chosen:
        print(f"no trial is named {args.trial!r}")
        return 1

    base = tempfile.mkdtemp(prefix="zv-faults-", dir=args.dir)
    try:
        top = fixture(base)
        if run([program], top).returncode != 0:
            print("FAIL: a clean run did not succeed")
            return 1
        clean = read_tree(top, "")
        before = read_tree(fixture(base), "")
        results = [t.run(program, base, clean, before) for t in chosen]
        passed, failed = results.count(True), results.count(False)
        print(f"fault trials: {passed} passed, {failed} failed, {results.count(None)} skipped")
        # 77: CTest's skip code (SKIP_RETURN_CODE), where nothing could run here.
        return 1 if failed else 0 if passed else 77
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
