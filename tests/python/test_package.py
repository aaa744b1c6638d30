"""The package as built from the command table, as installed by pip, and as loaded."""
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import qx_kel2
from qx_kel2 import _generated

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def header_exports():
    text = open(os.path.join(ROOT, "include", "QX_KEL2_DLL.h")).read()
    return set(re.findall(r"QX_STDCALL QX_(\w+)\(", text))


def test_every_export_has_a_prototype_and_is_in_the_library():
    assert set(qx_kel2.PROTOTYPES) == header_exports()
    lib = qx_kel2.library()
    for name in qx_kel2.PROTOTYPES:
        fn = getattr(lib, "QX_" + name)
        assert fn.argtypes is not None, name  # every C type of the table has a ctypes form


def test_every_command_row_is_a_typed_method():
    for shape in _generated.SHAPES:
        assert hasattr(qx_kel2.Controller, "_s_" + shape), shape
    generated = [m for m in vars(_generated.Controller) if not m.startswith("_")]
    assert len(generated) > 250
    for name in generated:
        fn = inspect.unwrap(getattr(qx_kel2.Controller, name))
        sig = inspect.signature(fn)
        assert sig.return_annotation is not inspect.Signature.empty, name
        assert all(p.annotation is not inspect.Parameter.empty for p in sig.parameters.values()
                   if p.name not in ("self", "cls")), name
        assert fn.__doc__, name


def run_python(code, env_changes, cwd=None):
    env = dict(os.environ)
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60, cwd=cwd)


def test_library_found_by_soname_or_by_variable(tmp_path):
    libdir = os.path.dirname(os.environ["QX_KEL2_LIBRARY"])
    code = "import qx_kel2; print(qx_kel2.translate_error(-7))"
    by_soname = run_python(code, {"QX_KEL2_LIBRARY": None, "LD_LIBRARY_PATH": libdir})
    assert by_soname.stdout.strip() == "Timeout error", by_soname.stderr
    missing = run_python(code, {"QX_KEL2_LIBRARY": str(tmp_path / "nothing.so")})
    assert missing.returncode != 0 and "QX_KEL2_LIBRARY" in missing.stderr


def readme_quickstart(port):
    text = open(os.path.join(ROOT, "README.md")).read()
    block = re.search(r"<!-- python-quickstart -->\s*```python\n(.*?)```", text, re.S).group(1)
    return block.replace("50000", str(port))


def test_pip_install_from_the_source_tree_runs_the_readme_quickstart(sim, tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    pip = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                          "--target", str(tmp_path / "site"), str(src)], capture_output=True, text=True, timeout=120)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    code = readme_quickstart(sim.port)
    assert len(code.strip().splitlines()) <= 5
    run = run_python(code, {"PYTHONPATH": str(tmp_path / "site")}, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "{'1': 2.5}"
    assert "site" in run_python("import qx_kel2; print(qx_kel2.__file__)", {"PYTHONPATH": str(tmp_path / "site")},
                                cwd=str(tmp_path)).stdout


def test_fresh_venv_installs_offline_with_kelterm_and_the_pytest_plugin(sim, tmp_path):
    """The route the README documents for Debian 12: a venv that sees the system's setuptools
    and wheel, pip without network; the console script and the plugin's entry point work."""
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True,
                          text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    python = str(venv / "bin" / "python")
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(src)],
                         capture_output=True, text=True, timeout=300, env=env, cwd=str(tmp_path))
    assert pip.returncode == 0, pip.stdout + pip.stderr
    where = subprocess.run([python, "-c", "import qx_kel2; print(qx_kel2.__version__, qx_kel2.__file__)"],
                           capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert where.stdout.split()[0] == qx_kel2.__version__ and str(venv) in where.stdout, where.stderr
    term = subprocess.run([str(venv / "bin" / "kelterm"), "--tcp", "127.0.0.1:%d" % sim.port, "POS? 1"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert term.stdout == "1=0.000000\n", term.stderr
    (tmp_path / "test_mine.py").write_text("def test_it(controller):\n    controller.axis('1').move_to(1.0)\n")
    tests = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_mine.py"],
                           capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert tests.returncode == 0 and "1 passed" in tests.stdout, tests.stdout + tests.stderr


def test_no_module_of_the_package_imports_another_in_a_circle():
    import ast

    pkg = os.path.join(ROOT, "python", "qx_kel2")
    graph = {}
    for name in os.listdir(pkg):
        if not name.endswith(".py"):
            continue
        tree = ast.parse(open(os.path.join(pkg, name)).read())
        deps = set()
        for node in ast.walk(tree):   # imports inside functions count too: they run as well
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                deps.update([node.module] if node.module else [a.name for a in node.names])
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("qx_kel2"):
                deps.add((node.module or "").split(".")[1] if "." in (node.module or "") else "__init__")
            elif isinstance(node, ast.Import):
                deps.update(a.name.split(".")[1] for a in node.names if a.name.startswith("qx_kel2."))
        graph[name[:-3]] = {d.split(".")[0] for d in deps}

    def cycle_from(start, node, seen):
        for nxt in graph.get(node, ()):
            if nxt == start:
                return [node, nxt]
            if nxt not in seen:
                seen.add(nxt)
                found = cycle_from(start, nxt, seen)
                if found:
                    return [node] + found
        return None

    cycles = [c for c in (cycle_from(m, m, {m}) for m in graph) if c]
    assert cycles == []


def test_connect_methods_document_what_they_return():
    names = [n for n in dir(qx_kel2.Controller) if n.startswith("Connect")]
    assert "ConnectTCPIP" in names
    for name in names:
        doc = getattr(qx_kel2.Controller, name).__doc__
        assert "or -1" not in doc and "returns the connected controller" in doc.lower(), name
