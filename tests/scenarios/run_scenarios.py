#!/usr/bin/env python3
"""Runs the installer on fixture trees and compares the trees it leaves.

One table of scenarios serves every build: the POSIX port is run directly,
the Windows product (and the same program without the UTF-8 code page,
build "legacy") under Wine, headless, so its box returns at once. The
report is checked too: on POSIX it goes to standard error, under Wine it is
read from the trace of the MessageBoxA call.

Every row runs on two paths: as it stands, where INCLUDE and LIB are on the
start directory's file system and files are moved by rename ("rename"),
and with INCLUDE and LIB on another file system (a tmpfs), where a rename
cannot go and files are copied, made durable and their originals removed
under the proof ("copy").

    run_scenarios.py --program PATH [--build posix|win32|legacy] [--path rename|copy]
                     [--wine WRAPPER --hold-helper EXE] [--row NAME] [--list] [--dir DIR]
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
from dataclasses import dataclass, field, replace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import (DEVICE, FIFO, PROGRAM, SOCKET, Skip, chattr,  # noqa: E402
                            link_to, mount_without_acls, move_elsewhere, read_tree,
                            shown_report, unmount, windows_path, write_tree)
from fixtures.trials import exit_status, staging_name  # noqa: E402
from fixtures.without_proc import WITHOUT_PROC, why_not_here  # noqa: E402

SUCCESS = "Zorvalt successfully installed!"
INCOMPLETE = "Zorvalt was not completely installed."


@dataclass
class Scenario:
    name: str
    before: dict  # path -> contents; a path ending in "/" is a directory
    after: dict
    exit_code: int = 0
    # Expected report lines as (regex, count), in any order.
    report: list = field(default_factory=lambda: [(re.escape(SUCCESS), 1)])
    # The same for the Windows builds, where their reasons read differently.
    win32_report: list = None
    runs: int = 1
    between_runs: dict = field(default_factory=dict)
    builds: tuple = ("posix", "win32")
    refuse_removal: tuple = ()  # files whose deletion and renaming the platform refuses
    read_only: tuple = ()  # files without write permission (read-only to Windows)
    immutable: tuple = ()  # directories nothing can be created in, even by root (POSIX)
    unreadable: tuple = ()  # files made unreadable; the program then runs as nobody (POSIX)
    held_open: str = ""  # a file another process holds open (Windows)
    # How it is held: without sharing ("none") or letting others read
    # ("read"), and for how many milliseconds (0: through the run).
    hold: tuple = ("none", 0)
    at_most_seconds: float = 0  # the run must not take longer
    program_in: str = ""  # copy the program there and run that copy
    start_in: str = ""  # start directory, relative to the fixture
    start_length: int = 0  # pad the start directory to exactly this length
    drive_root: bool = False  # start at a drive's root (Wine only)
    timeout: int = 120  # seconds; a hang fails the scenario
    also_after: tuple = ()  # other trees that are as right as `after` (an order not fixed)
    elsewhere: str = ""  # this directory of the tree lives on another file system (a tmpfs)
    elsewhere_without_acls: bool = False  # there, on one without ACLs (a ramfs; POSIX, needs root)
    start_mode: int = 0  # permission bits of the start directory (the program runs as nobody)
    without_proc: bool = False  # run with an empty /proc (POSIX, needs root)
    stack_kb: int = 0  # run with this stack limit
    arguments: tuple = ()  # given on the command line; then no report, but this output:
    output: str = ""  # a regular expression for standard output and error together
    as_nobody: bool = False  # the fixture is nobody's, and so is the run (POSIX, needs root)
    groups: tuple = ()  # the supplementary groups of a run as nobody (else none)
    append_only: tuple = ()  # directories that take new names only (POSIX chattr +a, needs root)
    # Metadata, set after the tree is written (POSIX): path -> (uid, gid, mode);
    # path -> {attribute: bytes}; path -> an ACL entry for setfacl -m.
    owners: dict = field(default_factory=dict)
    xattrs: dict = field(default_factory=dict)
    acls: dict = field(default_factory=dict)
    # And what the tree must hold after the run: path -> (uid, gid, mode);
    # path -> {attribute: bytes}; path -> the ACL's entries as getfacl shows them.
    after_owners: dict = field(default_factory=dict)
    after_xattrs: dict = field(default_factory=dict)
    after_acls: dict = field(default_factory=dict)
    # For a tree that depends on the order of the listing: a function of the
    # tree and the report's text that gives the problems, in place of
    # `after`, `report` and `exit_code`.
    invariant: object = None
    # What differs on the copy path, where a copy cannot keep what a rename
    # keeps: fields of this row, by name, with their values there.
    on_copy_path: dict = field(default_factory=dict)
    # Why the row cannot be set up on the copy path, if it cannot.
    not_on_copy_path: str = ""

    def on(self, path):
        """The row as it applies on `path`."""
        return replace(self, **self.on_copy_path) if path == "copy" else self


def lines(*rows):
    return [(re.escape(row), 1) for row in rows]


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

SCENARIOS = [
    Scenario("typical distribution", TYPICAL_BEFORE, TYPICAL_AFTER,
             builds=("posix", "win32", "legacy")),
    Scenario("empty directory", {}, {"INCLUDE/": None, "LIB/": None}),
    Scenario(
        "INCLUDE already holds a same-named header",
        {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old", "INCLUDE/b.h": "kept"},
        {"INCLUDE/": None, "INCLUDE/a.h": "new", "INCLUDE/b.h": "kept", "LIB/": None}),
    Scenario(
        "only one demo header",
        {"plotdesk.h": "demo 2", "a.h": "A"},
        {"plotdesk.h": "demo 2", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None}),
    Scenario(
        "a demo header whose removal is refused",
        {"showcase.h": "demo 1", "plotdesk.h": "demo 2", "a.h": "A"},
        {"showcase.h": "demo 1", "INCLUDE/": None, "INCLUDE/showcase.h": "demo 1",
         "plotdesk.h": "demo 2", "INCLUDE/a.h": "A", "LIB/": None},
        exit_code=1, refuse_removal=("showcase.h",),
        report=lines(
            INCOMPLETE,
            "showcase.h: copied to INCLUDE, but the original could not be removed"
            " (Operation not permitted)",
            "showcase.h: not moved back from INCLUDE (File exists)"),
        # Wine drops the refusal of a removal it makes when the file is
        # closed; the look that follows finds the file still there.
        win32_report=lines(
            INCOMPLETE,
            "showcase.h: copied to INCLUDE, but the original could not be removed"
            " (it was still there after its removal)",
            "showcase.h: not moved back from INCLUDE (File already exists)")),
    Scenario(
        "directories named like headers and libraries are passed over",
        {"old.h/": None, "old.h/inner.txt": "inside", "x.lib/": None, "a.h": "A"},
        {"old.h/": None, "old.h/inner.txt": "inside", "x.lib/": None, "INCLUDE/": None,
         "INCLUDE/a.h": "A", "LIB/": None}),
    Scenario(
        "second run sweeps what was added and leaves the same layout",
        TYPICAL_BEFORE,
        {**TYPICAL_AFTER, "INCLUDE/widgets.h": "widgets 2", "INCLUDE/new.h": "new"},
        runs=2, between_runs={"widgets.h": "widgets 2", "new.h": "new"}),
    Scenario(
        "the start directory is sorted, not the program's",
        {"tools/": None, "tools/helper.h": "tool", "dist/": None, "dist/a.h": "A",
         "dist/a.lib": "L"},
        {"tools/": None, "tools/helper.h": "tool", "tools/" + PROGRAM: None, "dist/": None,
         "dist/INCLUDE/": None, "dist/INCLUDE/a.h": "A", "dist/LIB/": None,
         "dist/LIB/a.lib": "L"},
        program_in="tools", start_in="dist"),
    Scenario(
        "INCLUDE exists as a file: every header stays and is reported",
        {"INCLUDE": "not a directory", "showcase.h": "demo 1", "z.lib": "Z", **MANY_HEADERS},
        {"INCLUDE": "not a directory", "showcase.h": "demo 1", "LIB/": None,
         "LIB/z.lib": "Z", **MANY_HEADERS},
        exit_code=1,
        report=[(re.escape(INCOMPLETE), 1),
                (r"(h\d\d|showcase)\.h: not copied to INCLUDE \(Not a directory\)", 10),
                (re.escape("and 2 more problems."), 1)],
        win32_report=[(re.escape(INCOMPLETE), 1),
                      (r"(h\d\d|showcase)\.h: not copied to INCLUDE \(Path not found\)", 10),
                      (re.escape("and 2 more problems."), 1)]),
    Scenario(
        "mixed case, spaces and short-name look-alikes",
        {"My Header.H": "mine", "Showcase.H": "demo 1", "PLOTDESK.h": "demo 2",
         "Big Lib.LIB": "big", "notes.library": "not a library", "a.hpp": "not a header"},
        {"INCLUDE/": None, "INCLUDE/My Header.H": "mine", "Showcase.H": "demo 1",
         "PLOTDESK.h": "demo 2", "LIB/": None, "LIB/Big Lib.LIB": "big",
         "notes.library": "not a library", "a.hpp": "not a header"}),
    Scenario("started at a drive's root", TYPICAL_BEFORE, TYPICAL_AFTER,
             builds=("win32",), drive_root=True),
    Scenario(
        "a target path too long for its buffer is reported, not truncated",
        {"a.h": "A", "a-rather-long-header-name.h": "long"},
        {"a-rather-long-header-name.h": "long", "INCLUDE/": None, "INCLUDE/a.h": "A",
         "LIB/": None},
        exit_code=1, builds=("posix",), start_length=470,
        report=lines(INCOMPLETE,
                     "a-rather-long-header-name.h: not copied to INCLUDE (path too long)")),
    Scenario(
        "a start directory of 498 characters is read, its targets do not fit",
        {"a.h": "A"}, {"a.h": "A"}, exit_code=1, builds=("posix",), start_length=498,
        report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (path too long)")),
    Scenario(
        "a start directory of 499 characters stops the run before any step",
        {"a.h": "A"}, {"a.h": "A"}, exit_code=1, builds=("posix",), start_length=499,
        report=lines("Zorvalt was not installed: the current directory could not be read.")),
    Scenario(
        "a source whose removal is refused is copied and kept, a second run cannot remove it"
        " either",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        exit_code=1, runs=2, refuse_removal=("a.h",),
        report=lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                 " removed (Operation not permitted)"),
        win32_report=lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                       " removed (it was still there after its removal)")),
    Scenario(
        "a read-only header is moved by rename as Windows moves it, and where it must be copied,"
        " the original is kept and named",
        {"ro.h": "R", "a.h": "A"},
        {"INCLUDE/": None, "INCLUDE/ro.h": "R", "INCLUDE/a.h": "A", "LIB/": None},
        builds=("win32",), read_only=("ro.h",),
        on_copy_path=dict(
            after={"ro.h": "R", "INCLUDE/": None, "INCLUDE/ro.h": "R", "INCLUDE/a.h": "A",
                   "LIB/": None},
            exit_code=1,
            report=lines(INCOMPLETE, "ro.h: copied to INCLUDE, but the original could not be"
                                     " removed (Access denied)"))),
    Scenario(
        "a target directory nothing can be written to: every file stays and is reported",
        {"INCLUDE/": None, "INCLUDE/old.h": "old", "a.h": "A", "b.h": "B", "x.lib": "X"},
        {"INCLUDE/": None, "INCLUDE/old.h": "old", "a.h": "A", "b.h": "B", "LIB/": None,
         "LIB/x.lib": "X"},
        exit_code=1, immutable=("INCLUDE",),
        report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted)",
                     "b.h: not copied to INCLUDE (Operation not permitted)"),
        win32_report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied)",
                           "b.h: not copied to INCLUDE (Access denied)")),
    Scenario(
        "a source another process holds without sharing stays and is reported, after a"
        " bounded wait",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/b.h": "B", "LIB/": None},
        exit_code=1, builds=("win32",), held_open="a.h", at_most_seconds=6,
        report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Sharing violation)")),
    Scenario(
        "a source another process reads is placed, and kept and named as in use",
        {"a.h": "A", "b.h": "B"},
        {"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        exit_code=1, builds=("win32",), held_open="a.h", hold=("read", 0), at_most_seconds=6,
        report=lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                 " removed (it is in use by another program)")),
    Scenario(
        "a source another process has open, letting it be deleted, is renamed with it, and"
        " where it must be copied, kept and named as in use",
        {"a.h": "A", "b.h": "B"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        builds=("win32",), held_open="a.h", hold=("delete", 0), at_most_seconds=6,
        on_copy_path=dict(
            after={"a.h": "A", "INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B",
                   "LIB/": None},
            exit_code=1,
            report=lines(INCOMPLETE, "a.h: copied to INCLUDE, but the original could not be"
                                     " removed (it is in use by another program)"))),
    Scenario(
        "a source held for a moment, as a scanner holds a fresh file, is waited for and placed",
        {"a.h": "A", "b.h": "B"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "INCLUDE/b.h": "B", "LIB/": None},
        builds=("win32",), held_open="a.h", hold=("none", 1000)),
    Scenario(
        "FIFOs and sockets named like headers are reported, never opened",
        {"a.h": "A", "fifo.h": FIFO, "socket.h": SOCKET},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "fifo.h": FIFO, "socket.h": SOCKET,
         "LIB/": None},
        exit_code=1, builds=("posix",), timeout=10,
        report=lines(INCOMPLETE, "fifo.h: not copied to INCLUDE (not a regular file)",
                     "socket.h: not copied to INCLUDE (not a regular file)")),
    Scenario(
        "a device named like a library is reported, never opened",
        {"device.lib": DEVICE, "a.lib": "A"},
        {"INCLUDE/": None, "LIB/": None, "LIB/a.lib": "A", "device.lib": DEVICE},
        exit_code=1, builds=("posix",), timeout=10,
        report=lines(INCOMPLETE, "device.lib: not copied to LIB (not a regular file)")),
    Scenario(
        "a link to a file is followed, a dangling link is reported",
        {"target.txt": "T", "link.h": link_to("target.txt"),
         "dangling.h": link_to("missing.txt")},
        {"target.txt": "T", "INCLUDE/": None, "INCLUDE/link.h": "T",
         "dangling.h": link_to("missing.txt"), "LIB/": None},
        exit_code=1, builds=("posix",), timeout=10,
        report=lines(INCOMPLETE,
                     "dangling.h: not copied to INCLUDE (No such file or directory)")),
    Scenario(
        "a link that Wine shows as a file is copied, never renamed or removed: the file it"
        " leads to stays where it is",
        {"outside/": None, "outside/secret.txt": "S", "dist/": None,
         "dist/link.h": link_to("../outside/secret.txt"), "dist/a.h": "A"},
        {"outside/": None, "outside/secret.txt": "S", "dist/": None,
         "dist/link.h": link_to("../outside/secret.txt"), "dist/INCLUDE/": None,
         "dist/INCLUDE/link.h": "S", "dist/INCLUDE/a.h": "A", "dist/LIB/": None},
        exit_code=1, builds=("win32",), start_in="dist",
        report=lines(INCOMPLETE, "link.h: copied to INCLUDE, but the original could not be"
                                 " removed (Request not supported)")),
    Scenario(
        "names with spaces, quotes, a newline or 255 bytes are placed",
        {"with space.h": "1", 'quo"ted.h': "2", "new\nline.h": "3", "x" * 253 + ".h": "4",
         "'single'.lib": "5"},
        {"INCLUDE/": None, "INCLUDE/with space.h": "1", 'INCLUDE/quo"ted.h': "2",
         "INCLUDE/new\nline.h": "3", "INCLUDE/" + "x" * 253 + ".h": "4", "LIB/": None,
         "LIB/'single'.lib": "5"},
        builds=("posix",)),
    Scenario(
        "three names of 255 bytes, in a start directory of ordinary depth, are placed",
        {"a" * 253 + ".h": "a", "b" * 253 + ".h": "b", "\u00e9" * 126 + "x.h": "e"},
        {"INCLUDE/": None, "INCLUDE/" + "a" * 253 + ".h": "a", "INCLUDE/" + "b" * 253 + ".h": "b",
         "INCLUDE/" + "\u00e9" * 126 + "x.h": "e", "LIB/": None}),
    Scenario(
        "a source the run may not read is moved by rename, and where a copy must read it,"
        " reported and kept",
        {"secret.h": "S", "a.h": "A"},
        {"INCLUDE/": None, "INCLUDE/secret.h": "S", "INCLUDE/a.h": "A", "LIB/": None},
        builds=("posix",), unreadable=("secret.h",),
        on_copy_path=dict(
            after={"secret.h": "S", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None},
            exit_code=1,
            report=lines(INCOMPLETE, "secret.h: not copied to INCLUDE (Permission denied)"))),
]


# A start directory and names that code page 1252 lacks: a sibling that a
# look-alike would name, a fullwidth backslash that a look-alike would turn
# into a path to the parent's file, Greek, Japanese and Cyrillic letters.
FOREIGN_BEFORE = {
    "Omega/": None, "Omega/sibling.h": "the sibling's", "victim.h": "the parent's",
    "Ωmega/": None, "Ωmega/..＼victim.h": "fullwidth", "Ωmega/日本.h": "nihon",
    "Ωmega/Ωmega.lib": "omega", "Ωmega/Omega.lib": "plain", "Ωmega/Привет.h": "privet",
}
UNREPRESENTABLE_REASON = "the name cannot be represented in this system's code page"
UNREPRESENTABLE = "not copied to {} (" + UNREPRESENTABLE_REASON + ")"
NAMES_OUTSIDE_THE_CODE_PAGE = [
    Scenario(
        "names outside the legacy code page are placed faithfully",
        FOREIGN_BEFORE,
        {"Omega/": None, "Omega/sibling.h": "the sibling's", "victim.h": "the parent's",
         "Ωmega/": None, "Ωmega/INCLUDE/": None, "Ωmega/INCLUDE/..＼victim.h": "fullwidth",
         "Ωmega/INCLUDE/日本.h": "nihon", "Ωmega/INCLUDE/Привет.h": "privet",
         "Ωmega/LIB/": None, "Ωmega/LIB/Ωmega.lib": "omega", "Ωmega/LIB/Omega.lib": "plain"},
        start_in="Ωmega"),
    Scenario(
        "a start directory the code page cannot write stops the run, its look-alike is untouched",
        FOREIGN_BEFORE, FOREIGN_BEFORE, exit_code=1, builds=("legacy",), start_in="Ωmega",
        report=lines("Zorvalt was not installed: the current directory could not be read.")),
    Scenario(
        "names the code page cannot write are reported and left alone",
        {"victim.h": "the parent's", "dist/": None, "dist/..＼victim.h": "fullwidth",
         "dist/日本.h": "nihon", "dist/Ωmega.lib": "omega", "dist/Omega.lib": "plain",
         "dist/café.h": "in the code page", "dist/a.h": "A"},
        {"victim.h": "the parent's", "dist/": None, "dist/..＼victim.h": "fullwidth",
         "dist/日本.h": "nihon", "dist/Ωmega.lib": "omega", "dist/INCLUDE/": None,
         "dist/INCLUDE/café.h": "in the code page", "dist/INCLUDE/a.h": "A", "dist/LIB/": None,
         "dist/LIB/Omega.lib": "plain"},
        exit_code=1, builds=("legacy",), start_in="dist",
        report=lines(INCOMPLETE, "..?victim.h: " + UNREPRESENTABLE.format("INCLUDE"),
                     "??.h: " + UNREPRESENTABLE.format("INCLUDE"),
                     "?mega.lib: " + UNREPRESENTABLE.format("LIB"))),
]
SCENARIOS += NAMES_OUTSIDE_THE_CODE_PAGE

SAME_FILE = "not copied to {} (it is the same file as its target)"
PROVEN_BEFORE_REMOVAL = [
    Scenario(
        "a target directory that is the start directory itself copies nothing onto itself",
        {"INCLUDE": link_to("."), "LIB": link_to("INCLUDE/."), "a.h": "A",
         "showcase.h": "demo 1", "x.lib": "X"},
        {"INCLUDE": link_to("."), "LIB": link_to("INCLUDE/."), "a.h": "A",
         "showcase.h": "demo 1", "x.lib": "X"},
        exit_code=1, builds=("posix",),
        report=lines(INCOMPLETE, "a.h: " + SAME_FILE.format("INCLUDE"),
                     "showcase.h: " + SAME_FILE.format("INCLUDE"),
                     "x.lib: " + SAME_FILE.format("LIB"))),
    Scenario(
        "two originals that differ only in case, one target: the one listed first is placed,"
        " the second stays",
        {"Foo.h": "upper", "foo.h": "lower"},
        {"INCLUDE/": None, "INCLUDE/Foo.h": "upper", "foo.h": "lower", "LIB/": None},
        also_after=({"INCLUDE/": None, "INCLUDE/foo.h": "lower", "Foo.h": "upper", "LIB/": None},),
        exit_code=1, builds=("win32",),
        report=[(re.escape(INCOMPLETE), 1),
                (r"(Foo|foo)\.h: not copied to INCLUDE"
                 r" \(another file of that name was placed there\)", 1)]),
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
        "INCLUDE on another file system: the demo headers come back across",
        {**TYPICAL_BEFORE, "INCLUDE/": None}, TYPICAL_AFTER,
        elsewhere="INCLUDE"),
    Scenario(
        "a start directory that cannot be listed stops the run before any step",
        {"dist/": None, "dist/a.h": "A"}, {"dist/": None, "dist/a.h": "A"},
        exit_code=1, builds=("posix",), start_in="dist", start_mode=0o333,
        report=lines("Zorvalt was not installed: the current directory could not be read.")),
    Scenario("without /proc, copies go through named staging files", TYPICAL_BEFORE,
             TYPICAL_AFTER, builds=("posix",), without_proc=True),
    Scenario(
        "a small stack: the read and write copy needs none of it",
        {**TYPICAL_BEFORE, "INCLUDE/": None, "big.h": "x" * 300000},
        {**TYPICAL_AFTER, "INCLUDE/big.h": "x" * 300000},
        builds=("posix",), elsewhere="INCLUDE", stack_kb=120),
    Scenario(
        "eleven problems: ten named, and 1 more problem",
        {"INCLUDE": "not a directory", **{f"h{i:02}.h": "h" for i in range(1, 12)}},
        {"INCLUDE": "not a directory", "LIB/": None, **{f"h{i:02}.h": "h" for i in range(1, 12)}},
        exit_code=1,
        report=[(re.escape(INCOMPLETE), 1), (r"h\d\d\.h: not copied to INCLUDE \(.*\)", 10),
                (re.escape("and 1 more problem."), 1)]),
]
SCENARIOS += PROVEN_BEFORE_REMOVAL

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
NOBODY = NOGROUP = 65534
STAFF = 50  # a group that nobody is given for some runs
# Latin-1 bytes, not UTF-8: Wine can only give such names as U+FFFD.
ACUTE, GRAVE = "caf\udce9.h", "caf\udce8.h"
DEVICES = ("COM1.h", "aux.h", "CON.h", "nul.lib", "Lpt9.H", "Prn.old.h", "com\u00b9.h",
           "LPT\u00b3.lib")
NOT_DEVICES = ("COM10.h", "console.h", "auxiliary.lib", "LPT0.h", "nul_.h")
LINK_PAIRS = {**{f"a{i}.h": link_to(f"z{i}.h") for i in range(4)},
              **{f"z{i}.h": f"bytes {i}" for i in range(4)},
              **{f"y{i}.h": link_to(f"b{i}.h") for i in range(4)},
              **{f"b{i}.h": f"more bytes {i}" for i in range(4)}}
# More records of files than one batch holds (1 MB).
MANY_LONG_NAMES = {"n" * 180 + f"{i:04}.h": f"header {i}" for i in range(4000)}
STAGING_A = os.path.basename(staging_name("a.h"))
STAGING_B = os.path.basename(staging_name("b.h"))

HOSTILE_OR_UNLUCKY = [
    Scenario(
        "names that would forge the report are shown escaped, one problem a line",
        {"INCLUDE": "not a directory", **{name: "forged" for name in FORGING_NAMES}},
        {"INCLUDE": "not a directory", "LIB/": None, **{name: "forged" for name in FORGING_NAMES}},
        exit_code=1, builds=("posix", "win32"),
        report=lines(INCOMPLETE, *(f"{shown}: not copied to INCLUDE (Not a directory)"
                                   for shown in FORGING_NAMES.values())),
        # Under Wine a control character makes a name invalid, a backslash
        # cannot be in a Windows name, and the lone byte arrives as U+FFFD.
        win32_report=lines(INCOMPLETE, *(
            f"{shown}: not copied to INCLUDE ("
            + ("Path not found" if name in ("del\x7f.h", "nel\u0085.h") else
               UNREPRESENTABLE_REASON if name in ("back\\slash.h", "csi\udc9b.h") else
               "Invalid name") + ")"
            for name, shown in FORGING_NAMES.items() if name != "csi\udc9b.h"))
        + [(re.escape("csi\ufffd.h: " + UNREPRESENTABLE.format("INCLUDE")), 1)]),
    Scenario(
        "names the platform could not give faithfully are reported and left alone",
        {ACUTE: "acute", GRAVE: "grave", "a.h": "A"},
        {ACUTE: "acute", GRAVE: "grave", "INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None},
        exit_code=1, builds=("win32", "legacy"),
        report=[(re.escape(INCOMPLETE), 1),
                (r"caf.\.h: " + re.escape(UNREPRESENTABLE.format("INCLUDE")), 2)]),
    Scenario(
        "names that are not UTF-8 are placed byte for byte",
        {ACUTE: "acute", GRAVE: "grave"},
        {"INCLUDE/": None, "INCLUDE/" + ACUTE: "acute", "INCLUDE/" + GRAVE: "grave", "LIB/": None},
        builds=("posix",)),
    Scenario(
        "a start directory the platform could not name faithfully stops the run",
        {"caf\udce9/": None, "caf\udce9/a.h": "A"}, {"caf\udce9/": None, "caf\udce9/a.h": "A"},
        exit_code=1, builds=("win32", "legacy"), start_in="caf\udce9",
        report=lines("Zorvalt was not installed: the current directory could not be read.")),
    Scenario(
        "DOS device names are never opened",
        {**{name: "a file" for name in DEVICES + NOT_DEVICES}},
        {**{name: "a file" for name in DEVICES}, "INCLUDE/": None, "LIB/": None,
         **{("LIB/" if name.endswith(".lib") else "INCLUDE/") + name: "a file"
            for name in NOT_DEVICES}},
        exit_code=1, builds=("win32", "legacy"),
        report=[(re.escape(INCOMPLETE), 1),
                (r"(COM1\.h|aux\.h|CON\.h|Lpt9\.H|Prn\.old\.h|com.\.h): not copied to INCLUDE"
                 r" \(not a regular file\)", 6),
                (r"(nul|LPT.)\.lib: not copied to LIB \(not a regular file\)", 2)]),
    Scenario(
        "DOS device names are ordinary files on POSIX",
        {name: "a file" for name in DEVICES},
        {"INCLUDE/": None, "LIB/": None,
         **{("LIB/" if name.endswith(".lib") else "INCLUDE/") + name: "a file"
            for name in DEVICES}},
        builds=("posix",)),
    Scenario(
        "run as root, copies keep their owners: no set-user-ID file becomes root's,"
        " no private or root-only file becomes readable",
        {"evil.h": "#!/bin/sh\nid\n", "private.h": "mine", "secret.txt": "root only",
         "leak.h": link_to("secret.txt"), "INCLUDE/": None},
        {"secret.txt": "root only", "INCLUDE/": None, "INCLUDE/evil.h": "#!/bin/sh\nid\n",
         "INCLUDE/private.h": "mine", "INCLUDE/leak.h": "root only", "LIB/": None},
        builds=("posix",),
        owners={"evil.h": (NOBODY, NOGROUP, 0o4755), "private.h": (NOBODY, NOGROUP, 0o600),
                "secret.txt": (0, 0, 0o640), "INCLUDE/": (0, NOGROUP, 0o2775)},
        after_owners={"INCLUDE/evil.h": (NOBODY, NOGROUP, 0o4755),
                      "INCLUDE/private.h": (NOBODY, NOGROUP, 0o600),
                      "INCLUDE/leak.h": (0, 0, 0o640)}),
    Scenario(
        "a rename keeps every owner and mode, and a copy that cannot keep its owner keeps no"
        " set-id bit and no wider group",
        {"rootsuid.h": "x", "rootgroup.h": "g"},
        {"INCLUDE/": None, "INCLUDE/rootsuid.h": "x", "INCLUDE/rootgroup.h": "g", "LIB/": None},
        builds=("posix",), as_nobody=True,
        owners={"rootsuid.h": (0, 0, 0o4755), "rootgroup.h": (0, 0, 0o664)},
        after_owners={"INCLUDE/rootsuid.h": (0, 0, 0o4755),
                      "INCLUDE/rootgroup.h": (0, 0, 0o664)},
        on_copy_path=dict(after_owners={"INCLUDE/rootsuid.h": (NOBODY, NOGROUP, 0o755),
                                        "INCLUDE/rootgroup.h": (NOBODY, NOGROUP, 0o644)})),
    # INCLUDE on another file system, where a move is a copy: its group is
    # one the run as nobody has, the originals' is root's, which nobody
    # cannot give. A set-id bit on a file of INCLUDE's group would let
    # anyone act as that group.
    Scenario(
        "a copy that cannot keep its group keeps no set-id bit",
        {"setgid.h": "g", "setuid.h": "u", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/setgid.h": "g", "INCLUDE/setuid.h": "u", "LIB/": None},
        builds=("posix",), as_nobody=True, groups=(STAFF,), elsewhere="INCLUDE",
        owners={"setgid.h": (NOBODY, 0, 0o2755), "setuid.h": (NOBODY, 0, 0o4755),
                "INCLUDE/": (0, STAFF, 0o2775)},
        after_owners={"INCLUDE/setgid.h": (NOBODY, STAFF, 0o755),
                      "INCLUDE/setuid.h": (NOBODY, STAFF, 0o755)}),
    # The ACLs give nobody more than the owning group, so each mode's group
    # bits show the ACL's mask; INCLUDE is on a file system without ACLs.
    Scenario(
        "where an ACL does not go across, the group keeps its own entry's bits, not the mask",
        {"shared.h": "s", "narrow.h": "n", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/shared.h": "s", "INCLUDE/narrow.h": "n", "LIB/": None},
        builds=("posix",), elsewhere="INCLUDE", elsewhere_without_acls=True,
        owners={"shared.h": (0, 0, 0o640), "narrow.h": (0, 0, 0o600)},
        acls={"shared.h": "u:nobody:rw-", "narrow.h": "u:nobody:r--"},
        after_owners={"INCLUDE/shared.h": (0, 0, 0o640), "INCLUDE/narrow.h": (0, 0, 0o600)}),
    Scenario(
        "extended attributes and ACLs go with a copy, and a default ACL never widens one",
        {"tagged.h": "t", "shared.h": "s", "plain.h": "p", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/tagged.h": "t", "INCLUDE/shared.h": "s",
         "INCLUDE/plain.h": "p", "LIB/": None},
        builds=("posix",),
        owners={"shared.h": (0, 0, 0o640), "plain.h": (0, 0, 0o640)},
        xattrs={"tagged.h": {"user.origin": b"zorvalt"}},
        acls={"shared.h": "u:nobody:rw-", "INCLUDE/": "d:u:nobody:rw-"},
        after_owners={"INCLUDE/plain.h": (0, 0, 0o640)},
        after_xattrs={"INCLUDE/tagged.h": {"user.origin": b"zorvalt"}},
        after_acls={"INCLUDE/shared.h": ["user::rw-", "user:nobody:rw-", "group::r--",
                                         "mask::rw-", "other::---"],
                    "INCLUDE/plain.h": ["user::rw-", "group::r--", "other::---"]}),
    Scenario(
        "a return step that cannot search INCLUDE names the demo header it placed",
        {"showcase.h": "demo 1", "a.h": "A", "INCLUDE/": None},
        {"INCLUDE/": None, "INCLUDE/showcase.h": "demo 1", "INCLUDE/a.h": "A", "LIB/": None},
        exit_code=1, builds=("posix",), as_nobody=True,
        owners={"INCLUDE/": (NOBODY, NOGROUP, 0o333)},
        report=lines(INCOMPLETE, "showcase.h: not moved back from INCLUDE (Permission denied)",
                     "plotdesk.h: not moved back from INCLUDE (Permission denied)")),
    Scenario(
        "a return step without its subdirectory does nothing",
        {"INCLUDE": "not a directory", "plotdesk.h": link_to("missing.h")},
        {"INCLUDE": "not a directory", "plotdesk.h": link_to("missing.h"), "LIB/": None},
        exit_code=1, builds=("posix",),
        report=lines(INCOMPLETE, "plotdesk.h: not copied to INCLUDE (No such file or directory)")),
    Scenario(
        "links to headers placed and removed in the same run are removed too",
        LINK_PAIRS,
        {"INCLUDE/": None, "LIB/": None,
         **{f"INCLUDE/{name}": LINK_PAIRS[contents[len("<link to "):-1]]
            if contents.startswith("<link to ") else contents
            for name, contents in LINK_PAIRS.items()}},
        builds=("posix",)),
    Scenario(
        "a target directory that cannot be created gives each file the creation's reason",
        {"a.h": "A", "b.h": "B", "x.lib": "X"}, {"a.h": "A", "b.h": "B", "x.lib": "X"},
        exit_code=1, immutable=(".",),
        not_on_copy_path="a target directory on another file system is one the run need not make",
        report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted)",
                     "b.h: not copied to INCLUDE (Operation not permitted)",
                     "x.lib: not copied to LIB (Operation not permitted)"),
        win32_report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied)",
                           "b.h: not copied to INCLUDE (Access denied)",
                           "x.lib: not copied to LIB (Access denied)")),
    Scenario(
        "a staging file that cannot be removed is named",
        {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old"},
        {"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old", "INCLUDE/" + STAGING_A: "",
         "LIB/": None},
        # Where it cannot even be emptied, it holds the copy.
        also_after=({"a.h": "new", "INCLUDE/": None, "INCLUDE/a.h": "old",
                     "INCLUDE/" + STAGING_A: "new", "LIB/": None},),
        exit_code=1, append_only=("INCLUDE",),
        report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Operation not permitted;"
                                 f" left behind: {STAGING_A})"),
        win32_report=lines(INCOMPLETE, "a.h: not copied to INCLUDE (Access denied;"
                                       f" left behind: {STAGING_A})")),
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
        exit_code=1, builds=("win32",), read_only=("INCLUDE/" + STAGING_A,),
        report=lines(INCOMPLETE, f"{STAGING_B}: left in INCLUDE by an earlier run, could not be"
                                 " removed (File exists)")),
    Scenario(
        "a staging file an earlier run left that cannot be removed is named",
        {"a.h": "A", "LIB/": None, "LIB/" + STAGING_B: "part of a copy"},
        {"INCLUDE/": None, "INCLUDE/a.h": "A", "LIB/": None, "LIB/" + STAGING_B: "part of a copy"},
        exit_code=1, append_only=("LIB",),
        report=lines(INCOMPLETE, f"{STAGING_B}: left in LIB by an earlier run, could not be"
                                 " removed (Operation not permitted)"),
        win32_report=lines(INCOMPLETE, f"{STAGING_B}: left in LIB by an earlier run, could not"
                                       " be removed (it was still there after its removal)")),
    Scenario(
        "more headers than one batch holds",
        MANY_LONG_NAMES,
        {"INCLUDE/": None, "LIB/": None,
         **{"INCLUDE/" + name: contents for name, contents in MANY_LONG_NAMES.items()}},
        builds=("posix", "win32"), timeout=300),
]
SCENARIOS += HOSTILE_OR_UNLUCKY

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


SCENARIOS.append(Scenario(
    "every spelling in case of one name, more than one batch of them: none is lost",
    CASE_SPELLINGS, {}, builds=("win32",), timeout=300, invariant=one_spelling_placed_none_lost))

# The POSIX port's command line: answered, and nothing touched.
COMMAND_LINE = [
    Scenario("--help shows the usage and touches nothing", TYPICAL_BEFORE, TYPICAL_BEFORE,
             builds=("posix",), arguments=("--help",), output=r"Usage: zorvalt-install\n.*"),
    Scenario("--version shows the version and touches nothing", TYPICAL_BEFORE, TYPICAL_BEFORE,
             builds=("posix",), arguments=("--version",),
             output=r"zorvalt-install \d+\.\d+\.\d+\n"),
    Scenario("any other argument is a usage error and touches nothing", TYPICAL_BEFORE,
             TYPICAL_BEFORE, exit_code=2, builds=("posix",), arguments=("--install", "now"),
             output=r"zorvalt-install: unexpected argument '--install'\nUsage: .*"),
]
SCENARIOS += COMMAND_LINE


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


def make_removal_refused(path):
    """Makes the platform refuse to delete or rename `path`: immutable (root
    would ignore any permission), which Wine reports as access denied."""
    chattr(path, "+i")


def hand_to_nobody(root, unreadable, elsewhere):
    """Gives the fixture (and its directories `elsewhere`) to the
    unprivileged user nobody, with `unreadable` files it may not read; the
    program then runs as nobody."""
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


def set_metadata(top, scenario):
    """Owners, modes, extended attributes and ACLs of the fixture."""
    if (scenario.owners or scenario.xattrs or scenario.acls) and os.geteuid() != 0:
        raise Skip("giving files to other users needs root")
    for path, (uid, gid, mode) in scenario.owners.items():
        full = os.path.join(top, path)
        os.chown(full, uid, gid)
        os.chmod(full, mode)  # after the owner: a change of owner clears set-id bits
    for path, attributes in scenario.xattrs.items():
        for name, value in attributes.items():
            try:
                os.setxattr(os.path.join(top, path), name, value)
            except OSError as error:
                raise Skip(f"extended attributes are not available here: {error}")
    for path, entry in scenario.acls.items():
        if shutil.which("setfacl") is None:
            raise Skip("setfacl is not installed")
        if subprocess.run(["setfacl", "-m", entry, os.path.join(top, path)],
                          capture_output=True).returncode != 0:
            raise Skip("ACLs are not available here")


def acl_entries(path):
    shown = subprocess.run(["getfacl", "-c", "-E", "-p", path], capture_output=True, text=True)
    return [line for line in shown.stdout.splitlines() if line]


def metadata_problems(top, scenario):
    """What differs from the owners, modes, attributes and ACLs expected."""
    problems = []
    for path, expected in scenario.after_owners.items():
        status = os.stat(os.path.join(top, path))
        found = (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode))
        if found != expected:
            problems.append(f"{path}: owner, group and mode {found[0]}:{found[1]} {oct(found[2])}"
                            f", expected {expected[0]}:{expected[1]} {oct(expected[2])}")
    for path, attributes in scenario.after_xattrs.items():
        for name, value in attributes.items():
            try:
                found = os.getxattr(os.path.join(top, path), name)
            except OSError:
                found = None
            if found != value:
                problems.append(f"{path}: attribute {name} is {found!r}, expected {value!r}")
    for path, entries in scenario.after_acls.items():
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


def targets_elsewhere(top, scenario):
    """For the copy path: INCLUDE and LIB of the start directory on another
    file system, where the run leaves them as directories; a file or link of
    that name is the row's own. Gives {path: where}."""
    linked = {}
    for name in ("INCLUDE", "LIB"):
        directory = os.path.join(scenario.start_in, name) if scenario.start_in else name
        here = os.path.join(top, directory)
        ends_as_directory = directory + "/" in scenario.after or scenario.invariant
        if ends_as_directory and (not os.path.lexists(here) or
                                  (os.path.isdir(here) and not os.path.islink(here))):
            linked[directory] = move_elsewhere(top, directory)
    return linked


