"""Where a run's files go: its directories, staged and final names, small files written whole."""

from __future__ import annotations

import os
import posixpath
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

from ..outputs import write_file
from .files import RUN_PREFIX, STAGING_PREFIX, _is_local, _url, filesystem
from .store import STORE_PATIENCE, patience, retrying

T = TypeVar("T")


@dataclass(frozen=True)
class Place:
    """A directory of a run's output: its filesystem and absolute path there, and how long
    its store's transient errors are retried (the client's setting, on every worker)."""

    fs: Any
    path: str
    patience: float = STORE_PATIENCE

    @property
    def local(self) -> bool:
        return _is_local(self.fs)

    def join(self, *names: str) -> str:
        return (os.path.join if self.local else posixpath.join)(self.path, *names)

    def call(self, fn: Callable[[], T], what: str) -> T:
        """fn(), retried while an object store's errors are transient (see `store`)."""
        return fn() if self.local else retrying(fn, what, self.patience)


@dataclass(frozen=True)
class Outputs:
    """Where a run's parts go; absolute paths, since workers have working directories of theirs."""

    directory: Place
    format: str  # "tsv.gz" or "parquet"
    failures: Place
    report: Place | None = None
    report_columns: tuple[str, ...] = ()
    run: str = ""  # the run's id: its staging area and, on object stores, its parts' prefix

    @property
    def staging(self) -> str:
        return self.directory.join(STAGING_PREFIX + self.run)

    def places(self) -> dict[str, Place]:
        places = {"part": self.directory, "failures": self.failures}
        if self.report is not None:
            places["report"] = self.report
        return places

    def _file(self, kind: str, stem: str) -> str:
        return f"{stem}.{self.format}" if kind == "part" else f"{stem}.tsv"

    def staged(self, kind: str, name: str) -> str:
        """Where a partition writes one of its files (local: in staging; else: its final name)."""
        place = self.places()[kind]
        if place.local:
            return os.path.join(self.staging, kind, self._file(kind, name))
        return place.join(RUN_PREFIX + self.run, self._file(kind, name))

    def final(self, kind: str, index: int, name: str) -> str:
        place = self.places()[kind]
        if place.local:
            return place.join(self._file(kind, f"part-{index:05d}"))
        return self.staged(kind, name)

    def done(self, name: str) -> str:
        """The record a partition writes last: its counts, and that all its files are there."""
        return self.directory.join(STAGING_PREFIX + self.run, "done", name + ".json")


def output_layout(
    output: str,
    *,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
) -> Outputs:
    """The directories of a run: Parquet parts when `output` ends in .parquet, else .tsv.gz.

    Raises ValueError for an output the cluster cannot write (see `filesystem`).
    """
    wait = patience()
    directory = Place(*filesystem(output), wait)
    fmt = "parquet" if output.rstrip("/").lower().endswith(".parquet") else "tsv.gz"
    fails = Place(*filesystem(failures), wait) if failures else Place(
        directory.fs, directory.join("_failures"), wait)  # fmt: skip
    return Outputs(
        directory,
        fmt,
        fails,
        Place(*filesystem(report), wait) if report else None,
        tuple(report_columns),
    )


def _put(place: Place, path: str, data: bytes) -> None:
    """A small file written whole: renamed into place locally, one object elsewhere."""
    if place.local:
        write_file(path, data)
    else:
        place.call(lambda: place.fs.pipe_file(path, data), f"{_url(place.fs, path)}: upload")
