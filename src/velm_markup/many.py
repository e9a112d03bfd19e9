"""Several inputs on one machine: read one after another, in the order given, into one
output whose last column names each row's input.

Each input gets its own job, bound to its own header (or kind of reads and titles).
The output's columns are the first input's, then those the others add (a column
passed through, a key of a read's title), in the order they come; a row leaves
empty the columns its input lacks. Their chunks go through the same worker
processes, so `--jobs` works across the inputs. A failure's line is a line of
its own input, which the failures file names in a fourth column.
"""

from __future__ import annotations

import copy
import glob
import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

from .inputs import Block, Chunk, InputError, TableReader
from .pipeline import Job
from .records import ChunkResult

INPUT_COLUMN = "input_file"  # no AIRR field names a row's file; the name is ours
_MAGIC = frozenset("*?[")


def is_glob(spec: str) -> bool:
    """A pattern to expand: it has a wildcard and names no file as it is."""
    return bool(_MAGIC & set(spec)) and not os.path.exists(spec)


def expand(specs: Sequence[str]) -> list[str]:
    """The inputs, each pattern expanded to its files in name order; InputError for a
    pattern that matches none, a name that cannot be a TSV cell, or one given twice."""
    found: list[str] = []
    for spec in specs:
        if is_glob(spec):
            paths = sorted(p for p in glob.glob(spec, recursive=True) if not os.path.isdir(p))
            if not paths:
                raise InputError(spec, None, "no file matches")
            found += paths
        else:
            found.append(spec)
    for i, path in enumerate(found):
        if any(c in path for c in "\t\r\n"):
            raise InputError(path, None, "a name with a TAB or line break cannot name rows")
        if path in found[:i]:
            raise InputError(path, None, "given twice: each input is read once")
    return found


@dataclass
class TaggedChunk(Chunk):
    """A chunk of one of the inputs: `key` is its index."""

    key: int = 0


@dataclass
class TaggedBlock(Block):
    key: int = 0

    def decode(self) -> Chunk:
        chunk = super().decode()
        return TaggedChunk(chunk.first, chunk.lines, self.key)


class ManyJob:
    """The jobs of several inputs as one: each chunk goes to its input's job, and its rows
    take the input's name."""

    stream: BinaryIO | None = None  # its reader reads every input

    def __init__(
        self,
        sources: Sequence[str],
        job_for: Callable[[str], Job],
        open_reader: Callable[[Job, str], TableReader],
    ) -> None:
        self.sources = list(sources)
        self._open = open_reader
        self.jobs: list[Job] = []
        self.names: list[str] = []
        self._kept: dict[int, TableReader] = {}  # standard input, which is read once
        for key, source in enumerate(self.sources):
            job = job_for(source)
            reader = open_reader(job, source)
            try:
                job.bind(reader.name, reader.header)
            except BaseException:
                reader.close()
                raise
            self.jobs.append(job)
            self.names.append(reader.name)
            if source == "-":
                self._kept[key] = reader
            else:
                reader.close()
        self.name = self.jobs[0].name
        union = list(dict.fromkeys(c for job in self.jobs for c in job.columns))
        self.columns = [*union, INPUT_COLUMN]
        at = {c: i for i, c in enumerate(union)}
        # where each input's cells go, for those whose columns are not the output's
        self._layout = [
            None if job.columns == union else [at[c] for c in job.columns] for job in self.jobs
        ]

    def __getstate__(self) -> dict[str, Any]:
        # Workers need the jobs alone (their shared parts, a germline set, travel once).
        keep = ("jobs", "names", "name", "columns", "_layout")
        return {k: self.__dict__[k] for k in keep}

    def reader(self, source: str) -> ManyReader:
        return ManyReader(self, self._kept)

    def bind(self, source: str, header: list[str]) -> None:
        pass  # each input's job is bound to its own header

    def types(self) -> dict[str, str]:
        types = {INPUT_COLUMN: "string"}
        for job in reversed(self.jobs):
            types.update(job.types())
        return types

    def process(self, chunk: Chunk) -> ChunkResult:
        key = chunk.key if isinstance(chunk, TaggedChunk) else 0
        result = self.jobs[key].process(Chunk(chunk.first, chunk.lines))
        name = self.names[key]
        layout = self._layout[key]
        if result.text is not None and layout is None:
            result.text = result.text.replace("\n", f"\t{name}\n")
        else:
            if result.text is not None:
                result.rows = [line.split("\t") for line in result.text.split("\n")[:-1]]
                result.text = None
            result.rows = [self._placed(row, layout, name) for row in result.rows]
        result.report = [(*row, name) for row in result.report]
        result.source = name
        return result

    def _placed(self, row: list[Any], layout: list[int] | None, name: str) -> list[Any]:
        if layout is None:
            return [*row, name]
        cells: list[Any] = [""] * len(self.columns)
        for at, value in zip(layout, row, strict=True):
            cells[at] = value
        cells[-1] = name
        return cells


class ManyReader(TableReader):
    """The inputs' records one input after another, each block tagged with its input."""

    def __init__(self, job: ManyJob, kept: dict[int, TableReader]) -> None:
        self.job = job
        self._kept = kept
        self.path = "-"
        self.name = ", ".join(job.names[:2]) + (f" (+{len(job.names) - 2})" * (len(job.names) > 2))
        self.header = list(job.columns)
        self.line = 0
        sizes = [None if s == "-" else _size(s) for s in job.sources]
        self.size = sum(s for s in sizes if s is not None) if None not in sizes else None
        self._done = 0  # bytes of the inputs read whole
        self._current: TableReader | None = None

    def position(self) -> int:
        current = self._current.position() if self._current is not None else 0
        return self._done + current

    def blocks(self, size: int) -> Iterator[Block]:
        for key, source in enumerate(self.job.sources):
            reader = self._kept.pop(key, None) or self.job._open(self.job.jobs[key], source)
            self._current = reader
            try:
                for b in reader.blocks(size):
                    yield TaggedBlock(b.source, b.first, b.count, b.data, key)
                self._done += reader.position()
            finally:
                self._current = None
                reader.close()

    def close(self) -> None:
        for reader in self._kept.values():
            reader.close()
        self._kept.clear()
        if self._current is not None:
            self._current.close()


def _size(path: str) -> int | None:
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def copies(job: Job) -> Callable[[str], Job]:
    """A job for each input: a copy of one job, bound to that input's header alone."""
    return lambda source: copy.copy(job)