def runs_as_nobody(scenario):
    return bool(scenario.unreadable or scenario.start_mode or scenario.as_nobody)


def run_installer(scenario, program, wine, start):
    if wine and scenario.drive_root:
        prefix = wine_prefix(wine)
        drive = os.path.join(prefix, "dosdevices", "r:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(start, drive)
        command = [wine, "cmd", "/c", f"cd /d R:\\ && {windows_path(program)}"]
    elif wine:
        command = [wine, program]
    else:
        command = [program] + list(scenario.arguments)
    if scenario.stack_kb:
        command = ["sh", "-c", f'ulimit -s {scenario.stack_kb} && exec "$@"', "sh"] + command
    if scenario.without_proc:
        with open(program, "rb") as f:
            if b"__asan_init" in f.read():
                # It reads its options from /proc, and its leak check needs /proc.
                raise Skip("a sanitizer cannot run without /proc")
        if why_not_here():
            raise Skip(why_not_here())
        command = WITHOUT_PROC + command
    if runs_as_nobody(scenario):
        groups = [f"--groups={','.join(map(str, scenario.groups))}"] if scenario.groups \
            else ["--clear-groups"]
        command = ["setpriv", "--reuid=65534", "--regid=65534"] + groups + command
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
                                    stdout=out, stderr=err, timeout=scenario.timeout)
        except subprocess.TimeoutExpired:
            raise Hang(f"the run did not end within {scenario.timeout} s")
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, result.returncode, out.read(), err.read())


