#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Validates JSON documents against a JSON Schema (draft 2020-12) with the
jsonschema package (Debian's python3-jsonschema).

Usage: validate_json.py SCHEMA [--base URI] [--resource URI=FILE]... ITEM...

An ITEM is FILE (validated against SCHEMA itself) or POINTER::FILE
(validated against the schema at that JSON pointer inside SCHEMA, such as an
OpenAPI description's "#/paths/~1healthz/get/responses/200/content/..."),
with SCHEMA as the root that references resolve against. --base gives SCHEMA
the URI that its relative references are resolved from; --resource gives the
document found at a URI (the report's schema that the API description
references). Prints one line per error and exits 1 when a document is
invalid, 2 on a usage error.
"""
import json
import sys

import jsonschema

DIALECT = "https://json-schema.org/draft/2020-12/schema"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main(argv):
    args = argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    root = load(args.pop(0))
    base, store, items = None, {}, []
    while args:
        a = args.pop(0)
        if a == "--base" and args:
            base = args.pop(0)
        elif a == "--resource" and args:
            uri, _, path = args.pop(0).partition("=")
            store[uri] = load(path)
        else:
            items.append(a)
    if not items:
        print(__doc__, file=sys.stderr)
        return 2
    for schema in store.values():
        jsonschema.Draft202012Validator.check_schema(schema)
    bad = 0
    for item in items:
        pointer, sep, path = item.rpartition("::")
        schema = root
        if sep:
            # A wrapper holding the root's members, so that the pointer and
            # the references inside what it points to resolve against it.
            schema = {k: v for k, v in root.items() if k not in ("$schema", "$id", "$ref")}
            schema.update({"$schema": DIALECT, "$ref": pointer})
        if base:
            schema = dict(schema, **{"$id": base})
        resolver = jsonschema.RefResolver.from_schema(schema, store=store)
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        errors = sorted(validator.iter_errors(load(path)), key=lambda e: list(e.absolute_path))
        for e in errors[:5]:
            where = "/".join(str(p) for p in e.absolute_path) or "(root)"
            print(f"{path}: {where}: {e.message}")
        bad += bool(errors)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
