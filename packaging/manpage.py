#!/usr/bin/python3
"""Writes the manual pages of the package.

  manpage.py agent DOCS_DIR VERSION DATE > osrik-tarnwell.8
      The agent's page: the user documentation the program embeds (the Markdown documents of
      DOCS_DIR, in the order the program shows them), with the exit statuses and the files of
      the service.
  manpage.py tool NAME VERSION DATE < help.txt > NAME.1
      A simulator's page from its --help output.

Only the Markdown the documents use is understood: headings, paragraphs, "-" lists, fenced
code blocks, tables (a row whose first cell is empty continues the row above) and `code`.
"""

import re
import sys

AGENT_DOCUMENTS = ["about_agent", "compatibility", "device_settings", "how_to_execute"]

EXIT_STATUSES = [
    ("0", "stopped by a signal, after the documentation or the version, or disabled by the "
          "platform (the gateway's TERMINATED)"),
    ("1", "fatal start-up error (configuration file, settings)"),
    ("2", "wrong command line or invalid configuration"),
    ("3", "the gateway connection failed again and again (\"max retries reached\")"),
    ("4", "the gateway refused the agent (\"Agent error\")"),
    ("5", "the agent failed to initialize"),
    ("6", "a fault in the connection supervisor (\"Critical error\")"),
    ("128+N", "a second termination signal N while stopping"),
]


TOOL_SUMMARIES = {
    "tarnwell-gateway-sim": "simulated gateway that plays a scenario to the agent",
    "tarnwell-device-sim": "simulated Osrik Tarnwell devices on MQTT brokers",
}


