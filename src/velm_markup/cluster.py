"""Running a job on a Dask cluster: every partition's worker writes its own parts.

An input is cut into partitions: a gzip file is one partition (a gzip stream
can only be read from its start), a plain file is cut into byte blocks of whole
lines (a block holds the lines that *start* inside its byte range). Each
partition's task reads its lines on the worker, runs the job and writes

    OUT/part-00000.tsv.gz  (or OUT/part-00000.parquet when OUT ends in .parquet)
    FAILURES/part-00000.tsv          (FAILURES defaults to OUT/_failures)
    REPORT/part-00000.tsv            (audit with a report)

under a staging directory `OUT/.velm-markup-<token>/`; every file there is
written under a temporary name and renamed when complete, so a partition that
Dask re-runs (its worker died) replaces its own files instead of adding to
them. Only counts and timings go back to the client. Once every partition has
succeeded the client moves the parts out of staging and writes `OUT/_SUCCESS`,
a JSON manifest of the parts in input order with their row and rejected counts;
a run that fails removes its staging directory and leaves OUT as it was.

Failure line numbers are physical lines of the part's source file (the
manifest names it), exact for block partitions too: a first pass counts the
lines of every block but a file's last, and each block starts numbering where
the blocks before it end.

The output directories must be ones the client and every worker see at the
same path (a shared filesystem; any local directory with a local cluster).
Inputs can be any path or URL fsspec reads (`s3://...` with s3fs installed on
client and workers); globs are expanded by fsspec, in name order.

`write_bag` does the same for a `dask.bag` whose partitions hold the data lines
of one table, for users who build their own graphs.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import gzip
import json
import logging
import os
import re
import shutil
import time
import uuid
import zlib
from collections import Counter
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

from .inputs import GZIP_MAGIC, Block, Chunk, InputError, read_lines
from .outputs import (
    FAILURE_COLUMNS,
    AtomicFile,
    LinesSink,
    OutputError,
    ParquetSink,
    TsvSink,
    write_file,
)
from .pipeline import CHUNK_ROWS, Job, RunFailed, render, write_results

log = logging.getLogger(__name__)

BLOCKSIZE = 64 * 2**20
MIN_BLOCKSIZE = 2**20
MANIFEST = "_SUCCESS"
STAGING_PREFIX = ".velm-markup-"
_GLOB = re.compile(r"[*?\[]")


# ----------------------------------------------------------------------------
# Partitions of the inputs


@dataclass(frozen=True)
class Partition:
    """One task's share of one input file."""

    index: int
    source: str  # the input as the user named it (or the glob's match)
    fs: Any  # the fsspec filesystem of `path`
    path: str
    gzip: bool
    offset: int  # plain files: the byte range whose line starts belong here
    length: int | None  # None: to the end of the file
    header: tuple[str, ...]
    first_line: int = 1  # physical line number of the first line starting in the range


def _source_files(inputs: Sequence[str]) -> list[tuple[str, Any, str]]:
    """(name, filesystem, path) of every input file, globs expanded in name order."""
    import fsspec

    files = []
    for spec in inputs:
        fs, _, paths = fsspec.core.get_fs_token_paths(spec, mode="rb")
        if _GLOB.search(spec):
            if not paths:
                raise InputError(spec, None, "no file matches")
            local = "file" in (fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,))
            files += [(p if local else fs.unstrip_protocol(p), fs, p) for p in sorted(paths)]
        else:
            files += [(spec, fs, p) for p in paths]
    return files


def _open_failed(name: str, exc: Exception) -> InputError:
    return InputError(name, None, f"cannot open: {getattr(exc, 'strerror', None) or exc}")


def _read_header(name: str, fs: Any, path: str) -> tuple[bool, tuple[str, ...]]:
    """(is gzip, header fields) of one input file."""
    try:
        raw = fs.open(path, "rb")
    except (OSError, ValueError) as exc:
        raise _open_failed(name, exc) from None
    with raw:
        try:
            is_gzip = raw.read(2) == GZIP_MAGIC
            raw.seek(0)
            stream = gzip.GzipFile(fileobj=raw, mode="rb") if is_gzip else raw
            line = stream.readline()
        except EOFError:
            raise InputError(
                name, 1, "truncated gzip stream: the file ends before its end marker"
            ) from None
        except (gzip.BadGzipFile, zlib.error) as exc:
            raise InputError(name, 1, f"corrupt gzip data: {exc}") from None
        except OSError as exc:
            raise InputError(name, 1, f"cannot read: {exc.strerror or exc}") from None
    if not line:
        raise InputError(name, None, "empty file: no header line")
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise InputError(
            name, 1, f"not UTF-8 text (byte 0x{line[exc.start]:02x} at column {exc.start + 1})"
        ) from None
    return is_gzip, tuple(text.rstrip("\n").removesuffix("\r").split("\t"))


