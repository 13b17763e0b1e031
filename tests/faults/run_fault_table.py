#!/usr/bin/env python3
"""The fault families as one table, injected in process on both builds.

The test build of each side (zorvalt-install-faulty) calls the system
through its table of system calls (platform/linux/calls.h,
platform/windows/calls.h) and sets them by name to wrappers that fail the
Nth call of a name on a path, as ZV_FAULTS plans
(platform/common/fault_plan.h). Each row names what fails, the call and
its error on each side, the files it is aimed at and what must hold
afterwards. A row runs natively, under the sanitizers and under Wine
alike; a side that has no such call (the core's own, on Windows) leaves
the row out.

For each file a row is aimed at, a first run counts the calls on it (the
plan's WHEN 0); then the first, a middle and the last of them fail, each
in a run of its own (or the calls the row names), and every run must keep
nothing lost, nothing torn and nothing left behind, besides the row's own
outcome. The kills at a call and the durable order of the shipped
program stay with strace (run_fault_trials.py, run_wine_trials.py).

    run_fault_table.py --build posix|win32 --program PATH [--wine WRAPPER]
                       [--row NAME] [--list]
"""
import argparse
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import shown_report, windows_path  # noqa: E402
from fixtures.trials import (COPIES, RENAMES, STAGING, elsewhere_for_the_run,  # noqa: E402
                             exit_status, nothing_lost_problems, outcome, places, staging_name,
                             trial_fixture, tree_of, tree_problems)

# The fixture: each original with the bytes it is made of and how many
# times; alpha.h spans three chunks of the Windows copy's 64 KiB.
MADE_OF = [("alpha.h", "alpha ", 30000), ("beta.h", "beta ", 40), ("gamma.h", "", 0),
           ("showcase.h", "showcase demo ", 500), ("core.lib", "core library ", 90000),
           ("extra.lib", "extra library", 1)]
ORIGINALS = {name: text * times for name, text, times in MADE_OF}
OLD_TARGET = ("INCLUDE/beta.h", "old beta")  # replaced by a run
UNTOUCHED = {"readme.txt": "read me"}

SOURCES = ["alpha.h", "showcase.h", "core.lib"]
TARGETS = ["INCLUDE/alpha.h", "INCLUDE/beta.h", "LIB/core.lib"]
STAGING_FILES = [staging_name(target) for target in TARGETS]
REPLACED_STAGING = [staging_name(OLD_TARGET[0])]
BATCHES = ["INCLUDE", "LIB"]
ANY_FILE = "*"  # every call of the name, on whichever file it is made

# What must hold after a row's error, beyond nothing lost, torn or left behind:
NOT_COPIED = "not copied"  # the file stays at the top, named; its target as before; exit 1
KEPT = "kept"  # the file stays at the top, named, its copy in place or not; exit 1
BATCH_KEPT = "batch kept"  # every original of the synced batch stays at the top, named; exit 1
MOVED_NAMED = "moved, named"  # the tree of a clean run, the file (or batch) named; exit 1
SEARCH_NAMED = "search named"  # the failed search is named, or the run stops at the start; exit 1
CLEAN = "clean"  # the tree of a clean run and exit 0: the failure is overcome (a copy) or moot
GENERIC = "generic"  # the clean tree and exit 0, or exit 1 with every displaced file named


@dataclass
class Call:
    """A call of one side's table, the error it fails with (errno or Win32
    name), and where the row's defaults do not fit this side: which of its
    calls on each file (none: the first, a middle and the last), the files
    and the outcome."""
    name: str
    error: str
    when: tuple = ()
    paths: list = None
    expect: str = None
    every_call: bool = False


@dataclass
class Row:
    name: str
    posix: Call  # None where the side has no such call of its own
    win32: Call
    paths: list  # relative to the start directory
    expect: str
    where: str = COPIES
    # POSIX: copies through named staging files, as where /proc is missing
    # (the look for /proc made to fail).
    named: bool = False
    may_be_absent: bool = False  # a clean run may make no such call here


