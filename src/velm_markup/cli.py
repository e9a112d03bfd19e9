"""The command line: `velm-markup annotate` and `velm-markup audit`."""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import sys
from collections.abc import Sequence
from typing import Any

from . import __version__
from .inputs import InputError, TableReader
from .outputs import (
    FAILURE_COLUMNS,
    LinesSink,
    OutputError,
    default_failures_path,
    open_sink,
    output_format,
    write_file,
)
from .pipeline import Job, RunFailed, Summary, run

log = logging.getLogger("velm_markup")

# Exit statuses.
OK = 0  # every record written
REJECTED = 1  # the run completed, but some records went to the failures file
USAGE = 2  # the command line is wrong (argparse's own status)
UNREADABLE = 3  # an input cannot be read: missing, truncated, not UTF-8, bad header, empty
FAILED = 4  # the run stopped: an output could not be written or a worker died
INTERRUPTED = 130  # Ctrl-C or SIGTERM
# audit --fail-on: findings that fail a pipeline.
FOUND_CONTRADICTION = 5  # --fail-on contradict: some value contradicts its row
FOUND_UNUSABLE = 6  # --fail-on unusable: some row's alignment cannot be used

EXIT_STATUSES = f"""\
exit statuses:
  {OK}    every record was written
  {REJECTED}    the run completed, but some records were rejected (see the failures file)
  {USAGE}    the command line is wrong
  {UNREADABLE}    an input cannot be read at all (missing, truncated gzip, not UTF-8,
       missing header column, empty); nothing is written
  {FAILED}    the run stopped (an output cannot be written, a worker process died);
       nothing is left under the output's final name
  {INTERRUPTED}  interrupted (Ctrl-C or SIGTERM); nothing is left under the output's final name
  {FOUND_CONTRADICTION}    audit --fail-on contradict: the run completed and found contradictions
  {FOUND_UNUSABLE}    audit --fail-on unusable: the run completed and found unusable alignments
       (with both, and both found: {FOUND_CONTRADICTION}; either takes precedence over {REJECTED})
"""

ANNOTATE_HELP = """\
Annotate queries aligned to germline scaffolds and write AIRR rearrangements.

Each query comes with its gapped alignment against a scaffold: one germline
sequence holding a V gene, an unassigned D stretch, a J gene and the start of a
constant gene. Regions (FWRs, CDRs, junction) are carried onto the query, V/J/C
CIGARs, substitutions and identities are computed, the best D gene is placed
between V and J, and the query is translated in the frame of its alignment.

input files (TAB-separated with a header line; plain or gzip; '-' is stdin):
  QUERIES      sequence_id, sequence, rev_comp (T/F: the alignment is against
               the reverse complement of sequence), scaffold (a name in
               --scaffolds), qstart (1-based position in the oriented sequence of
               the first query residue of qaln), tstart (1-based scaffold
               position of the first target residue of taln), qaln, taln (the
               alignment rows; '-' is a gap). Any other column (cell_id,
               duplicate_count, umi_count, ...) passes through unchanged.
  --scaffolds  scaffold, locus, v_call, j_call, c_call, v_end, j_start, j_end,
               sequence: V is positions 1..v_end, J j_start..j_end, C after j_end.
  --regions    scaffold, region, start, end: 1-based closed scaffold positions of
               fwr1, cdr1, fwr2, cdr2, fwr3, cdr3, fwr4 and junction.
  --d-genes    FASTA of D genes, in order of preference on equal scores.

output: an AIRR rearrangement TSV (gzip when the name ends in .gz), or Parquet
with typed columns when it ends in .parquet; '-' (the default) is stdout.
Records that cannot be annotated go to the failures file (line, sequence_id,
reason) and the run goes on.
"""

AUDIT_HELP = """\
Check an AIRR rearrangement file against its own alignments, and complete it.

For each row, every value the row's alignments determine (CIGARs, identities,
substitutions, junction_aa, productive/stop_codon/vj_in_frame, IMGT region
boundaries) is derived anew and compared with the file's own value: it agrees,
agrees up to a convention, or contradicts it. The output is the file with every
derived value filled in where the file leaves it empty (never overwritten
without --overwrite); --report lists each contradiction; the summary counts
each field's outcomes.

input: any AIRR rearrangement TSV (plain or gzip; '-' is stdin). A file without
the required AIRR columns exits 3 naming them, unless --partial.
"""


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (all cores) or more")
    return value or (os.cpu_count() or 1)