def auto_blocksize(plain_bytes: int, workers: int) -> int:
    """About four blocks per worker, so that the workers finish together; 1 MiB to BLOCKSIZE."""
    share = -(-plain_bytes // (4 * max(workers, 1)))
    return max(MIN_BLOCKSIZE, min(BLOCKSIZE, share))


def partitions(
    inputs: Sequence[str], blocksize: int | None = BLOCKSIZE, workers: int = 1
) -> list[Partition]:
    """The partitions of the inputs, in input order; lines not yet counted (see `count_lines`).

    A blocksize of None picks one by the plain files' total size and the number of workers.
    """
    if blocksize is not None and blocksize < 1:
        raise ValueError("blocksize must be positive")
    files = []
    for name, fs, path in _source_files(inputs):
        is_gzip, header = _read_header(name, fs, path)
        files.append((name, fs, path, is_gzip, header, None if is_gzip else fs.size(path)))
    if blocksize is None:
        blocksize = auto_blocksize(sum(f[5] or 0 for f in files), workers)
    parts: list[Partition] = []
    for name, fs, path, _, header, size in files:
        if size is None:
            parts.append(Partition(len(parts), name, fs, path, True, 0, None, header))
            continue
        for offset in range(0, size, blocksize):
            parts.append(
                Partition(
                    len(parts), name, fs, path, False, offset, min(blocksize, size - offset), header
                )
            )
    return parts


def _count_line_starts(fs: Any, path: str, offset: int, length: int) -> int:
    """Lines starting in [offset, offset + length): the newlines in [offset - 1, end - 1)."""
    start = max(offset - 1, 0)
    todo = offset + length - 1 - start
    count = 1 if offset == 0 else 0
    with fs.open(path, "rb") as fh:
        fh.seek(start)
        while todo > 0:
            data = fh.read(min(todo, 8 * 2**20))
            if not data:
                break
            count += data.count(b"\n")
            todo -= len(data)
    return count


def count_lines(client: Any, parts: list[Partition]) -> list[Partition]:
    """The partitions with the exact first line of every block, counted on the cluster (or here).

    Every block but a file's last is counted: a block starts where those before it end.
    """
    todo = [
        p
        for p, after in zip(parts, parts[1:], strict=False)
        if not p.gzip and not after.gzip and after.path == p.path and after.fs == p.fs
    ]
    if not todo:
        return parts
    if client is None:
        found = [_count_line_starts(p.fs, p.path, p.offset, p.length or 0) for p in todo]
    else:
        found = client.gather(
            client.map(
                _count_line_starts,
                [p.fs for p in todo],
                [p.path for p in todo],
                [p.offset for p in todo],
                [p.length for p in todo],
                pure=False,
            )
        )
    counts = dict(zip((p.index for p in todo), found, strict=True))
    out, line = [], 1
    for i, p in enumerate(parts):
        if i and (p.path != parts[i - 1].path or p.fs != parts[i - 1].fs):
            line = 1
        out.append(p if p.gzip else dataclasses.replace(p, first_line=line))
        line += counts.get(p.index, 0)
    return out


def read_partition(part: Partition, chunk_rows: int = CHUNK_ROWS) -> Iterator[Chunk]:
    """The partition's data lines (the header line skipped) as numbered chunks."""
    hint = chunk_rows * 512
    with part.fs.open(part.path, "rb") as raw:
        stream: Any = raw
        end = None
        if part.gzip:
            stream = gzip.GzipFile(fileobj=raw, mode="rb")
        else:
            length = part.length if part.length is not None else part.fs.size(part.path)
            end = part.offset + length
            if part.offset:
                raw.seek(part.offset - 1)
                raw.readline()  # the rest of the line that started before the block
        pos = raw.tell() if end is not None else 0
        line = part.first_line
        if part.offset == 0:
            read_lines(stream, part.source, line, 1)  # the header, read on the client already
            line += 1
            pos = raw.tell() if end is not None else 0
        while True:
            batch = read_lines(stream, part.source, line, hint)
            if end is not None:
                kept = 0
                for b in batch:
                    if pos >= end:
                        break
                    pos += len(b)
                    kept += 1
                batch = batch[:kept]
            if not batch:
                return
            yield Block(part.source, line, len(batch), b"".join(batch)).decode()
            line += len(batch)


# ----------------------------------------------------------------------------
# Writing parts on the workers


@dataclass(frozen=True)
class Outputs:
    """Where a run's parts go; absolute paths, since workers have working directories of theirs."""

    directory: str
    format: str  # "tsv.gz" or "parquet"
    failures: str
    report: str | None = None
    report_columns: tuple[str, ...] = ()
    staging: str = ""

    def names(self, index: int) -> dict[str, str]:
        """Final paths of one partition's files, by kind."""
        names = {
            "part": os.path.join(self.directory, f"part-{index:05d}.{self.format}"),
            "failures": os.path.join(self.failures, f"part-{index:05d}.tsv"),
        }
        if self.report is not None:
            names["report"] = os.path.join(self.report, f"part-{index:05d}.tsv")
        return names

    def staged(self, index: int) -> dict[str, str]:
        """Where a partition writes its files: the staging twin of each final path."""
        return {
            kind: os.path.join(self.staging, kind, os.path.basename(path))
            for kind, path in self.names(index).items()
        }


def output_layout(
    output: str,
    *,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
) -> Outputs:
    """The directories of a run: Parquet parts when `output` ends in .parquet, else .tsv.gz."""
    directory = os.path.abspath(output)
    fmt = "parquet" if output.rstrip("/").lower().endswith(".parquet") else "tsv.gz"
    failures = os.path.abspath(failures or os.path.join(directory, "_failures"))
    return Outputs(
        directory, fmt, failures, os.path.abspath(report) if report else None, tuple(report_columns)
    )


@dataclass
class PartResult:
    """What a partition sends back: counts and timings, never rows."""

    index: int
    rows: int
    rejected: int
    report_rows: int
    tally: dict[str, int]
    seconds: float
    cpu_seconds: float = 0.0  # the task thread's: the job's cost, whatever else the machine runs
    worker: str = ""


def write_part(
    job: Job, header: Sequence[str], source: str, chunks: Iterable[Chunk], index: int, out: Outputs
) -> PartResult:
    """Run the job over one partition's chunks into its staged files: all committed, or none."""
    start, cpu = time.perf_counter(), time.thread_time()
    job = copy.deepcopy(job)  # the worker shares its copy of the job between tasks; bind a copy
    job.bind(source, list(header))
    paths = out.staged(index)
    sinks: list[Any] = []
    try:
        sinks.append(
            ParquetSink(paths["part"], job.types())
            if out.format == "parquet"
            else TsvSink(paths["part"])
        )
        sinks.append(LinesSink(paths["failures"], FAILURE_COLUMNS))
        if "report" in paths:
            sinks.append(LinesSink(paths["report"], out.report_columns))
    except BaseException:
        for s in sinks:
            s.abort()
        raise
    report = sinks[2] if len(sinks) > 2 else None
    summary = write_results(job, lambda form: (render(job, c, form) for c in chunks), *sinks)
    return PartResult(
        index,
        summary.rows,
        summary.rejected,
        report.count if report is not None else 0,
        dict(summary.tally),
        time.perf_counter() - start,
        time.thread_time() - cpu,
        _worker_address(),
    )


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):
        return ""


