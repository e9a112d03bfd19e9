"""The command-line options of the run report, and the report command's own run."""

from __future__ import annotations

import argparse
import time
from typing import Any

from ..inputs import InputError, TableReader, display_name
from .stats import FIELDS, Layout, RunStats, unquote

# The options an annotate run's plan takes over from its arguments.
REPORT_OPTIONS = ("summary_json", "report_html", "min_annotated")
REPORT_CHUNK_ROWS = 4096


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("must be a fraction from 0 to 1")
    return value


def add_run_report(p: argparse.ArgumentParser) -> None:
    """annotate's --summary-json, --report-html and --min-annotated."""
    p.add_argument(
        "--summary-json",
        metavar="PATH",
        help="the run's counts as JSON: per locus, reads in, with a V, a J, a junction, "
        "productive, V and J gene usage, junction lengths, V mutation levels; rejected "
        "records by reason; chains per cell; the warnings",
    )
    p.add_argument(
        "--report-html",
        metavar="PATH",
        help="the same counts drawn as one self-contained HTML page (needs matplotlib: "
        "pip install 'velm-markup[report]')",
    )
    p.add_argument(
        "--min-annotated",
        type=_fraction,
        metavar="FRACTION",
        help="exit 7 when under this share of the records (0 to 1) got a V, a J and a "
        "junction (the outputs are kept); a run under half with a V warns regardless",
    )


def add_report_command(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "input",
        nargs=1,
        metavar="IN",
        help="AIRR rearrangement TSV, plain or gzip, written by any tool, or the command's "
        "Parquet output (.parquet); '-' for stdin",
    )
    p.add_argument("-o", "--output", required=True, metavar="PATH", help="the HTML page")
    p.add_argument("--summary-json", metavar="PATH", help="the page's counts as JSON")
    p.add_argument(
        "--min-annotated",
        type=_fraction,
        metavar="FRACTION",
        help="exit 7 when under this share of the rows (0 to 1) have a V, a J and a junction",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no summary lines")
    p.add_argument("-v", "--verbose", action="count", default=0, help=argparse.SUPPRESS)


def count_parquet(path: str) -> RunStats:
    """The statistics of a Parquet file's rows, read a batch of the needed columns at a time."""
    import pyarrow.parquet as pq

    from .job import text_of

    try:
        table = pq.ParquetFile(path)
        names = [f for f in FIELDS if f in table.schema_arrow.names]
        stats = RunStats()
        for batch in table.iter_batches(columns=names):
            for row in batch.to_pylist():
                stats.add_row({k: text_of(v) for k, v in row.items()})
    except (OSError, ValueError) as exc:  # pyarrow's errors are of these kinds
        raise InputError(display_name(path), None, f"not a readable Parquet file: {exc}") from None
    return stats


def count_file(path: str) -> tuple[RunStats, str]:
    """The statistics of an AIRR file's rows (streamed, quoted fields read as such), and the
    name it is shown by; an unreadable file is an InputError."""
    if path.lower().endswith(".parquet"):
        return count_parquet(path), display_name(path)
    with TableReader(path) as reader:
        header = [unquote(h) for h in reader.header]
        stats = RunStats()
        layout = Layout(header)
        quoted = header != reader.header
        for chunk in reader.chunks(REPORT_CHUNK_ROWS):
            stats.add_lines(layout, chunk.lines, quoted=quoted)
        return stats, reader.name


def report_file(plan: Any) -> bool:
    """`velm-markup report IN -o PAGE`: the page (and JSON) of any AIRR file; True when its
    rows fall short of --min-annotated."""
    from .outcome import finish

    start = time.perf_counter()
    stats, name = count_file(plan.inputs[0])
    return finish(
        stats,
        quiet=plan.quiet,
        command="report",
        inputs=[name],
        output=None,
        seconds=time.perf_counter() - start,
        summary_json=plan.summary_json,
        report_html=plan.report_html,
        min_annotated=plan.min_annotated,
    )
