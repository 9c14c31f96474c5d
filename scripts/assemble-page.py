#!/usr/bin/env python3
"""Assembles the HUD page from its modules into the one self-contained index.html.

    assemble-page.py SKELETON OUTPUT

The skeleton (web/src/page.html) is the page with, on lines of their own,
    <!--#include file="PATH" -->
each replaced by the file at PATH (relative to the including file), every non-empty line
indented like the directive. Markup modules (.html) may include further files; scripts and
styles are taken as they are, so the vendored libraries keep their licence headers.

The page is served alone, with no second request, so nothing may end an inline <script> or
<style> early. Every file in the skeleton's folder must be included exactly once: a module that
is written but not included, or included twice (ids twice on the page), stops the build.
"""

import os
import re
import sys

DIRECTIVE = re.compile(r'^([ \t]*)<!--#include file="([^"]+)" -->$')


class PageError(Exception):
    pass


def check_inline(path, text):
    """Refuses a script or style whose text would end its inline element early."""
    lower = text.lower()
    ext = os.path.splitext(path)[1]
    if ext == ".js":
        if "</script" in lower:
            raise PageError(f"{path}: contains '</script', which would end the inline script")
        # "<!--" then "<script" switches the HTML parser into a state where "</script>" no
        # longer ends the element.
        if "<!--" in lower and "<script" in lower:
            raise PageError(f"{path}: contains '<!--' and '<script', which the HTML parser "
                            "would read as markup inside the inline script")
    elif ext == ".css":
        if "</style" in lower:
            raise PageError(f"{path}: contains '</style', which would end the inline style")


class Assembler:
    def __init__(self, skeleton):
        self.skeleton = os.path.abspath(skeleton)
        self.modules = os.path.dirname(self.skeleton)
        # Modules, and the vendored libraries beside them, all live in the page's web folder.
        self.web = os.path.dirname(self.modules)
        self.included = set()

    def read(self, path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            raise PageError(f"{self.show(path)}: no such file") from None
        except UnicodeDecodeError as e:
            raise PageError(f"{self.show(path)}: not UTF-8 text ({e.reason})") from None

    def show(self, path):
        return os.path.relpath(path, os.path.dirname(self.web))

    def expand(self, path, stack):
        text = self.read(path)
        if not path.endswith(".html"):
            check_inline(self.show(path), text)
            return text
        out = []
        for number, line in enumerate(text.splitlines(keepends=True), 1):
            m = DIRECTIVE.match(line.rstrip("\n"))
            if not m:
                if "<!--#include" in line:
                    raise PageError(f"{self.show(path)}:{number}: an include must be alone on its "
                                    'line, as <!--#include file="PATH" -->')
                out.append(line)
                continue
            indent, name = m.groups()
            target = os.path.normpath(os.path.join(os.path.dirname(path), name))
            where = f"{self.show(path)}:{number}"
            if os.path.commonpath([target, self.web]) != self.web:
                raise PageError(f"{where}: {name} is outside the web folder")
            if target in stack:
                raise PageError(f"{where}: {name} includes itself")
            if target in self.included:
                raise PageError(f"{where}: {name} is included a second time")
            self.included.add(target)
            body = self.expand(target, stack + [target])
            for piece in body.splitlines(keepends=True):
                out.append(indent + piece if piece.strip() else piece)
            if body and not body.endswith("\n"):
                out.append("\n")
        return "".join(out)

    def page(self):
        self.included.add(self.skeleton)
        html = self.expand(self.skeleton, [self.skeleton])
        unused = []
        for folder, _, files in os.walk(self.modules):
            unused += [os.path.join(folder, f) for f in files
                       if os.path.join(folder, f) not in self.included]
        if unused:
            raise PageError("not included by the page: " +
                            ", ".join(sorted(self.show(u) for u in unused)))
        return html


def main(argv):
    if len(argv) != 3:
        print("usage: assemble-page.py SKELETON OUTPUT", file=sys.stderr)
        return 2
    skeleton, output = argv[1:]
    try:
        html = Assembler(skeleton).page()
    except PageError as e:
        print(f"assemble-page: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    # Written beside and renamed, so a running program never reads half a page.
    partial = output + ".partial"
    with open(partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(html)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
