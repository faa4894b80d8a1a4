#!/usr/bin/env python3
"""Summary of one suite of the test command, read from CTest's own output.

    suite-summary.py <build dir> <suite name> <second-run list>

Prints the test time summed by label (a test counts under each label it
carries) and the share of it spent on second tries, then the ten slowest
tests. Each test that passed only on its second run is added to the
<second-run list> file as "<suite name>: <test> (<seconds> s, <seconds> s)".
"""
import json
import re
import subprocess
import sys

LABELS = ["portable", "threads", "e2e", "program", "long", "soak"]
RESULT = re.compile(r"Test +#\d+: (\S+) \.*\s*(.*?)\s+([0-9.]+) sec$")


def test_labels(build_dir):
    shown = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    labels = {}
    for test in json.loads(shown)["tests"]:
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels[test["name"]] = set(prop["value"])
    return labels


def attempts_by_test(log_file):
    attempts = {}
    with open(log_file, encoding="utf-8", errors="replace") as log:
        for line in log:
            found = RESULT.search(line.rstrip())
            if found:
                name, outcome, seconds = found.groups()
                attempts.setdefault(name, []).append((outcome.strip("* "), float(seconds)))
    return attempts


def main():
    build_dir, suite, second_runs = sys.argv[1:4]
    labels = test_labels(build_dir)
    attempts = attempts_by_test(f"{build_dir}/ctest-output.log")

    by_label = dict.fromkeys(LABELS, 0.0)
    total = retried = 0.0
    passed_second = []
    for name, runs in attempts.items():
        spent = sum(seconds for _, seconds in runs)
        total += spent
        retried += sum(seconds for _, seconds in runs[1:])
        for label in labels.get(name, set()) & set(by_label):
            by_label[label] += spent
        if len(runs) > 1 and runs[-1][0] == "Passed":
            passed_second.append(f"{suite}: {name} ({', '.join(f'{s:.1f} s' for _, s in runs)})")

    parts = ", ".join(f"{label} {seconds:.0f} s" for label, seconds in by_label.items())
    share = 100 * retried / total if total else 0
    print(f"  {suite}: test time {total:.0f} s by label: {parts}; {share:.1f} % on a second try")
    slowest = sorted(((sum(s for _, s in runs), name) for name, runs in attempts.items()), reverse=True)[:10]
    if slowest:
        print(f"  {suite}: slowest tests")
        for seconds, name in slowest:
            print(f"    {seconds:8.1f} s  {name}")
    if passed_second:
        with open(second_runs, "a", encoding="utf-8") as out:
            out.write("".join(line + "\n" for line in passed_second))


if __name__ == "__main__":
    main()
