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
from .outputs import FAILURE_COLUMNS, AtomicFile, LinesSink, OutputError, default_failures_path, open_sink, output_format
from .pipeline import Job, RunFailed, Summary, run

log = logging.getLogger("velm_markup")

# Exit statuses.
OK = 0  # every record written
REJECTED = 1  # the run completed, but some records went to the failures file
USAGE = 2  # the command line is wrong (argparse's own status)
UNREADABLE = 3  # an input cannot be read: missing, truncated, not UTF-8, bad header, empty
FAILED = 4  # the run stopped: an output could not be written or a worker died
INTERRUPTED = 130  # Ctrl-C or SIGTERM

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

input: any AIRR rearrangement TSV (plain or gzip; '-' is stdin).
"""


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (all cores) or more")
    return value or (os.cpu_count() or 1)


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument("-o", "--output", default="-", metavar="PATH",
                   help="output: .tsv, .tsv.gz or .parquet; '-' for stdout (default: %(default)s)")
    p.add_argument("--failures", metavar="PATH",
                   help="where rejected records go (default: beside the output, NAME.failures.tsv; "
                        "velm-markup.failures.tsv when writing to stdout)")
    p.add_argument("-j", "--jobs", type=_jobs, default=1, metavar="N",
                   help="worker processes; 0 for one per core (default: %(default)s)")
    p.add_argument("--chunk-rows", type=int, default=1000, metavar="N", help=argparse.SUPPRESS)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress display and no summary line")
    p.add_argument("-v", "--verbose", action="count", default=0,
                   help="log what happens (-vv for debug detail), on stderr")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velm-markup", description="Annotate immune receptor sequences as AIRR rearrangements.",
        epilog=EXIT_STATUSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    ann = sub.add_parser("annotate", help="annotate aligned queries as AIRR rearrangements",
                         description=ANNOTATE_HELP, epilog=EXIT_STATUSES,
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    ann.add_argument("queries", nargs="?", metavar="QUERIES", help="query table, or '-' for stdin")
    ann.add_argument("--scaffolds", metavar="PATH", help="scaffold table")
    ann.add_argument("--regions", metavar="PATH", help="region table")
    ann.add_argument("--d-genes", metavar="PATH", help="D genes, FASTA")
    ann.add_argument("--example", action="store_true",
                     help="use the sample data shipped with the package for every input not given")
    _common(ann)

    aud = sub.add_parser("audit", help="check an AIRR rearrangement file against its own alignments",
                         description=AUDIT_HELP, epilog=EXIT_STATUSES,
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    aud.add_argument("input", metavar="IN", help="AIRR rearrangement TSV, or '-' for stdin")
    aud.add_argument("--report", metavar="PATH",
                     help="TSV of every contradiction: line, sequence_id, field, kind, file value, derived value")
    aud.add_argument("--summary-json", metavar="PATH", help="the per-field counts as JSON as well")
    aud.add_argument("--overwrite", action="store_true",
                     help="replace the file's values by the derived ones where they contradict")
    _common(aud)
    return parser


def _annotate_job(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[Job, str]:
    from .annotate import AnnotateJob, load_reference, shipped

    names = {"queries": "queries.tsv", "scaffolds": "scaffolds.tsv", "regions": "regions.tsv",
             "d_genes": "d_genes.fasta"}
    for key, name in names.items():
        if getattr(args, key) is None:
            if not args.example:
                parser.error(f"{'QUERIES' if key == 'queries' else '--' + key.replace('_', '-')} "
                             "is required (or --example for the sample data)")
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
        out = AtomicFile(args.summary_json)
        try:
            out.fh.write(data)
        except OSError as exc:
            out.abort()
            raise OutputError(f"{args.summary_json}: cannot write: {exc.strerror or exc}") from None
        out.commit()


def _terminate(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.WARNING - 10 * min(args.verbose, 2),
                        format="velm-markup: %(levelname)s: %(message)s", stream=sys.stderr)
    if output_format(args.output) == "parquet" and args.output == "-":
        parser.error("Parquet needs a file name")
    signal.signal(signal.SIGTERM, _terminate)
    failures_path = args.failures or default_failures_path(args.output)
    report_columns = None
    try:
        if args.command == "annotate":
            job, source = _annotate_job(args, parser)
        else:
            from .audit import REPORT_COLUMNS, AuditJob

            job, source, report_columns = AuditJob(overwrite=args.overwrite), args.input, REPORT_COLUMNS
        reader = TableReader(source)
        with reader:
            job.bind(reader.name, reader.header)
            sinks: list[Any] = []
            try:
                sinks.append(open_sink(args.output, job.types()))
                sinks.append(LinesSink(failures_path, FAILURE_COLUMNS))
                if args.command == "audit" and args.report:
                    sinks.append(LinesSink(args.report, report_columns))
            except BaseException:
                for s in sinks:
                    s.abort()
                raise
            log.info("%s: %s -> %s (failures: %s), %d job(s)", args.command, reader.name, args.output,
                     failures_path, args.jobs)
            progress = not args.quiet and sys.stderr.isatty()
            summary = run(job, reader, *sinks, jobs=args.jobs, chunk_rows=max(1, args.chunk_rows),
                          progress=progress)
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
    except Exception as exc:  # a fault of ours: say so, and never exit as if records were merely rejected
        log.debug("internal error", exc_info=True)
        print(f"velm-markup: internal error: {type(exc).__name__}: {exc} (run with -vv for details)",
              file=sys.stderr)
        return FAILED
    if not args.quiet:
        print(_summary_line(args.command, summary, failures_path), file=sys.stderr)
    return REJECTED if summary.rejected else OK


def run_main() -> None:
    sys.exit(main())

