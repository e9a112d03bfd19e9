"""For users' own graphs: a job over a dask.bag of a table's data lines."""

from __future__ import annotations

import copy
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from ..inputs import Chunk
from ..pipeline import CHUNK_ROWS, Job
from .layout import Outputs, output_layout
from .staging import commit, prepare
from .worker import PartResult, write_part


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

    return write_part(job, header, f"partition {index}", chunks(), index, out, _bag_name(index))


def _bag_name(index: int) -> str:
    return f"part-{index:05d}"


def _finish_bag(results: list[PartResult], out: Outputs, meta: dict[str, Any]) -> dict[str, Any]:
    ordered = sorted(results, key=lambda r: r.index)
    names = [_bag_name(r.index) for r in ordered]
    return commit(out, ordered, names, [{} for _ in results], meta)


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
    and the manifest under `output` (a directory or any fsspec URL) exactly as
    the command does, and returns the manifest; a failure's line is its
    position within its partition (from 1), its part number the partition's.
    The directories are made here, on the client; they must be visible to the
    workers at the same path.

        import dask.bag as db
        lines = db.read_text("q-*.tsv").filter(lambda s: not s.startswith("sequence_id\\t"))
        job = AnnotateJob(example_reference())
        manifest = write_bag(lines, job, header, "out.parquet").compute()

    A run that fails leaves its staging area (`OUT/.velm-markup-*`) behind.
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
