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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures.trees import read_tree, write_tree  # noqa: E402

STAGING = re.compile(r"(.*/)?\.zorvalt-[0-9a-f]{16}\.part$")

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

# (family, system calls, errno)
FAMILIES = [
    ("opening", "openat", "EACCES"),
    ("looking at a file", "newfstatat", "EIO"),
    ("listing", "getdents64", "EIO"),
    ("making a directory", "mkdir", "ENOSPC"),
    ("sharing blocks", "ioctl", "EIO"),
    ("copying data", "copy_file_range", "ENOSPC"),
    ("copying data", "copy_file_range", "EIO"),
    ("copying times", "utimensat", "EIO"),
    ("syncing", "syncfs", "EIO"),
    ("linking", "linkat", "ENOSPC"),
    ("renaming", "renameat2", "ENOSPC"),
    ("unlinking", "unlink", "EACCES"),
    ("closing", "close", "EIO"),
]


def fixture(base):
    top = tempfile.mkdtemp(dir=base)
    write_tree(top, {**ORIGINALS, **UNTOUCHED, "INCLUDE/": None, OLD_TARGET[0]: OLD_TARGET[1]})
    return top


def places(name):
    target = "INCLUDE/" if name.endswith(".h") else "LIB/"
    return [name, target + name]


def run(command, cwd):
    # LeakSanitizer cannot work under ptrace; the sanitizer build keeps its
    # other checks.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def calls_of_a_run(program, base):
    """Numbers each traced call per system call, as strace's `when` counts
    them, and keeps those made after the run reads its start directory."""
    top = fixture(base)
    trace = os.path.join(base, "trace.txt")
    names = sorted({f[1] for f in FAMILIES} | {"getcwd"})
    run(["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(names), program], top)
    shutil.rmtree(top)
    counts, relevant, started = {}, {}, False
    with open(trace) as f:
        for line in f:
            match = re.match(r"(\w+)\(", line)
            if not match:
                continue
            name = match.group(1)
            counts[name] = counts.get(name, 0) + 1
            started = started or name == "getcwd"
            if started and name != "getcwd":
                relevant.setdefault(name, []).append(counts[name])
    return relevant


def choose_points(indices):
    return sorted({indices[0], indices[len(indices) // 2], indices[-1]})


def check_nothing_lost(tree, allow_staging):
    problems = []
    for name, contents in ORIGINALS.items():
        if not any(tree.get(place) == contents for place in places(name)):
            problems.append(f"{name}: its bytes are nowhere complete")
    old = tree.get(OLD_TARGET[0])
    if old not in (OLD_TARGET[1], ORIGINALS["beta.h"]):
        problems.append(f"{OLD_TARGET[0]} is torn: {old!r:.40}")
    expected = {p for name in ORIGINALS for p in places(name)} | set(UNTOUCHED) | \
        {"INCLUDE/", "LIB/"}
    for path in tree:
        if path not in expected and not (allow_staging and STAGING.match(path)):
            problems.append(f"left behind: {path}")
    return problems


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


def save_as_an_editor_does(path, contents):
    """Writes a new file and renames it over `path`, as editors save."""
    with open(path + ".swp", "w") as f:
        f.write(contents)
    os.rename(path + ".swp", path)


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
    problems = []
    for name, contents in edited.items():
        if tree.get(name) != contents:
            problems.append(f"the edit of {name} is lost: {tree.get(name)!r:.40}")
        if f"{name}: copied to INCLUDE, but the original could not be removed " \
                "(it changed while it was copied)" not in stderr:
            problems.append(f"{name} is not named as changed: {stderr!r}")
    if process.returncode != 1:
        problems.append(f"exit code {process.returncode}, expected 1")
    print(("FAIL " if problems else "ok   ") +
          "edits during the run: one saved anew, one grown, while the run waits at its sync")
    for problem in problems:
        print(f"     {problem}")
    return not problems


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
        relevant = calls_of_a_run(program, base)
        counts = {"error": [0, 0], "kill": [0, 0]}
        for family, call, errno in FAMILIES:
            indices = relevant.get(call)
            if not indices:  # e.g. no kernel copy where blocks are shared
                print(f"SKIP {family}: a run on this file system makes no {call} call")
                continue
            for when in choose_points(indices):
                position = indices.index(when) + 1
                for kind in ("error", "kill"):
                    action = f"error={errno}" if kind == "error" else "signal=KILL"
                    top = fixture(base)
                    result = run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                                  "-e", f"inject={call}:{action}:when={when}", program], top)
                    tree = read_tree(top, "")
                    problems = check_nothing_lost(tree, allow_staging=kind == "kill")
                    if kind == "error":
                        problems += check_report(result, tree, clean, before)
                    else:
                        again = run([program], top)
                        if again.returncode != 0 or read_tree(top, "") != clean:
                            problems.append(f"the second run gave exit code {again.returncode}"
                                            f" and paths {sorted(read_tree(top, ''))}, "
                                            f"report {again.stderr!r}")
                    shutil.rmtree(top)
                    label = f"{kind:5} {family}: {call} call {position} of {len(indices)}, {action}"
                    counts[kind][1 if problems else 0] += 1
                    print(("FAIL " if problems else "ok   ") + label)
                    for problem in problems:
                        print(f"     {problem}")
        edits_ok = edits_during_the_run(program, base)
        passed = counts["error"][0] + counts["kill"][0] + edits_ok
        failed = counts["error"][1] + counts["kill"][1] + (not edits_ok)
        print(f"fault trials: {counts['error'][0] + counts['error'][1]} error points, "
              f"{counts['kill'][0] + counts['kill'][1]} kill points")
        print(f"fault trials: {passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
