#!/usr/bin/env python3
"""Runs the commands that README.md, CONTRIBUTING.md and the guides in docs/ show, and
compares their output with the text, so that a wrong example fails the build's tests.

    docs_examples.py SOURCE_DIR BUILD_DIR PYTHON

How a guide marks its examples (the line just before the block's opening fence):

    <!-- docs-test: run -->               the block is run and its output compared
    <!-- docs-test: skip REASON why -->   the block is left out; REASON is one of SKIP_REASONS

Every ```console block must carry one of the two. In a console block, a line starting with
"$ " is a command (a line ending in a backslash goes on to the next), and the lines after it,
up to the next command, are its output, standard output and error together. A block's commands
run in one bash, one after the other, as typed into one terminal (what one sets or starts with
"&" lasts to the block's end, and is ended with it), each block from a folder of its own that
looks like a clone (the clone's files linked, what .gitignore lists left out) with the build under
test as build/, with a HOME and a TMPDIR of its own, and a plain PATH whose python3 is the
system's (the guides' commands assume Debian's python3-serial). It must exit with 0: an example that
shows a failing command shows its status (`; echo "exit status $?"`). Its output must match
line for line, once both sides are put through NORMALISED (what differs from run to run); a
line "..." stands for any number of lines, and trailing blanks do not count. Where the text
shows a wire log, where its chunks were cut is left out: each direction's bytes are compared
whole, and the other lines (faults, decoded units) in their order.

A ```python block marked run is run by python3 from that folder with the package and the
programs from the clone (PYTHONPATH=python, GATEWAYSIM_BIN=build); the comment lines that end
it ("# 27 a5 ...") are its expected output.

Besides, in every Markdown file: each relative link resolves (to a file, and to a heading when
it names one), no line is longer than 150 characters, the README has at most 200 lines, wire
log timestamps in a block never go backwards, and a command outside a package example names
the programs by their place in the build (build/gatewaysim-run), not bare.
"""
import difflib
import fnmatch
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP_REASONS = {
    "hardware": "needs a serial device or other hardware",
    "minutes": "takes minutes",
    "machine": "changes the machine (installs, scripts/setup.sh, cmake --install)",
    "suite": "runs the test suite itself",
    "forever": "runs until it is stopped, beside commands in other terminals",
    "package": "needs the Debian package installed",
    "windows": "needs Windows, or a Wine prefix set up for it",
}

# What differs from run to run, and what it becomes on both sides before they are compared.
NORMALISED = [
    (re.compile(r"\b\d+\.\d{3} ms\b"), "N.NNN ms"),  # a reply's latency
    (re.compile(r'"latency_ms":[0-9.]+'), '"latency_ms":N'),
    (re.compile(r"/dev/pts/\d+"), "/dev/pts/N"),
    (re.compile(r"^\d{10,} ", re.M), "TTTTTTTTTT "),  # a wire log line's microseconds
    (re.compile(r"lines from \d{10,} on"), "lines from TTTTTTTTTT on"),  # a lost wire log's
    (re.compile(r"gatewaysim-run-\w+\.log"), "gatewaysim-run-XXXXXX.log"),  # a kept trace
    (re.compile(r"\bin \d+\.\d+s\b"), "in N.NNs"),  # pytest's time
]
WIRE_TIME = re.compile(r"^(\d{10,}) [<>!=#]")
WIRE_CHUNK = re.compile(r"^TTTTTTTTTT ([<>]) ([0-9a-f]{2}(?: [0-9a-f]{2})*)$")
LINK = re.compile(r"(?<!\!)\[[^\]]*\]\(([^)\s]+)\)")
MARKER = re.compile(r"^<!-- docs-test: (run|skip (\w+)[^>]*?) -->$")
BARE_PROGRAM = re.compile(r"(^|[\s;&|(])(gatewaysim-run|gatewaypeer|gatewaysim)(?=\s|$)")
COMMAND_TIMEOUT = 120  # for a block's commands together
END_OF_COMMAND = "@@docs-test: end of command, status"
LONGEST_LINE = 150
README_LINES = 200


