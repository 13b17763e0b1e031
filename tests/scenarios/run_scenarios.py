#!/usr/bin/env python3
"""Runs the installer on fixture trees and compares the trees it leaves.

One scenario list per guarantee of the README serves every build: the
POSIX port is run directly, the Windows product (and the same program
without the UTF-8 code page, build "legacy") under Wine, headless, so its
box returns at once. The report is checked too: on POSIX it goes to
standard error, under Wine it is read from the trace of the MessageBoxA
call.

A row has the shape of toybox's tests: a name, the tree before, the tree
after, the report, the exit code, and one set-up (or none) for whatever the
tree alone cannot say (another file system, owners, a held file, ...).
Where an expectation differs between the builds or the paths, the row
says so with on_build(...) or on_path(...).

Every row runs on two paths: as it stands, where INCLUDE and LIB are on the
start directory's file system and files are moved by rename ("rename"),
and with INCLUDE and LIB on another file system (a tmpfs), where a rename
cannot go and files are copied, made durable and their originals removed
under the proof ("copy").

    run_scenarios.py --program PATH [--build posix|win32|legacy] [--path rename|copy]
                     [--wine WRAPPER --hold-helper EXE] [--row NAME] [--list] [--dir DIR]

--list prints each row's name and, after a tab, its guarantee's label.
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
from fixtures.trees import (DEVICE, FIFO, PROGRAM, SOCKET, Skip, bring_back,  # noqa: E402
                            chattr, link_to, mount_without_acls, move_elsewhere, read_tree,
                            shown_report, unmount, windows_path, write_tree)
from fixtures.trials import exit_status, staging_name  # noqa: E402
from fixtures.without_proc import WITHOUT_PROC, why_not_here  # noqa: E402

SUCCESS = "Zorvalt successfully installed!"
INCOMPLETE = "Zorvalt was not completely installed."
NOT_INSTALLED = "Zorvalt was not installed: the current directory could not be read."


def lines(*rows):
    """Expected report lines, each once, in any order: (regex, count)."""
    return [(re.escape(row), 1) for row in rows]


SUCCESS_REPORT = lines(SUCCESS)


# ---------------------------------------------------------------------------
# The shape of a row.

@dataclass
class Scenario:
    name: str
    before: dict  # path -> contents; a path ending in "/" is a directory
    after: object  # the tree the run leaves, or either(...) of trees
    report: object = None  # expected lines (regex, count), in any order; None: success
    exit_code: object = 0
    setup: object = None  # a function of the Run, called once the tree is written
    builds: tuple = ("posix", "win32")


@dataclass
class OnBuild:
    posix: object
    windows: object  # the win32 and legacy builds


@dataclass
class OnPath:
    rename: object
    copy: object


def on_build(posix, windows):
    """An expectation whose reasons read differently on Windows."""
    return OnBuild(posix, windows)


def on_path(rename, copy):
    """An expectation that differs where a move is a copy (INCLUDE and LIB
    on another file system), since a copy cannot keep what a rename keeps."""
    return OnPath(rename, copy)


class either(tuple):
    """Trees that are each as right as the other (an order not fixed)."""

    def __new__(cls, *trees):
        return super().__new__(cls, trees)


def resolve(value, build, path):
    """An expectation as it applies to `build` on `path`."""
    while isinstance(value, (OnBuild, OnPath)):
        if isinstance(value, OnBuild):
            value = value.posix if build == "posix" else value.windows
        else:
            value = value.copy if path == "copy" else value.rename
    return value


class Run:
    """One row's run, as its set-up shapes it: where it starts, how the
    program is started, what else is checked, what is undone."""

    def __init__(self, build, path, program, wine, fixture, base):
        self.build, self.path, self.wine, self.base = build, path, wine, base
        self.fixture = fixture  # the directory of the row's own
        self.top = fixture  # where the tree is
        self.start = ""  # the start directory, relative to top
        self.program = program
        self.wrappers = []  # commands the program is started under, innermost first
        self.as_nobody_groups = None  # the supplementary groups of a run as nobody
        self.arguments = ()  # then no report, but `output`
        self.output = ""  # a regular expression for standard output and error together
        self.drive_root = False  # start at a drive's root (Wine only)
        self.timeout = 120  # seconds; a hang fails the row
        self.at_most_seconds = 0  # no run may take longer
        self.added_before_run = [{}]  # a tree written before each run; one run unless told
        self.linked = {}  # directories on another file system: path under top -> where
        self.after_runs = []  # functions of the run, once the runs are done
        self.checks = []  # functions of the run giving problems, once the tree is read
        self.cleanups = []  # functions, at the very end
        self.judge = None  # a function of (tree, report, exit code) giving problems, in place
        # of the row's after, report and exit code

    def path_of(self, name):
        return os.path.join(self.top, name)


def combine(*setups):
    """One set-up that runs `setups` in order."""
    def set_up(run):
        for setup in setups:
            setup(run)
    return set_up


# ---------------------------------------------------------------------------
# Set-ups: what a tree alone cannot say.

def start_in(directory):
    """The program is started in `directory` of the fixture."""
    def set_up(run):
        run.start = directory
    return set_up


def program_in(directory):
    """The program is copied into `directory` of the fixture and run from there."""
    def set_up(run):
        run.program = shutil.copy2(run.program, os.path.join(run.path_of(directory),
                                                             os.path.basename(run.program)))
    return set_up


def start_directory_of_length(length):
    """The fixture moves into a directory whose path has exactly `length`
    characters, which the program starts in."""
    def set_up(run):
        padded = padded_directory(os.path.join(run.top, "t"), length)
        for entry in os.listdir(run.top):
            if entry != "t":
                os.rename(os.path.join(run.top, entry), os.path.join(padded, entry))
        run.top = padded
    return set_up


def started_at_a_drive_root():
    """Under Wine, the start directory is the root of a drive of its own."""
    def set_up(run):
        run.drive_root = True
    return set_up


def on_another_file_system(directory, without_acls=False):
    """`directory` of the fixture lives on another file system: a tmpfs, or
    a ramfs, which takes no ACLs (POSIX, needs root)."""
    def set_up(run):
        onto = "/dev/shm"
        if without_acls:
            onto = mount_without_acls(run.base)
            run.cleanups.append(lambda: unmount(onto))
        if directory in run.linked:  # already elsewhere on the copy path
            if not without_acls:
                return
            bring_back(run.top, directory, run.linked.pop(directory))
        run.linked[directory] = move_elsewhere(run.top, directory, onto)
    return set_up


def refuse_removal(*names):
    """The platform refuses to delete or rename these files: immutable
    (root would ignore any permission), which Wine reports as access denied."""
    def set_up(run):
        for name in names:
            chattr(run.path_of(name), "+i")
    return set_up


def nothing_created_in(*directories):
    """Directories nothing can be created in, even by root (chattr +i)."""
    return refuse_removal(*directories)


def new_names_only(*directories):
    """Directories that take new names only (chattr +a, needs root)."""
    def set_up(run):
        for directory in directories:
            chattr(run.path_of(directory), "+a")
    return set_up


def read_only(*names):
    """Files without write permission (read-only to Windows)."""
    def set_up(run):
        for name in names:
            os.chmod(run.path_of(name), 0o444)
    return set_up


def run_as_nobody(unreadable=(), groups=()):
    """The fixture is nobody's, and so is the run (POSIX, needs root), with
    these supplementary groups (else none) and these files unreadable."""
    def set_up(run):
        hand_to_nobody(run.top, unreadable, run.linked.values())
        run.as_nobody_groups = groups
    return set_up


def start_directory_mode(mode):
    """The start directory has these permission bits; the program runs as nobody."""
    def set_up(run):
        run_as_nobody()(run)
        start = run.path_of(run.start)
        os.chmod(start, mode)
        run.after_runs.append(lambda _: os.chmod(start, 0o755))
    return set_up


def metadata(owners=None, xattrs=None, acls=None, after_owners=None, after_xattrs=None,
             after_acls=None):
    """Owners and modes (path -> (uid, gid, mode)), extended attributes
    (path -> {name: bytes}) and ACL entries (path -> an entry for setfacl -m)
    set after the tree is written (POSIX, needs root); and what the tree
    must hold after the run: owners and modes, attributes, and the ACLs'
    entries as getfacl shows them. Each may differ on_path(...)."""
    def set_up(run):
        set_metadata(run.top, owners or {}, xattrs or {}, acls or {})
        expected = [resolve(value, run.build, run.path) or {}
                    for value in (after_owners, after_xattrs, after_acls)]
        run.checks.append(lambda run: metadata_problems(run.top, *expected))
    return set_up


def held_open(name, share="none", milliseconds=0, at_most_seconds=0):
    """Another Windows process holds `name` open, sharing as `share` says
    ("none", "read", "delete"), for `milliseconds` (0: through the run); no
    run may take longer than `at_most_seconds` (0: no bound)."""
    def set_up(run):
        if at_most_seconds:
            run.at_most_seconds = at_most_seconds
            warm_up(run)
        holder = hold_open(run.path_of(name), run.wine, (share, milliseconds))

        def release(_):
            holder.stdin.close()
            holder.wait(timeout=30)
        run.after_runs.append(release)
    return set_up


def without_proc():
    """The program runs with an empty /proc (POSIX, needs root)."""
    def set_up(run):
        with open(run.program, "rb") as f:
            if b"__asan_init" in f.read():
                # It reads its options from /proc, and its leak check needs /proc.
                raise Skip("a sanitizer cannot run without /proc")
        if why_not_here():
            raise Skip(why_not_here())
        run.wrappers.append(WITHOUT_PROC)
    return set_up


def stack_limit(kilobytes):
    """The program runs with this stack limit."""
    def set_up(run):
        run.wrappers.append(["sh", "-c", f'ulimit -s {kilobytes} && exec "$@"', "sh"])
    return set_up


def command_line(*arguments, output):
    """The port is given `arguments`: then it shows no report, but `output`
    (a regular expression for standard output and error together)."""
    def set_up(run):
        run.arguments, run.output = arguments, output
    return set_up


def run_twice(adding=None):
    """The program runs twice, `adding` written to the tree in between; the
    exit code of each run is checked, the report of the second."""
    def set_up(run):
        run.added_before_run = [{}, adding or {}]
    return set_up


def fails_after(seconds):
    """A run that has not ended after `seconds` is a hang."""
    def set_up(run):
        run.timeout = seconds
    return set_up


def not_on_copy_path(reason):
    """The row cannot be set up where INCLUDE and LIB are on another file system."""
    def set_up(run):
        if run.path == "copy":
            raise Skip(reason)
    return set_up


def judged_by(judge):
    """`judge(tree, report, exit code)` gives the problems of each run, in
    place of the row's after, report and exit code (a tree that depends on
    the order of the listing)."""
    def set_up(run):
        run.judge = judge
    return set_up


def hard_link(name, other):
    """`other` is a second name of the file `name` (a hard link)."""
    def set_up(run):
        os.link(run.path_of(name), run.path_of(other))
    return set_up


def same_file_as(path, other, expected):
    """After the run, `path` is (expected True) or is not the same file as
    `other`; `expected` may differ on_path(...)."""
    def set_up(run):
        def problems(run):
            same = os.path.samefile(run.path_of(path), run.path_of(other))
            wanted = resolve(expected, run.build, run.path)
            return [] if same == wanted else [
                f"{path} is {'' if same else 'not '}the same file as {other}, expected "
                f"{'' if wanted else 'an'}other"]
        run.checks.append(problems)
    return set_up


# ---------------------------------------------------------------------------
# The rows, one list per guarantee of the README ("What it guarantees").

TYPICAL_BEFORE = {
    "zorvalt.h": "core header", "widgets.h": "widgets", "showcase.h": "demo 1",
    "plotdesk.h": "demo 2", "zorvalt.lib": "library", "widgets.lib": "more",
    "readme.txt": "read me",
}
TYPICAL_AFTER = {
    "INCLUDE/": None, "INCLUDE/zorvalt.h": "core header", "INCLUDE/widgets.h": "widgets",
    "showcase.h": "demo 1", "plotdesk.h": "demo 2", "LIB/": None,
    "LIB/zorvalt.lib": "library", "LIB/widgets.lib": "more", "readme.txt": "read me",
}
MANY_HEADERS = {f"h{i:02}.h": f"header {i}" for i in range(1, 12)}
UNREPRESENTABLE_REASON = "the name cannot be represented in this system's code page"
UNREPRESENTABLE = "not copied to {} (" + UNREPRESENTABLE_REASON + ")"
SAME_FILE = "not copied to {} (it is the same file as its target)"
NOBODY = NOGROUP = 65534
STAFF = 50  # a group that nobody is given for some runs
STAGING_A = os.path.basename(staging_name("a.h"))
STAGING_B = os.path.basename(staging_name("b.h"))

LINK_PAIRS = {**{f"a{i}.h": link_to(f"z{i}.h") for i in range(4)},
              **{f"z{i}.h": f"bytes {i}" for i in range(4)},
              **{f"y{i}.h": link_to(f"b{i}.h") for i in range(4)},
              **{f"b{i}.h": f"more bytes {i}" for i in range(4)}}

# Every spelling in case of one name (12 letters: 4,096 spellings), which a
# case-insensitive directory takes for one name: more than one batch of
# them, so that every boundary between batches falls inside the group.
CASE_SPELLINGS = {"".join(c.upper() if i >> k & 1 else c for k, c in enumerate("abcdefghijkl")) +
                  "x" * 170 + ".h": f"spelling {i}" for i in range(4096)}


def one_spelling_placed_none_lost(tree, report, returncode):
    """Under Wine, INCLUDE takes every spelling for one name: one spelling's
    bytes are placed, every other spelling stays at the top, and nothing is
    lost, whichever batch each spelling fell into."""
    problems = [] if returncode == 1 else [f"exit code {returncode}, expected 1"]
    placed = [k for k in tree if k.startswith("INCLUDE/") and k != "INCLUDE/"]
    at_top = [k for k in tree if k in CASE_SPELLINGS]
    if len(placed) != 1 or len(at_top) != len(CASE_SPELLINGS) - 1:
        problems.append(f"{len(placed)} placed and {len(at_top)} at the top, expected 1 and "
                        f"{len(CASE_SPELLINGS) - 1}")
    present = {tree[k] for k in placed + at_top}
    if present != set(CASE_SPELLINGS.values()):
        problems.append(f"{len(set(CASE_SPELLINGS.values()) - present)} spellings' bytes are lost")
    if not report.startswith(INCOMPLETE):  # Wine's trace shows only its first lines
        problems.append(f"the report does not say so: {report[:100]!r}")
    return problems


# Nothing lost: an original goes only when its copy is durable and proven;
# whatever stays is named.
NOTHING_LOST = [
    Scenario("typical distribution", TYPICAL_BEFORE, TYPICAL_AFTER,
             builds=("posix", "win32", "legacy")),
    Scenario("empty directory", {}, {"INCLUDE/": None, "LIB/": None}),
    Scenario(
        "only one demo header",
        {"plotdesk.h": "demo 2", "a.h": "A"},
        {"plotdesk.h": "demo 2", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None}),
    Scenario(
        "second run sweeps what was added and leaves the same layout",
        TYPICAL_BEFORE,
        {**TYPICAL_AFTER, "INCLUDE/widgets.h": "widgets 2", "INCLUDE/new.h": "new"},
        setup=run_twice(adding={"widgets.h": "widgets 2", "new.h": "new"})),
    Scenario(
        "a demo header whose removal is refused",
        {"showcase.h": "demo 1", "plotdesk.h": "demo 2", "a.h": "A"},
        {"showcase.h": "demo 1", "INCLUDE/": None, "INCLUDE/showcase.h": "demo 1",
         "plotdesk.h": "demo 2", "INCLUDE/a.h": "A", "LIB/": None},
        on_build(
            lines(INCOMPLETE,
                  "showcase.h: copied to INCLUDE, but the original could not be removed"
                  " (Operation not permitted)",
                  "showcase.h: not moved back from INCLUDE (File exists)"),
            # Wine drops the refusal of a removal it makes when the file is
            # closed; the look that follows finds the file still there.
            lines(INCOMPLETE,
                  "showcase.h: copied to INCLUDE, but the original could not be removed"
                  " (it was still there after its removal)",
                  "showcase.h: not moved back from INCLUDE (File already exists)")),
        1, refuse_removal("showcase.h")),
    Scenario(
        "a source whose removal is refused is copied and kept, a second run cannot remove it"
        " either",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        on_build(lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                   " removed (Operation not permitted)"),
                 lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                   " removed (it was still there after its removal)")),
        1, combine(refuse_removal("a.h"), run_twice())),
    Scenario(
        "a link to a file is followed, a dangling link is reported",
        {"target.txt": "T", "link.h": link_to("target.txt"),
         "dangling.h": link_to("missing.txt")},
        {"target.txt": "T", "INCLUDE/": None, "INCLUDE/link.h": "T",
         "dangling.h": link_to("missing.txt"), "LIB/": None},
        lines(INCOMPLETE, "dangling.h: not copied to INCLUDE (No such file or directory)"),
        1, fails_after(10), builds=("posix",)),
    Scenario(
        "links to headers placed and removed in the same run are removed too",
        LINK_PAIRS,
        {"INCLUDE/": None, "LIB/": None,
         **{f"INCLUDE/{name}": LINK_PAIRS[contents[len("<link to "):-1]]
            if contents.startswith("<link to ") else contents
            for name, contents in LINK_PAIRS.items()}},
        builds=("posix",)),
    Scenario(
        "a target directory that is the start directory itself copies nothing onto itself",
        {"INCLUDE": link_to("."), "LIB": link_to("INCLUDE/."), "a.h": "A",
         "showcase.h": "demo 1", "x.lib": "X"},
        {"INCLUDE": link_to("."), "LIB": link_to("INCLUDE/."), "a.h": "A",
         "showcase.h": "demo 1", "x.lib": "X"},
        lines(INCOMPLETE, "a.h: " + SAME_FILE.format("INCLUDE"),
              "showcase.h: " + SAME_FILE.format("INCLUDE"), "x.lib: " + SAME_FILE.format("LIB")),
        1, builds=("posix",)),
    Scenario(
        "two originals that differ only in case, one target: the one listed first is placed,"
        " the second stays",
        {"Foo.h": "upper", "foo.h": "lower"},
        either({"INCLUDE/": None, "INCLUDE/Foo.h": "upper", "foo.h": "lower", "LIB/": None},
               {"INCLUDE/": None, "INCLUDE/foo.h": "lower", "Foo.h": "upper", "LIB/": None}),
        [(re.escape(INCOMPLETE), 1),
         (r"(Foo|foo)\.h: not copied to INCLUDE \(another file of that name was placed there\)",
          1)],
        1, builds=("win32",)),
    Scenario(
        "every spelling in case of one name, more than one batch of them: none is lost",
        CASE_SPELLINGS, {"INCLUDE/": None, "LIB/": None},  # judged, not compared
        setup=combine(judged_by(one_spelling_placed_none_lost), fails_after(300)),
        builds=("win32",)),
    Scenario(
        "INCLUDE on another file system: the demo headers come back across",
        {**TYPICAL_BEFORE, "INCLUDE/": None}, TYPICAL_AFTER,
        setup=on_another_file_system("INCLUDE")),
]

# A move is a rename: one rename per file within one file system, confirmed
# by identity; a copy only where a rename cannot go.
MOVE_IS_A_RENAME = [
    Scenario(
        "a move keeps the file itself: its other names still name it, and where it must be"
        " copied, they keep the original's bytes",
        {"a.h": "A", "outside/": None},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "outside/": None, "outside/second-name.h": "A",
         "LIB/": None},
        setup=combine(hard_link("a.h", "outside/second-name.h"),
                      same_file_as("INCLUDE/a.h", "outside/second-name.h",
                                   on_path(rename=True, copy=False))),
        builds=("posix",)),
    Scenario(
        "INCLUDE already holds a same-named header",
        {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old", "INCLUDE/b.h": "kept"},
        {"INCLUDE/": None, "INCLUDE/a.h": "new", "INCLUDE/b.h": "kept", "LIB/": None}),
    Scenario(
        "a read-only header is moved by rename as Windows moves it, and where it must be copied,"
        " the original is kept and named",
        {"ro.h": "R", "a.h": "A"},
        on_path({"INCLUDE/": None, "INCLUDE/ro.h": "R", "INCLUDE/a.h": "A", "LIB/": None},
                {"ro.h": "R", "INCLUDE/": None, "INCLUDE/ro.h": "R", "INCLUDE/a.h": "A",
                 "LIB/": None}),
        on_path(None, lines(INCOMPLETE, "ro.h: copied to INCLUDE, but the original could not be"
                                        " removed (Access denied)")),
        on_path(0, 1), read_only("ro.h"), builds=("win32",)),
    Scenario(
        "a source the run may not read is moved by rename, and where a copy must read it,"
        " reported and kept",
        {"secret.h": "S", "a.h": "A"},
        on_path({"INCLUDE/": None, "INCLUDE/secret.h": "S", "INCLUDE/a.h": "A", "LIB/": None},
                {"secret.h": "S", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None}),
        on_path(None, lines(INCOMPLETE, "secret.h: not copied to INCLUDE (Permission denied)")),
        on_path(0, 1), run_as_nobody(unreadable=("secret.h",)), builds=("posix",)),
]

# In use: an original another program holds is kept and named, after a
# bounded wait for a brief hold.
IN_USE = [
    Scenario(
        "a source another process holds without sharing stays and is reported, after a"
        " bounded wait",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/b.h": "B", "LIB/": None},
        lines(INCOMPLETE, "a.h: not copied to INCLUDE (Sharing violation)"),
        1, held_open("a.h", "none", at_most_seconds=6), builds=("win32",)),
    Scenario(
        "a source another process reads is placed, and kept and named as in use",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                          " removed (it is in use by another program)"),
        1, held_open("a.h", "read", at_most_seconds=6), builds=("win32",)),
    Scenario(
        "a source another process has open, letting it be deleted, is renamed with it, and"
        " where it must be copied, kept and named as in use",
        {"a.h": "A", "b.h": "B"},
        on_path({"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
                {"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B",
                 "LIB/": None}),
        on_path(None, lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                        " removed (it is in use by another program)")),
        on_path(0, 1), held_open("a.h", "delete", at_most_seconds=6), builds=("win32",)),
    Scenario(
        "a source held for a moment, as a scanner holds a fresh file, is waited for and placed",
        {"a.h": "A", "b.h": "B"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        setup=held_open("a.h", "none", milliseconds=1000), builds=("win32",)),
]

# Nothing torn: copies go through staging files and take their names in one step.
NOTHING_TORN = [
    Scenario("without /proc, copies go through named staging files", TYPICAL_BEFORE,
             TYPICAL_AFTER, setup=without_proc(), builds=("posix",)),
    Scenario(
        "a staging file that cannot be removed is named",
        {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old"},
        either({"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old", "INCLUDE/" + STAGING_A: "",
                "LIB/": None},
               # Where it cannot even be emptied, it holds the copy.
               {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old",
                "INCLUDE/" + STAGING_A: "new", "LIB/": None}),
        on_build(lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted;"
                                   f" left behind: {STAGING_A})"),
                 lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied;"
                                   f" left behind: {STAGING_A})")),
        1, new_names_only("INCLUDE")),
]

# Cleaned up: staging files of a killed earlier run go at the next sweep; a
# file that only looks like one is the user's.
CLEANED_UP = [
    Scenario(
        "staging files an earlier run left are removed, a link among them as the link",
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/keep.txt": "the user's",
         "INCLUDE/" + STAGING_A: "part of a copy", "INCLUDE/" + STAGING_B: link_to("keep.txt"),
         "INCLUDE/.zorvalt-0123456789abcdef.part": "another", "INCLUDE/.zorvalt-notours.part": "x"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/keep.txt": "the user's",
         "INCLUDE/.zorvalt-notours.part": "x", "LIB/": None},
        builds=("posix",)),
    Scenario(
        "staging files an earlier run left are removed, and a link Wine shows as a file is"
        " named and left",
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/keep.txt": "the user's",
         "INCLUDE/" + STAGING_A: "part of a copy", "INCLUDE/" + STAGING_B: link_to("keep.txt")},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/keep.txt": "the user's",
         "INCLUDE/" + STAGING_B: link_to("keep.txt"), "LIB/": None},
        lines(INCOMPLETE, f"{STAGING_B}: left in INCLUDE by an earlier run, could not be"
                          " removed (File exists)"),
        1, read_only("INCLUDE/" + STAGING_A), builds=("win32",)),
    Scenario(
        "a staging file an earlier run left that cannot be removed is named",
        {"a.h": "A", "LIB/": None, "LIB/" + STAGING_B: "part of a copy"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None, "LIB/" + STAGING_B: "part of a copy"},
        on_build(lines(INCOMPLETE, f"{STAGING_B}: left in LIB by an earlier run, could not be"
                                   " removed (Operation not permitted)"),
                 lines(INCOMPLETE, f"{STAGING_B}: left in LIB by an earlier run, could not"
                                   " be removed (it was still there after its removal)")),
        1, new_names_only("LIB")),
]

# Names that would forge a report: a line of their own that claims
# success, terminal controls (an escape sequence, a title set by OSC, a
# bell, a carriage return), a tab, DEL, the C1 control NEL, a backslash and
# a byte that is no UTF-8 (CSI in an 8-bit terminal); as each is shown.
FORGING_NAMES = {
    "a\nZorvalt successfully installed!.h": "a\\x0AZorvalt successfully installed!.h",
    "esc\x1b[31mred.h": "esc\\x1B[31mred.h",
    "osc\x1b]0;owned\x07.h": "osc\\x1B]0;owned\\x07.h",
    "cr\rback.h": "cr\\x0Dback.h",
    "tab\there.h": "tab\\x09here.h",
    "del\x7f.h": "del\\x7F.h",
    "nel\u0085.h": "nel\\xC2\\x85.h",
    "back\\slash.h": "back\\\\slash.h",
    "csi\udc9b.h": "csi\\x9B.h",
}

# An honest report: exit code 0 only when every file is where it belongs;
# otherwise each file is named with the reason, ten of them and a count.
HONEST_REPORT = [
    Scenario(
        "INCLUDE exists as a file: every header stays and is reported",
        {"INCLUDE": "not a directory", "showcase.h": "demo 1", "z.lib": "Z", **MANY_HEADERS},
        {"INCLUDE": "not a directory", "showcase.h": "demo 1", "LIB/": None,
         "LIB/z.lib": "Z", **MANY_HEADERS},
        on_build([(re.escape(INCOMPLETE), 1),
                  (r"(h\d\d|showcase)\.h: not copied to INCLUDE \(Not a directory\)", 10),
                  (re.escape("and 2 more problems."), 1)],
                 [(re.escape(INCOMPLETE), 1),
                  (r"(h\d\d|showcase)\.h: not copied to INCLUDE \(Path not found\)", 10),
                  (re.escape("and 2 more problems."), 1)]),
        1),
    Scenario(
        "eleven problems: ten named, and 1 more problem",
        {"INCLUDE": "not a directory", **{f"h{i:02}.h": "h" for i in range(1, 12)}},
        {"INCLUDE": "not a directory", "LIB/": None, **{f"h{i:02}.h": "h" for i in range(1, 12)}},
        [(re.escape(INCOMPLETE), 1), (r"h\d\d\.h: not copied to INCLUDE \(.*\)", 10),
         (re.escape("and 1 more problem."), 1)],
        1),
    Scenario(
        "names that would forge the report are shown escaped, one problem a line",
        {"INCLUDE": "not a directory", **{name: "forged" for name in FORGING_NAMES}},
        {"INCLUDE": "not a directory", "LIB/": None, **{name: "forged" for name in FORGING_NAMES}},
        on_build(
            lines(INCOMPLETE, *(f"{shown}: not copied to INCLUDE (Not a directory)"
                                for shown in FORGING_NAMES.values())),
            # Under Wine a control character makes a name invalid, a backslash
            # cannot be in a Windows name, and the lone byte arrives as U+FFFD.
            lines(INCOMPLETE, *(
                f"{shown}: not copied to INCLUDE ("
                + ("Path not found" if name in ("del\x7f.h", "nel\u0085.h") else
                   UNREPRESENTABLE_REASON if name in ("back\\slash.h", "csi\udc9b.h") else
                   "Invalid name") + ")"
                for name, shown in FORGING_NAMES.items() if name != "csi\udc9b.h"))
            + [(re.escape("csi\ufffd.h: " + UNREPRESENTABLE.format("INCLUDE")), 1)]),
        1),
    Scenario(
        "a target directory nothing can be written to: every file stays and is reported",
        {"INCLUDE/": None, "INCLUDE/old.h": "old", "a.h": "A", "b.h": "B", "x.lib": "X"},
        {"INCLUDE/": None, "INCLUDE/old.h": "old", "a.h": "A", "b.h": "B", "LIB/": None,
         "LIB/x.lib": "X"},
        on_build(lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted)",
                       "b.h: not copied to INCLUDE (Operation not permitted)"),
                 lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied)",
                       "b.h: not copied to INCLUDE (Access denied)")),
        1, nothing_created_in("INCLUDE")),
    Scenario(
        "a target directory that cannot be created gives each file the creation's reason",
        {"a.h": "A", "b.h": "B", "x.lib": "X"}, {"a.h": "A", "b.h": "B", "x.lib": "X"},
        on_build(lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted)",
                       "b.h: not copied to INCLUDE (Operation not permitted)",
                       "x.lib: not copied to LIB (Operation not permitted)"),
                 lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied)",
                       "b.h: not copied to INCLUDE (Access denied)",
                       "x.lib: not copied to LIB (Access denied)")),
        1, combine(not_on_copy_path("a target directory on another file system is one the run"
                                    " need not make"),
                   nothing_created_in("."))),
    Scenario(
        "a start directory that cannot be listed stops the run before any step",
        {"dist/": None, "dist/a.h": "A"}, {"dist/": None, "dist/a.h": "A"},
        lines(NOT_INSTALLED), 1, combine(start_in("dist"), start_directory_mode(0o333)),
        builds=("posix",)),
    Scenario(
        "a return step that cannot search INCLUDE names the demo header it placed",
        {"showcase.h": "demo 1", "a.h": "A", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/showcase.h": "demo 1", "INCLUDE/a.h": "A", "LIB/": None},
        lines(INCOMPLETE, "showcase.h: not moved back from INCLUDE (Permission denied)",
              "plotdesk.h: not moved back from INCLUDE (Permission denied)"),
        1, combine(run_as_nobody(), metadata(owners={"INCLUDE/": (NOBODY, NOGROUP, 0o333)})),
        builds=("posix",)),
    Scenario(
        "a return step without its subdirectory does nothing",
        {"INCLUDE": "not a directory", "plotdesk.h": link_to("missing.h")},
        {"INCLUDE": "not a directory", "plotdesk.h": link_to("missing.h"), "LIB/": None},
        lines(INCOMPLETE, "plotdesk.h: not copied to INCLUDE (No such file or directory)"),
        1, builds=("posix",)),
]
# A start directory and names that code page 1252 lacks: a sibling that a
# look-alike would name, a fullwidth backslash that a look-alike would turn
# into a path to the parent's file, Greek, Japanese and Cyrillic letters.
FOREIGN_BEFORE = {
    "Omega/": None, "Omega/sibling.h": "the sibling's", "victim.h": "the parent's",
    "Ωmega/": None, "Ωmega/..＼victim.h": "fullwidth", "Ωmega/日本.h": "nihon",
    "Ωmega/Ωmega.lib": "omega", "Ωmega/Omega.lib": "plain", "Ωmega/Привет.h": "privet",
}
# Latin-1 bytes, not UTF-8: Wine can only give such names as U+FFFD.
ACUTE, GRAVE = "caf\udce9.h", "caf\udce8.h"
DEVICES = ("COM1.h", "aux.h", "CON.h", "nul.lib", "Lpt9.H", "Prn.old.h", "com\u00b9.h",
           "LPT\u00b3.lib")
NOT_DEVICES = ("COM10.h", "console.h", "auxiliary.lib", "LPT0.h", "nul_.h")

# Faithful names: never acts on a file other than the user's.
FAITHFUL_NAMES = [
    Scenario(
        "mixed case, spaces and short-name look-alikes",
        {"My Header.H": "mine", "Showcase.H": "demo 1", "PLOTDESK.h": "demo 2",
         "Big Lib.LIB": "big", "notes.library": "not a library", "a.hpp": "not a header"},
        {"INCLUDE/": None, "INCLUDE/My Header.H": "mine", "Showcase.H": "demo 1",
         "PLOTDESK.h": "demo 2", "LIB/": None, "LIB/Big Lib.LIB": "big",
         "notes.library": "not a library", "a.hpp": "not a header"}),
    Scenario(
        "directories named like headers and libraries are passed over",
        {"old.h/": None, "old.h/inner.txt": "inside", "x.lib/": None, "a.h": "A"},
        {"old.h/": None, "old.h/inner.txt": "inside", "x.lib/": None, "INCLUDE/": None,
         "INCLUDE/a.h": "A", "LIB/": None}),
    Scenario(
        "names with spaces, quotes, a newline or 255 bytes are placed",
        {"with space.h": "1", 'quo"ted.h': "2", "new\nline.h": "3", "x" * 253 + ".h": "4",
         "'single'.lib": "5"},
        {"INCLUDE/": None, "INCLUDE/with space.h": "1", 'INCLUDE/quo"ted.h': "2",
         "INCLUDE/new\nline.h": "3", "INCLUDE/" + "x" * 253 + ".h": "4", "LIB/": None,
         "LIB/'single'.lib": "5"},
        builds=("posix",)),
    Scenario(
        "the demo header this run placed comes back, not an older spelling",
        {"showcase.h": "new demo", "INCLUDE/": None, "INCLUDE/SHOWcase.h": "older demo"},
        {"showcase.h": "new demo", "INCLUDE/": None, "INCLUDE/SHOWcase.h": "older demo",
         "LIB/": None},
        builds=("posix",)),
    Scenario(
        "a directory named like a demo header is passed over",
        {"showcase.h": "demo 1", "INCLUDE/": None, "INCLUDE/SHOWCASE.H/": None},
        {"showcase.h": "demo 1", "INCLUDE/": None, "INCLUDE/SHOWCASE.H/": None, "LIB/": None},
        builds=("posix",)),
    Scenario(
        "a link that Wine shows as a file is copied, never renamed or removed: the file it"
        " leads to stays where it is",
        {"outside/": None, "outside/secret.txt": "S", "dist/": None,
         "dist/link.h": link_to("../outside/secret.txt"), "dist/a.h": "A"},
        {"outside/": None, "outside/secret.txt": "S", "dist/": None,
         "dist/link.h": link_to("../outside/secret.txt"), "dist/INCLUDE/": None,
         "dist/INCLUDE/link.h": "S", "dist/INCLUDE/a.h": "A", "dist/LIB/": None},
        lines(INCOMPLETE, "link.h: copied to INCLUDE, but the original could not be"
                          " removed (Request not supported)"),
        1, start_in("dist"), builds=("win32",)),
    Scenario(
        "names outside the legacy code page are placed faithfully",
        FOREIGN_BEFORE,
        {"Omega/": None, "Omega/sibling.h": "the sibling's", "victim.h": "the parent's",
         "Ωmega/": None, "Ωmega/INCLUDE/": None, "Ωmega/INCLUDE/..＼victim.h": "fullwidth",
         "Ωmega/INCLUDE/日本.h": "nihon", "Ωmega/INCLUDE/Привет.h": "privet",
         "Ωmega/LIB/": None, "Ωmega/LIB/Ωmega.lib": "omega", "Ωmega/LIB/Omega.lib": "plain"},
        setup=start_in("Ωmega")),
    Scenario(
        "a start directory the code page cannot write stops the run, its look-alike is untouched",
        FOREIGN_BEFORE, FOREIGN_BEFORE, lines(NOT_INSTALLED), 1, start_in("Ωmega"),
        builds=("legacy",)),
    Scenario(
        "names the code page cannot write are reported and left alone",
        {"victim.h": "the parent's", "dist/": None, "dist/..＼victim.h": "fullwidth",
         "dist/日本.h": "nihon", "dist/Ωmega.lib": "omega", "dist/Omega.lib": "plain",
         "dist/café.h": "in the code page", "dist/a.h": "A"},
        {"victim.h": "the parent's", "dist/": None, "dist/..＼victim.h": "fullwidth",
         "dist/日本.h": "nihon", "dist/Ωmega.lib": "omega", "dist/INCLUDE/": None,
         "dist/INCLUDE/café.h": "in the code page", "dist/INCLUDE/a.h": "A", "dist/LIB/": None,
         "dist/LIB/Omega.lib": "plain"},
        lines(INCOMPLETE, "..?victim.h: " + UNREPRESENTABLE.format("INCLUDE"),
              "??.h: " + UNREPRESENTABLE.format("INCLUDE"),
              "?mega.lib: " + UNREPRESENTABLE.format("LIB")),
        1, start_in("dist"), builds=("legacy",)),
    Scenario(
        "names the platform could not give faithfully are reported and left alone",
        {ACUTE: "acute", GRAVE: "grave", "a.h": "A"},
        {ACUTE: "acute", GRAVE: "grave", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None},
        [(re.escape(INCOMPLETE), 1),
         (r"caf.\.h: " + re.escape(UNREPRESENTABLE.format("INCLUDE")), 2)],
        1, builds=("win32", "legacy")),
    Scenario(
        "names that are not UTF-8 are placed byte for byte",
        {ACUTE: "acute", GRAVE: "grave"},
        {"INCLUDE/": None, "INCLUDE/" + ACUTE: "acute", "INCLUDE/" + GRAVE: "grave", "LIB/": None},
        builds=("posix",)),
    Scenario(
        "a start directory the platform could not name faithfully stops the run",
        {"caf\udce9/": None, "caf\udce9/a.h": "A"}, {"caf\udce9/": None, "caf\udce9/a.h": "A"},
        lines(NOT_INSTALLED), 1, start_in("caf\udce9"), builds=("win32", "legacy")),
    Scenario(
        "DOS device names are never opened",
        {**{name: "a file" for name in DEVICES + NOT_DEVICES}},
        {**{name: "a file" for name in DEVICES}, "INCLUDE/": None, "LIB/": None,
         **{("LIB/" if name.endswith(".lib") else "INCLUDE/") + name: "a file"
            for name in NOT_DEVICES}},
        [(re.escape(INCOMPLETE), 1),
         (r"(COM1\.h|aux\.h|CON\.h|Lpt9\.H|Prn\.old\.h|com.\.h): not copied to INCLUDE"
          r" \(not a regular file\)", 6),
         (r"(nul|LPT.)\.lib: not copied to LIB \(not a regular file\)", 2)],
        1, builds=("win32", "legacy")),
    Scenario(
        "DOS device names are ordinary files on POSIX",
        {name: "a file" for name in DEVICES},
        {"INCLUDE/": None, "LIB/": None,
         **{("LIB/" if name.endswith(".lib") else "INCLUDE/") + name: "a file"
            for name in DEVICES}},
        builds=("posix",)),
]

# Owners kept: on POSIX, run as root, a copy keeps what a move keeps; a
# mode never wider.
OWNERS_KEPT = [
    Scenario(
        "run as root, copies keep their owners: no set-user-ID file becomes root's,"
        " no private or root-only file becomes readable",
        {"evil.h": "#!/bin/sh\nid\n", "private.h": "mine", "secret.txt": "root only",
         "leak.h": link_to("secret.txt"), "INCLUDE/": None},
        {"secret.txt": "root only", "INCLUDE/": None, "INCLUDE/evil.h": "#!/bin/sh\nid\n",
         "INCLUDE/private.h": "mine", "INCLUDE/leak.h": "root only", "LIB/": None},
        setup=metadata(
            owners={"evil.h": (NOBODY, NOGROUP, 0o4755), "private.h": (NOBODY, NOGROUP, 0o600),
                    "secret.txt": (0, 0, 0o640), "INCLUDE/": (0, NOGROUP, 0o2775)},
            after_owners={"INCLUDE/evil.h": (NOBODY, NOGROUP, 0o4755),
                          "INCLUDE/private.h": (NOBODY, NOGROUP, 0o600),
                          "INCLUDE/leak.h": (0, 0, 0o640)}),
        builds=("posix",)),
    Scenario(
        "a rename keeps every owner and mode, and a copy that cannot keep its owner keeps no"
        " set-id bit and no wider group",
        {"rootsuid.h": "x", "rootgroup.h": "g"},
        {"INCLUDE/": None, "INCLUDE/rootsuid.h": "x", "INCLUDE/rootgroup.h": "g", "LIB/": None},
        setup=combine(run_as_nobody(), metadata(
            owners={"rootsuid.h": (0, 0, 0o4755), "rootgroup.h": (0, 0, 0o664)},
            after_owners=on_path(
                rename={"INCLUDE/rootsuid.h": (0, 0, 0o4755),
                        "INCLUDE/rootgroup.h": (0, 0, 0o664)},
                copy={"INCLUDE/rootsuid.h": (NOBODY, NOGROUP, 0o755),
                      "INCLUDE/rootgroup.h": (NOBODY, NOGROUP, 0o644)}))),
        builds=("posix",)),
    # INCLUDE on another file system, where a move is a copy: its group is
    # one the run as nobody has, the originals' is root's, which nobody
    # cannot give. A set-id bit on a file of INCLUDE's group would let
    # anyone act as that group.
    Scenario(
        "a copy that cannot keep its group keeps no set-id bit",
        {"setgid.h": "g", "setuid.h": "u", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/setgid.h": "g", "INCLUDE/setuid.h": "u", "LIB/": None},
        setup=combine(
            on_another_file_system("INCLUDE"), run_as_nobody(groups=(STAFF,)),
            metadata(owners={"setgid.h": (NOBODY, 0, 0o2755), "setuid.h": (NOBODY, 0, 0o4755),
                             "INCLUDE/": (0, STAFF, 0o2775)},
                     after_owners={"INCLUDE/setgid.h": (NOBODY, STAFF, 0o755),
                                   "INCLUDE/setuid.h": (NOBODY, STAFF, 0o755)})),
        builds=("posix",)),
    # The ACLs give nobody more than the owning group, so each mode's group
    # bits show the ACL's mask; INCLUDE is on a file system without ACLs.
    Scenario(
        "where an ACL does not go across, the group keeps its own entry's bits, not the mask",
        {"shared.h": "s", "narrow.h": "n", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/shared.h": "s", "INCLUDE/narrow.h": "n", "LIB/": None},
        setup=combine(
            on_another_file_system("INCLUDE", without_acls=True),
            metadata(owners={"shared.h": (0, 0, 0o640), "narrow.h": (0, 0, 0o600)},
                     acls={"shared.h": "u:nobody:rw-", "narrow.h": "u:nobody:r--"},
                     after_owners={"INCLUDE/shared.h": (0, 0, 0o640),
                                   "INCLUDE/narrow.h": (0, 0, 0o600)})),
        builds=("posix",)),
    Scenario(
        "extended attributes and ACLs go with a copy, and a default ACL never widens one",
        {"tagged.h": "t", "shared.h": "s", "plain.h": "p", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/tagged.h": "t", "INCLUDE/shared.h": "s",
         "INCLUDE/plain.h": "p", "LIB/": None},
        setup=metadata(
            owners={"shared.h": (0, 0, 0o640), "plain.h": (0, 0, 0o640)},
            xattrs={"tagged.h": {"user.origin": b"zorvalt"}},
            acls={"shared.h": "u:nobody:rw-", "INCLUDE/": "d:u:nobody:rw-"},
            after_owners={"INCLUDE/plain.h": (0, 0, 0o640)},
            after_xattrs={"INCLUDE/tagged.h": {"user.origin": b"zorvalt"}},
            after_acls={"INCLUDE/shared.h": ["user::rw-", "user:nobody:rw-", "group::r--",
                                             "mask::rw-", "other::---"],
                        "INCLUDE/plain.h": ["user::rw-", "group::r--", "other::---"]}),
        builds=("posix",)),
]

# Safe to start: it sorts the directory it is started in and nothing else;
# FIFOs and devices are never opened; the port's command line touches nothing.
SAFE_TO_START = [
    Scenario(
        "the start directory is sorted, not the program's",
        {"tools/": None, "tools/helper.h": "tool", "dist/": None, "dist/a.h": "A",
         "dist/a.lib": "L"},
        {"tools/": None, "tools/helper.h": "tool", "tools/" + PROGRAM: None, "dist/": None,
         "dist/INCLUDE/": None, "dist/INCLUDE/a.h": "A", "dist/LIB/": None,
         "dist/LIB/a.lib": "L"},
        setup=combine(program_in("tools"), start_in("dist"))),
    Scenario("started at a drive's root", TYPICAL_BEFORE, TYPICAL_AFTER,
             setup=started_at_a_drive_root(), builds=("win32",)),
    Scenario(
        "FIFOs and sockets named like headers are reported, never opened",
        {"a.h": "A", "fifo.h": FIFO, "socket.h": SOCKET},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "fifo.h": FIFO, "socket.h": SOCKET,
         "LIB/": None},
        lines(INCOMPLETE, "fifo.h: not copied to INCLUDE (not a regular file)",
              "socket.h: not copied to INCLUDE (not a regular file)"),
        1, fails_after(10), builds=("posix",)),
    Scenario(
        "a device named like a library is reported, never opened",
        {"device.lib": DEVICE, "a.lib": "A"},
        {"INCLUDE/": None, "LIB/": None, "LIB/a.lib": "A", "device.lib": DEVICE},
        lines(INCOMPLETE, "device.lib: not copied to LIB (not a regular file)"),
        1, fails_after(10), builds=("posix",)),
    Scenario("--help shows the usage and touches nothing", TYPICAL_BEFORE, TYPICAL_BEFORE,
             setup=command_line("--help", output=r"Usage: zorvalt-install\n.*"),
             builds=("posix",)),
    Scenario("--version shows the version and touches nothing", TYPICAL_BEFORE, TYPICAL_BEFORE,
             setup=command_line("--version", output=r"zorvalt-install \d+\.\d+\.\d+\n"),
             builds=("posix",)),
    Scenario("any other argument is a usage error and touches nothing", TYPICAL_BEFORE,
             TYPICAL_BEFORE, exit_code=2,
             setup=command_line("--install", "now", output=r"zorvalt-install: unexpected"
                                r" argument '--install'\nUsage: .*"),
             builds=("posix",)),
]

# Long paths: names up to 255 bytes; a path that does not fit is reported,
# never cut.
LONG_PATHS = [
    Scenario(
        "three names of 255 bytes, in a start directory of ordinary depth, are placed",
        {"a" * 253 + ".h": "a", "b" * 253 + ".h": "b", "\u00e9" * 126 + "x.h": "e"},
        {"INCLUDE/": None, "INCLUDE/" + "a" * 253 + ".h": "a", "INCLUDE/" + "b" * 253 + ".h": "b",
         "INCLUDE/" + "\u00e9" * 126 + "x.h": "e", "LIB/": None}),
    Scenario(
        "a target path too long for its buffer is reported, not truncated",
        {"a.h": "A", "a-rather-long-header-name.h": "long"},
        {"a-rather-long-header-name.h": "long", "INCLUDE/": None, "INCLUDE/a.h": "A",
         "LIB/": None},
        lines(INCOMPLETE, "a-rather-long-header-name.h: not copied to INCLUDE (path too long)"),
        1, start_directory_of_length(470), builds=("posix",)),
    Scenario(
        "a start directory of 498 characters is read, its targets do not fit",
        {"a.h": "A"}, {"a.h": "A"}, lines(INCOMPLETE, "a.h: not copied to INCLUDE (path too long)"),
        1, start_directory_of_length(498), builds=("posix",)),
    Scenario(
        "a start directory of 499 characters stops the run before any step",
        {"a.h": "A"}, {"a.h": "A"}, lines(NOT_INSTALLED), 1, start_directory_of_length(499),
        builds=("posix",)),
]

# More records of files than one batch holds (1 MB).
MANY_LONG_NAMES = {"n" * 180 + f"{i:04}.h": f"header {i}" for i in range(4000)}

# Fast, in flat memory: batches of a fixed size, copies through a fixed
# scratch area rather than the stack.
FAST = [
    Scenario(
        "more headers than one batch holds",
        MANY_LONG_NAMES,
        {"INCLUDE/": None, "LIB/": None,
         **{"INCLUDE/" + name: contents for name, contents in MANY_LONG_NAMES.items()}},
        setup=fails_after(300)),
    Scenario(
        "a small stack: the read and write copy needs none of it",
        {**TYPICAL_BEFORE, "INCLUDE/": None, "big.h": "x" * 300000},
        {**TYPICAL_AFTER, "INCLUDE/big.h": "x" * 300000},
        setup=combine(on_another_file_system("INCLUDE"), stack_limit(120)), builds=("posix",)),
]

# The lists by the label of their guarantee, in the README's order.
GUARANTEES = {
    "nothing-lost": NOTHING_LOST,
    "move-is-rename": MOVE_IS_A_RENAME,
    "in-use": IN_USE,
    "nothing-torn": NOTHING_TORN,
    "cleaned-up": CLEANED_UP,
    "honest-report": HONEST_REPORT,
    "faithful-names": FAITHFUL_NAMES,
    "owners-kept": OWNERS_KEPT,
    "safe-to-start": SAFE_TO_START,
    "long-paths": LONG_PATHS,
    "fast": FAST,
}
SCENARIOS = [row for rows in GUARANTEES.values() for row in rows]
GUARANTEE_OF = {row.name: label for label, rows in GUARANTEES.items() for row in rows}


# ---------------------------------------------------------------------------
# Running a row.

def padded_directory(base, length):
    """A directory under `base` whose path has exactly `length` characters."""
    path = base
    while len(path) < length:
        step = min(200, length - len(path) - 1)
        if step < 1:
            raise ValueError("cannot pad to that length")
        path = os.path.join(path, "d" * step)
    os.makedirs(path)
    return path


def hand_to_nobody(root, unreadable, elsewhere):
    """Gives the fixture (and its directories `elsewhere`) to the
    unprivileged user nobody, with `unreadable` files it may not read."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        raise Skip("running as nobody needs root and setpriv")
    for top in [root] + list(elsewhere):
        for directory, subdirs, files in os.walk(top):
            for name in [directory] + [os.path.join(directory, n) for n in subdirs + files]:
                os.lchown(name, 65534, 65534)
    for name in unreadable:
        os.chmod(os.path.join(root, name), 0)
    # nobody must be able to reach the fixture
    path = root
    while path != "/":
        path = os.path.dirname(path)
        os.chmod(path, os.stat(path).st_mode | 0o711)