def _write_file_partition(job: Job, part: Partition, out: Outputs, chunk_rows: int) -> PartResult:
    chunks = read_partition(part, chunk_rows)
    return write_part(job, part.header, part.source, chunks, part.index, out)


# ----------------------------------------------------------------------------
# Staging, commit and the manifest


def _mkdir(path: str, created: list[str]) -> None:
    """Make a directory and its missing parents, remembering the ones made (to undo them)."""
    missing = []
    head = path
    while head and not os.path.isdir(head):
        missing.append(head)
        head = os.path.dirname(head)
    for d in reversed(missing):
        try:
            os.mkdir(d)
        except FileExistsError:
            continue
        except OSError as exc:
            raise OutputError(f"{d}: cannot create: {exc.strerror or exc}") from None
        created.append(d)


def prepare(out: Outputs) -> tuple[Outputs, list[str]]:
    """Make the output directories and a fresh staging directory: (the layout, the dirs made)."""
    created: list[str] = []
    for d in (out.directory, out.failures, out.report):
        if d is not None:
            if os.path.exists(d) and not os.path.isdir(d):
                raise OutputError(
                    f"{d}: exists and is not a directory (with --cluster, -o names a directory)"
                )
            _mkdir(d, created)
    staging = os.path.join(out.directory, STAGING_PREFIX + uuid.uuid4().hex[:12])
    staged = dataclasses.replace(out, staging=staging)
    for kind in ("part", "failures") + (("report",) if out.report else ()):
        _mkdir(os.path.join(staging, kind), created)
    return staged, created