ROWS = [
    Row("opening a source", Call("openat", "EACCES", when=(1,)),
        Call("CreateFileW", "ERROR_ACCESS_DENIED", when=(2,)), SOURCES, NOT_COPIED),
    Row("holding an original for its removal", Call("openat", "EACCES", when=(2,)),
        Call("CreateFileW", "ERROR_ACCESS_DENIED", when=(3,)), ["showcase.h"], GENERIC),
    Row("opening a staging file", Call("openat", "EACCES"),
        Call("CreateFileW", "ERROR_ACCESS_DENIED", when=(1,)), STAGING_FILES, NOT_COPIED,
        named=True),
    Row("looking at a source", Call("fstatat", "EIO"),
        Call("GetFileInformationByHandleEx", "ERROR_IO_DEVICE"), SOURCES, GENERIC),
    Row("looking at a target", Call("fstatat", "EIO"),
        Call("GetFileInformationByHandleEx", "ERROR_IO_DEVICE"), TARGETS, GENERIC),
    Row("listing", Call("readdir", "EIO"), Call("FindNextFileW", "ERROR_IO_DEVICE"), ["."],
        SEARCH_NAMED, where=RENAMES),
    Row("making a directory", Call("mkdirat", "ENOSPC"), None, ["LIB"], GENERIC, where=RENAMES),
    Row("reading a source", Call("copy_file_range", "EIO"),
        Call("ReadFile", "ERROR_IO_DEVICE"), SOURCES, NOT_COPIED, may_be_absent=True),
    Row("writing a copy", Call("copy_file_range", "ENOSPC", paths=SOURCES),
        Call("WriteFile", "ERROR_DISK_FULL"), STAGING_FILES, NOT_COPIED, may_be_absent=True),
    # Blocks are shared (FICLONE) only until the file system refuses once,
    # so only the first copying thread's file makes the call: aimed at
    # whichever file that is.
    Row("sharing blocks", Call("ioctl", "EIO", when=(1,)), None, [ANY_FILE], NOT_COPIED),
    Row("copying times", Call("futimens", "EIO"),
        Call("SetFileInformationByHandle", "ERROR_ACCESS_DENIED", when=(1,)), STAGING_FILES,
        NOT_COPIED, named=True),
    # On Windows the second flush of INCLUDE is the demo header's, moved back.
    Row("syncing a batch", Call("syncfs", "EIO"),
        Call("FlushFileBuffers", "ERROR_IO_DEVICE", when=(1,)), BATCHES, BATCH_KEPT),
    Row("syncing a copy's bytes", Call("fdatasync", "EIO"),
        Call("FlushFileBuffers", "ERROR_IO_DEVICE", paths=STAGING_FILES), REPLACED_STAGING,
        NOT_COPIED, named=True),
    Row("linking", Call("linkat", "ENOSPC"), None, TARGETS, NOT_COPIED),
    # A placed anonymous file is given the staging name and renamed from it.
    Row("replacing", Call("renameat2", "ENOSPC"),
        Call("SetFileInformationByHandle", "ERROR_DISK_FULL", when=(3,)), REPLACED_STAGING,
        NOT_COPIED),
    Row("placing without replacing", Call("renameat2", "ENOSPC"),
        Call("SetFileInformationByHandle", "ERROR_DISK_FULL", when=(2,)), STAGING_FILES,
        NOT_COPIED, named=True),
    Row("moving a demo header back", Call("renameat2", "ENOSPC"), None,
        ["showcase.h", "INCLUDE/showcase.h"], GENERIC, where=RENAMES),
    Row("removing an original", Call("unlink", "EACCES"),
        Call("SetFileInformationByHandle", "ERROR_ACCESS_DENIED"), SOURCES, GENERIC),
    Row("closing a source", Call("close", "EIO"), Call("CloseHandle", "ERROR_IO_DEVICE"),
        SOURCES, GENERIC),
    # Linux reports a failed close of a placed copy; on Windows its bytes
    # were flushed and checked before it was placed.
    Row("closing a copy", Call("close", "EIO"),
        Call("CloseHandle", "ERROR_IO_DEVICE", expect=CLEAN), TARGETS, KEPT, named=True),
    Row("changing directory", Call("fchdir", "EACCES", every_call=True), None,
        [".", "INCLUDE", "LIB"], GENERIC, where=RENAMES),
    # The rename path: a file is moved by one rename, looked at before and
    # confirmed at its target after, and the renames are synced once.
    Row("looking at a source before its rename", Call("fstatat", "EIO", when=(1,)),
        Call("GetFileInformationByHandleEx", "ERROR_IO_DEVICE", when=(1,)),
        ["alpha.h", "core.lib"], NOT_COPIED, where=RENAMES),
    Row("renaming into place", Call("renameat2", "ENOSPC", when=(1,)),
        Call("MoveFileExW", "ERROR_DISK_FULL"), SOURCES, NOT_COPIED, where=RENAMES),
    Row("a rename refused across file systems", Call("renameat2", "EXDEV"),
        Call("MoveFileExW", "ERROR_NOT_SAME_DEVICE"), SOURCES, CLEAN, where=RENAMES),
    Row("confirming a rename", Call("fstatat", "EIO"), Call("CreateFileW", "ERROR_IO_DEVICE"),
        TARGETS, MOVED_NAMED, where=RENAMES),
    Row("syncing renames", Call("syncfs", "EIO"),
        Call("FlushFileBuffers", "ERROR_IO_DEVICE", when=(1,)), BATCHES, MOVED_NAMED,
        where=RENAMES),
]