_SIZE_UNITS = {
    "": 1,
    "b": 1,
    "k": 10**3,
    "kb": 10**3,
    "m": 10**6,
    "mb": 10**6,
    "g": 10**9,
    "gb": 10**9,
    "kib": 2**10,
    "mib": 2**20,
    "gib": 2**30,
}


def _bytes(text: str) -> int:
    """A size such as 4096, 64MB or 64MiB."""
    number = text.strip().rstrip("BbIiKkMmGg ")
    unit = text.strip()[len(number) :].strip().lower()
    try:
        value = int(float(number) * _SIZE_UNITS[unit])
    except (ValueError, KeyError):
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 byte or more")
    return value


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "-o",
        "--output",
        default="-",
        metavar="PATH",
        help="output: .tsv, .tsv.gz or .parquet; '-' for stdout (default: %(default)s)",
    )
    p.add_argument(
        "--failures",
        metavar="PATH",
        help="where rejected records go (default: beside the output, NAME.failures.tsv; "
        "velm-markup.failures.tsv when writing to stdout)",
    )
    p.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        default=1,
        metavar="N",
        help="worker processes; 0 for one per core (default: %(default)s)",
    )
    p.add_argument("--chunk-rows", type=int, default=1000, metavar="N", help=argparse.SUPPRESS)
    p.add_argument(
        "--cluster",
        metavar="ADDRESS",
        help="run on a Dask cluster: a scheduler address (tcp://host:8786), or "
        "local:N for N local worker processes; the inputs may then be several "
        "files or globs, and -o (and --failures, --report) name directories "
        "where the workers write parts",
    )
    p.add_argument(
        "--blocksize",
        type=_bytes,
        metavar="BYTES",
        help="with --cluster, plain files are cut into blocks of about this size "
        "(a gzip file is one block) (default: about 4 per worker, 1MiB to 64MiB)",
    )
    p.add_argument(
        "--resume",
        action="store_true",
        help="with --cluster, finish an interrupted run of the same inputs into the same -o: "
        "only the partitions without a finished part run again",
    )
    p.add_argument(
        "-q", "--quiet", action="store_true", help="no progress display and no summary line"
    )
    p.add_argument(
        "-v",
        "--verbose",
        action="count",
        default=0,
        help="log what happens (-vv for debug detail), on stderr",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velm-markup",
        description="Annotate immune receptor sequences as AIRR rearrangements.",
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    _add_annotate(sub)
    _add_audit(sub)
    return parser


def _add_annotate(sub: Any) -> None:
    ann = sub.add_parser(
        "annotate",
        help="annotate aligned queries as AIRR rearrangements",
        description=ANNOTATE_HELP,
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    ann.add_argument(
        "queries",
        nargs="*",
        metavar="QUERIES",
        help="query table, or '-' for stdin (with --cluster: files, URLs or globs)",
    )
    ann.add_argument("--scaffolds", metavar="PATH", help="scaffold table")
    ann.add_argument("--regions", metavar="PATH", help="region table")
    ann.add_argument("--d-genes", metavar="PATH", help="D genes, FASTA")
    ann.add_argument(
        "--example",
        action="store_true",
        help="use the sample data shipped with the package for every input not given",
    )
    _common(ann)


def _add_audit(sub: Any) -> None:
    aud = sub.add_parser(
        "audit",
        help="check an AIRR rearrangement file against its own alignments",
        description=AUDIT_HELP,
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    aud.add_argument(
        "input",
        nargs="+",
        metavar="IN",
        help="AIRR rearrangement TSV, or '-' for stdin (with --cluster: files, URLs or globs)",
    )
    aud.add_argument(
        "--report",
        metavar="PATH",
        help="TSV of every contradiction: line, sequence_id, field, kind, file value, "
        "derived value",
    )
    aud.add_argument("--summary-json", metavar="PATH", help="the per-field counts as JSON as well")
    aud.add_argument(
        "--overwrite",
        action="store_true",
        help="replace the file's values by the derived ones where they contradict",
    )
    aud.add_argument(
        "--partial",
        action="store_true",
        help="audit a file that lacks required AIRR columns (they are added to -o, empty "
        "or derived) instead of refusing it",
    )
    aud.add_argument(
        "--fail-on",
        action="append",
        choices=("contradict", "unusable"),
        default=[],
        metavar="WHAT",
        help=f"exit {FOUND_CONTRADICTION} when a value contradicts its row (contradict), "
        f"{FOUND_UNUSABLE} when a row's alignment cannot be used (unusable); repeatable",
    )
    _common(aud)


def _annotate_job(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[Job, str]:
    from .annotate import AnnotateJob, load_reference, shipped

    names = {
        "queries": "queries.tsv",
        "scaffolds": "scaffolds.tsv",
        "regions": "regions.tsv",
        "d_genes": "d_genes.fasta",
    }
    for key, name in names.items():
        if getattr(args, key) is None:
            if not args.example:
                parser.error(
                    f"{'QUERIES' if key == 'queries' else '--' + key.replace('_', '-')} "
                    "is required (or --example for the sample data)"
                )
            setattr(args, key, shipped(name))
    return AnnotateJob(load_reference(args.scaffolds, args.regions, args.d_genes)), args.queries


def _summary_line(command: str, s: Summary, failures: str) -> str:
    line = f"velm-markup {command}: {s.rows:,} rows written, {s.rejected:,} rejected"
    if s.rejected:
        line += f" (see {failures})"
    return line + f", in {s.seconds:.1f} s"


def _audit_summary(args: argparse.Namespace, summary: Summary) -> None:
    """The per-field agreement table on stderr, and as JSON with --summary-json."""
    from .audit import summary_json, summary_table

    if not args.quiet:
        print(summary_table(summary.tally), file=sys.stderr)
    if args.summary_json:
        data = (json.dumps(summary_json(summary.tally), indent=2, sort_keys=True) + "\n").encode()
        write_file(args.summary_json, data)


def _announce_cluster(client: Any) -> None:
    """Where the run goes: the scheduler, its workers and its dashboard, when it serves one."""
    from . import cluster

    workers = len(client.scheduler_info().get("workers", {}))
    dashboard = client.dashboard_link if cluster.has_dashboard(client) else None
    print(
        f"velm-markup: Dask scheduler {client.scheduler.address}, {workers} worker(s)"
        + (f", dashboard {dashboard}" if dashboard else "")
        + ("; nothing runs until a worker joins" if not workers else ""),
        file=sys.stderr,
    )


def _run_on_cluster(
    args: argparse.Namespace, job: Job, inputs: list[str], report_columns: Any
) -> int:
    """The --cluster run: the workers write parts under -o; errors propagate to main's handlers."""
    try:
        import distributed  # noqa: F401  (sets its loggers' levels on import; ours come after)
    except ImportError:
        print(
            "velm-markup: error: --cluster needs Dask: pip install 'dask[distributed]'",
            file=sys.stderr,
        )
        return USAGE
    from . import cluster

    if args.verbose < 2:  # Dask's own chatter and tracebacks: ours says what happened, once
        level = logging.WARNING if args.verbose else logging.CRITICAL
        for name in list(logging.root.manager.loggerDict):  # Dask sets some children's levels
            if name.split(".")[0] in ("distributed", "dask", "tornado"):
                logging.getLogger(name).setLevel(level)
    for url in (args.output, args.failures, getattr(args, "report", None)):
        try:
            if url:
                cluster.filesystem(url)
        except ValueError as exc:
            print(f"velm-markup: error: {exc}", file=sys.stderr)
            return USAGE
    try:
        client = cluster.connect(args.cluster, worker_log=args.verbose >= 2)
    except ValueError as exc:
        print(f"velm-markup: error: --cluster: {exc}", file=sys.stderr)
        return USAGE
    try:
        if not args.quiet:
            _announce_cluster(client)
        summary = cluster.run(
            job,
            inputs,
            args.output,
            client,
            blocksize=args.blocksize,
            failures=args.failures,
            report=getattr(args, "report", None),
            report_columns=report_columns or (),
            chunk_rows=max(1, args.chunk_rows),
            progress=not args.quiet and sys.stderr.isatty(),
            resume=args.resume,
        )
    except cluster.CannotResume as exc:
        print(f"velm-markup: error: --resume: {exc}", file=sys.stderr)
        return USAGE
    except KeyboardInterrupt:
        print(
            "velm-markup: interrupted; the finished partitions are kept: "
            "run the same command with --resume to finish",
            file=sys.stderr,
        )
        return INTERRUPTED
    finally:
        cluster.disconnect(client)
    if args.command == "audit":
        _audit_summary(args, summary)
    if not args.quiet:
        failures = args.failures or os.path.join(args.output, "_failures")
        print(
            _summary_line(args.command, summary, failures)
            + f"; {summary.partitions} partition(s) on {summary.workers} worker(s), "
            f"parts in {args.output}",
            file=sys.stderr,
        )
    return _exit_status(args, summary)


def _terminate(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def _check_inputs(args: argparse.Namespace, parser: argparse.ArgumentParser) -> list[str]:
    """The inputs, checked against the mode: several inputs and no stdin only with --cluster."""
    inputs: list[str] = args.queries if args.command == "annotate" else args.input
    if args.cluster:
        if args.output == "-":
            parser.error("--cluster needs -o DIRECTORY: the workers write the parts there")
        if "-" in inputs:
            parser.error("--cluster cannot read standard input")
    elif len(inputs) > 1:
        parser.error("several inputs need --cluster")
    elif args.resume:
        parser.error("--resume needs --cluster")
    else:
        for url in (args.output, args.failures, getattr(args, "report", None)):
            if url and "://" in url:
                parser.error(f"{url}: URL outputs need --cluster")
    if args.command == "annotate":
        args.queries = inputs[0] if inputs else None
    else:
        args.input = inputs[0]
    if output_format(args.output) == "parquet" and args.output == "-":
        parser.error("Parquet needs a file name")
    return inputs


def _run_here(
    args: argparse.Namespace,
    job: Job,
    source: str,
    report_columns: Sequence[str] | None,
    failures_path: str,
) -> Summary:
    """One input on this machine: open the sinks, run, commit them all or none."""
    with TableReader(source) as reader:
        job.bind(reader.name, reader.header)
        sinks: list[Any] = []
        try:
            sinks.append(open_sink(args.output, job.types()))
            sinks.append(LinesSink(failures_path, FAILURE_COLUMNS))
            if report_columns is not None and args.report:
                sinks.append(LinesSink(args.report, report_columns))
        except BaseException:
            for s in sinks:
                s.abort()
            raise
        log.info(
            "%s: %s -> %s (failures: %s), %d job(s)",
            args.command,
            reader.name,
            args.output,
            failures_path,
            args.jobs,
        )
        progress = not args.quiet and sys.stderr.isatty()
        return run(
            job,
            reader,
            *sinks,
            jobs=args.jobs,
            chunk_rows=max(1, args.chunk_rows),
            progress=progress,
        )


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(
        level=logging.WARNING - 10 * min(args.verbose, 2),
        format="velm-markup: %(levelname)s: %(message)s",
        stream=sys.stderr,
    )
    inputs = _check_inputs(args, parser)
    signal.signal(signal.SIGTERM, _terminate)
    failures_path = args.failures or default_failures_path(args.output)
    try:
        report_columns: Sequence[str] | None = None
        if args.command == "annotate":
            job, source = _annotate_job(args, parser)
        else:
            from .audit import REPORT_COLUMNS, AuditJob

            job, source, report_columns = (
                AuditJob(overwrite=args.overwrite, partial=args.partial),
                args.input,
                REPORT_COLUMNS,
            )
        if args.cluster:
            return _run_on_cluster(args, job, inputs or [source], report_columns)
        summary = _run_here(args, job, source, report_columns, failures_path)
        if args.command == "audit":
            _audit_summary(args, summary)
    except InputError as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return UNREADABLE
    except (OutputError, RunFailed) as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        print("velm-markup: interrupted; no output was kept", file=sys.stderr)
        return INTERRUPTED
    except (
        Exception
    ) as exc:  # a fault of ours: say so, and never exit as if records were merely rejected
        log.debug("internal error", exc_info=True)
        print(
            f"velm-markup: internal error: {type(exc).__name__}: {exc} (run with -vv for details)",
            file=sys.stderr,
        )
        return FAILED
    if not args.quiet:
        print(_summary_line(args.command, summary, failures_path), file=sys.stderr)
    return _exit_status(args, summary)


def _exit_status(args: argparse.Namespace, summary: Summary) -> int:
    """OK or REJECTED; for audit, the --fail-on status of the findings asked for first."""
    if args.command == "audit" and args.fail_on:
        from .audit import failing_findings

        for what, status in (("contradict", FOUND_CONTRADICTION), ("unusable", FOUND_UNUSABLE)):
            if what in args.fail_on and failing_findings(summary.tally, what):
                return status
    return REJECTED if summary.rejected else OK


def run_main() -> None:
    sys.exit(main())
