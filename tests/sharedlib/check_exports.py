#!/usr/bin/env python3
"""Checks that a shared libmoxlocker exports its public interface and nothing else.

    check_exports.py [--known-leak TEXT]... NM LIBRARY HEADER...

Reads the dynamic symbols the library defines (NM -D --defined-only -C) and
fails, listing each offender, when one of them
  - names something in moxlocker_detail (the library's internals),
  - is a private or protected member of a public class, or a type nested in
    such a section,
  - belongs to no class or function that the headers mark MOXLOCKER_EXPORT.
Copies of standard-library templates (weak symbols in std::, which
libstdc++ declares with default visibility) are left alone: every program
that uses the same template makes its own.

--known-leak names an offender (a part of its demangled name) that is known
and waits for its header to change: it is listed, but does not fail the
check - until it is no longer exported, when the check fails so that the
allowance goes too.
"""
import re
import subprocess
import sys

SPECIAL = re.compile(r"^(typeinfo name for|typeinfo for|vtable for|VTT for|"
                     r"construction vtable for|guard variable for|"
                     r"non-virtual thunk to|virtual thunk to) ")
ABI_TAG = re.compile(r"\[abi:[^\]]*\]")
EXPORTED_CLASS = re.compile(r"\b(?:class|struct)\s+MOXLOCKER_EXPORT\s+(\w+)")
EXPORTED_FUNCTION = re.compile(r"\bMOXLOCKER_EXPORT\b[^;{()]*?\b(\w+)\s*\(")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def class_bodies(text):
    """Yields (name, body, default access) of every class or struct definition."""
    for match in re.finditer(r"(?<!enum )\b(class|struct)\s+(?:MOXLOCKER_EXPORT\s+)?(\w+)[^;{]*\{", text):
        depth, start = 1, match.end()
        pos = start
        while depth and pos < len(text):
            depth += {"{": 1, "}": -1}.get(text[pos], 0)
            pos += 1
        yield match.group(2), text[start:pos - 1], "private" if match.group(1) == "class" else "public"


def private_names(body, default_access):
    """Names declared directly in the body's private and protected sections."""
    names, access, depth, statement = set(), default_access, 0, ""
    for char in body:
        if char == "{":
            if depth == 0 and access != "public":
                names.update(declared_names(statement))
            depth += 1
            statement = ""
            continue
        if char == "}":
            depth -= 1
            statement = ""
            continue
        if depth:
            continue
        statement += char
        label = re.search(r"\b(public|private|protected)\s*:(?!:)$", statement)
        if label:
            access, statement = label.group(1), ""
        elif char == ";":
            if access != "public":
                names.update(declared_names(statement))
            statement = ""
    return names


def declared_names(statement):
    if re.match(r"\s*friend\b", statement):
        return set()
    function = re.search(r"(~?\w+)\s*\(", statement)
    if function:
        return {function.group(1)}
    nested = re.search(r"\b(?:class|struct|enum(?:\s+class)?|using)\s+(\w+)", statement)
    return {nested.group(1)} if nested else set()


def qualified_name(symbol):
    """The entity's qualified name: no parameters, no template function's return type."""
    head, depth, start = symbol.split("(")[0], 0, 0
    for pos, char in enumerate(head):
        depth += {"<": 1, ">": -1}.get(char, 0)
        if char == " " and depth == 0:
            start = pos + 1
    return head[start:]


def main():
    args, known = sys.argv[1:], []
    while args and args[0] == "--known-leak":
        known.append(args[1])
        args = args[2:]
    nm_program, library, headers = args[0], args[1], args[2:]
    text = "\n".join(strip_comments(open(header).read()) for header in headers)
    exported = set(EXPORTED_CLASS.findall(text)) | set(EXPORTED_FUNCTION.findall(text))
    namespaces = set(re.findall(r"\bnamespace\s+(\w+)\s*\{", text)) - {"moxlocker_detail"}
    hidden = {}  # class -> its private and protected names
    for name, body, default_access in class_bodies(text):
        # A private constructor shares its name with the public ones; its
        # arguments (an internal type) are what give it away.
        hidden.setdefault(name, set()).update(private_names(body, default_access) - {name, "~" + name})

    nm = subprocess.run([nm_program, "-D", "--defined-only", "-C", library],
                        check=True, capture_output=True, text=True).stdout
    offenders, public = [], 0
    for line in nm.splitlines():
        fields = line.split(None, 2)
        if len(fields) != 3:
            continue
        kind, symbol = fields[1], fields[2]
        name = qualified_name(ABI_TAG.sub("", SPECIAL.sub("", symbol)))
        if name.startswith(("std::", "__gnu_cxx::")) and kind in "WVu":
            continue
        scopes = name.split("::")
        # A function of a public namespace (moxlocker::DirectoryExists).
        if len(scopes) == 2 and scopes[0] in namespaces and scopes[1] in exported:
            scopes = scopes[1:]
        if "moxlocker_detail" in symbol:
            offenders.append((symbol, "an internal of the library"))
        elif scopes[0] not in exported:
            offenders.append((symbol, "not declared MOXLOCKER_EXPORT in a public header"))
        elif len(scopes) > 1 and scopes[1] in hidden.get(scopes[0], ()):
            offenders.append((symbol, "a non-public member of " + scopes[0]))
        else:
            public += 1
    failures, tolerated = 0, 0
    for symbol, why in offenders:
        if any(text in symbol for text in known):
            print(f"KNOWN, to be hidden by its header: exported, but {why}: {symbol}")
            tolerated += 1
        else:
            print(f"exported, but {why}: {symbol}")
            failures += 1
    for text in known:
        if not any(text in symbol for symbol, _ in offenders):
            print(f"no longer exported, remove its --known-leak: {text}")
            failures += 1
    if public == 0:
        print("no public symbol exported at all: " + library)
        return 1
    print(f"{public} public symbols; {len(offenders)} that should not be exported, {tolerated} of them known")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
