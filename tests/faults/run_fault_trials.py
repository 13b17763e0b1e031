#!/usr/bin/env python3
"""Fault trials for the POSIX port: real system-call failures and kills,
injected with strace into the threaded program, each aimed at one file.

Each family runs where its calls are made: on the rename path (INCLUDE and
LIB on the start directory's file system, where files are moved by
rename) or on the copy path (INCLUDE and LIB linked to a tmpfs, where they
are copied, made durable and their originals removed under the proof).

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
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import (Skip, chattr, directories_elsewhere, link_to, read_tree,  # noqa: E402
                            write_tree)
from fixtures.trials import (CHANGED, COPIES, NOT_COPIED_LINE,  # noqa: E402
                             NOT_REMOVED_AFTER_RETURN_LINE, NOT_REMOVED_LINE, RENAMES, STAGING,
                             STILL_THERE, edits_kept_problems, elsewhere_for_the_run,
                             listing_order, nothing_lost_problems, outcome, parse_strace_log,
                             paths_of, places, posix_report, removals_not_done_outcome,
                             report_naming, report_problems, save_as_an_editor_does, staging_name,
                             trial_fixture, tree_of, tree_problems, exit_status)
from fixtures.without_proc import WITHOUT_PROC, named_here, outside_root, why_not_here  # noqa: E402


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
FALLS_BACK = "falls back"  # a copy places what the rename could not: the clean tree, exit 0
MOVED_NAMED = "moved, named"  # the aimed file (or the synced batch) is in place, named; exit 1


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
    calls: tuple = ()  # only these calls, where the others serve another purpose
    # Only where the call works in a clean run: blocks are shared only on
    # some file systems, and elsewhere one failed call ends the trying.
    where_it_works: bool = False
    where: str = COPIES
    # Whether a clean run may make no such call here: then there is nothing
    # to try; any other family whose call a clean run does not make fails.
    may_be_absent: bool = False


# strace matches a path that the program gives, or an open file's path:
# the program names its sources relative to the start directory and all
# else by absolute path; a rename matches by its first path only.
FAMILIES = [
    # The first opening of a source is its copy's; a later one on the main
    # thread (the demo header copied back) holds the original for its
    # removal, which without it goes on by name.
    Family("opening a source", "openat", "EACCES", SOURCES, COPY_FAILS, calls=(1,)),
    Family("holding an original for its removal", "openat", "EACCES", ["showcase.h"],
           calls=(2,)),
    Family("opening a staging file", "openat", "EACCES", STAGING_FILES, COPY_FAILS,
           modes=(NAMED,)),
    Family("looking at a source", "newfstatat", "EIO", SOURCES),
    Family("looking at a target", "newfstatat", "EIO", TARGETS),
    Family("listing", "getdents64", "EIO", ["."], SEARCH_NAMED, where=RENAMES),
    Family("making a directory", "mkdirat", "ENOSPC", ["LIB"], where=RENAMES),
    Family("sharing blocks", "ioctl", "EIO", STAGING_FILES, modes=(NAMED,), where_it_works=True,
           may_be_absent=True),
    # Where blocks are shared, there is no kernel copy.
    Family("copying data", "copy_file_range", "ENOSPC", SOURCES, COPY_FAILS, may_be_absent=True),
    Family("copying data", "copy_file_range", "EIO", SOURCES, COPY_FAILS, may_be_absent=True),
    Family("copying times", "utimensat", "EIO", STAGING_FILES, COPY_FAILS, modes=(NAMED,)),
    Family("syncing a batch", "syncfs", "EIO", ["INCLUDE", "LIB"], BATCH_STAYS),
    Family("syncing a replaced target's new bytes", "fdatasync", "EIO", REPLACED_STAGING,
           COPY_FAILS, modes=(NAMED,)),
    Family("linking", "linkat", "ENOSPC", TARGETS, COPY_FAILS, modes=(ANONYMOUS,)),
    Family("replacing", "renameat", "ENOSPC", REPLACED_STAGING, COPY_FAILS),
    Family("placing without replacing", "renameat2", "ENOSPC", STAGING_FILES, COPY_FAILS,
           modes=(NAMED,)),
    Family("moving a demo header back", "renameat2", "ENOSPC", ["showcase.h", "plotdesk.h"],
           where=RENAMES),
    Family("unlinking", "unlink", "EACCES", SOURCES),
    Family("closing a source", "close", "EIO", SOURCES),
    Family("closing a copy", "close", "EIO", TARGETS, COPY_FAILS, modes=(NAMED,)),
    Family("changing directory", "fchdir", "EACCES", [None], every_call=True, where=RENAMES),
    # The rename path: a file is moved by one rename, looked at before and
    # confirmed at its target after, and the renames are synced once.
    # (A demo header is also looked at by the return step, on the main thread.)
    Family("looking at a source before its rename", "newfstatat", "EIO",
           ["alpha.h", "core.lib"], COPY_FAILS, modes=(ANONYMOUS,), where=RENAMES),
    Family("renaming into place", "renameat", "ENOSPC", SOURCES, COPY_FAILS, modes=(ANONYMOUS,),
           where=RENAMES),
    Family("a rename refused across file systems", "renameat", "EXDEV", SOURCES, FALLS_BACK,
           modes=(ANONYMOUS,), where=RENAMES),
    Family("confirming a rename", "newfstatat", "EIO", TARGETS, MOVED_NAMED, modes=(ANONYMOUS,),
           where=RENAMES),
    Family("syncing renames", "syncfs", "EIO", ["INCLUDE", "LIB"], MOVED_NAMED,
           modes=(ANONYMOUS,), where=RENAMES),
]

# Copies go through named staging files where /proc is missing; the kills
# are tried in that mode too, in a mount namespace with an empty /proc
# (WITHOUT_PROC). strace runs outside it, so that it still sees the
# program's files.
NOT_INSTALLED = "Zorvalt was not installed: the current directory could not be read."


def fixture(base, where=RENAMES):
    """The trials' tree; on the copy path its INCLUDE and LIB are on
    another file system."""
    return trial_fixture(base, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None,
                                OLD_TARGET[0]: OLD_TARGET[1]}, where)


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
    source by its name, all else by absolute path, as the program names it
    and as an open file's path reads (INCLUDE and LIB may be links to
    another file system, and a file made by the run cannot be resolved
    before it); and, for a run in a namespace without /proc inside a
    chroot, by the name strace sees for the file once the program has it
    open (see outside_root)."""
    if path is None:
        return []
    if path in ORIGINALS or path == ".":
        # Its open file reads as the name strace sees from outside the
        # namespace.
        outside = ["-P", outside_root() + opened_path(path, top)] \
            if named_staging and outside_root() else []
        return ["-P", path] + outside
    named = os.path.join(top, path)
    resolved = os.path.join(os.path.realpath(os.path.dirname(named)), os.path.basename(named))
    # The program names a path under the start directory relative to it.
    options = ["-P", named, "-P", path] + (["-P", resolved] if resolved != named else [])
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
    top = fixture(base, family.where)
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
    top = fixture(base, family.where)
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
    if family.expect == FALLS_BACK:
        if tree != clean or result.returncode != 0:
            problems.append(f"not placed by a copy instead: exit code {result.returncode}, "
                            f"report {result.stderr!r}")
        return problems
    if path in ("INCLUDE", "LIB"):  # a batch's sync
        batch = [n for n in ORIGINALS if n.endswith(".h") == (path == "INCLUDE")]
    else:
        batch = [original_aimed_at(path)]
    if result.returncode != 1:
        problems.append(f"exit code {result.returncode}, expected 1")
    for name in batch:
        # Moved and named, it is where a clean run puts it; else at the top.
        place = [p for p in places(name) if p in clean][0] if family.expect == MOVED_NAMED \
            else name
        if tree.get(place) != ORIGINALS[name]:
            problems.append(f"{name} is not complete at {place}")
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
            if count == 0 and family.may_be_absent and \
                    makes_such_calls(family, path, program, base, named):
                results.append(outcome(f"aim {family.name} ({mode}): {family.call} calls on"
                                       f" {path}", ["a clean run makes them, but strace's aim "
                                                    "caught none"]))
                continue
            if count == 0 and family.may_be_absent:
                print(f"SKIP {family.name} ({mode}) on {path}: a run here makes no such "
                      f"{family.call}")
                continue
            if count == 0:
                results.append(outcome(f"{family.name} ({mode}) on {path}", [
                    f"a clean run makes no {family.call} on it"]))
                continue
            points = range(1, count + 1) if family.every_call else \
                [c for c in family.calls if c <= count] or (() if family.calls else
                                                            choose_points(count))
            for when in points:
                for kind in kinds:
                    results.append(try_point(family, path, when, kind, named, program, base,
                                             clean, before))
    return all(results) if results else None


