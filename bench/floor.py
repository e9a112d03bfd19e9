"""The benchmark's floor extension, `_markup_floor` (bench/floor/floor.cpp): built on
first use, and again whenever its sources change, into build/bench-floor of this
tree with the compiler, flags and pybind11 the installed module was built with
(Release), then imported from there. It is never installed."""

from __future__ import annotations

import importlib
import subprocess
import sys
from pathlib import Path
from types import ModuleType

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench-floor"


def load(log=lambda s: print(s, file=sys.stderr, flush=True)) -> ModuleType:
    import pybind11

    if not (BUILD / "build.ninja").exists():
        log(f"floor: configuring {BUILD.relative_to(ROOT)}")
        subprocess.run(
            [
                "cmake",
                "-S",
                str(ROOT),
                "-B",
                str(BUILD),
                "-G",
                "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DMARKUP_BENCH_FLOOR=ON",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", str(BUILD), "--target", "_markup_floor"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("_markup_floor")
    finally:
        sys.path.remove(str(BUILD))