WIN32_ERRORS = {"ERROR_ACCESS_DENIED": 5, "ERROR_NOT_SAME_DEVICE": 17, "ERROR_DISK_FULL": 112,
                "ERROR_IO_DEVICE": 1117}
NOT_INSTALLED = "Zorvalt was not installed: the current directory could not be read."
# Named staging files where the look for /proc fails, as where it is missing.
WITHOUT_PROC = "access /proc/self/fd 1+ 2"


class Build:
    """How one build runs its faulty program."""

    def __init__(self, name, program, wine):
        self.name, self.program, self.wine = name, program, wine

    def call_of(self, row):
        return row.posix if self.name == "posix" else row.win32

    def error_of(self, call):
        if self.name == "posix":
            return getattr(errno, call.error)
        return WIN32_ERRORS[call.error]

    def run(self, top, faults, log):
        """Runs the program in `top` with the plan `faults`: (exit code,
        report, log lines)."""
        env = dict(os.environ, ZV_FAULTS=";".join(faults), ASAN_OPTIONS="detect_leaks=0")
        env["ZV_FAULT_LOG"] = log if self.name == "posix" else windows_path(log)
        command = [self.program]
        if self.wine:
            env["WINEDEBUG"] = "-all,+relay"
            env.pop("DISPLAY", None)
            command = [self.wine] + command
        with tempfile.TemporaryFile("w+") as err:
            result = subprocess.run(command, cwd=top, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, timeout=120)
            err.seek(0)
            shown = shown_report(err.read(), self.name) or ("", "", False)
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = f.read().splitlines()
            os.remove(log)
        return result.returncode, Report(*shown[1:]), lines


def fixture(base, where):
    return trial_fixture(base, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None,
                                OLD_TARGET[0]: OLD_TARGET[1]}, where)


def hit_by(path, report):
    """The originals a fault aimed at `path` concerns: the batch of a
    directory, the original of a target or of its staging file; for a fault
    aimed at any file, those the report names."""
    if path == ANY_FILE:
        return [name for name in ORIGINALS if named_in(report, name)]
    if path in BATCHES:
        return [name for name in ORIGINALS if places(name)[1].startswith(path + "/")]
    name = os.path.basename(path)
    if STAGING.match(path):
        name = next(n for n in ORIGINALS if staging_name(places(n)[1]) == path)
    return [name]


class Report(str):
    """A report's text; `cut` where Wine's trace showed only its beginning,
    and a name may stand after the cut."""

    def __new__(cls, text, cut=False):
        report = super().__new__(cls, text)
        report.cut = cut
        return report


def named_in(report, name):
    return report.cut or re.search(rf"^{re.escape(name)}: ", report, re.M) is not None


def search_failed(report, name):
    """Whether the report names the failed search that would have found `name`."""
    pattern = "*.h" if name.endswith(".h") else "*.lib"
    return f"\n{pattern}: the search for files to place in" in report


def expected_problems(expect, path, rc, report, tree, clean):
    """Whether a run whose fault was aimed at `path` ended as `expect` says."""
    if expect == CLEAN:
        return [] if rc == 0 else [f"exit code {rc}, report {report!r}"] + \
            tree_problems(tree, clean)
    if expect == GENERIC:
        if rc == 0 and tree == clean:
            return []
        displaced = [name for name in ORIGINALS if name in tree and name not in clean]
        return ([] if rc == 1 else [f"exit code {rc} with a tree unlike a clean run's"]) + \
            [f"{name} is out of place but not named in {report!r}" for name in displaced
             if not named_in(report, name) and not search_failed(report, name)]
    if expect == SEARCH_NAMED:
        named = NOT_INSTALLED in report or re.search(
            r"^(\*\.(h|lib): the search for files to place in|\S+\.h: not moved back from)",
            report, re.M)
        return [] if rc == 1 and named else [f"no failed search named, exit code {rc}: "
                                             f"{report!r}"]
    problems = [] if rc == 1 else [f"exit code {rc}, expected 1"]
    expected = dict(clean)
    hit = hit_by(path, report)
    if path == ANY_FILE and len(hit) != 1:
        problems.append(f"one file named, not {len(hit)}, in {report!r}")
    for name in hit:
        if not named_in(report, name):
            problems.append(f"{name} is not named in {report!r}")
        if expect == MOVED_NAMED:
            continue
        expected[name] = ORIGINALS[name]
        target = places(name)[1]
        placed = expect in (KEPT, BATCH_KEPT) and tree.get(target) == ORIGINALS[name]
        expected.pop(target, None)
        if placed:
            expected[target] = ORIGINALS[name]
        elif target == OLD_TARGET[0]:
            expected[target] = OLD_TARGET[1]
    return problems + tree_problems(tree, expected)