def _remove_tree(path: str, patience: float = 60.0) -> None:
    """Remove a directory tree, again and again while tasks still finishing add to it.

    A cancelled task runs on to its end: it renames its files (a removal can
    then miss a file or fail on a directory no longer empty) until the staging
    directory is gone, after which its writes fail.
    """
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        if time.monotonic() > deadline:
            log.warning("%s: could not be removed; remove it by hand", path)
            return
        time.sleep(0.05)


def abandon(out: Outputs, created: Sequence[str]) -> None:
    """Undo a failed run: its staging directory goes, and every directory it made, if now empty."""
    if out.staging:
        _remove_tree(out.staging)
    for d in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(d)


def _move(src: str, dst: str) -> None:
    try:
        os.replace(src, dst)
    except OSError as exc:
        if exc.errno != 18:  # EXDEV: another filesystem; copy under a temporary name, then rename
            raise OutputError(f"{dst}: cannot write: {exc.strerror or exc}") from None
        tmp = AtomicFile(dst)
        try:
            with open(src, "rb") as fh:
                shutil.copyfileobj(fh, tmp.fh)
        except OSError as exc2:
            tmp.abort()
            raise OutputError(f"{dst}: cannot write: {exc2.strerror or exc2}") from None
        tmp.commit()
        os.unlink(src)


def _old_manifest_files(out: Outputs) -> list[str]:
    """The files an earlier run's manifest in the same directory lists (absolute paths)."""
    try:
        with open(os.path.join(out.directory, MANIFEST), encoding="utf-8") as fh:
            old = json.load(fh)
        return [
            os.path.normpath(os.path.join(out.directory, p[kind]))
            for p in old.get("parts", [])
            for kind in ("part", "failures", "report")
            if p.get(kind)
        ]
    except (OSError, ValueError, TypeError, AttributeError, KeyError):
        return []


def _relative(path: str, directory: str) -> str:
    rel = os.path.relpath(path, directory)
    return path if rel.startswith("..") else rel


def _place_part(
    out: Outputs, r: PartResult, extra: dict[str, Any], stale: set[str]
) -> dict[str, Any]:
    """Move a part's staged files to their final names; its manifest entry."""
    final = out.names(r.index)
    staged = out.staged(r.index)
    for kind in final:
        _move(staged[kind], final[kind])
        stale.discard(os.path.normpath(final[kind]))
    entry: dict[str, Any] = {kind: _relative(final[kind], out.directory) for kind in final}
    entry.update(
        rows=r.rows,
        rejected=r.rejected,
        seconds=round(r.seconds, 3),
        cpu_seconds=round(r.cpu_seconds, 3),
        **extra,
    )
    if out.report is not None:
        entry["report_rows"] = r.report_rows
    return entry


def commit(
    out: Outputs,
    results: Sequence[PartResult],
    describe: Sequence[dict[str, Any]],
    meta: dict[str, Any],
) -> dict[str, Any]:
    """Move the staged parts into place, drop an earlier run's leftovers, write the manifest."""
    manifest_path = os.path.join(out.directory, MANIFEST)
    stale = set(_old_manifest_files(out))
    try:
        os.unlink(manifest_path)  # from here on the directory no longer claims a finished run
    except FileNotFoundError:
        pass
    except OSError as exc:
        raise OutputError(f"{manifest_path}: cannot remove: {exc.strerror or exc}") from None
    parts = [_place_part(out, r, extra, stale) for r, extra in zip(results, describe, strict=True)]
    for path in stale:
        with contextlib.suppress(OSError):
            os.unlink(path)
    _remove_tree(out.staging)  # with any temporary file a killed worker left there
    manifest = dict(
        meta,
        format=out.format,
        partitions=len(parts),
        rows=sum(r.rows for r in results),
        rejected=sum(r.rejected for r in results),
        parts=parts,
    )
    write_file(manifest_path, (json.dumps(manifest, indent=1) + "\n").encode())
    return manifest


# ----------------------------------------------------------------------------
# The client's side


