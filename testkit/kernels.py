"""A script run twice, in processes of its own: once on the plain byte kernels
(MARKUP_SCALAR=1) and once on the set the processor offers. Each extension chooses its
kernels once, at import, so the choice can only be tested across processes."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path


def on_both_kernel_sets(script: str, *args: str) -> tuple[str, str]:
    """The script's standard output on the plain kernels, then on the processor's."""
    out = []
    for scalar in ("1", ""):
        env = {k: v for k, v in os.environ.items() if k != "MARKUP_SCALAR"}
        env["PYTHONHASHSEED"] = "0"  # a script may print hash() of strings
        if scalar:
            env["MARKUP_SCALAR"] = scalar
        done = subprocess.run(
            [sys.executable, "-c", script, *args],
            env=env,
            capture_output=True,
            text=True,
            check=True,
        )
        out.append(done.stdout)
    return out[0], out[1]


def processor_kernels() -> str:
    """The name of the set an extension chooses on this processor without MARKUP_SCALAR."""
    flags = Path("/proc/cpuinfo").read_text() if Path("/proc/cpuinfo").exists() else ""
    return "avx2" if all(f" {f}" in flags for f in ("avx2", "bmi2", "popcnt")) else "scalar"