def try_point(build, row, call, path, when, base, clean):
    top = fixture(base, row.where)
    log = os.path.join(base, "calls.txt")
    planned = f"{call.name} {path} {when} {build.error_of(call)}"
    rc, report, lines = build.run(top, [planned] + plan_extras(build, row), log)
    tree = tree_of(top)
    shutil.rmtree(top)
    problems = nothing_lost_problems(tree, ORIGINALS, OLD_TARGET, UNTOUCHED, False)
    if not any(line.startswith(f"{call.name} {path} {when} failed") for line in lines):
        problems.append("the fault was never injected")
    problems += expected_problems(call.expect or row.expect, path, rc, report, tree, clean)
    return outcome(f"{row.name}: {call.name} call {when} on {path}, {call.error}", problems)


def plan_extras(build, row):
    return [WITHOUT_PROC] if build.name == "posix" and row.named else []


def calls_on(build, row, call, path, base):
    """How many calls of `call` a clean run makes on `path`."""
    top = fixture(base, row.where)
    log = os.path.join(base, "calls.txt")
    rc, report, lines = build.run(top, [f"{call.name} {path} 0 0"] + plan_extras(build, row),
                                  log)
    shutil.rmtree(top)
    if rc != 0:
        return None, f"the clean run that counts the calls gave exit code {rc}: {report!r}"
    return sum(line.startswith(f"{call.name} {path} ") for line in lines), None


def try_row(build, row, base, clean):
    """Every aimed point of `row` on this build. True when all passed, None
    when none could run here."""
    call = build.call_of(row)
    results = []
    for path in call.paths or row.paths:
        count, problem = calls_on(build, row, call, path, base)
        if problem:
            results.append(outcome(f"{row.name}: counting {call.name} calls on {path}",
                                   [problem]))
            continue
        if count == 0 and row.may_be_absent:
            print(f"SKIP {row.name} on {path}: a run here makes no {call.name} on it")
            continue
        if count == 0:
            results.append(outcome(f"{row.name} on {path}",
                                   [f"a clean run makes no {call.name} on it"]))
            continue
        points = range(1, count + 1) if call.every_call else \
            [c for c in call.when if c <= count] if call.when else \
            sorted({1, (count + 1) // 2, count})
        if not points:
            results.append(outcome(f"{row.name} on {path}", [
                f"a clean run makes {count} {call.name} calls on it, not {call.when}"]))
        for when in points:
            results.append(try_point(build, row, call, path, when, base, clean))
    return all(results) if results else None


def run_row(build, row, base):
    """A clean run, then every aimed point of `row`: True when all passed,
    False when one failed, None when none could run here."""
    top = fixture(base, row.where)
    rc, report, _ = build.run(top, plan_extras(build, row), os.path.join(base, "calls.txt"))
    clean = tree_of(top)
    shutil.rmtree(top)
    if rc != 0:
        return outcome(f"{row.name}: a clean run", [f"exit code {rc}: {report!r}"])
    return try_row(build, row, base, clean)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", choices=("posix", "win32"), required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine", default=None)
    parser.add_argument("--row", default="", help="run only the row of this name")
    parser.add_argument("--list", action="store_true", help="print the rows of this build")
    args = parser.parse_args()
    build = Build(args.build, os.path.abspath(args.program),
                  args.wine and os.path.abspath(args.wine))
    rows = [row for row in ROWS if build.call_of(row) is not None]
    if args.list:
        print("\n".join(row.name for row in rows))
        return 0
    chosen = [row for row in rows if not args.row or row.name == args.row]
    if not chosen:
        print(f"no row is named {args.row!r}")
        return 1
    base = tempfile.mkdtemp(prefix="zv-fault-table-")
    with elsewhere_for_the_run():
        try:
            results = [run_row(build, row, base) for row in chosen]
            return exit_status("fault table", results.count(True), results.count(False),
                               results.count(None))
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
