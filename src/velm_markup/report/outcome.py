"""The end of an annotate run, or of the report command: the per-locus lines, the warnings,
the summary JSON and the HTML page, and whether the run annotated enough."""

from __future__ import annotations

import json
import logging
import sys
from collections.abc import Sequence
from typing import Any

from ..outputs import write_file
from .checks import annotated_share, germline_checks, locus_lines, run_warnings
from .stats import RunStats

log = logging.getLogger("velm_markup")


def summary_data(
    stats: RunStats,
    *,
    command: str,
    inputs: Sequence[str],
    output: str | None,
    seconds: float,
    warnings: Sequence[str],
    min_annotated: float | None,
    germline_notes: Sequence[str] = (),
) -> dict[str, Any]:
    """What --summary-json writes: the run, its warnings, and every count behind the page."""
    return {
        "command": command,
        "inputs": list(inputs),
        "output": output,
        "seconds": round(seconds, 3),
        "annotated_share": round(annotated_share(stats), 6),
        "min_annotated": min_annotated,
        "warnings": list(warnings),
        "germline_notes": list(germline_notes),
        **stats.to_json(),
    }


def report_files(
    stats: RunStats | None,
    *,
    command: str,
    inputs: Sequence[str],
    output: str | None,
    seconds: float,
    summary_json: str | None,
    report_html: str | None,
    min_annotated: float | None,
    germline: Any = None,
) -> list[tuple[str, bytes]]:
    """The summary JSON and the page asked for, as (path, content)."""
    stats = stats if stats is not None else RunStats()
    warnings, notes = germline_checks(germline) if germline is not None else ([], [])
    data = summary_data(
        stats,
        command=command,
        inputs=inputs,
        output=output,
        seconds=seconds,
        warnings=warnings + run_warnings(stats),
        min_annotated=min_annotated,
        germline_notes=notes,
    )
    files = []
    if summary_json:
        files.append((summary_json, (json.dumps(data, indent=2) + "\n").encode()))
    if report_html:
        from .html import page

        files.append((report_html, page(data).encode()))
    return files


def finish(
    stats: RunStats | None,
    *,
    quiet: bool,
    written: bool = False,
    **report: Any,
) -> bool:
    """Say what the run found (stderr) and, unless `written` with the outputs, write the
    files of `report_files(stats, **report)`; True when the run annotated fewer records than
    --min-annotated asks (a V, a J and a junction)."""
    stats = stats if stats is not None else RunStats()
    if not quiet:
        for line in locus_lines(stats):
            print(f"velm-markup: {line}", file=sys.stderr)
    for w in run_warnings(stats):  # the germline set's were said when it was loaded
        log.warning(w)
    if not written:
        for path, data in report_files(stats, **report):
            write_file(path, data)
    min_annotated = report.get("min_annotated")
    few = min_annotated is not None and annotated_share(stats) < min_annotated
    if few:
        log.error(
            "%.1f %% of the %d records got a V, a J and a junction, under --min-annotated %g",
            100 * annotated_share(stats),
            stats.records,
            min_annotated,
        )
    return few
