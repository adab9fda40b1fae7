"""`pip install ./python` with no package index: into a virtual
environment made in a scratch folder, with Debian's setuptools and wheel
(the environment sees the system's packages) and no build isolation, so
nothing is downloaded. The installed package must be the one imported,
carry its type marker and find the library through PARLEY_LIBRARY."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from conftest import SOURCE_DIR, library_path


def test_pip_installs_the_checkout_without_an_index(tmp_path: Path) -> None:
    # A copy, so that the build leaves nothing in the checkout.
    source = tmp_path / "python"
    shutil.copytree(SOURCE_DIR / "python", source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                  "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages",
                    str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PARLEY_LIBRARY")}
    # --isolated: no pip configuration or PIP_* variables of this machine.
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--isolated", "--no-index",
         "--no-build-isolation", str(source)],
        env=env, capture_output=True, text=True, timeout=240)
    assert install.returncode == 0, install.stdout + install.stderr

    env["PARLEY_LIBRARY"] = library_path()
    check = subprocess.run(
        [str(python), "-c",
         "import os, parley, parley.aio\n"
         "here = os.path.dirname(parley.__file__)\n"
         "print(here)\n"
         "print(os.path.exists(os.path.join(here, 'py.typed')))\n"
         "print(parley.load().path)\n"],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stderr
    location, typed, loaded = check.stdout.split("\n")[:3]
    assert Path(location).is_relative_to(venv)
    assert typed == "True"
    assert loaded == os.path.realpath(library_path())
