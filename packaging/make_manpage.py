#!/usr/bin/env python3
"""Writes a manual page from a program's own --help and --version (standard library only).

    make_manpage.py PROGRAM NAME SUMMARY OUT [--commands] [--see-also TEXT]

The help text's "Usage:" lines become the synopsis, its "Options:" and "Environment:" lists
their sections, the other paragraphs the description; indented lines keep their layout.
With --commands every command the usage lists (lines "  NAME COMMAND ...") gets a
subsection from "NAME COMMAND --help". The programs run in a network namespace of their
own where one can be made, though --help and --version never touch the network.
"""
import argparse
import re
import subprocess
import sys
import textwrap

HEADINGS = {"Options:": "OPTIONS", "Environment:": "ENVIRONMENT"}
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")


def isolation():
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
                return prefix
        except OSError:
            break
    return []


def run(prefix, argv):
    done = subprocess.run(prefix + argv, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        sys.exit(f"make_manpage: {' '.join(argv)} failed ({done.returncode}): {done.stderr}")
    return done.stdout


def escape(text):
    text = text.replace("\\", "\\e")
    # A hyphen that starts a word is an option's minus sign; inside a word it stays a hyphen.
    return re.sub(r"(?<![\w])-", r"\\-", text)


def escape_name(text):
    """A program's name: every hyphen a real minus, as whatis and apropos read it."""
    return escape(text).replace("-", "\\-").replace("\\\\-", "\\-")


def line(text):
    text = escape(text)
    return "\\&" + text if text.startswith((".", "'")) else text


def blocks(text):
    return [b.splitlines() for b in re.split(r"\n\s*\n", text.strip("\n")) if b.strip()]


def entries(lines):
    """An "Options:"-style list as (term, description) pairs; deeper lines continue one."""
    out = []
    for l in lines:
        m = ENTRY.match(l)
        if m and not l.startswith("   "):
            out.append([m.group(1), m.group(2) or ""])
        elif out:
            out[-1][1] = (out[-1][1] + " " + l.strip()).strip()
    return out


def term(text):
    # The option words in bold, their values in italics.
    words = re.split(r"(, | )", text)
    return "".join(
        w if w in (", ", " ") else ("\\fB" if w.startswith("-") else "\\fI") + escape(w) + "\\fR"
        for w in words)


def render_list(lines):
    out = []
    for t, d in entries(lines):
        out += [".TP", term(t), line(d)]
    return out


# Columns left for a kept layout: an 80-column terminal (man's 78n line) less the section's
# indent of 7 and the block's own 2.
LAYOUT_WIDTH = 78 - 7 - 2
TABLE_ROW = re.compile(r"^(\s*\S.*?\s{2,})\S")


def hang(text):
    """Where an item's continuation lines start: its description column, after a list
    dash, or its own indent."""
    m = TABLE_ROW.match(text)
    if m:
        return len(m.group(1))
    lead = len(text) - len(text.lstrip())
    return lead + 2 if text[lead:].startswith("- ") else lead


def fit_layout(lines):
    """Indented lines as the help has them, but an item (a line with the lines indented to
    its hang beneath it) that runs past LAYOUT_WIDTH is filled again within it, continuing at
    its hang, so no line of the page runs past the terminal's edge."""
    items = []
    for l in lines:
        lead = len(l) - len(l.lstrip())
        if items and lead > 0 and lead >= hang(items[-1][0]):
            items[-1].append(l)
        else:
            items.append([l])
    out = []
    for item in items:
        if all(len(l) <= LAYOUT_WIDTH for l in item):
            out += item
            continue
        indent = hang(item[0])
        m = TABLE_ROW.match(item[0])
        head = m.group(1) if m else item[0][:indent]
        text = " ".join([item[0][len(head):].strip()] + [l.strip() for l in item[1:]])
        out += textwrap.wrap(text, width=LAYOUT_WIDTH, initial_indent=head,
                             subsequent_indent=" " * indent, break_long_words=False,
                             break_on_hyphens=False)
    return out


def render_text(lines):
    """A paragraph: unindented runs are filled text, indented runs keep their layout."""
    out = [".PP"]
    i = 0
    while i < len(lines):
        if lines[i].startswith(" "):
            j = i
            while j < len(lines) and lines[j].startswith(" "):
                j += 1
            kept = fit_layout([l[2:] for l in lines[i:j]])
            out += [".RS 2", ".nf"] + [line(l) for l in kept] + [".fi", ".RE"]
            i = j
        else:
            out.append(line(lines[i]))
            i += 1
    return out


def split_help(text):
    """(usage lines, description blocks, {section: list lines})."""
    usage, description, lists = [], [], {}
    for b in blocks(text):
        head = b[0].strip()
        if head.startswith("Usage:"):
            first = head[len("Usage:"):].strip()
            usage += ([first] if first else []) + [l.strip() for l in b[1:]]
        elif head in HEADINGS:
            lists.setdefault(HEADINGS[head], []).extend(b[1:])
        else:
            description.append(b)
    return usage, description, lists


def keep_groups(text):
    """Spaces inside [...] and (...) do not break: a long synopsis wraps between groups."""
    out, depth = [], 0
    for ch in text:
        depth += ch in "[("
        depth -= ch in "])"
        out.append("\\~" if ch == " " and depth > 0 else ch)
    return "".join(out)


def synopsis(lines, name):
    """One hanging paragraph per usage line, so long ones wrap indented."""
    out = [".PP"]
    for l in lines:
        rest = l[len(name):] if l.startswith(name) else " " + l
        out += [".in +4n", ".ti -4n",
                "\\fB" + escape_name(name) + "\\fR" + keep_groups(escape(rest)), ".in -4n"]
    return out


def page(prefix, program, name, summary, with_commands, see_also):
    version = run(prefix, [program, "--version"]).strip()
    usage, description, lists = split_help(run(prefix, [program, "--help"]))
    # No hyphenation: the pages are full of names, paths and CSV headers that a reader copies.
    out = [f'.TH {name.upper()} 1 "" "{escape(version)}" "User Commands"', ".nh", ".SH NAME",
           f"{escape_name(name)} \\- {escape(summary)}", ".SH SYNOPSIS"]
    out += synopsis(usage, name)
    out.append(".SH DESCRIPTION")
    for b in description:
        out += render_text(b)
    if "OPTIONS" in lists:
        out += [".SH OPTIONS"] + render_list(lists["OPTIONS"])
    if with_commands:
        out.append(".SH COMMANDS")
        commands = [m.group(1) for l in usage
                    for m in [re.match(re.escape(name) + r" ([a-z][\w-]*)", l)] if m]
        for command in dict.fromkeys(commands):
            c_usage, c_description, c_lists = split_help(
                run(prefix, [program, command, "--help"]))
            out += [f'.SS "{escape(name)} {escape(command)}"'] + synopsis(c_usage, name)
            for b in c_description:
                out += render_text(b)
            for heading, items in c_lists.items():
                out += [".PP", "\\fB" + heading.capitalize() + ":\\fR"] + render_list(items)
    if "ENVIRONMENT" in lists:
        out += [".SH ENVIRONMENT"] + render_list(lists["ENVIRONMENT"])
    if see_also:
        out += [".SH SEE ALSO", escape_name(see_also)]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Writes a manual page from --help.")
    parser.add_argument("program")
    parser.add_argument("name")
    parser.add_argument("summary")
    parser.add_argument("out")
    parser.add_argument("--commands", action="store_true")
    parser.add_argument("--see-also", default="")
    args = parser.parse_args()
    text = page(isolation(), args.program, args.name, args.summary, args.commands,
                args.see_also)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