def escape(text):
    """Roff text: backslashes, hyphens as minus signs, no control character at a line start."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def inline(text):
    """Escaped text with `code` set in bold."""
    parts = re.split(r"`([^`]*)`", text)
    out = []
    for i, part in enumerate(parts):
        out.append("\\fB" + escape(part) + "\\fR" if i % 2 else escape(part))
    return "".join(out)


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue  # the separator under the header
        if rows and cells[0] == "" and len(cells) == len(rows[-1]):
            rows[-1] = [(a + " " + b).strip() for a, b in zip(rows[-1], cells)]
        else:
            rows.append(cells)
    return rows


def table(lines):
    rows = table_rows(lines)
    cols = len(rows[0])
    out = [".TS", "tab(\t);", " ".join(["lb"] * cols), " ".join(["l"] * (cols - 1) + ["lx"]) + "."]
    for i, row in enumerate(rows):
        cells = []
        for cell in row + [""] * (cols - len(row)):
            text = inline(cell)
            cells.append("T{\n" + text + "\nT}" if len(cell) > 24 else text)
        out.append("\t".join(cells))
        if i == 0:
            out.append("_")
    out.append(".TE")
    return out


def markdown(text, top_heading):
    """Roff for one Markdown document; its first heading becomes a section (.SH)."""
    out = []
    lines = text.split("\n")
    i = 0
    paragraph = []

    def flush():
        if paragraph:
            out.extend([".PP", inline(" ".join(paragraph))])
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("```"):
            flush()
            block = []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                block.append(lines[i])
                i += 1
            out.extend([".PP", ".RS 4", ".nf", escape("\n".join(block)), ".fi", ".RE"])
        elif m := re.match(r"(#+)\s+(.*)", stripped):
            flush()
            level = len(m.group(1))
            title = m.group(2)
            if level == 1 and top_heading:
                out.append(".SH " + escape(title.upper()))
            else:
                out.append(".SS " + escape(title))
        elif stripped.startswith("|"):
            flush()
            block = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                block.append(lines[i])
                i += 1
            out.extend([".PP"] + table(block))
            continue
        elif stripped.startswith("- "):
            flush()
            item = [stripped[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.extend([".IP \\(bu 2", inline(" ".join(item))])
            continue
        elif not stripped:
            flush()
        else:
            paragraph.append(stripped)
        i += 1
    flush()
    return out


def header(name, section, version, date, manual, summary):
    return [
        "'\\\" t",
        '.TH "%s" "%s" "%s" "osrik\\-tarnwell %s" "%s"' % (
            escape(name.upper()), section, date, version, manual),
        ".SH NAME",
        "%s \\- %s" % (escape(name), escape(summary)),
    ]


def agent_page(docs_dir, version, date):
    out = header("osrik-tarnwell", "8", version, date, "Osrik Tarnwell",
                 "device agent for Osrik Tarnwell edge devices")
    out += [
        ".SH SYNOPSIS",
        ".B osrik\\-tarnwell",
        "[\\fB\\-\\-config\\-file\\fR \\fIFILE\\fR] [\\fB\\-\\-id\\fR \\fIID\\fR] "
        "[\\fB\\-\\-token\\fR \\fITOKEN\\fR] [\\fB\\-\\-gateway\\fR \\fIHOST:PORT\\fR] "
        "[\\fB\\-\\-debug\\fR] [\\fB\\-\\-version\\fR] [\\fB\\-\\-user\\-docs\\fR]",
        ".SH DESCRIPTION",
        "The following sections are the user documentation that the agent itself shows with",
        ".BR \\-\\-user\\-docs .",
    ]
    for doc in AGENT_DOCUMENTS:
        with open("%s/%s.md" % (docs_dir, doc), encoding="utf-8") as f:
            out += markdown(f.read(), top_heading=True)
    out.append(".SH EXIT STATUS")
    for status, meaning in EXIT_STATUSES:
        out += [".TP", ".B " + escape(status), escape(meaning)]
    out += [
        ".SH FILES",
        ".TP",
        ".I /etc/osrik\\-tarnwell/agent.env",
        "The settings of the service as environment variables (TARNWELL_ID, TARNWELL_TOKEN,",
        "TARNWELL_GATEWAY, TARNWELL_ARGS ...), read by systemd; readable by root only.",
        ".TP",
        ".I /lib/systemd/system/osrik\\-tarnwell.service",
        "The service. Its log is in the journal:",
        ".B journalctl \\-u osrik\\-tarnwell",
        ".SH SEE ALSO",
        ".BR tarnwell\\-gateway\\-sim (1),",
        ".BR tarnwell\\-device\\-sim (1),",
        ".BR systemctl (1),",
        ".BR journalctl (1)",
    ]
    return out


def tool_page(name, version, date, help_text):
    lines = help_text.rstrip("\n").split("\n")
    usage = next((i for i, l in enumerate(lines) if l.startswith("Usage:")), len(lines))
    description = " ".join(l.strip() for l in lines[:usage] if l.strip())
    out = header(name, "1", version, date, "Osrik Tarnwell tools", TOOL_SUMMARIES.get(name, name))
    out += [".SH SYNOPSIS", ".B " + escape(name), "[\\fIOPTIONS\\fR]",
            ".SH DESCRIPTION", escape(description), ".SH OPTIONS"]
    # CLI11's option lines: "  --name TYPE=default   help", the help on the next line when the
    # option is long.
    option, text = None, []
    for line in lines[usage + 1:]:
        m = re.match(r"  (-\S+(?: [^ ].*?)?)(?:\s{2,}(.*))?$", line)
        if m and line.startswith("  -"):
            if option:
                out += [".TP", ".B " + escape(option), escape(" ".join(text))]
            option, text = m.group(1).strip(), [m.group(2)] if m.group(2) else []
        elif option and line.strip():
            text.append(line.strip())
    if option:
        out += [".TP", ".B " + escape(option), escape(" ".join(text))]
    out += [".SH SEE ALSO", ".BR osrik\\-tarnwell (8)"]
    return out


def main(argv):
    if len(argv) == 5 and argv[1] == "agent":
        page = agent_page(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "tool":
        page = tool_page(argv[2], argv[3], argv[4], sys.stdin.read())
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write("\n".join(page) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
