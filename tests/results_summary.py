#!/usr/bin/env python3
"""The summary of tools/check: from the JUnit files that ctest wrote for
each build, the tests that were skipped with the reasons they printed
(their SKIP lines), the trial points skipped inside tests that ran, and
one closing line of counts over all builds.

    results_summary.py BUILD=JUNIT_FILE...
"""
import sys
import xml.etree.ElementTree as ElementTree


def skip_lines(output):
    """The reasons a test printed: its lines that begin with SKIP."""
    return [line[len("SKIP"):].lstrip(" :") for line in output.splitlines()
            if line.startswith("SKIP")]


def read_results(path):
    """[(test name, status, output)] of one ctest JUnit file; status is
    "run", "fail", "notrun" or "disabled"."""
    results = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        failed = case.find("failure") is not None
        status = "fail" if failed else case.get("status", "run")
        output = case.findtext("system-out") or ""
        results.append((case.get("name"), status, output))
    return results


def summarize(runs):
    """The summary's lines for [(build, results)] and whether nothing failed."""
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    skipped, partly = [], []
    for build, results in runs:
        for name, status, output in results:
            reasons = skip_lines(output)
            if status in ("notrun", "disabled"):
                counts["skipped"] += 1
                why = "; ".join(reasons) or "it printed no reason"
                skipped.append(f"  {build}: {name}: {why}")
            elif status == "fail":
                counts["failed"] += 1
            else:
                counts["passed"] += 1
                partly += [f"  {build}: {name}: {reason}" for reason in reasons]
    given = ", with the reasons they gave:" if skipped else ""
    lines = [f"skipped tests: {len(skipped)}{given}"]
    lines += skipped
    lines += [f"points skipped inside tests that passed: {len(partly)}"] + partly
    lines.append(f"check: {counts['passed']} passed, {counts['failed']} failed, "
                 f"{counts['skipped']} skipped")
    return lines, counts["failed"] == 0


def main():
    runs = []
    for argument in sys.argv[1:]:
        build, _, path = argument.partition("=")
        runs.append((build, read_results(path)))
    if not runs:
        print("usage: results_summary.py BUILD=JUNIT_FILE...", file=sys.stderr)
        return 2
    lines, clean = summarize(runs)
    print("\n".join(lines))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
