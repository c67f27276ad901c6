#!/usr/bin/env python3
"""Checks listings written by `quindo --list --json` against the one
description of the document: the field list of doc/quindo.1 (section "The
JSON document"), read from the manual itself, so that the manual, its
example and both modes' output can only agree.

    listing_check.py MANUAL FILE...

Each FILE must be one document with exactly the described fields, each of
its described type, and hold together (held is the number of holders, the
slots ascend, the counts are the known holders' own, an unknown holder has
nothing but its slot and host). The manual's own example is checked first.
Prints one line per FILE: its names and, for each, its slots; exits 1 with
the faults otherwise.
"""
import json
import re
import sys

TYPES = {
    "string": lambda v: isinstance(v, str),
    "number": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
}


def unescape(line):
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\(lq", '"').replace("\\(rq", '"')


def description(manual):
    """The fields {path: (type, nullable)} and the example text."""
    lines = open(manual, encoding="utf-8").read().split("\n")
    start = lines.index(".SS The JSON document")
    fields, example, in_example = {}, [], False
    for line in lines[start + 1:]:
        if line.startswith(".SH") or line.startswith(".SS"):
            break
        if line == ".EX":
            in_example = True
            continue
        if line == ".EE":
            in_example = False
            continue
        if in_example:
            example.append(unescape(line))
            continue
        m = re.match(r'^\.BR (\S+) " \((.*)\)"$', line)
        if m:
            kind = m.group(2)
            nullable = kind.endswith(" or null")
            if nullable:
                kind = kind[: -len(" or null")]
            fields[m.group(1)] = (kind, nullable)
    if not fields or not example:
        sys.exit("listing_check: no field list or example in " + manual)
    return fields, "\n".join(example)


def type_ok(kind, v):
    if kind.startswith("array of "):
        item = kind[len("array of "):].rstrip("s")
        return isinstance(v, list) and all(TYPES[item](x) for x in v)
    return TYPES[kind](v)


def check(fields, doc, where):
    faults = []

    def walk(path, obj):
        prefix = path + "." if path else ""
        want = {p[len(prefix):] for p in fields if p.startswith(prefix) and "." not in p[len(prefix):]}
        have = set(obj)
        if have != want:
            faults.append("%s: fields %s, described %s" % (path or "top", sorted(have), sorted(want)))
        for key in have & want:
            kind, nullable = fields[prefix + key]
            v = obj[key]
            if v is None:
                if not nullable:
                    faults.append("%s%s: null, described %s" % (prefix, key, kind))
                continue
            if not type_ok(kind, v):
                faults.append("%s%s: %r is no %s" % (prefix, key, v, kind))
            elif kind == "array of objects":
                for item in v:
                    walk(prefix + key + "[]", item)

    if not isinstance(doc, dict):
        return ["the document is no object"]
    walk("", doc)
    if faults:
        return faults
    for n in doc["names"]:
        holders = n["holders"]
        if n["held"] != len(holders):
            faults.append("%s: held %d, %d holders" % (n["name"], n["held"], len(holders)))
        slots = [h["slot"] for h in holders]
        if slots != sorted(set(slots)):
            faults.append("%s: slots %s out of order" % (n["name"], slots))
        counts = sorted({h["count"] for h in holders if h["count"] is not None})
        if n["counts"] != counts:
            faults.append("%s: counts %s, holders gave %s" % (n["name"], n["counts"], counts))
        for h in holders:
            record = [k for k in h if k not in ("slot", "host", "slots", "command_pid", "uid")]
            if h["pid"] is None and any(h[k] is not None for k in record):
                faults.append("%s slot %d: unknown holder with %s" % (n["name"], h["slot"], h))
            if h["started"] is not None and not re.match(
                    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$", h["started"]):
                faults.append("%s slot %d: started %r" % (n["name"], h["slot"], h["started"]))
            if (h["started"] is None) != (h["started_unix"] is None) or (
                    h["started_unix"] is None) != (h["elapsed"] is None):
                faults.append("%s slot %d: start and elapsed disagree" % (n["name"], h["slot"]))
    return [where + ": " + f for f in faults]


def main():
    fields, example = description(sys.argv[1])
    faults = check(fields, json.loads(example), "the manual's example")
    lines = []
    for path in sys.argv[2:]:
        try:
            doc = json.load(open(path, encoding="utf-8"))
        except ValueError as e:
            faults.append("%s: not JSON: %s" % (path, e))
            continue
        f = check(fields, doc, path)
        faults += f
        if not f:
            lines.append(" ".join("%s:%s" % (n["name"], ",".join(str(h["slot"]) for h in n["holders"]))
                                  for n in doc["names"]))
    if faults:
        print("\n".join(faults))
        sys.exit(1)
    print("\n".join(lines))


main()