def set_metadata(top, owners, xattrs, acls):
    """Owners, modes, extended attributes and ACLs of the fixture."""
    if (owners or xattrs or acls) and os.geteuid() != 0:
        raise Skip("giving files to other users needs root")
    for path, (uid, gid, mode) in owners.items():
        full = os.path.join(top, path)
        os.chown(full, uid, gid)
        os.chmod(full, mode)  # after the owner: a change of owner clears set-id bits
    for path, attributes in xattrs.items():
        for name, value in attributes.items():
            try:
                os.setxattr(os.path.join(top, path), name, value)
            except OSError as error:
                raise Skip(f"extended attributes are not available here: {error}")
    for path, entry in acls.items():
        if shutil.which("setfacl") is None:
            raise Skip("setfacl is not installed")
        if subprocess.run(["setfacl", "-m", entry, os.path.join(top, path)],
                          capture_output=True).returncode != 0:
            raise Skip("ACLs are not available here")


def acl_entries(path):
    shown = subprocess.run(["getfacl", "-c", "-E", "-p", path], capture_output=True, text=True)
    return [line for line in shown.stdout.splitlines() if line]


def metadata_problems(top, after_owners, after_xattrs, after_acls):
    """What differs from the owners, modes, attributes and ACLs expected."""
    problems = []
    for path, expected in after_owners.items():
        status = os.stat(os.path.join(top, path))
        found = (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode))
        if found != expected:
            problems.append(f"{path}: owner, group and mode {found[0]}:{found[1]} {oct(found[2])}"
                            f", expected {expected[0]}:{expected[1]} {oct(expected[2])}")
    for path, attributes in after_xattrs.items():
        for name, value in attributes.items():
            try:
                found = os.getxattr(os.path.join(top, path), name)
            except OSError:
                found = None
            if found != value:
                problems.append(f"{path}: attribute {name} is {found!r}, expected {value!r}")
    for path, entries in after_acls.items():
        found = acl_entries(os.path.join(top, path))
        if found != entries:
            problems.append(f"{path}: ACL {found}, expected {entries}")
    return problems