def try_point(family, path, when, kind, named, program, base, clean, before):
    action = f"error={family.errno}" if kind == "error" else "signal=KILL"
    top = fixture(base, family.where)
    aim = aimed(path, top, named)
    log = os.path.join(base, "injected.txt")
    result = run(strace(["-o", log, "-e", f"trace={family.call}", "-e",
                         f"inject={family.call}:{action}:when={when}"] + aim, program, named), top)
    tree = tree_of(top)
    problems = check_nothing_lost(tree, allow_staging=kind == "kill")
    with open(log) as f:
        if ("INJECTED" if kind == "error" else "killed by SIGKILL") not in f.read():
            problems.append("the fault was never injected")
    if kind == "error":
        problems += check_expected(family, path, result, tree, clean, before)
    else:
        again = run(WITHOUT_PROC + [program] if named else [program], top)
        if again.returncode != 0 or tree_of(top) != clean:
            problems.append(f"the second run gave exit code {again.returncode} and paths "
                            f"{sorted(tree_of(top))}, report {again.stderr!r}")
    shutil.rmtree(top)
    where = f" on {path}" if path else ""
    mode = family.where if family.where == RENAMES else NAMED if named else ANONYMOUS
    return outcome(f"{kind:5} {family.name} ({mode}): {family.call} call {when}{where}, {action}",
                   problems)


