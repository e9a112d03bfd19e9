"""Single-cell clones: a cell's heavy and light chain grouped together."""

from __future__ import annotations

from typing import Any


def run(source: Any, args: Any, summary: Any) -> Any:
    raise NotImplementedError
