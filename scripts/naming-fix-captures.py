#!/usr/bin/python3
"""Undoes clang-tidy 14's rename of a lambda's capture default.

When the naming check renames a variable that a lambda captures implicitly ([&] or [=]), it
writes the new name over the capture default, so "[&]" becomes "[new_name]". A rename only
ever replaces one identifier with another; any other token replaced by an identifier is that
fault and gets its old token back. The old text is the file as committed (HEAD).

    scripts/naming-fix-captures.py FILE...    (run from the repository's top folder)
"""
import difflib
import re
import subprocess
import sys

TOKEN = re.compile(r"\w+|\s+|.", re.S)
restored = 0
for path in sys.argv[1:]:
    old = subprocess.run(["git", "show", "HEAD:" + path], capture_output=True, text=True,
                         check=True).stdout
    with open(path) as f:
        new = f.read()
    a, b = TOKEN.findall(old), TOKEN.findall(new)
    out = []
    for op, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if (op == "replace" and i2 - i1 == 1 and j2 - j1 == 1 and a[i1] in ("&", "=")
                and re.fullmatch(r"[A-Za-z_]\w*", b[j1])):
            out.append(a[i1])
            restored += 1
        else:
            out.extend(b[j1:j2])
    with open(path, "w") as f:
        f.write("".join(out))
print(f"naming-fix-captures.py: {restored} capture defaults restored", file=sys.stderr)