def why_not_without_proc(program):
    """None where `program` can run without /proc here; otherwise why not."""
    with open(program, "rb") as f:
        if b"__asan_init" in f.read():
            return "the sanitizer needs /proc"
    return why_not_here()


ANONYMOUS_FILE = "<an anonymous file>"


def synced_file(args, top, aways):
    """The file an fdatasync traced with -y synced, relative to the fixture
    `top` whose directories `aways` ({directory: where it is}) are on
    another file system; ANONYMOUS_FILE for a file without a name yet."""
    # A call another thread interrupted is joined from two lines, with a
    # space where they met.
    path, deleted = re.fullmatch(r"\d+<(.*)>(\(deleted\))?", args.strip()).groups()
    if deleted:
        return ANONYMOUS_FILE
    path = named_here(path)
    for directory, away in aways.items():
        if path.startswith(away + "/"):
            return os.path.join(directory, path[len(away) + 1:])
    return os.path.relpath(path, top)


def durable_order_problems(events, top, aways=None):
    """Checks a clean run's trace (traced with -y): every original's
    removal comes after a successful file-system sync that completed after
    its copy was put in place, and a target that is replaced gets its new
    bytes synced by the thread that replaces it, before the rename: its
    named staging file itself, or the anonymous file linked under that name."""
    problems, placed_at, last_sync, synced = [], {}, -1, set()
    for index, (thread, call, args, result) in enumerate(events):
        ok = result == "0"
        paths = [os.path.relpath(p, top) for p in paths_of(args, top)]
        if call == "syncfs" and ok:
            last_sync = index
        elif call == "fdatasync" and ok:
            synced.add((thread, synced_file(args, top, aways or {})))
        elif call in ("linkat", "renameat", "renameat2") and ok and paths:
            target = paths[-1]
            if STAGING.match(target):
                continue
            if call == "renameat" and target == OLD_TARGET[0] and \
                    not synced & {(thread, paths[0]), (thread, ANONYMOUS_FILE)}:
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
    top = fixture(base, COPIES)
    trace = os.path.join(base, "order.txt")
    run(strace(["-y", "-o", trace, "-e",
                "trace=linkat,renameat,renameat2,unlink,syncfs,fdatasync"], program), top)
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
    top = fixture(base, COPIES)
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
    tree = tree_of(top)
    shutil.rmtree(top)
    return outcome("edits during the run: one saved anew, one grown, while the run waits at its"
                   " sync", edits_kept_problems(tree, edited, stderr, process.returncode))


def growth_during_a_copy(program, base):
    """Each copying thread is held at the first header whose bytes it
    copies, after it measured that header; meanwhile every header grows. A
    header measured before it grew is not placed, since its copy would miss
    the new line: it stays at the top, grown, and is named. Those measured
    after are placed with the new line."""
    top = fixture(base, COPIES)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    aim = [option for name in ORIGINALS if name.endswith(".h") for option in ("-P", name)]
    process = subprocess.Popen(
        strace(["-o", "/dev/null"] + aim + ["-e", "trace=copy_file_range", "-e",
                                            "inject=copy_file_range:delay_enter=1000000:when=1"],
               program),
        cwd=top, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    headers = [name for name in ORIGINALS if name.endswith(".h")]
    for name in headers:
        with open(os.path.join(top, name), "a") as f:
            f.write("one more line\n")
    _, stderr = process.communicate(timeout=60)
    tree = tree_of(top)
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
    tree = tree_of(top)
    shutil.rmtree(top)
    problems = check_nothing_lost(tree, allow_staging=False)
    if tree.get("INCLUDE/showcase.h") != ORIGINALS["showcase.h"] or result.returncode != 1 or \
            "showcase.h: not moved back from INCLUDE (Input/output error)" not in result.stderr:
        problems.append(f"exit code {result.returncode}, report {result.stderr!r}")
    return outcome("error identifying the demo header's copy in its return step", problems)


# Holds a file open (or mapped, shared, and its descriptor closed) until a
# line comes on standard input, then writes through what it holds.
HOLDER = """
import mmap, os, sys
path, how = sys.argv[1:]
if how == "mapped":
    with open(path, "r+b") as f:
        mapping = mmap.mmap(f.fileno(), 0)
    print("held", flush=True)
    sys.stdin.readline()
    mapping[:6] = b"EDITED"
    mapping.flush()
    mapping.close()
else:
    held = os.open(path, os.O_WRONLY | os.O_APPEND)
    print("held", flush=True)
    sys.stdin.readline()
    os.write(held, b"written after the run\\n")
    os.close(held)
"""


def original_held(program, base, where, how):
    """alpha.h is held open (or mapped) by another process through the run,
    which writes through it after. A rename takes the file with it; on the
    copy path the original stays, named as in use, and keeps every write."""
    top = fixture(base, where)
    mode = "mapped" if how == "mapped" else "open"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(top, "alpha.h"), mode],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    problems = [] if holder.stdout.readline().strip() == "held" else ["the holder could not hold"]
    result = run([program], top)
    holder.communicate("go\n", timeout=30)
    tree = tree_of(top)
    shutil.rmtree(top)
    original = ORIGINALS["alpha.h"]
    written = "EDITED" + original[6:] if how == "mapped" else original + "written after the run\n"
    if where == RENAMES:
        if tree.get("INCLUDE/alpha.h") != written or result.returncode != 0:
            problems.append(f"the write did not follow the renamed file: exit code "
                            f"{result.returncode}, report {result.stderr!r}")
    else:
        named = "alpha.h: copied to INCLUDE, but the original could not be removed (it is in " \
            "use by another program)" in result.stderr
        if tree.get("alpha.h") != written or result.returncode != 1 or not named:
            problems.append(f"the original or its write is lost, or not named: exit code "
                            f"{result.returncode}, at the top {tree.get('alpha.h', '')[-30:]!r}, "
                            f"report {result.stderr!r}")
    return problems