def allow_removal(root):
    subprocess.run(["chattr", "-R", "-i", "-a", root], capture_output=True)
    for directory, _, files in os.walk(root):
        for f in files:
            path = os.path.join(directory, f)
            if not os.path.islink(path):
                os.chmod(path, 0o644)


HOLD_HELPER = ""


def hold_open(path, wine, hold):
    """Starts a Windows process that holds `path` open, sharing as `hold`
    says, for as long as it says or until its standard input closes."""
    if not wine or not HOLD_HELPER:
        raise Skip("holding a file without sharing needs the Windows build and its helper")
    share, milliseconds = hold
    holder = subprocess.Popen([wine, HOLD_HELPER, windows_path(path), share, str(milliseconds)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "held":
        holder.kill()
        raise RuntimeError(f"the helper could not hold {path}")
    return holder


class Hang(Exception):
    """A run that did not end in time: a failure of its own."""


def targets_elsewhere(top, after):
    """For the copy path: INCLUDE and LIB of the start directory on another
    file system, where the run leaves them as directories (as the tree
    after says); a file or link of that name is the row's own. Gives
    {path: where}."""
    linked = {}
    for path in sorted(after):
        directory = path[:-1]
        if not path.endswith("/") or os.path.basename(directory) not in ("INCLUDE", "LIB"):
            continue
        here = os.path.join(top, directory)
        if not os.path.lexists(here) or (os.path.isdir(here) and not os.path.islink(here)):
            linked[directory] = move_elsewhere(top, directory)
    return linked


def run_installer(run, arguments=None):
    program, wine = run.program, run.wine
    start = run.path_of(run.start)
    if wine and run.drive_root:
        prefix = wine_prefix(wine)
        drive = os.path.join(prefix, "dosdevices", "r:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(start, drive)
        command = [wine, "cmd", "/c", f"cd /d R:\\ && {windows_path(program)}"]
    elif wine:
        command = [wine, program]
    else:
        command = [program] + list(run.arguments if arguments is None else arguments)
    for wrapper in run.wrappers:
        command = wrapper + command
    if run.as_nobody_groups is not None:
        groups = run.as_nobody_groups
        command = ["setpriv", "--reuid=65534", "--regid=65534",
                   f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"] \
            + command
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("ZV_KEEP_DISPLAY", None)
    if wine:
        env["WINEDEBUG"] = "-all,+relay"  # traces MessageBoxA only (see run-under-wine)
    # Output goes to files, not pipes: a Wine service that a run starts
    # inherits them and would hold a pipe open long after the run ends.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        try:
            result = subprocess.run(command, cwd=start, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, timeout=run.timeout)
        except subprocess.TimeoutExpired:
            raise Hang(f"the run did not end within {run.timeout} s")
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, result.returncode, out.read(), err.read())


def warm_up(run):
    """Runs the program once, untimed, in an empty directory: the first
    start of a program just built can take Wine many seconds."""
    empty = tempfile.mkdtemp(dir=run.fixture)
    saved = run.top, run.start
    run.top, run.start = empty, ""
    try:
        run_installer(run, arguments=())
    finally:
        run.top, run.start = saved
        shutil.rmtree(empty)


def wine_prefix(wine):
    return subprocess.run([wine, "--headless-prefix"], capture_output=True, text=True,
                          check=True).stdout.strip()


def check_report(expected, stderr, program_name, build):
    shown = shown_report(stderr, build)
    if shown is None:
        return [f"no single report was shown: {stderr[-2000:]!r}"]
    caption, text, cut = shown
    if caption != program_name:
        return [f"report captioned {caption!r}, expected {program_name!r}"]
    report = text.split("\n")
    if cut:
        report.pop()  # only part of its last line is in the trace
    problems = []
    for pattern, count in expected:
        matched = [line for line in report if re.fullmatch(pattern, line)]
        # Lines past the cut cannot be counted, only those seen checked.
        if len(matched) != count and not (cut and len(matched) < count):
            problems.append(f"expected {count} line(s) matching {pattern!r}, got {len(matched)}")
        report = [line for line in report if line not in matched]
    if report:
        problems.append(f"unexpected report lines: {report}")
    return problems


def run_scenario(row, program, wine, build, path, base):
    if build not in row.builds:
        raise Skip(f"not for the {build} build")
    after = resolve(row.after, build, path)
    trees = list(after) if isinstance(after, either) else [after]
    report = resolve(row.report, build, path) or SUCCESS_REPORT
    exit_code = resolve(row.exit_code, build, path)
    fixture = tempfile.mkdtemp(prefix="case-", dir=base)
    run = Run(build, path, program, wine, fixture, base)
    try:
        write_tree(fixture, row.before)
        if path == "copy":
            run.linked.update(targets_elsewhere(run.top, trees[0]))
        if row.setup:
            row.setup(run)
        problems = []
        runs = len(run.added_before_run)
        for number, added in enumerate(run.added_before_run, 1):
            write_tree(run.top, added)
            started = time.monotonic()
            try:
                result = run_installer(run)
            except Hang as hang:
                problems.append(f"run {number}: {hang}")
                break
            took = time.monotonic() - started
            if run.at_most_seconds and took > run.at_most_seconds:
                problems.append(f"run {number} took {took:.1f} s, more than "
                                f"{run.at_most_seconds} s")
            if run.judge:
                shown = shown_report(result.stderr, build)
                problems += run.judge(read_tree(run.top, os.path.basename(program), run.linked),
                                      shown[1] if shown else "", result.returncode)
                continue
            if result.returncode != exit_code:
                problems.append(f"run {number}: exit code {result.returncode}, "
                                f"expected {exit_code}; stderr: {result.stderr!r}")
            if run.arguments:
                output = result.stdout + result.stderr
                if not re.fullmatch(run.output, output, re.S):
                    problems.append(f"output {output!r} does not match {run.output!r}")
            elif number == runs:
                problems += check_report(report, result.stderr, os.path.basename(program), build)
        for after_run in run.after_runs:
            after_run(run)
        if not run.judge:
            tree = read_tree(run.top, os.path.basename(program), run.linked)
            if tree not in trees:
                missing = {k: v for k, v in trees[0].items() if tree.get(k, "<none>") != v}
                extra = {k: v for k, v in tree.items() if trees[0].get(k, "<none>") != v}
                problems.append(f"tree differs: expected {missing}, found {extra}")
        for check in run.checks:
            problems += check(run)
        return problems
    finally:
        for where in [fixture] + list(run.linked.values()):
            allow_removal(where)
            shutil.rmtree(where, ignore_errors=True)
        for cleanup in reversed(run.cleanups):
            cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--build", choices=("posix", "win32", "legacy"), default=None,
                        help="which build the program is (default: win32 with --wine)")
    parser.add_argument("--path", choices=("rename", "copy"), default="rename",
                        help="copy: INCLUDE and LIB on another file system")
    parser.add_argument("--wine", default="")
    parser.add_argument("--row", default="", help="run only the scenario of this name")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the scenarios, each with its guarantee")
    parser.add_argument("--hold-helper", default="")
    parser.add_argument("--dir", default=None, help="where to make the fixtures")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    wine = os.path.abspath(args.wine) if args.wine else ""
    build = args.build or ("win32" if wine else "posix")
    names = [s.name for s in SCENARIOS]
    assert len(set(names)) == len(names), "two rows of one name"
    if args.list:
        # CMake splits a list at semicolons: a row's name holds none.
        assert not any(";" in name or "\t" in name for name in names), \
            "a row's name holds a semicolon or a tab"
        print("\n".join(f"{s.name}\t{GUARANTEE_OF[s.name]}" for s in SCENARIOS
                        if build in s.builds))
        return 0
    global HOLD_HELPER
    HOLD_HELPER = os.path.abspath(args.hold_helper) if args.hold_helper else ""

    chosen = [s for s in SCENARIOS if not args.row or s.name == args.row]
    if not chosen:
        print(f"no scenario is named {args.row!r}")
        return 1
    passed = failed = skipped = 0
    base = tempfile.mkdtemp(prefix="zv-scenarios-", dir=args.dir)
    try:
        for scenario in chosen:
            try:
                problems = run_scenario(scenario, program, wine, build, args.path, base)
            except Skip as reason:
                print(f"SKIP {scenario.name}: {reason}")
                skipped += 1
                continue
            if problems:
                failed += 1
                print(f"FAIL {scenario.name}")
                for problem in problems:
                    print(f"     {problem}")
            else:
                passed += 1
                print(f"ok   {scenario.name}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return exit_status("scenarios", passed, failed, skipped)


if __name__ == "__main__":
    sys.exit(main())