class Block:
    def __init__(self, path, line, language, marker, lines):
        self.path, self.line, self.language, self.marker, self.lines = (
            path, line, language, marker, lines)

    def where(self):
        return f"{self.path}:{self.line}"


def markdown_files(source):
    files = [name for name in ("README.md", "CONTRIBUTING.md") if os.path.exists(
        os.path.join(source, name))]
    docs = os.path.join(source, "docs")
    files += sorted(os.path.join("docs", name) for name in os.listdir(docs)
                    if name.endswith(".md"))
    return files


def blocks_of(path, text):
    """The fenced blocks of a Markdown text, each with the docs-test marker just before it."""
    blocks, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        indent, language, start = fence.group(1), fence.group(2), i
        marker = lines[i - 1].strip() if i > 0 else ""
        body, i = [], i + 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        blocks.append(Block(path, start + 1, language, marker, body))
        i += 1
    return blocks


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors_of(text):
    outside = re.sub(r"```.*?```", "", text, flags=re.S)
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", outside, re.M)}


def blank_output(block):
    """A fenced block with every line but its commands blanked, its line count kept."""
    return "\n".join(line if line.lstrip().startswith("$ ") else ""
                     for line in block.split("\n"))


def check_text(source, path, text, blocks):
    """The checks on the text itself: links, line lengths, timestamps, program names."""
    mistakes = []
    lines = text.split("\n")
    if path == "README.md" and len(lines) - (lines[-1] == "") > README_LINES:
        mistakes.append(f"README.md has {len(lines)} lines, more than {README_LINES}")
    # What the programs print is shown as they print it; the text and the commands are kept
    # short.
    kept_short = re.sub(r"```.*?```", lambda m: blank_output(m.group(0)), text, flags=re.S)
    for number, line in enumerate(kept_short.split("\n"), 1):
        if len(line) > LONGEST_LINE:
            mistakes.append(f"{path}:{number}: a line of {len(line)} characters")
    outside = re.sub(r"```.*?```", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for number, line in enumerate(outside.split("\n"), 1):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            full = os.path.join(source, linked)
            if not os.path.exists(full):
                mistakes.append(f"{path}:{number}: link to {target}: no such file")
            elif anchor and linked.endswith(".md"):
                with open(full, encoding="utf-8") as f:
                    if anchor not in anchors_of(f.read()):
                        mistakes.append(f"{path}:{number}: link to {target}: no such heading")
    for block in blocks:
        last = None
        for line in block.lines:
            m = WIRE_TIME.match(line)
            if m:
                if last is not None and int(m.group(1)) < last:
                    mistakes.append(f"{block.where()}: a wire log whose time goes backwards "
                                    f"at {m.group(1)}")
                last = int(m.group(1))
        if block.language == "console" and "skip package" not in block.marker:
            for command in commands_of(block)[0]:
                if BARE_PROGRAM.search(command):
                    mistakes.append(f"{block.where()}: '{command}' names a program bare; "
                                    "from a clone it is build/...")
    return mistakes


def commands_of(block):
    """The commands of a console block, each with the output the text shows for it."""
    commands, outputs, pending = [], [], None
    for line in block.lines:
        if pending is not None:
            pending += "\n" + line
            if not line.endswith("\\"):
                commands.append(pending)
                outputs.append([])
                pending = None
        elif line.startswith("$ "):
            if line.endswith("\\"):
                pending = line[2:]
            else:
                commands.append(line[2:])
                outputs.append([])
        elif outputs:
            outputs[-1].append(line)
    return commands, outputs


def normalised(lines, environment):
    text = "\n".join(line.rstrip() for line in lines)
    for real, shown in ((environment["TMPDIR"], "/tmp"), (environment["HOME"], "/home/you")):
        text = text.replace(real, shown)
    for pattern, replacement in NORMALISED:
        text = pattern.sub(replacement, text)
    return text.split("\n") if text else []


def wire_bytes_joined(lines):
    """A wire log as what matters in it. Where the chunks were cut depends on timing (a reply's
    acknowledgement byte may come in a chunk of its own), and so does where the other lines fall
    between them: each direction's bytes are joined in one line, and the other lines are kept
    in their order within each kind (the faults' "!" lines, the decoded "=" lines, and so on)."""
    kinds, sent = {}, {">": [], "<": []}
    for line in lines:
        chunk = WIRE_CHUNK.match(line)
        if chunk:
            sent[chunk.group(1)].append(chunk.group(2))
            continue
        mark = re.match(r"^TTTTTTTTTT (\S)", line)
        kinds.setdefault(mark.group(1) if mark else "", []).append(line)
    joined = [f"all {way} {' '.join(data)}" for way, data in sent.items() if data]
    return [line for kind in sorted(kinds) for line in kinds[kind]] + joined


def matches(expected, actual):
    """Whether `actual` is `expected`, where a line "..." stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def run(argv, work, environment, stdin=None):
    """Runs `argv` in a process group of its own, which is ended with it, and gives back its
    status and output (standard output and error together)."""
    process = subprocess.Popen(argv, cwd=work, env=environment, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(stdin, timeout=COMMAND_TIMEOUT)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        status = f"killed after {COMMAND_TIMEOUT} s"
    try:
        os.killpg(process.pid, signal.SIGKILL)  # whatever it left behind
    except ProcessLookupError:
        pass
    text = output.decode("utf-8", "replace")
    return status, text.split("\n")[:-1] if text.endswith("\n") else text.split("\n")


def run_block(block, work, environment):
    """Runs a block marked run: the number of commands run, and what went wrong."""
    mistakes = []
    if block.language == "console":
        commands, outputs = commands_of(block)
        if not commands:
            return 0, [f"{block.where()}: a console block with no '$ ' command"]
        # One shell for the block, as a reader types it into one terminal: what a command
        # sets, or starts with "&", lasts to the block's end. A line after each command gives
        # its status and ends its output.
        script = "".join(f"{command}\nprintf '\\n{END_OF_COMMAND} %d\\n' $?\n"
                         for command in commands)
        status, output = run(["bash", "-c", script], work, environment)
        results, lines = [], []
        for line in output:
            end = re.match(rf"^{END_OF_COMMAND} (\d+)$", line)
            if end:
                # The line end printed before the status line, on a line of its own when the
                # command's output ended in one.
                if lines and lines[-1] == "":
                    lines.pop()
                results.append((int(end.group(1)), lines))
                lines = []
            else:
                lines.append(line)
        for i, (command, shown) in enumerate(zip(commands, outputs)):
            if i < len(results):
                command_status, command_output = results[i]
            else:  # the shell ended, or was ended, before this command's end
                command_status, command_output = (status if i == len(results) else
                                                  "never run"), lines if i == len(results) else []
            mistakes += compare(block, command, shown, command_status, command_output,
                                environment)
        return len(commands), mistakes
    if block.language == "python":
        code = block.lines
        shown = []
        while code and code[-1].startswith("#"):
            shown.insert(0, code[-1][2:] if code[-1].startswith("# ") else "")
            code = code[:-1]
        python = dict(environment, PYTHONPATH=os.path.join(work, "python"),
                      GATEWAYSIM_BIN=os.path.join(work, "build"))
        status, output = run(["python3", "-"], work, python, "\n".join(code).encode())
        return 1, compare(block, "python3 (the block)", shown, status, output, environment)
    return 0, [f"{block.where()}: only console and python blocks can be run"]


def compare(block, command, shown, status, output, environment):
    expected, actual = normalised(shown, environment), normalised(output, environment)
    if any(WIRE_CHUNK.match(line) for line in expected):
        expected, actual = wire_bytes_joined(expected), wire_bytes_joined(actual)
    mistakes = []
    if status != 0:
        mistakes.append(f"{block.where()}: '{command}' exited with {status}")
    if not matches(expected, actual):
        diff = difflib.unified_diff(expected, actual, "the text shows", "the command printed",
                                    lineterm="")
        mistakes.append(f"{block.where()}: '{command}' printed other than the text shows:\n" +
                        "\n".join(diff))
    elif status != 0:
        mistakes[-1] += ":\n" + "\n".join(output)
    return mistakes


def ignored_names(source):
    """The top-level names .gitignore keeps out of the clone (what a build or a guide's commands
    make there), as fnmatch patterns."""
    try:
        with open(os.path.join(source, ".gitignore"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    patterns = []
    for line in lines:
        line = line.strip()
        if line and not line.startswith("#") and "/" not in line.strip("/"):
            patterns.append(line.strip("/"))
    return patterns


def clone_like(source, build, scratch, name):
    """A folder that looks like a clone whose build/ is the build under test: the clone's own
    files linked, what is ignored left out, so that a block neither finds what was made before
    (by another block, or by the commands run in the clone itself) nor leaves anything there."""
    work = os.path.join(scratch, name)
    os.mkdir(work)
    ignored = ignored_names(source)
    for entry in os.listdir(source):
        if entry == ".git" or any(fnmatch.fnmatch(entry, pattern) for pattern in ignored):
            continue
        os.symlink(os.path.join(source, entry), os.path.join(work, entry))
    os.symlink(build, os.path.join(work, "build"))
    return work


def main(arguments):
    if len(arguments) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, python = (os.path.abspath(argument) for argument in arguments)
    mistakes, ran_commands, ran_blocks, skipped = [], 0, 0, {}
    scratch = tempfile.mkdtemp(prefix="docs-examples-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        for name in ("home", "tmp", "bin"):
            os.mkdir(os.path.join(scratch, name))
        os.symlink(python, os.path.join(bin_dir, "python3"))
        environment = {
            "HOME": os.path.join(scratch, "home"),
            "TMPDIR": os.path.join(scratch, "tmp"),
            "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TERM": "dumb",
            "PYTHONDONTWRITEBYTECODE": "1",
            "PYTEST_ADDOPTS": "-p no:cacheprovider",
        }
        for path in markdown_files(source):
            with open(os.path.join(source, path), encoding="utf-8") as f:
                text = f.read()
            blocks = blocks_of(path, text)
            mistakes += check_text(source, path, text, blocks)
            for block in blocks:
                marker = MARKER.match(block.marker)
                if not marker:
                    if block.language == "console":
                        mistakes.append(f"{block.where()}: a console block without a "
                                        "'<!-- docs-test: run -->' or '<!-- docs-test: skip "
                                        "REASON -->' line before it")
                    continue
                if marker.group(2):
                    reason = marker.group(2)
                    if reason not in SKIP_REASONS:
                        mistakes.append(f"{block.where()}: skip reason '{reason}' is none of "
                                        + ", ".join(SKIP_REASONS))
                    skipped[reason] = skipped.get(reason, 0) + 1
                    continue
                # A folder of its own for each block: what one makes never meets another.
                work = clone_like(source, build, scratch, f"clone-{ran_blocks}")
                count, block_mistakes = run_block(block, work, environment)
                ran_commands += count
                ran_blocks += 1
                mistakes += block_mistakes
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for mistake in mistakes:
        print(mistake)
    left_out = ", ".join(f"{count} {reason} ({SKIP_REASONS.get(reason, '?')})"
                         for reason, count in sorted(skipped.items()))
    print(f"docs: ran {ran_commands} commands in {ran_blocks} blocks; left out "
          f"{sum(skipped.values())} blocks: {left_out or 'none'}")
    return 1 if mistakes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