def originals_held(program, base, how):
    return all([outcome(f"an original {how} by another process, on the path of {where}",
                        original_held(program, base, where, how)) for where in (RENAMES, COPIES)])


def start_directory_renamed(program, base, where):
    """The run is held at its first placement (a rename into place, or the
    sync of the first batch of copies) while its start directory is renamed
    and a fresh copy of the distribution is unpacked under the old name:
    the files of the renamed directory are placed in its own INCLUDE and
    LIB, and the fresh copy is not touched."""
    top = fixture(base, where)
    moved = top + ".moved"
    held = ["-P", "alpha.h", "-e", "trace=rename,renameat",
            "-e", "inject=rename,renameat:delay_enter=1000000:when=1"] if where == RENAMES else \
        ["-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=1000000:when=1"]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    log = os.path.join(base, "renamed.txt")
    process = subprocess.Popen(strace(["-o", log] + held, program), cwd=top, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    os.rename(top, moved)
    write_tree(top, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None, OLD_TARGET[0]: OLD_TARGET[1]})
    fresh = tree_of(top)
    _, stderr = process.communicate(timeout=60)
    with open(log) as f:
        problems = [] if "(DELAYED)" in f.read() else ["the run was not held at its placement"]
    if tree_of(top) != fresh:
        problems.append(f"the fresh copy under the old name was touched: {sorted(tree_of(top))}")
    return problems, moved, stderr, process.returncode


def start_directory_renamed_trial(program, base, clean):
    results = []
    for where in (RENAMES, COPIES):
        problems, moved, stderr, returncode = start_directory_renamed(program, base, where)
        if tree_of(moved) != clean or returncode != 0:
            problems.append(f"the renamed directory is not sorted: exit code {returncode}, "
                            f"paths {sorted(tree_of(moved))}, report {stderr!r}")
        shutil.rmtree(moved)
        results.append(outcome(f"a start directory renamed during the run, on the path of "
                               f"{where}: its own files placed in it, the new one untouched",
                               problems))
    return all(results)


def durable_renames(program, base):
    """A clean run's trace on the rename path: every original is renamed
    into place, and the last rename into each target directory comes before
    a successful sync of its file system, which comes before the report."""
    top = fixture(base)
    trace = os.path.join(base, "renames.txt")
    result = run(strace(["-y", "-o", trace, "-e", "trace=renameat,syncfs,write"], program), top)
    events = [event[1:] for event in parse_strace_log(trace)]
    shutil.rmtree(top)
    problems = [] if result.returncode == 0 else [f"exit code {result.returncode}"]
    renamed, synced = {}, {}
    for index, (_, call, args, value) in enumerate(events):
        paths = [os.path.relpath(p, top) for p in paths_of(args, top)]
        if call == "renameat" and value == "0" and paths and paths[0] in ORIGINALS:
            renamed[paths[0]] = index
        elif call == "syncfs" and value == "0":
            for directory in ("INCLUDE", "LIB"):
                if f"<{os.path.join(top, directory)}>" in args:
                    synced[directory] = index
        elif call == "write" and args.startswith("2<") and "successfully installed" in args:
            for name, at in renamed.items():
                directory = places(name)[1].split("/")[0]
                if synced.get(directory, -1) < at:
                    problems.append(f"{name} was renamed after the last sync of {directory}, "
                                    "or none followed it")
                if synced.get(directory, index) > index:
                    problems.append(f"the report came before {directory} was synced")
    sweeps = {n for n in renamed if places(n)[1].split("/")[0] in synced}
    if len(sweeps) != len(ORIGINALS) or not any(call == "write" for _, call, _, _ in events):
        problems.append(f"{len(renamed)} renames into place of {len(ORIGINALS)}, "
                        f"{len(sweeps)} of them synced, in: {events[-8:]}")
    return outcome("durable renames: every original renamed into place, synced before the "
                   "report", problems)


def durable_order_across_file_systems(program, base):
    """INCLUDE on another file system (a tmpfs): the demo headers come back
    by a copy, and each original in INCLUDE goes only after a sync of the
    top's file system that followed its copy's placement there."""
    top = fixture(base)
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(top).st_dev:
        shutil.rmtree(top)
        raise Skip("no tmpfs at /dev/shm on another file system")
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
    tree = tree_of(top)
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
            placed |= {n for n in ("showcase.h", "plotdesk.h")
                       if paths_of(args, top)[-1] == os.path.join(top, n)}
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


