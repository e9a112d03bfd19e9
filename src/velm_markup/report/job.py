"""A job whose chunks also count their rows: the run statistics gathered where rows are made."""

from __future__ import annotations

from typing import Any

from ..inputs import Chunk
from ..records import ChunkResult
from .stats import FIELDS, Layout, RunStats


class Counted:
    """Wraps a job that writes AIRR rows (annotate); each chunk's result carries the chunk's
    RunStats, made in the worker process beside the rows and merged by the pipeline.
    Everything else (its reader, its source) is the wrapped job's."""

    def __init__(self, job: Any) -> None:
        self.job = job
        self._layout: Layout | None = None

    @property
    def name(self) -> str:
        return str(self.job.name)

    @property
    def columns(self) -> list[str]:
        return list(self.job.columns)

    def bind(self, source: str, header: list[str]) -> None:
        self.job.bind(source, header)
        self._layout = None

    def types(self) -> dict[str, str]:
        return dict(self.job.types())

    def process(self, chunk: Chunk) -> ChunkResult:
        result: ChunkResult = self.job.process(chunk)
        if self._layout is None:
            self._layout = Layout(self.job.columns)
        stats = RunStats()
        if result.text is not None:
            stats.add_lines(self._layout, result.text.split("\n"))
        else:
            for row in result.rows:
                named = zip(self.job.columns, row, strict=False)
                stats.add_row({c: text_of(v) for c, v in named if c in FIELDS})
        stats.add_failures(result.failures)
        result.stats = stats
        return result

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or "job" not in self.__dict__:
            raise AttributeError(name)
        return getattr(self.__dict__["job"], name)


def text_of(value: Any) -> str:
    """A typed value as the TSV output writes it."""
    if value is None:
        return ""
    if value is True:
        return "T"
    if value is False:
        return "F"
    return str(value)