@dataclass
class ClusterSummary:
    rows: int = 0
    rejected: int = 0
    seconds: float = 0.0
    partitions: int = 0
    workers: int = 0
    tally: Counter[str] = field(default_factory=Counter)
    manifest: dict[str, Any] = field(default_factory=dict)


def connect(cluster: str) -> Any:
    """A Client of a scheduler address, or of a new local cluster for 'local:N'.

    The local cluster has N worker processes of one thread each (a `_markup`
    call holds the interpreter lock: only processes add cores), on 127.0.0.1.
    """
    from distributed import Client, LocalCluster

    if cluster.startswith("local:"):
        try:
            n = int(cluster[6:])
        except ValueError:
            raise ValueError(f"local:N needs a number of workers, not {cluster[6:]!r}") from None
        if n < 1:
            raise ValueError("local:N needs at least one worker")
        local = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=n,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0" if _bokeh() else None,
        )
        client = Client(local)  # type: ignore[no-untyped-call]
        client._velm_local = local  # type: ignore[attr-defined]  # closed by `disconnect`
        return client
    try:
        return Client(cluster, timeout="30s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError) as exc:
        raise RunFailed(f"cannot reach the scheduler at {cluster}: {exc}") from None


def _bokeh() -> bool:
    """Whether this machine can serve the dashboard's pages."""
    import importlib.util

    return importlib.util.find_spec("bokeh") is not None


def has_dashboard(client: Any) -> bool:
    """A remote scheduler says whether it serves a dashboard; a local one does with bokeh here."""
    if getattr(client, "_velm_local", None) is not None and not _bokeh():
        return False
    return "dashboard" in client.scheduler_info().get("services", {})


def disconnect(client: Any) -> None:
    local = getattr(client, "_velm_local", None)
    client.close()
    if local is not None:
        local.close()


def _translate(exc: BaseException) -> BaseException:
    """A worker's failure as the client's own error type (exit status)."""
    if isinstance(exc, OutputError | InputError | KeyboardInterrupt):
        return exc
    from distributed.scheduler import KilledWorker

    if isinstance(exc, KilledWorker):
        return RunFailed(f"a partition's worker died on every try ({exc}); no output was kept")
    if isinstance(exc, OSError):
        return OutputError(f"a worker could not write: {exc}")
    return RunFailed(f"a partition failed: {type(exc).__name__}: {exc}; no output was kept")


def run(
    job: Job,
    inputs: Sequence[str],
    output: str,
    client: Any,
    *,
    blocksize: int | None = None,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
    chunk_rows: int = CHUNK_ROWS,
    progress: bool = False,
) -> ClusterSummary:
    """Run a job over input files on the client's cluster; the workers write parts under `output`.

    Raises InputError (an input cannot be read), OutputError or RunFailed; after
    any of them the output directory is as it was before the run.
    """
    start = time.perf_counter()
    workers = len(client.scheduler_info().get("workers", {}))
    parts = partitions(inputs, blocksize, workers)
    columns = _common_columns(job, parts)
    out, created = prepare(
        output_layout(output, failures=failures, report=report, report_columns=report_columns)
    )
    futures: list[Any] = []
    try:
        parts = count_lines(client, parts)
        futures = _submit_parts(client, job, parts, out, chunk_rows)
        results = _gather(client, futures, progress)
        describe = [_describe(p, r) for p, r in zip(parts, results, strict=True)]
        meta = {"job": job.name, "columns": columns, "inputs": list(inputs)}
        manifest = commit(out, results, describe, {**meta, "seconds": _since(start)})
    except BaseException as exc:
        if futures:
            client.cancel(futures)
        abandon(out, created)
        translated = _translate(exc)
        if translated is exc:
            raise
        raise translated from None
    workers = len(client.scheduler_info().get("workers", {}))
    elapsed = time.perf_counter() - start
    summary = ClusterSummary(manifest["rows"], manifest["rejected"], elapsed, len(parts), workers,
                             manifest=manifest)  # fmt: skip
    for r in results:
        summary.tally.update(r.tally)
    return summary


def _since(start: float) -> float:
    return round(time.perf_counter() - start, 3)


def _submit_parts(
    client: Any, job: Job, parts: list[Partition], out: Outputs, chunk_rows: int
) -> list[Any]:
    """One task a partition, the job sent once; keys unique to the run, so a rerun of the
    command never meets a finished task of an earlier one."""
    [job_future] = client.scatter([job], broadcast=False, hash=False)
    run_id = uuid.uuid4().hex[:8]
    futures: list[Any] = client.map(
        _write_file_partition,
        [job_future] * len(parts),
        parts,
        out=out,
        chunk_rows=chunk_rows,
        pure=False,
        key=[f"velm-markup-part-{p.index:05d}-{run_id}" for p in parts],
    )
    return futures


def _common_columns(job: Job, parts: Sequence[Partition]) -> list[str]:
    """The output columns: every file's header must be one the job accepts, giving the same
    columns; checked on the client before anything runs."""
    columns: list[str] | None = None
    first_source = ""
    seen: set[tuple[str, ...]] = set()
    for p in parts:
        if p.header in seen:
            continue
        seen.add(p.header)
        trial = copy.deepcopy(job)
        trial.bind(p.source, list(p.header))
        if columns is None:
            columns, first_source = trial.columns, p.source
        elif trial.columns != columns:
            raise InputError(
                p.source,
                1,
                f"its columns differ from those of {first_source}; "
                "a run's parts must share their columns",
            )
    return columns or []


def _describe(p: Partition, r: PartResult) -> dict[str, Any]:
    """A part's entry in the manifest, besides its files and counts."""
    return {
        "source": p.source,
        "offset": p.offset,
        "length": p.length,
        "first_line": p.first_line,
        "worker": r.worker,
    }


def _gather(client: Any, futures: list[Any], progress: bool) -> list[PartResult]:
    from distributed import as_completed

    if progress:
        import sys

        from distributed import progress as show

        # Dask's text progress bar writes to stdout; ours is stderr, stdout stays clean.
        with contextlib.redirect_stdout(sys.stderr):
            show(futures)  # type: ignore[no-untyped-call]
    results: dict[int, PartResult] = {}
    for f in as_completed(futures):  # type: ignore[no-untyped-call]
        r = f.result()
        results[r.index] = r
        f.release()
    return [results[i] for i in sorted(results)]


# ----------------------------------------------------------------------------
# For users' own graphs


def _write_bag_partition(
    lines: Iterable[str], index: int, job: Job, header: Sequence[str], out: Outputs, chunk_rows: int
) -> PartResult:
    def chunks() -> Iterator[Chunk]:
        batch: list[str] = []
        first = 1
        for line in lines:
            batch.append(line.rstrip("\n").removesuffix("\r"))
            if len(batch) >= chunk_rows:
                yield Chunk(first, batch)
                first += len(batch)
                batch = []
        if batch:
            yield Chunk(first, batch)

    return write_part(job, header, f"partition {index}", chunks(), index, out)


def _finish_bag(results: list[PartResult], out: Outputs, meta: dict[str, Any]) -> dict[str, Any]:
    return commit(out, sorted(results, key=lambda r: r.index), [{} for _ in results], meta)


def write_bag(
    bag: Any,
    job: Job,
    header: Sequence[str],
    output: str,
    *,
    failures: str | None = None,
    report: str | None = None,
    report_columns: Sequence[str] = (),
    chunk_rows: int = CHUNK_ROWS,
) -> Any:
    """A dask Delayed that runs `job` over a bag of data lines, one part per bag partition.

    Every partition holds data lines (text, line endings optional, no header)
    of a table whose header is `header`. Computing the Delayed writes the parts
    and the manifest under `output` exactly as the command does, and returns
    the manifest; a failure's line is its position within its partition (from
    1), its part number the partition's. The directories are made here, on the
    client; they must be visible to the workers at the same path.

        import dask.bag as db
        lines = db.read_text("q-*.tsv").filter(lambda s: not s.startswith("sequence_id\\t"))
        job = AnnotateJob(example_reference())
        manifest = write_bag(lines, job, header, "out.parquet").compute()

    A run that fails leaves its staging directory (`OUT/.velm-markup-*`) behind.
    """
    from dask.delayed import delayed

    trial = copy.deepcopy(job)
    trial.bind("header", list(header))
    out, _ = prepare(
        output_layout(output, failures=failures, report=report, report_columns=report_columns)
    )
    meta = {"job": job.name, "columns": trial.columns, "inputs": None}
    job_node = delayed(job, traverse=False)
    write = delayed(_write_bag_partition, pure=False)
    done = [
        write(part, i, job_node, tuple(header), out, chunk_rows)
        for i, part in enumerate(bag.to_delayed())
    ]
    return delayed(_finish_bag, pure=False)(done, out, meta)