# The trials below put INCLUDE and LIB on another file system (a tmpfs),
# where a move cannot be a rename: a copy is made, made durable and proven
# before its original goes, through staging files.
ACROSS = ["INCLUDE", "LIB"]


def new_fixture(base, tree):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, tree)
    return top


def injected_count(log):
    with open(log) as f:
        return sum("(INJECTED)" in line for line in f)


def outcome_problems(result, expected_report, tree, expected_tree, exit_code=1):
    """The whole report, the exit code and the tree a run must leave."""
    problems = report_problems(posix_report(result.stderr), expected_report)
    if result.returncode != exit_code:
        problems.append(f"exit code {result.returncode}, expected {exit_code}")
    return problems + tree_problems(tree, expected_tree)


def first_look_after_removal(log, name):
    """From a trace of the calls on `name` (newfstatat and unlink): the
    count, among the calls of the thread that removed it, of its first look
    at `name` after the removal; None where another thread looks at it as
    often, so that an injection at that count would hit that one too."""
    events = parse_strace_log(log)
    removers = {thread for _, thread, call, _, result in events
                if call == "unlink" and result == "0"}
    if len(removers) != 1:
        return None
    remover, looks, removed, index = removers.pop(), {}, False, None
    for _, thread, call, _, _ in events:
        if call == "newfstatat":
            looks[thread] = looks.get(thread, 0) + 1
            if thread == remover and removed and index is None:
                index = looks[thread]
        elif call == "unlink" and thread == remover:
            removed = True
    if index is None or any(count >= index for thread, count in looks.items()
                            if thread != remover):
        return None
    return index


def failing_look_after_a_removal(program, base, clean):
    """After alpha.h is removed, the look that confirms it is gone fails
    with an error other than "not found" (EIO, EACCES): its removal is not
    confirmed, so it is named with that error and the exit code is 1. strace
    starts in a directory without the fixture's names, so that -P matches
    the name as the program gives it and not the calls on the open file
    that copies it; a clean traced run tells which look to aim at."""
    problems = []
    aim = ["-qq", "-P", "alpha.h", "-e", "trace=newfstatat,unlink"]
    for error, reason in (("EIO", "Input/output error"), ("EACCES", "Permission denied")):
        log = os.path.join(base, "looks.txt")
        top = fixture(base)
        with directories_elsewhere(top, ACROSS):
            run(["strace", "-f", "-o", log] + aim + ["env", "-C", top, program], base)
        shutil.rmtree(top)
        when = first_look_after_removal(log, "alpha.h")
        if when is None:
            problems.append(f"no look at alpha.h after its removal to aim at: {open(log).read()}")
            break
        top = fixture(base)
        with directories_elsewhere(top, ACROSS):
            result = run(["strace", "-f", "-o", log] + aim +
                         ["-e", f"inject=newfstatat:error={error}:when={when}",
                          "env", "-C", top, program], base)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        row = [] if injected_count(log) == 1 else ["the look was not hit once"]
        row += outcome_problems(result, report_naming([NOT_REMOVED_LINE.format(
            "alpha.h", "INCLUDE", reason)]), tree, clean)
        problems += [f"{error}: {problem}" for problem in row]
    return outcome("a failing look after a removal: the original is named, not taken for gone",
                   problems)


MANY_HEADERS = {f"h{i:02}.h": f"header {i}\n" for i in range(1, 49)}
REMOVING_THREADS = 16  # RemovalThreadCount of the POSIX build


def removals_that_did_not_happen(program, base):
    """Every removal of an original reports success and removes nothing,
    after a pause that spreads the 48 removals over every removing thread:
    each original is still there, and each must be found so, whichever
    thread removed it. The whole report: ten named in listing order, the
    rest counted; exit code 1."""
    top = new_fixture(base, {**MANY_HEADERS, "INCLUDE/": None, "LIB/": None})
    order = listing_order(top, MANY_HEADERS)
    log = os.path.join(base, "removals.txt")
    with directories_elsewhere(top, ACROSS):
        result = run(strace(["-o", log, "-e", "trace=unlink",
                             "-e", "inject=unlink:retval=0:delay_enter=300000"], program), top)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    expected = {"INCLUDE/": None, "LIB/": None, **MANY_HEADERS,
                **{"INCLUDE/" + name: contents for name, contents in MANY_HEADERS.items()}}
    problems = outcome_problems(result, report_naming(
        [NOT_REMOVED_LINE.format(name, "INCLUDE", STILL_THERE) for name in order]), tree, expected)
    threads = {thread for _, thread, call, _, _ in parse_strace_log(log) if call == "unlink"}
    return removals_not_done_outcome(problems, threads, REMOVING_THREADS)


REFUSED = {f"r{i:02}.h": f"refused {i}\n" for i in range(1, 15)}


