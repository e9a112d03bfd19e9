"""An sdist and a wheel built from a clean copy of the tree, installed into a fresh venv.

The copy holds exactly the files git would commit (tracked and untracked, minus
the ignored ones), so local build trees and outputs cannot leak into the
build. The wheel is built from the unpacked sdist, which proves the sdist
holds everything the build needs. Nothing is downloaded: the build runs
without isolation on the installed scikit-build-core and pybind11, and the
venv installs the wheel with --no-index --no-deps.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "_markup-stubs" / "__init__.pyi"
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
ENV = {**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"}

pytestmark = pytest.mark.slow


def run(*cmd: str | Path, cwd: Path) -> str:
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=ENV, capture_output=True, text=True)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def clean_copy(dest: Path) -> Path:
    listed = run("git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT)
    for rel in filter(None, listed.split("\0")):
        src = ROOT / rel
        if src.is_file():  # skip files deleted from the work tree but still in the index
            (dest / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / rel)
    return dest


@pytest.fixture(scope="module")
def built(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    tmp = tmp_path_factory.mktemp("packaging")
    src = clean_copy(tmp / "src")
    dist = tmp / "dist"
    dist.mkdir()
    sdist_name = (
        run(
            sys.executable,
            "-c",
            "import sys; from scikit_build_core.build import build_sdist;"
            "print(build_sdist(sys.argv[1]))",
            dist,
            cwd=src,
        )
        .strip()
        .splitlines()[-1]
    )
    sdist = dist / sdist_name
    with tarfile.open(sdist) as tar:
        tar.extractall(tmp / "unpacked", filter="data")
    (unpacked,) = (tmp / "unpacked").iterdir()
    run(
        sys.executable,
        "-m",
        "pip",
        "wheel",
        unpacked,
        "--no-deps",
        "--no-build-isolation",
        "--no-index",
        "-q",
        "-w",
        dist,
        cwd=tmp,
    )
    (wheel,) = dist.glob("*.whl")
    return {"tmp": tmp, "sdist": sdist, "wheel": wheel}


def test_sdist_holds_the_sources_and_no_build_output(built: dict[str, Path]) -> None:
    with tarfile.open(built["sdist"]) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    for needed in (
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "src/module/module.cpp",
        "stubs/_markup-stubs/__init__.pyi",
        "LICENSE",
        "src/velm_markup/cli.py",
        "src/velm_markup/data/queries.tsv",
        "PKG-INFO",
    ):
        assert needed in names, needed
    assert not any(n.startswith(("build/", "out/", ".git/")) or n.endswith(".so") for n in names)


def test_wheel_carries_the_module_and_its_stub(built: dict[str, Path]) -> None:
    with zipfile.ZipFile(built["wheel"]) as whl:
        names = whl.namelist()
        assert whl.read("_markup-stubs/__init__.pyi") == STUB.read_bytes()
    assert any(n.startswith("_markup.cpython-311") and n.endswith(".so") for n in names)
    for needed in (
        "velm_markup/cli.py",
        "velm_markup/data/scaffolds.tsv",
        "velm_markup/data/d_genes.fasta",
    ):
        assert needed in names, needed
    assert built["wheel"].name.startswith(f"velm_markup-{VERSION}-cp311-cp311-")


def test_wheel_installs_and_imports_in_a_fresh_venv(built: dict[str, Path]) -> None:
    tmp = built["tmp"]
    venv = tmp / "venv"
    run(sys.executable, "-m", "venv", venv, cwd=tmp)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", "-q", built["wheel"], cwd=tmp)
    out = run(
        python,
        "-c",
        "import sys, _markup\n"
        "assert _markup.__file__.startswith(sys.prefix), _markup.__file__\n"
        "print(_markup.__version__, _markup.translate('ATGGCCTAA'),"
        " _markup.transfer_regions('AC-GTTA', 'ACGG-TA', 1, 1, [2], [5]))",
        cwd=tmp,
    )
    assert out.split() == [VERSION, "MA*", "[(2,", "5)]"]
    # The venv sees nothing of the global site-packages: the module came from the wheel.
    stub = next((venv / "lib").glob("python3.11/site-packages/_markup-stubs/__init__.pyi"))
    assert stub.read_bytes() == STUB.read_bytes()
    run(python, "-c", "import importlib.util as u; assert u.find_spec('airr') is None", cwd=tmp)
    # The command and its shipped sample data, with no clone around: a TSV run of the
    # pre-aligned sample needs none of the dependencies the wheel was installed without
    # (pyarrow, tqdm, isal; the reads example needs the aligner library, parasail).
    sample = tmp / "out.tsv"
    run(venv / "bin" / "velm-markup", "annotate", "--example-queries", "-q", "-o", sample, cwd=tmp)
    lines = (tmp / "out.tsv").read_text().splitlines()
    assert lines[0].startswith("sequence_id\tsequence\trev_comp") and len(lines) == 8
