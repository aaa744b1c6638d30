# Sphinx configuration of the qx_kel2 documentation. Built by cmake/build_docs.cmake (target
# "docs", test "docs_sphinx"), which stages this tree with the generated C reference and runs
# sphinx-build -W: a warning fails the build.
import os
import re
import sys

_root = os.environ.get("QX_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(_root, "python"))

project = "qx_kel2"
author = "qx_kel2 maintainers"
copyright = "2026, " + author
with open(os.path.join(_root, "CMakeLists.txt")) as _f:
    release = re.search(r"project\(qx_kel2 VERSION ([\d.]+)", _f.read()).group(1)
version = ".".join(release.split(".")[:2])

extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "show-inheritance": True}
# the package loads the library when it is used, not when it is imported; documenting it
# needs no library
nitpicky = False
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path = []
html_show_sourcelink = False
primary_domain = "py"
highlight_language = "python3"