def removal_problems_in_listing_order(program, base):
    """Fourteen originals whose removal is refused (immutable), spread over
    the removing threads; the removal of the first in listing order is held
    for a second, so that it ends last. The report still names them in
    listing order: the whole text, ten named and four counted. Three runs."""
    problems = []
    for attempt in range(1, 4):
        top = new_fixture(base, {**REFUSED, "INCLUDE/": None, "LIB/": None})
        order = listing_order(top, REFUSED)
        log = os.path.join(base, "order.txt")
        try:
            for name in REFUSED:
                chattr(os.path.join(top, name), "+i")
            with directories_elsewhere(top, ACROSS):
                result = run(strace(["-o", log, "-P", order[0], "-e", "trace=unlink",
                                     "-e", "inject=unlink:delay_enter=1000000"], program), top)
        finally:
            subprocess.run(["chattr", "-i"] + [os.path.join(top, n) for n in REFUSED],
                           capture_output=True)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        expected = {"INCLUDE/": None, "LIB/": None, **REFUSED,
                    **{"INCLUDE/" + name: contents for name, contents in REFUSED.items()}}
        refused = [NOT_REMOVED_LINE.format(name, "INCLUDE", "Operation not permitted")
                   for name in order]
        run_problems = outcome_problems(result, report_naming(refused), tree, expected)
        with open(log) as f:
            if "(DELAYED)" not in f.read():
                run_problems.append(f"the removal of {order[0]} was not held")
        problems += [f"run {attempt}: {problem}" for problem in run_problems]
    return outcome("removal problems in listing order, the first one's removal held: three runs",
                   problems)


DEMO = "showcase demo " * 500


def demo_header_whose_removal_did_not_happen(program, base):
    """The demo header comes back from an INCLUDE on another file system;
    the removal of its original there reports success and removes nothing.
    strace follows the main thread only, which makes the return step's
    calls, so the first removal of "showcase.h" it sees is that one."""
    top = new_fixture(base, {"showcase.h": DEMO, "plotdesk.h": "plotdesk demo", "a.h": "A",
                             "x.lib": "X", "INCLUDE/": None, "LIB/": None})
    log = os.path.join(base, "return.txt")
    with directories_elsewhere(top, ACROSS):
        result = run(["strace", "-qq", "-o", log, "-P", "showcase.h", "-e", "trace=unlink",
                      "-e", "inject=unlink:retval=0:when=1", program], top)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    expected = {"showcase.h": DEMO, "INCLUDE/": None, "INCLUDE/showcase.h": DEMO,
                "plotdesk.h": "plotdesk demo", "INCLUDE/a.h": "A", "LIB/": None, "LIB/x.lib": "X"}
    problems = [] if injected_count(log) == 1 else ["the removal was not hit once"]
    return problems + outcome_problems(result, report_naming([NOT_REMOVED_AFTER_RETURN_LINE.format(
        "showcase.h", "INCLUDE", STILL_THERE)]), tree, expected)


def dangling_link_whose_removal_did_not_happen(program, base):
    """a.h is a link to z.h, both placed; every look at a.h and every
    opening of it is held a while, so that z.h is removed first and a.h is
    left a dangling link, which is then removed by name: that removal
    reports success and removes nothing."""
    top = new_fixture(base, {"z.h": "zed\n", "a.h": link_to("z.h"), "INCLUDE/": None,
                             "LIB/": None})
    log = os.path.join(base, "link.txt")
    with directories_elsewhere(top, ACROSS):
        # Its opening (the first step of its removal, which refuses a link)
        # is held longer still than the looks at z.h through its open file.
        result = run(strace(["-o", log, "-P", "a.h", "-e", "trace=newfstatat,openat,unlink",
                             "-e", "inject=newfstatat:delay_enter=300000",
                             "-e", "inject=openat:delay_enter=1000000",
                             "-e", "inject=unlink:retval=0"], program), top)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    expected = {"a.h": link_to("z.h"), "INCLUDE/": None, "INCLUDE/a.h": "zed\n",
                "INCLUDE/z.h": "zed\n", "LIB/": None}
    problems = outcome_problems(result, report_naming([NOT_REMOVED_LINE.format(
        "a.h", "INCLUDE", STILL_THERE)]), tree, expected)
    # The link is removed as a dangling one when the last look at it, by
    # the thread that removes it, found nothing behind it.
    last_look = {}
    for _, thread, call, args, result_value in parse_strace_log(log):
        if call == "newfstatat" and '"a.h"' in args:
            last_look[thread] = result_value
        elif call == "unlink" and last_look.get(thread) != "-1":
            problems.append("a.h was removed while z.h was still behind it, not as a dangling"
                            " link")
    return problems


def removals_by_name_that_did_not_happen(program, base):
    problems = [f"the demo header copied back: {p}"
                for p in demo_header_whose_removal_did_not_happen(program, base)]
    problems += [f"the dangling link: {p}"
                 for p in dangling_link_whose_removal_did_not_happen(program, base)]
    return outcome("removals by name that did not happen (a demo header copied back, a"
                   " dangling link): each named as still there", problems)


