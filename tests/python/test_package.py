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
