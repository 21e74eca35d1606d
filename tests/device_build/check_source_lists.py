#!/usr/bin/env python3
"""Checks that the device build (Android.bp) compiles exactly the library sources CMake builds.

The CMake side is the list variable of the root CMakeLists.txt (CAMERA_BUFFER_SOURCES), the
device side the srcs of one module of Android.bp together with the srcs of its defaults. With
--built, the sources the CMake target really has are compared with that list too, so a source
added to the target elsewhere cannot slip past.

Exit status: 0 when the lists agree, 1 when they differ, 2 when a file cannot be read as the
check expects (the message says what to write instead).
"""

import argparse
import json
import os
import re
import sys

# Files that a build compiles; headers in a source list change nothing on either side.
COMPILED_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".S")


class FormatError(Exception):
    """The file is not in the form the check reads."""


# --- CMake -------------------------------------------------------------------------------------


def _strip_cmake_comments(text):
    """Drops '#' comments outside quoted arguments (bracket comments are not used here)."""
    out = []
    for line in text.splitlines():
        in_quote = False
        cut = len(line)
        for i, ch in enumerate(line):
            if ch == '"' and (i == 0 or line[i - 1] != "\\"):
                in_quote = not in_quote
            elif ch == "#" and not in_quote:
                cut = i
                break
        out.append(line[:cut])
    return "\n".join(out)


def read_cmake_list(path, variable):
    text = _strip_cmake_comments(_read(path))
    name = re.escape(variable)
    # Any other command that changes the list would make the file's own text a partial answer.
    changed = re.search(
        r"\blist\s*\(\s*(APPEND|PREPEND|INSERT|REMOVE_\w+|FILTER|TRANSFORM|POP_\w+|SORT|REVERSE)"
        r"\s+" + name + r"\b", text, re.IGNORECASE)
    if changed:
        raise FormatError(
            f"{path}: {variable} is changed by '{changed.group(0)}...'; keep every source in "
            f"its one set({variable} ...)")
    sets = list(re.finditer(r"\bset\s*\(\s*" + name + r"\b([^)]*)\)", text, re.IGNORECASE))
    if not sets:
        raise FormatError(f"{path}: no set({variable} ...) found")
    if len(sets) > 1:
        raise FormatError(f"{path}: {variable} is set {len(sets)} times; keep one list")
    entries = []
    for token in sets[0].group(1).split():
        token = token.strip('"')
        if any(mark in token for mark in ("${", "$<", "*")):
            raise FormatError(
                f"{path}: '{token}' in {variable}: write each source as a plain path")
        entries.append(token)
    return entries


# --- Blueprint ---------------------------------------------------------------------------------

_TOKEN = re.compile(
    r"""
      (?P<space>\s+|//[^\n]*|/\*.*?\*/)
    | (?P<string>"(?:[^"\\]|\\.)*")
    | (?P<punct>[{}\[\]:,=+])
    | (?P<word>[A-Za-z0-9_.\-]+)
    """,
    re.VERBOSE | re.DOTALL,
)


class _Ref:
    """A variable reference or an expression the check does not evaluate."""

    def __init__(self, text):
        self.text = text


class _Blueprint:
    """Reads the Blueprint grammar: modules 'type { name: value, ... }' and assignments."""

    def __init__(self, path):
        self.path = path
        self.tokens = []
        text = _read(path)
        pos = 0
        while pos < len(text):
            match = _TOKEN.match(text, pos)
            if not match:
                line = text.count("\n", 0, pos) + 1
                raise FormatError(f"{path}:{line}: cannot read '{text[pos:pos + 20]}'")
            if match.lastgroup != "space":
                self.tokens.append((match.lastgroup, match.group(0)))
            pos = match.end()
        self.pos = 0

    def _peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else (None, None)

    def _next(self):
        token = self._peek()
        if token[0] is None:
            raise FormatError(f"{self.path}: unexpected end of file")
        self.pos += 1
        return token

    def _expect(self, text):
        kind, value = self._next()
        if value != text:
            raise FormatError(f"{self.path}: expected '{text}', found '{value}'")

    def modules(self):
        found = []
        while self._peek()[0] is not None:
            kind, word = self._next()
            if kind != "word":
                raise FormatError(f"{self.path}: expected a module or an assignment, found '{word}'")
            if self._peek()[1] in ("=", "+"):
                if self._next()[1] == "+":
                    self._expect("=")
                self._value()
            else:
                found.append((word, self._map()))
        return found

    def _map(self):
        self._expect("{")
        props = {}
        while self._peek()[1] != "}":
            kind, key = self._next()
            if kind != "word":
                raise FormatError(f"{self.path}: expected a property name, found '{key}'")
            self._expect(":")
            props[key] = self._value()
            if self._peek()[1] == ",":
                self._next()
        self._next()
        return props

    def _value(self):
        value = self._operand()
        while self._peek()[1] == "+":
            self._next()
            self._operand()
            value = _Ref("a concatenation")
        return value

    def _operand(self):
        kind, text = self._peek()
        if text == "{":
            return self._map()
        if text == "[":
            self._next()
            items = []
            while self._peek()[1] != "]":
                items.append(self._value())
                if self._peek()[1] == ",":
                    self._next()
            self._next()
            return items
        self._next()
        if kind == "string":
            try:
                return json.loads(text)
            except ValueError as error:
                raise FormatError(f"{self.path}: cannot read the string {text}") from error
        if text in ("true", "false") or re.fullmatch(r"-?[0-9]+", text):
            return text
        if kind == "word":
            return _Ref(text)
        raise FormatError(f"{self.path}: unexpected '{text}'")