def demo_header_saved_anew_while_copied_back(program, base):
    """The demo header comes back from an INCLUDE on another file system;
    every sync is held a second, so the run waits after the copy back is
    placed at the top and before its original in INCLUDE goes. Meanwhile
    the original is saved anew by an editor: the proof sees it changed,
    and it stays in INCLUDE with the edit, named; exit code 1."""
    top = new_fixture(base, {"showcase.h": DEMO, "a.h": "A", "INCLUDE/": None, "LIB/": None})
    at_top = os.path.join(top, "showcase.h")
    first = os.stat(at_top)
    edited = "showcase demo, saved anew while it came back\n"
    saved = False
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with directories_elsewhere(top, ACROSS):
        # The return step is the main thread's: strace need not follow the workers.
        process = subprocess.Popen(
            ["strace", "-qq", "-o", "/dev/null", "-e", "trace=syncfs",
             "-e", "inject=syncfs:delay_enter=1000000", program],
            cwd=top, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not saved and process.poll() is None and time.monotonic() < deadline:
            try:
                now = os.stat(at_top)
            except FileNotFoundError:
                now = first
            if (now.st_ino, now.st_ctime_ns) != (first.st_ino, first.st_ctime_ns):
                save_as_an_editor_does(os.path.join(top, "INCLUDE", "showcase.h"), edited)
                saved = True
            time.sleep(0.005)
        _, stderr = process.communicate(timeout=60)
    tree = read_tree(top, "")
    shutil.rmtree(top)
    result = subprocess.CompletedProcess(process.args, process.returncode, "", stderr)
    problems = [] if saved else ["the copy back was never seen at the top"]
    problems += outcome_problems(result, report_naming([NOT_REMOVED_AFTER_RETURN_LINE.format(
        "showcase.h", "INCLUDE", CHANGED)]), tree,
        {"showcase.h": DEMO, "INCLUDE/": None, "INCLUDE/showcase.h": edited, "INCLUDE/a.h": "A",
         "LIB/": None})
    return outcome("a demo header saved anew while it is copied back stays, named", problems)


def durable_order_with_named_staging_files(program, base):
    """Without /proc copies go through named staging files: a clean run's
    trace shows the staging file that replaces a target synced by its own
    name before its rename, and each original removed after a sync that
    followed its copy's placement."""
    if why_not_without_proc(program):
        raise Skip(why_not_without_proc(program))
    top = fixture(base)
    trace = os.path.join(base, "named.txt")
    with directories_elsewhere(top, ACROSS) as aways:
        result = run(strace(["-y", "-o", trace, "-e",
                             "trace=linkat,renameat,renameat2,unlink,unlinkat,syncfs,fdatasync"],
                            program, named_staging=True), top)
    shutil.rmtree(top)
    events = [event[1:] for event in parse_strace_log(trace)]
    problems = [] if result.returncode == 0 else [f"exit code {result.returncode}"]
    problems += durable_order_problems(events, top, aways)
    named = [args for _, call, args, result in events if call == "renameat" and result == "0"
             and STAGING.match(paths_of(args, top)[0])]
    if len(named) != 1:
        problems.append(f"{len(named)} targets were replaced from named staging files, expected 1")
    return outcome("durable order with named staging files: a replaced target's staging file"
                   " synced before its rename", problems)


def staging_file_removed_at_second_attempt(program, base, clean):
    """A copy fails when it is put in place (ENOSPC), and the first removal
    of its staging file fails too (EIO): the second attempt removes it, so
    it is neither left behind nor named as left; the file stays at the top,
    named with the copy's error. A new target placed from a named staging
    file; a replaced one, from an anonymous file linked under that name."""
    rows = [(NAMED, "alpha.h", "renameat2"), (ANONYMOUS, "beta.h", "renameat")]
    problems, ran = [], 0
    for mode, name, call in rows:
        named = mode == NAMED
        if named and why_not_without_proc(program):
            print(f"SKIP {mode}: {why_not_without_proc(program)}")
            continue
        ran += 1
        top = fixture(base)
        staging = staging_name(os.path.join(top, places(name)[1]))
        log = os.path.join(base, "retry.txt")
        with directories_elsewhere(top, ACROSS):
            result = run(strace(["-o", log, "-P", staging, "-P", os.path.relpath(staging, top),
                                 "-e", f"trace={call},unlinkat",
                                 "-e", f"inject={call}:error=ENOSPC:when=1",
                                 "-e", "inject=unlinkat:error=EIO:when=1"], program, named), top)
        tree = read_tree(top, "")
        shutil.rmtree(top)
        expected = dict(clean, **{name: ORIGINALS[name]})
        target = places(name)[1]
        if target == OLD_TARGET[0]:
            expected[target] = OLD_TARGET[1]
        else:
            expected.pop(target)
        row = [] if injected_count(log) == 2 else ["the placement and the first removal were"
                                                   " not both hit"]
        row += outcome_problems(result, report_naming([NOT_COPIED_LINE.format(
            name, "INCLUDE", "No space left on device")]), tree, expected)
        problems += [f"{mode}: {problem}" for problem in row]
    if ran == 0:
        raise Skip(why_not_without_proc(program))
    return outcome("a staging file removed at the second attempt is not left behind", problems)


def named_staging_file_is_private(program, base):
    """Without /proc the copy of a header readable by everyone goes through
    a named staging file; the run is held while the file is filled (at its
    times), and the staging file, not yet its final owner's, must give
    nobody else any access. The program runs with umask 022."""
    if why_not_without_proc(program):
        raise Skip(why_not_without_proc(program))
    top = new_fixture(base, {"shared.h": "shared\n", "INCLUDE/": None, "LIB/": None})
    os.chown(os.path.join(top, "shared.h"), 65534, 65534)
    os.chmod(os.path.join(top, "shared.h"), 0o644)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    log = os.path.join(base, "private.txt")
    seen = None
    with directories_elsewhere(top, ACROSS) as aways:
        # Its times are set through the open file, whose path is the real one
        # (in a chroot, strace names it from the machine's root).
        staging = staging_name(os.path.join(aways["INCLUDE"], "shared.h"))
        aim = ["-P", staging] + (["-P", outside_root() + staging] if outside_root() else [])
        process = subprocess.Popen(
            strace(["-o", log, *aim, "-e", "trace=utimensat",
                    "-e", "inject=utimensat:delay_enter=1000000"], program, named_staging=True),
            cwd=top, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: os.umask(0o022))
        deadline = time.monotonic() + 30
        while seen is None and process.poll() is None and time.monotonic() < deadline:
            try:
                seen = os.stat(staging)
            except FileNotFoundError:
                time.sleep(0.002)
        _, stderr = process.communicate(timeout=60)
    tree = read_tree(top, "")
    final = os.stat(os.path.join(top, "INCLUDE", "shared.h"))
    shutil.rmtree(top)
    problems = [] if process.returncode == 0 and tree.get("INCLUDE/shared.h") == "shared\n" \
        else [f"exit code {process.returncode}, report {stderr!r}"]
    with open(log) as f:
        if "(DELAYED)" not in f.read():
            problems.append("the run was never held: strace's aim missed the staging file")
    if seen is None:
        problems.append("the staging file was never seen")
    elif seen.st_uid != 0:
        problems.append("the staging file was seen only once it had its final owner")
    elif stat.S_IMODE(seen.st_mode) & 0o077:
        problems.append(f"the staging file was open to others: mode {oct(seen.st_mode)}")
    if (final.st_uid, final.st_gid, stat.S_IMODE(final.st_mode)) != (65534, 65534, 0o644):
        problems.append(f"the copy's owner and mode: {final.st_uid}:{final.st_gid} "
                        f"{oct(final.st_mode)}")
    return outcome("a named staging file is private while it is filled", problems)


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
    Trial("durable renames", lambda program, base, *_: durable_renames(program, base)),
    Trial("a start directory renamed during the run",
          lambda program, base, clean, _: start_directory_renamed_trial(program, base, clean)),
    Trial("an original held open", lambda program, base, *_: originals_held(program, base,
                                                                            "held open")),
    Trial("an original mapped", lambda program, base, *_: originals_held(program, base,
                                                                         "mapped")),
    Trial("durable order across file systems",
          lambda program, base, *_: durable_order_across_file_systems(program, base)),
    Trial("edits during the run", lambda program, base, *_: edits_during_the_run(program, base)),
    Trial("growth during a copy", lambda program, base, *_: growth_during_a_copy(program, base)),
    Trial("an identity error in a return step",
          lambda program, base, *_: identity_error_in_a_return(program, base)),
    Trial("a failing look after a removal",
          lambda program, base, clean, _: failing_look_after_a_removal(program, base, clean)),
    Trial("removals that did not happen, on every removing thread",
          lambda program, base, *_: removals_that_did_not_happen(program, base)),
    Trial("removal problems in listing order",
          lambda program, base, *_: removal_problems_in_listing_order(program, base)),
    Trial("removals by name that did not happen",
          lambda program, base, *_: removals_by_name_that_did_not_happen(program, base)),
    Trial("a demo header saved anew while it is copied back",
          lambda program, base, *_: demo_header_saved_anew_while_copied_back(program, base)),
    Trial("durable order with named staging files",
          lambda program, base, *_: durable_order_with_named_staging_files(program, base)),
    Trial("a staging file removed at the second attempt",
          lambda program, base, clean, _: staging_file_removed_at_second_attempt(
              program, base, clean)),
    Trial("a named staging file is private while it is filled",
          lambda program, base, *_: named_staging_file_is_private(program, base)),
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
    with elsewhere_for_the_run():
        try:
            top = fixture(base)
            if run([program], top).returncode != 0:
                print("FAIL: a clean run did not succeed")
                return 1
            clean = tree_of(top)
            before = tree_of(fixture(base))
            failed, skipped, passed = [], [], 0
            for trial in chosen:
                try:
                    result = trial.run(program, base, clean, before)
                except Skip as reason:
                    print(f"SKIP {trial.name}: {reason}")
                    result = None
                if result is None:
                    skipped.append(trial.name)
                elif result:
                    passed += 1
                else:
                    failed.append(trial.name)
            return exit_status("fault trials", passed, len(failed), len(skipped))
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
