"""A job whose rows also carry the derived columns: `annotate --columns`."""

from __future__ import annotations

import copy
from typing import Any

from ..columns import DERIVE_COLUMNS
from ..inputs import Chunk
from ..outputs import render_tsv
from ..records import ChunkResult, airr_type
from .columns import derive


class Derived:
    """Wraps a job that writes AIRR rows; each finished row gains the derived columns it
    lacks, computed in the worker that made it, after the job's own. Everything else (its
    reader, its source, its germline set) is the wrapped job's."""

    def __init__(self, job: Any) -> None:
        self.job = job

    @property
    def name(self) -> str:
        return str(self.job.name)

    @property
    def extra(self) -> list[str]:
        """The derived columns the job's own (its passed-through ones too) do not hold."""
        own = set(self.job.columns)
        return [c for c in DERIVE_COLUMNS if c not in own]

    @property
    def columns(self) -> list[str]:
        return [*self.job.columns, *self.extra]

    def bind(self, source: str, header: list[str]) -> None:
        self.job.bind(source, header)

    def types(self) -> dict[str, str]:
        return {**self.job.types(), **{c: airr_type(c) for c in self.extra}}

    def process(self, chunk: Chunk) -> ChunkResult:
        result: ChunkResult = self.job.process(chunk)
        own, extra = list(self.job.columns), self.extra
        text = result.text if result.text is not None else render_tsv(result.rows, len(own))
        lines = []
        for line in text.split("\n")[:-1]:  # every row ends in LF
            values = derive(dict(zip(own, line.split("\t"), strict=False)))
            lines.append("\t".join([line, *(values[c] for c in extra)]))
        result.text = "".join(f"{line}\n" for line in lines)
        result.rows = []
        return result

    def __copy__(self) -> Derived:  # a copy for another input binds a job of its own
        return Derived(copy.copy(self.job))

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or "job" not in self.__dict__:
            raise AttributeError(name)
        return getattr(self.__dict__["job"], name)