def warm_up(scenario, program, wine, fixture):
    """Runs the program once, untimed, in an empty directory: the first
    start of a program just built can take Wine many seconds."""
    empty = tempfile.mkdtemp(dir=fixture)
    run_installer(replace(scenario, arguments=()), program, wine, empty)
    shutil.rmtree(empty)


def wine_prefix(wine):
    return subprocess.run([wine, "--headless-prefix"], capture_output=True, text=True,
                          check=True).stdout.strip()


def check_report(scenario, stderr, program_name, build):
    shown = shown_report(stderr, build)
    if shown is None:
        return [f"no single report was shown: {stderr[-2000:]!r}"]
    caption, text, cut = shown
    if caption != program_name:
        return [f"report captioned {caption!r}, expected {program_name!r}"]
    expected = scenario.report if build == "posix" or scenario.win32_report is None \
        else scenario.win32_report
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
    if path == "copy" and row.not_on_copy_path:
        raise Skip(row.not_on_copy_path)
    scenario = row.on(path)
    fixture = tempfile.mkdtemp(prefix="case-", dir=base)
    linked = {}
    without_acls = None
    try:
        top = padded_directory(os.path.join(fixture, "t"), scenario.start_length) \
            if scenario.start_length else fixture
        write_tree(top, scenario.before)
        if scenario.elsewhere_without_acls:
            without_acls = mount_without_acls(base)
        if scenario.elsewhere:
            linked[scenario.elsewhere] = move_elsewhere(top, scenario.elsewhere,
                                                        without_acls or "/dev/shm")
        if path == "copy":
            linked.update(targets_elsewhere(top, scenario))
        for name in scenario.refuse_removal:
            make_removal_refused(os.path.join(top, name))
        for name in scenario.read_only:
            os.chmod(os.path.join(top, name), 0o444)
        if runs_as_nobody(scenario):
            hand_to_nobody(top, scenario.unreadable, linked.values())
        if scenario.start_mode:
            os.chmod(os.path.join(top, scenario.start_in), scenario.start_mode)
        set_metadata(top, scenario)
        for name in scenario.immutable:
            chattr(os.path.join(top, name), "+i")
        for name in scenario.append_only:
            chattr(os.path.join(top, name), "+a")
        run_program = program
        if scenario.program_in:
            run_program = os.path.join(top, scenario.program_in, os.path.basename(program))
            shutil.copy2(program, run_program)
        start = os.path.join(top, scenario.start_in)
        if scenario.at_most_seconds:
            warm_up(scenario, run_program, wine, fixture)
        holder = hold_open(os.path.join(top, scenario.held_open), wine, scenario.hold) \
            if scenario.held_open else None
        problems = []
        for run in range(scenario.runs):
            if run > 0:
                write_tree(top, scenario.between_runs)
            started = time.monotonic()
            try:
                result = run_installer(scenario, run_program, wine, start)
            except Hang as hang:
                problems.append(f"run {run + 1}: {hang}")
                break
            took = time.monotonic() - started
            if scenario.at_most_seconds and took > scenario.at_most_seconds:
                problems.append(f"run {run + 1} took {took:.1f} s, more than "
                                f"{scenario.at_most_seconds} s")
            if scenario.invariant:
                shown = shown_report(result.stderr, build)
                report = shown[1] if shown else ""
                problems += scenario.invariant(
                    read_tree(top, os.path.basename(program), linked), report,
                    result.returncode)
                continue
            if result.returncode != scenario.exit_code:
                problems.append(f"run {run + 1}: exit code {result.returncode}, "
                                f"expected {scenario.exit_code}; stderr: {result.stderr!r}")
            if scenario.arguments:
                output = result.stdout + result.stderr
                if not re.fullmatch(scenario.output, output, re.S):
                    problems.append(f"output {output!r} does not match {scenario.output!r}")
            elif run == scenario.runs - 1:
                problems += check_report(scenario, result.stderr, os.path.basename(program),
                                         build)
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        if scenario.start_mode:
            os.chmod(os.path.join(top, scenario.start_in), 0o755)
        if scenario.invariant:
            return problems
        tree = read_tree(top, os.path.basename(program), linked)
        if tree != scenario.after and tree not in scenario.also_after:
            missing = {k: v for k, v in scenario.after.items() if tree.get(k, "<none>") != v}
            extra = {k: v for k, v in tree.items() if scenario.after.get(k, "<none>") != v}
            problems.append(f"tree differs: expected {missing}, found {extra}")
        return problems + metadata_problems(top, scenario)
    finally:
        for where in [fixture] + list(linked.values()):
            allow_removal(where)
            shutil.rmtree(where, ignore_errors=True)
        if without_acls:
            unmount(without_acls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--build", choices=("posix", "win32", "legacy"), default=None,
                        help="which build the program is (default: win32 with --wine)")
    parser.add_argument("--path", choices=("rename", "copy"), default="rename",
                        help="copy: INCLUDE and LIB on another file system")
    parser.add_argument("--wine", default="")
    parser.add_argument("--row", default="", help="run only the scenario of this name")
    parser.add_argument("--list", action="store_true", help="print the names of the scenarios")
    parser.add_argument("--hold-helper", default="")
    parser.add_argument("--dir", default=None, help="where to make the fixtures")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    wine = os.path.abspath(args.wine) if args.wine else ""
    build = args.build or ("win32" if wine else "posix")
    if args.list:
        # CMake splits a list at semicolons: a row's name holds none.
        assert not any(";" in s.name for s in SCENARIOS), "a row's name holds a semicolon"
        print("\n".join(s.name for s in SCENARIOS if build in s.builds))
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
