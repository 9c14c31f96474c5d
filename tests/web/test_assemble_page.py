"""The HUD page's assembler (scripts/assemble-page.py) and the page the build made with it.

TAMVO_PAGE names the assembled page beside the built program; without it the checks of the
built page are skipped.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ASSEMBLER = os.path.join(ROOT, "scripts", "assemble-page.py")


def assemble(skeleton, output):
    return subprocess.run([sys.executable, ASSEMBLER, skeleton, output],
                          capture_output=True, text=True)


class Tree:
    """A web folder of its own: files (text or bytes) by path under it, the skeleton at
    src/page.html."""

    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory()
        self.web = os.path.join(self.dir.name, "web")
        for name, text in files.items():
            path = os.path.join(self.web, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        self.output = os.path.join(self.dir.name, "out", "index.html")

    def run(self):
        return assemble(os.path.join(self.web, "src", "page.html"), self.output)

    def page(self):
        with open(self.output, encoding="utf-8") as f:
            return f.read()


class Assembly(unittest.TestCase):
    def tree(self, files):
        tree = Tree(files)
        self.addCleanup(tree.dir.cleanup)
        return tree

    def test_modules_are_inlined_at_their_directives_indentation(self):
        tree = self.tree({
            "src/page.html": "<style>\n"
                             '  <!--#include file="base.css" -->\n'
                             "</style>\n"
                             "<main>\n"
                             '  <!--#include file="panel.html" -->\n'
                             "</main>\n"
                             "<script>\n"
                             '<!--#include file="../vendor/lib.js" -->\n'
                             "</script>\n",
            "src/base.css": "body {\n  margin: 0;\n}\n\n.x { color: red; }\n",
            "src/panel.html": "<section>\n"
                              '  <!--#include file="part/inner.html" -->\n'
                              "</section>\n",
            "src/part/inner.html": "<p>Über ₹5</p>\n",
            # No final newline, and a line indented less than the directive: kept as it is.
            "vendor/lib.js": "/*! @license Lib */\nvar lib = `a\nb`;",
        })
        result = tree.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree.page(),
                         "<style>\n"
                         "  body {\n    margin: 0;\n  }\n\n  .x { color: red; }\n"
                         "</style>\n"
                         "<main>\n"
                         "  <section>\n"
                         "    <p>Über ₹5</p>\n"
                         "  </section>\n"
                         "</main>\n"
                         "<script>\n"
                         "/*! @license Lib */\nvar lib = `a\nb`;\n"
                         "</script>\n")

    def test_a_bad_module_stops_the_build_and_keeps_the_last_page(self):
        page = '<!--#include file="a.js" -->\n'
        cases = [
            ("a missing module", {"src/page.html": page}, "src/a.js: no such file"),
            ("a module not included", {"src/page.html": page, "src/a.js": "", "src/b.css": ""},
             "not included by the page: web/src/b.css"),
            ("a module included twice", {"src/page.html": page + page, "src/a.js": ""},
             "a.js is included a second time"),
            ("a module including itself", {"src/page.html": '<!--#include file="page.html" -->\n'},
             "page.html includes itself"),
            ("a file outside the web folder", {"src/page.html": '<!--#include file="../../x.js" -->\n'},
             "../../x.js is outside the web folder"),
            ("a directive sharing its line", {"src/page.html": '<p><!--#include file="a.js" --></p>\n',
                                              "src/a.js": ""},
             "src/page.html:1: an include must be alone on its line"),
            ("a script that ends its element", {"src/page.html": page, "src/a.js": 'x = "</SCRIPT>";\n'},
             "src/a.js: contains '</script'"),
            ("a script the parser reads as markup",
             {"src/page.html": page, "src/a.js": 'x = "<!--"; y = "<script>";\n'},
             "src/a.js: contains '<!--' and '<script'"),
            ("a style that ends its element",
             {"src/page.html": '<!--#include file="a.css" -->\n', "src/a.css": "/* </style> */\n"},
             "src/a.css: contains '</style'"),
            ("a module that is not UTF-8", {"src/page.html": page, "src/a.js": b"x = '\xff';\n"},
             "src/a.js: not UTF-8 text"),
        ]
        for what, files, error in cases:
            with self.subTest(what):
                tree = self.tree(files)
                os.makedirs(os.path.dirname(tree.output))
                with open(tree.output, "w", encoding="utf-8") as f:
                    f.write("the page before")
                result = tree.run()
                self.assertEqual(result.returncode, 1)
                self.assertIn(error, result.stderr)
                self.assertEqual(tree.page(), "the page before")
                self.assertEqual(os.listdir(os.path.dirname(tree.output)), ["index.html"])


@unittest.skipUnless(os.environ.get("TAMVO_PAGE"), "TAMVO_PAGE names no built page")
class BuiltPage(unittest.TestCase):
    def setUp(self):
        with open(os.environ["TAMVO_PAGE"], encoding="utf-8") as f:
            self.page = f.read()

    def test_is_the_assembly_of_the_modules(self):
        with tempfile.TemporaryDirectory() as d:
            fresh = os.path.join(d, "index.html")
            result = assemble(os.path.join(ROOT, "web", "src", "page.html"), fresh)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(fresh, encoding="utf-8") as f:
                self.assertEqual(f.read(), self.page)

    def test_fetches_nothing_and_keeps_the_libraries_licence_headers(self):
        self.assertNotRegex(self.page, re.compile(r"<script[^>]*\ssrc\s*=", re.I))
        self.assertNotRegex(self.page, re.compile(r"<link[^>]*stylesheet", re.I))
        self.assertNotIn("@import", self.page)
        for header in ("@license DOMPurify", "marked v", "QR Code Generator for JavaScript"):
            self.assertIn(header, self.page)

    def test_every_id_is_on_the_page_once(self):
        ids = re.findall(r'\sid="([^"]+)"', self.page)
        self.assertGreater(len(ids), 100)
        self.assertEqual(sorted(set(i for i in ids if ids.count(i) > 1)), [])


if __name__ == "__main__":
    unittest.main()
