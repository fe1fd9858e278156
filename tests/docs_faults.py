#!/usr/bin/env python3
"""--help's table of fault kinds is the one the parser knows them by: the manual's --fault entry
and the guide's table of faults must say the same kinds, each with the same value forms
("delay=MS", "delay=MIN-MAX", "hangup=N[:MS]"). A kind one of them lacks, or says with another
value, fails.

    docs_faults.py GATEWAYSIM_RUN MANPAGE GUIDE
"""
import re
import subprocess
import sys

# "  split=N      what it does" under --help's "Faults" paragraph.
HELP_KIND = re.compile(r"^  ([a-z]+)=(\S+(?: or \S+)*?)  +\S")
# A kind's first line in the manual's --fault entry: ".B split=\fIN\fP", ".BR drop=\fIP\fP ,".
MAN_KIND = re.compile(r"^\.BR? +([a-z]+)=(.*)$")
# A row of the guide's table: "| `split=N` | ..." or "| `delay=MS`, `delay=MIN-MAX` | ...".
GUIDE_ROW = re.compile(r"^\| *(`[a-z]+=[^|]*`) *\|")
GUIDE_KIND = re.compile(r"`([a-z]+)=([^`]+)`")


def add(kinds, name, form):
    kinds.setdefault(name, set()).add(form)


def help_kinds(program):
    """The kinds --help lists after its "Faults" line: name -> its value forms."""
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    kinds, in_faults = {}, False
    for line in result.stdout.splitlines():
        if line.startswith("Faults"):
            in_faults = True
        elif in_faults and not line.strip():
            break
        elif in_faults:
            match = HELP_KIND.match(line)
            if match:
                for form in match.group(2).split(" or "):
                    add(kinds, match.group(1), form)
    return kinds


def roff_text(text):
    """A line of roff as it reads: no font changes, "\\-" a hyphen, no trailing punctuation."""
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")
    return re.sub(r"\s+[,;.]$", "", text).strip()


def man_kinds(page):
    """The kinds the manual's --fault entry describes, each where a line starts with it."""
    kinds, in_entry, after_tp = {}, False, False
    with open(page, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if after_tp:
                in_entry = line.startswith(".BI \\-\\-fault")
                after_tp = False
                continue
            if line.startswith(".TP") or line.startswith(".SH"):
                after_tp = line.startswith(".TP")
                in_entry = False
                continue
            match = MAN_KIND.match(line) if in_entry else None
            if match:
                add(kinds, match.group(1), roff_text(match.group(2)))
    return kinds


def guide_kinds(guide):
    """The kinds of the table under the guide's "## Faults on the line"."""
    kinds, in_section = {}, False
    with open(guide, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                in_section = line.strip() == "## Faults on the line"
                continue
            row = GUIDE_ROW.match(line) if in_section else None
            if row:
                for match in GUIDE_KIND.finditer(row.group(1)):
                    add(kinds, match.group(1), match.group(2))
    return kinds


def differences(where, kinds, reference):
    """What `kinds` (said in `where`) says against --help's table."""
    said = []
    for name in sorted(set(reference) - set(kinds)):
        said.append(f"{where} does not list the fault {name}, --help does")
    for name in sorted(set(kinds) - set(reference)):
        said.append(f"{where} lists the fault {name}, --help does not")
    for name in sorted(set(kinds) & set(reference)):
        if kinds[name] != reference[name]:
            said.append(f"{where} writes {name}'s value as {' or '.join(sorted(kinds[name]))}, "
                        f"--help as {' or '.join(sorted(reference[name]))}")
    return said


def main(arguments):
    if len(arguments) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, page, guide = arguments
    listed = help_kinds(program)
    failures = [] if listed else ["--help lists no fault under its Faults line"]
    failures += differences(page, man_kinds(page), listed)
    failures += differences(guide, guide_kinds(guide), listed)
    print(f"{len(listed)} fault kinds in --help: {', '.join(listed)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