def _nested_sources(props, where):
    """Source lists below the module's top level (arch, target, ...), which the check refuses."""
    for key, value in props.items():
        if isinstance(value, dict):
            for inner in ("srcs", "exclude_srcs"):
                if inner in value:
                    yield f"{where}{key}.{inner}"
            yield from _nested_sources(value, f"{where}{key}.")


def read_blueprint_sources(path, module):
    modules = {}
    for _, props in _Blueprint(path).modules():
        if isinstance(props.get("name"), str):
            modules[props["name"]] = props
    if module not in modules:
        raise FormatError(f"{path}: no module named \"{module}\"")

    entries = []
    seen_modules = set()

    def collect(name):
        if name in seen_modules:
            return
        seen_modules.add(name)
        props = modules[name]
        for nested in _nested_sources(props, ""):
            raise FormatError(
                f"{path}: {name} lists sources in {nested}; the library builds one set of "
                "sources everywhere, keep them in srcs")
        if "exclude_srcs" in props:
            raise FormatError(f"{path}: {name} has exclude_srcs; list the sources in srcs")
        srcs = props.get("srcs", [])
        if not isinstance(srcs, list) or not all(isinstance(item, str) for item in srcs):
            raise FormatError(
                f"{path}: the srcs of {name} must be a list of quoted paths, without variables")
        for item in srcs:
            if "*" in item or item.startswith(":"):
                raise FormatError(f"{path}: '{item}' in {name}: write each source as a plain path")
        entries.extend(srcs)
        defaults = props.get("defaults", [])
        if not isinstance(defaults, list):
            raise FormatError(f"{path}: the defaults of {name} must be a list of names")
        for default in defaults:
            if isinstance(default, str) and default in modules:
                collect(default)

    collect(module)
    return entries


# --- Comparison --------------------------------------------------------------------------------


def _read(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except OSError as error:
        raise FormatError(f"{path}: {error.strerror}") from error


def _normalise(entries, base, label):
    """Maps each compiled source to its path relative to base; duplicates are a fault."""
    result = {}
    problems = []
    for entry in entries:
        if not entry.endswith(COMPILED_SUFFIXES):
            continue
        path = os.path.normpath(entry if os.path.isabs(entry) else os.path.join(base, entry))
        key = os.path.relpath(path, base)
        if key in result:
            problems.append(f"{key}: listed twice in {label}")
        result[key] = entry
    return set(result), problems


def compare(cmake_file, variable, blueprint_file, module, built=None):
    """Returns the list of differences, each a line naming the source and where it is missing."""
    root = os.path.dirname(os.path.abspath(cmake_file))
    cmake_entries = read_cmake_list(cmake_file, variable)
    bp_base = os.path.dirname(os.path.abspath(blueprint_file))
    bp_entries = [os.path.join(bp_base, entry) for entry in
                  read_blueprint_sources(blueprint_file, module)]

    cmake_label = f"{variable} of {os.path.relpath(cmake_file)}"
    bp_label = f"{module} in {os.path.relpath(blueprint_file)}"
    cmake_set, problems = _normalise(cmake_entries, root, cmake_label)
    bp_set, bp_problems = _normalise(bp_entries, root, bp_label)
    problems += bp_problems
    problems += [f"{src}: built by CMake ({cmake_label}) but not by {bp_label}"
                 for src in sorted(cmake_set - bp_set)]
    problems += [f"{src}: built by {bp_label} but not by CMake ({cmake_label})"
                 for src in sorted(bp_set - cmake_set)]
    if built is not None:
        built_set, built_problems = _normalise(built, root, "the CMake target")
        problems += built_problems
        problems += [f"{src}: compiled into the CMake target but not in {cmake_label}; add it "
                     "to the list instead of to the target" for src in sorted(built_set - cmake_set)]
        problems += [f"{src}: in {cmake_label} but not compiled into the CMake target"
                     for src in sorted(cmake_set - built_set)]
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", required=True, help="the CMakeLists.txt that holds the list")
    parser.add_argument("--variable", default="CAMERA_BUFFER_SOURCES")
    parser.add_argument("--blueprint", required=True, help="the Android.bp of the device build")
    parser.add_argument("--module", default="libcamera_buffer")
    parser.add_argument("--built", help="the sources of the CMake target, separated by ';'")
    args = parser.parse_args(argv)

    built = None
    if args.built is not None:
        built = [entry for entry in args.built.split(";") if entry]
    try:
        problems = compare(args.cmake, args.variable, args.blueprint, args.module, built)
    except FormatError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("the device build and the CMake build must compile the same sources",
              file=sys.stderr)
        return 1
    print(f"{args.module} and {args.variable} list the same sources")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
