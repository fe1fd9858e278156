#!/usr/bin/env python3
"""The manual page is the option reference and --help the short list: both name the same
options. For each PROGRAM MANPAGE pair: every option --help lists is in the manual's OPTIONS,
and the other way round; each takes one line in --help; and --help points to the manual. Each
manual's SEE ALSO names the other programs given, its examples keep --link out of /tmp, and a
kept trace's name shows its 12 hex digits.

    docs_options.py PROGRAM MANPAGE [PROGRAM MANPAGE ...]
"""
import os
import re
import subprocess
import sys

# "  --name ARG   what it does": an option's line in --help.
HELP_OPTION = re.compile(r"^  (--[a-z][a-z0-9-]*)")
# The first line of a manual entry under .TP: ".B \-\-name" or ".BI \-\-name " ARG"".
MAN_OPTION = re.compile(r"^\.B[IR]? +\\-\\-([a-z][a-z0-9-]*)")


def help_options(program):
    """The options --help lists, and the mistakes in how it lists them."""
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or result.stderr:
        return set(), [f"--help exited with {result.returncode}: {result.stderr!r}"]
    lines = result.stdout.splitlines()
    options, mistakes = set(), []
    for i, line in enumerate(lines):
        match = HELP_OPTION.match(line)
        if not match:
            continue
        options.add(match.group(1))
        # A second line for one option is a line indented past the options' own.
        if i + 1 < len(lines) and lines[i + 1].startswith("   "):
            mistakes.append(f"--help gives {match.group(1)} more than one line")
    name = os.path.basename(program)
    if f"man {name}" not in result.stdout:
        mistakes.append(f"--help does not point to the manual ('man {name}')")
    return options, mistakes


def man_options(page):
    """The options the manual's OPTIONS section describes, each as the first line of a .TP."""
    options, in_options, after_tp = set(), False, False
    with open(page, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                in_options = line.split(None, 1)[1:] == ["OPTIONS"]
                continue
            if not in_options:
                continue
            if line.startswith(".TP"):
                after_tp = True
                continue
            if after_tp:
                match = MAN_OPTION.match(line)
                if match:
                    options.add("--" + match.group(1))
                after_tp = False
    return options


# A kept trace's name: "gatewaysim-run-" and 12 hex digits, shown as X's.
KEPT_NAME = re.compile(r"gatewaysim-run-(?:\\f[IB])?(X+)(?:\\f[RP])?\.log")


def page_mistakes(page, others):
    """What a page says against itself or the others: a SEE ALSO that leaves out one of the
    other programs, an example --link in /tmp (against the page's own advice), a kept trace's
    name with other than its 12 digits."""
    with open(page, encoding="utf-8") as file:
        text = file.read()
    mistakes = []
    see_also = text.split(".SH SEE ALSO", 1)[1] if ".SH SEE ALSO" in text else ""
    for other in others:
        if not re.search(rf"^\.BR {re.escape(other)} \(1\)", see_also, re.M):
            mistakes.append(f"SEE ALSO does not name {other}(1)")
    if re.search(r"\\-\\-link +/tmp/", text):
        mistakes.append("an example makes its --link in /tmp, where anyone may write")
    for name in KEPT_NAME.finditer(text):
        if len(name.group(1)) != 12:
            mistakes.append(f"a kept trace is named with {len(name.group(1))} X's, not 12")
    return mistakes


def main(arguments):
    if not arguments or len(arguments) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    failures = []
    for program, page in zip(arguments[0::2], arguments[1::2]):
        name = os.path.basename(program)
        listed, mistakes = help_options(program)
        described = man_options(page)
        failures += [f"{name}: {mistake}" for mistake in mistakes]
        if not described:
            failures.append(f"{name}: {page} describes no option under .SH OPTIONS")
        for option in sorted(listed - described):
            failures.append(f"{name}: --help lists {option}, {os.path.basename(page)} does not")
        for option in sorted(described - listed):
            failures.append(f"{name}: {os.path.basename(page)} describes {option}, --help does not")
        others = [os.path.basename(other) for other in arguments[0::2] if other != program]
        failures += [f"{os.path.basename(page)}: {m}" for m in page_mistakes(page, others)]
        print(f"{name}: {len(listed)} options in --help, {len(described)} in the manual")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
