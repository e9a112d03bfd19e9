"""The command line: `velm-markup annotate`, `velm-markup audit` and `velm-markup align`."""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import sys
import textwrap
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, cast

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
from .report.options import REPORT_OPTIONS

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
FEW_ANNOTATED = 7  # annotate --min-annotated: too few records got a V, a J and a junction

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
AUDIT_EXIT_STATUSES = f"""\
  {FOUND_CONTRADICTION}    --fail-on contradict: the run completed and found contradictions
  {FOUND_UNUSABLE}    --fail-on unusable: the run completed and found unusable alignments
       (with both, and both found: {FOUND_CONTRADICTION}; either takes precedence over {REJECTED})
"""
ANNOTATE_EXIT_STATUSES = f"""\
  {FEW_ANNOTATED}    --min-annotated: the run completed (its outputs are kept), but too few
       records got a V, a J and a junction; takes precedence over {REJECTED}
"""

OUTPUTS_HELP = """\
output format, by the output's name: .tsv, .tsv.gz (gzip) or .parquet (typed
columns, row groups of at least 65,536 rows or about 64 MiB); any other name is
refused. '-' (the default) writes TSV to standard output, and so does an
existing device or named pipe (/dev/null).

failures file: made only when a record is rejected (one left by an earlier run
is removed); one line per rejected record: line (its line number in the input),
sequence_id, reason. In its cells a backslash, TAB, CR or LF is written as \\\\,
\\t, \\r or \\n, so every record stays one line.
"""

ANNOTATE_HELP = """\
Annotate reads, or queries aligned to germline scaffolds, and write AIRR
rearrangements.

  velm-markup annotate reads.fq.gz --germline V.fasta D.fasta J.fasta -o out.tsv
  velm-markup annotate queries.tsv --scaffolds S.tsv --regions R.tsv \\
      --d-genes D.fasta -o out.tsv
  velm-markup annotate --example -o out.tsv          (shipped made-up reads)
  velm-markup annotate --example-queries -o out.tsv  (shipped QUERIES sample)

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
               duplicate_count, umi_count, ...) passes through unchanged; one
               whose AIRR type is integer, number or boolean must read as that
               type, or the record is rejected.
  --scaffolds  scaffold, locus, v_call, j_call, c_call, v_end, j_start, j_end,
               sequence: V is positions 1..v_end, J j_start..j_end, C after j_end.
  --regions    scaffold, region, start, end: 1-based closed scaffold positions of
               fwr1, cdr1, fwr2, cdr2, fwr3, cdr3, fwr4 and junction.
  --d-genes    FASTA of D genes, in order of preference on equal scores.

output columns, in this order, then the passed-through columns:
{columns}

Records that cannot be annotated go to the failures file and the run goes on.

reads: with --germline FASTA..., the inputs are FASTA or FASTQ reads (plain or
gzip, told by content), aligned to the germline set first (V alleles IMGT-gapped
or not; D, J and C as plain FASTA; IMGT headers or bare allele names), then
annotated as above, with v_score, j_score, np1 and np2 added; on one core, with
--jobs or with --cluster, as for QUERIES. See 'velm-markup align'. Titles add
columns: Cell Ranger contigs (BARCODE_contig_N) give cell_id, and with their
annotation table beside them (or --contig-annotations) umi_count, consensus_count,
is_cell and high_confidence; Cell Ranger's all_contig_annotations.json is read as
the reads themselves; pRESTO titles (ID|CONSCOUNT=3|...) give sequence_id ID and a
column per key (CONSCOUNT consensus_count, DUPCOUNT duplicate_count, CELL cell_id,
UMI umi, ...). Lines may end in LF, CRLF or CR; a record that cannot be read is
rejected alone, a read longer than {max_read:,} bases too; an allele longer than
{max_allele:,} bases refuses the set.

{outputs}"""

AUDIT_HELP = """\
Check an AIRR rearrangement file against its own alignments, and complete it.

For each row, every value the row's alignments determine (CIGARs, identities,
substitutions, junction_aa, productive/stop_codon/vj_in_frame, IMGT region
boundaries) is derived anew and compared with the file's own value: it agrees,
agrees up to a convention, or contradicts it. The output is the file with every
derived value filled in where the file leaves it empty (never overwritten
without --overwrite); --report lists each contradiction (its cells escaped as
the failures file's); the summary counts each field's outcomes.

With --germline, rows whose alignment rows are missing or unusable are aligned
again from their sequence by the reads path, and their calls (tie-aware),
rev_comp, junction, productive and identities compared with that answer: an
outcome of its own (re-aligned), never written into the output.

input: any AIRR rearrangement TSV (plain or gzip; '-' is stdin). A file without
the required AIRR columns exits 3 naming them, unless --partial.

output columns: the input's columns, then those of the following it lacks
(with --partial, then the required AIRR columns it lacks):
{columns}

{outputs}"""


def _column_list(columns: Sequence[str]) -> str:
    return textwrap.fill(", ".join(columns), width=78, initial_indent="  ", subsequent_indent="  ")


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


def _common(p: argparse.ArgumentParser, parts: str) -> None:
    """The options every subcommand has; `parts` names the files that become directories of
    parts with --cluster."""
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
        help="where rejected records go, if any (default: beside the output, "
        "NAME.failures.tsv; velm-markup.failures.tsv when writing to stdout)",
    )
    p.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        metavar="N",
        help="worker processes on this machine; 0 for one per core; not with --cluster "
        "(default: 1)",
    )
    p.add_argument("--chunk-rows", type=int, default=1000, metavar="N", help=argparse.SUPPRESS)
    p.add_argument(
        "--cluster",
        metavar="ADDRESS",
        help="run on a Dask cluster: a scheduler address (tcp://host:8786), or "
        "local:N for N local worker processes; the inputs may then be several "
        f"files or globs, and {parts} name directories where the workers write parts",
    )
    p.add_argument(
        "--blocksize",
        type=_bytes,
        metavar="BYTES",
        help="only with --cluster: plain files are cut into blocks of about this size "
        "(a gzip file is one block) (default: about 4 per worker, 1MiB to 64MiB)",
    )
    p.add_argument(
        "--resume",
        action="store_true",
        help="only with --cluster: finish an interrupted run of the same inputs into the same "
        "-o: only the partitions without a finished part run again",
    )
    p.add_argument(
        "-q", "--quiet", action="store_true", help="no progress display and no summary line"
    )
    p.add_argument(
        "-v",
        "--verbose",
        action="count",
        default=0,
        help="log what happens (-vv for debug detail, Dask's messages included), on stderr",
    )


@dataclass(frozen=True)
class RunPlan:
    """What a command line asks for, checked: built once from the arguments, never changed."""

    command: str
    inputs: tuple[str, ...]
    output: str
    failures: str | None  # a file; with --cluster a directory of parts, None for the default
    jobs: int
    chunk_rows: int
    cluster: str | None
    blocksize: int | None
    resume: bool
    quiet: bool
    verbose: int
    reference: tuple[str, str, str] | None = None  # annotate: scaffolds, regions, D genes
    germline: tuple[str, ...] = ()  # annotate READS, align: the germline set's FASTA files
    d_min_score: int = 6  # annotate: the least score of a called D (annotate.D_MIN_SCORE)
    contig_annotations: str | None = None  # reads: Cell Ranger's annotations of the contigs
    report: str | None = None  # audit
    summary_json: str | None = None
    overwrite: bool = False
    partial: bool = False
    fail_on: tuple[str, ...] = ()
    report_html: str | None = None  # annotate, report: the run's HTML page
    min_annotated: float | None = None  # annotate: the share of records that must be annotated
    audit_germline: tuple[str, ...] = ()  # audit --germline: re-align what rows cannot settle
    columns: bool = False  # annotate --columns: the derived columns too

    @property
    def progress(self) -> bool:
        return not self.quiet and sys.stderr.isatty()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velm-markup",
        description="Annotate immune receptor sequences as AIRR rearrangements.",
        epilog=EXIT_STATUSES + AUDIT_EXIT_STATUSES.replace("  --fail-on", "  audit --fail-on"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    # Not required: the command alone prints this help.
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    _add_annotate(sub)
    _add_audit(sub)
    _add_align(sub)
    _add_report(sub)
    from .clones import add_parser as add_clones

    add_clones(sub, EXIT_STATUSES)
    return parser


def _subcommand(
    sub: Any, name: str, help: str, description: str, statuses: str = ""
) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        name,
        help=help,
        description=description,
        epilog=EXIT_STATUSES + statuses,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(subparser=p)
    return p


def _add_annotate(sub: Any) -> None:
    from .annotate import COLUMNS, D_MIN_SCORE
    from .germline import MAX_ALLELE_LENGTH
    from .readers import MAX_READ_LENGTH

    ann = _subcommand(
        sub,
        "annotate",
        "annotate reads (FASTA or FASTQ, with --germline) or aligned queries as AIRR "
        "rearrangements",
        ANNOTATE_HELP.format(
            columns=_column_list(COLUMNS),
            outputs=OUTPUTS_HELP,
            max_read=MAX_READ_LENGTH,
            max_allele=MAX_ALLELE_LENGTH,
        ),
        ANNOTATE_EXIT_STATUSES,
    )
    ann.add_argument(
        "queries",
        nargs="*",
        metavar="QUERIES",
        help="query tables, or '-' for stdin; several files or quoted patterns ('runs/*.tsv') "
        "are read in order into one output with an input_file column (with --cluster: "
        "files, URLs or globs); "
        "required unless --example. With --germline: reads (FASTA or FASTQ, plain or gzip) "
        "or a table written by 'velm-markup align', each told by its content",
    )
    ann.add_argument(
        "--scaffolds", metavar="PATH", help="scaffold table; required unless --example"
    )
    ann.add_argument("--regions", metavar="PATH", help="region table; required unless --example")
    ann.add_argument("--d-genes", metavar="PATH", help="D genes, FASTA; required unless --example")
    ann.add_argument(
        "--d-min-score",
        type=_d_min_score,
        default=D_MIN_SCORE,
        metavar="N",
        help="the least score (+1 a match, -1 a mismatch) of a called D gene; lower calls "
        f"more D genes, and more by chance (default {D_MIN_SCORE}; measured on simulated and "
        "real IGH and TRB reads: see docs/reads.md)",
    )
    ann.add_argument(
        "--columns",
        action="store_true",
        help="also write the columns each finished row determines, after its own (as "
        "'velm-markup clones --columns' adds them): amino-acid and per-segment alignments, "
        "Change-O's D mask, junction_aa_length, v_frameshift, the CDR3's parts, replacement "
        "and silent mutations over the V (docs/columns.md)",
    )
    _add_examples(ann)
    _add_germline(ann)
    _common(ann, "-o and --failures")
    from .report.options import add_run_report

    add_run_report(ann)
    ann.set_defaults(plan=_annotate_plan)


def _add_examples(ann: Any) -> None:
    ann.add_argument(
        "--example",
        action="store_true",
        help="with no input: annotate the made-up reads and germline set shipped with the "
        "package; with QUERIES: use the shipped scaffold, region and D tables for every one "
        "not given",
    )
    ann.add_argument(
        "--example-queries",
        action="store_true",
        help="annotate the pre-aligned QUERIES sample shipped with the package, against its "
        "shipped tables",
    )


def _add_audit(sub: Any) -> None:
    from .audit.fields import DERIVED

    aud = _subcommand(
        sub,
        "audit",
        "check an AIRR rearrangement file against its own alignments",
        AUDIT_HELP.format(columns=_column_list(DERIVED), outputs=OUTPUTS_HELP),
        AUDIT_EXIT_STATUSES,
    )
    aud.add_argument(
        "input",
        nargs="*",
        metavar="IN",
        help="AIRR rearrangement TSVs, or '-' for stdin; several files or quoted patterns are "
        "read in order into one output with an input_file column (with --cluster: files, "
        "URLs or globs)",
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
    aud.add_argument(
        "--germline",
        nargs="+",
        metavar="FASTA",
        help="germline set (V, D, J, C alleles as FASTA, as for annotate READS): rows whose "
        "alignment rows are missing or unusable are re-aligned from their sequence, and "
        "their calls, junction, productive and identities compared with the file's "
        "(outcome re-aligned)",
    )
    _common(aud, "-o, --failures and --report")
    aud.set_defaults(plan=_audit_plan)


def _add_report(sub: Any) -> None:
    from .report.options import add_report_command

    rep = _subcommand(
        sub,
        "report",
        "draw the run report of an AIRR rearrangement file as an HTML page",
        "Count an AIRR rearrangement file's rows (by any tool) as annotate --report-html\n"
        "does, and draw them as one self-contained HTML page: per locus, the reads with a\n"
        "V, a J, a junction, productive; V and J gene usage; junction lengths; V mutation\n"
        "levels (1 - v_identity); chains per cell with cell_id. A file without a locus\n"
        "column has each row's locus told by its calls. Needs matplotlib (the 'report'\n"
        "extra).",
    )
    add_report_command(rep)
    rep.set_defaults(plan=_report_plan)


def _report_plan(args: argparse.Namespace, parser: argparse.ArgumentParser) -> RunPlan:
    from .report.html import missing

    if (why := missing()) is not None:
        parser.error(why)
    plan = RunPlan(
        command="report",
        inputs=tuple(args.input),
        output="-",  # no table: the page is the output
        failures=None,
        jobs=1,
        chunk_rows=1,
        cluster=None,
        blocksize=None,
        resume=False,
        quiet=args.quiet,
        verbose=args.verbose,
        summary_json=args.summary_json,
        report_html=args.output,
        min_annotated=args.min_annotated,
    )
    _refuse_overwriting_inputs(plan, parser)
    return plan


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def _common_plan(
    args: argparse.Namespace, parser: argparse.ArgumentParser, inputs: list[str], **job: Any
) -> RunPlan:
    """The plan of the options every subcommand shares; refuses what cannot work."""
    for option in ("summary_json", "report_html"):
        if "://" in (getattr(args, option, None) or ""):
            parser.error(f"--{option.replace('_', '-')} writes a file on this machine, not a URL")
    if args.cluster:
        if args.jobs is not None:
            parser.error(
                "--jobs and --cluster cannot be used together: the cluster's workers "
                "are the parallel processes"
            )
        if args.output == "-":
            parser.error("--cluster needs -o DIRECTORY: the workers write the parts there")
        if "-" in inputs:
            parser.error("--cluster cannot read standard input")
        failures = args.failures
    else:
        if args.blocksize is not None:
            parser.error("--blocksize only applies with --cluster")
        if args.resume:
            parser.error("--resume needs --cluster")
        if inputs.count("-") > 1:
            parser.error("standard input is read once: name it once")
        for url in (args.output, args.failures, getattr(args, "report", None)):
            if url and "://" in url:
                parser.error(f"{url}: URL outputs need --cluster")
        try:
            output_format(args.output)
        except ValueError as exc:
            parser.error(str(exc))
        failures = args.failures or default_failures_path(args.output)
    plan = RunPlan(
        command=args.command,
        inputs=tuple(inputs),
        output=args.output,
        failures=failures,
        jobs=args.jobs or 1,
        chunk_rows=max(1, args.chunk_rows),
        cluster=args.cluster,
        blocksize=args.blocksize,
        resume=args.resume,
        quiet=args.quiet,
        verbose=args.verbose,
        d_min_score=getattr(args, "d_min_score", RunPlan.d_min_score),
        columns=getattr(args, "columns", False),
        **(
            {k: getattr(args, k) for k in REPORT_OPTIONS if getattr(args, k, None) is not None}
            | job
        ),
    )
    _refuse_overwriting_inputs(plan, parser)
    return plan


def _d_min_score(text: str) -> int:
    """--d-min-score: a whole number from 1 (a one-base D would be called anywhere)."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= 1000:
        raise argparse.ArgumentTypeError(f"{value} is not from 1 to 1000")
    return value


def _refuse_overwriting_inputs(plan: RunPlan, parser: argparse.ArgumentParser) -> None:
    """An output (or failures, report, summary) naming an input would replace it."""
    reads = [*plan.inputs, *(plan.reference or ()), *plan.germline, *plan.audit_germline]
    reads += [plan.contig_annotations] if plan.contig_annotations else []
    writes = {
        "-o": plan.output,
        "--failures": plan.failures,
        "--report": plan.report,
        "--summary-json": plan.summary_json,
        "--report-html": plan.report_html,
    }
    for option, path in writes.items():
        if path is None or path == "-":
            continue
        for source in reads:
            if source != "-" and _same_file(path, source):
                parser.error(f"{option} {path} is an input of the run: it would be replaced")
    named = [(o, p) for o, p in writes.items() if p is not None and p != "-"]
    for i, (option, path) in enumerate(named):
        for other, path2 in named[i + 1 :]:
            if os.path.abspath(path) == os.path.abspath(path2) or _same_file(path, path2):
                parser.error(f"{option} and {other} name the same file: {path}")


def _annotate_plan(args: argparse.Namespace, parser: argparse.ArgumentParser) -> RunPlan:
    from .annotate import shipped

    tables = (args.scaffolds, args.regions, args.d_genes)
    if args.example and not args.queries and not any(tables) and not args.example_queries:
        args.example_reads = True  # the main job's example: reads and a germline set
    if args.germline or args.example_reads:
        return _reads_plan(args, parser)
    _refuse_reads_without_germline(args, parser)
    example = args.example or args.example_queries

    def given(value: Any, what: str, sample: str) -> Any:
        if value:
            return value
        if not example:
            parser.error(f"{what} is required (or --example for the sample data)")
        return shipped(sample)

    queries = given(args.queries, "QUERIES", "queries.tsv")
    reference = (
        given(args.scaffolds, "--scaffolds", "scaffolds.tsv"),
        given(args.regions, "--regions", "regions.tsv"),
        given(args.d_genes, "--d-genes", "d_genes.fasta"),
    )
    inputs = [queries] if isinstance(queries, str) else list(queries)
    return _common_plan(args, parser, inputs, reference=reference)


def _audit_plan(args: argparse.Namespace, parser: argparse.ArgumentParser) -> RunPlan:
    if not args.input:
        parser.error("IN is required")
    return _common_plan(
        args,
        parser,
        list(args.input),
        report=args.report,
        summary_json=args.summary_json,
        overwrite=args.overwrite,
        partial=args.partial,
        fail_on=tuple(args.fail_on),
        audit_germline=tuple(args.germline or ()),
    )


def _job(plan: RunPlan) -> tuple[Job, Sequence[str] | None]:
    """The plan's job, and the columns of its report when it writes one."""
    from .many import is_glob

    if not plan.cluster and (len(plan.inputs) > 1 or is_glob(plan.inputs[0])):
        return _many_job(plan)
    if plan.germline:
        return _reads_job(plan, plan.inputs[0]), None
    if plan.command == "annotate":
        from .annotate import AnnotateJob, load_reference

        assert plan.reference is not None
        annotate = AnnotateJob(load_reference(*plan.reference), d_min_score=plan.d_min_score)
        return _derived(plan, annotate), None
    from .audit import REPORT_COLUMNS, AuditJob

    germline = None
    if plan.audit_germline:
        from .germline import load_germline

        germline = load_germline(plan.audit_germline)
        if not plan.quiet:
            print(f"velm-markup: {germline.describe()}", file=sys.stderr)
    job = AuditJob(overwrite=plan.overwrite, partial=plan.partial, germline=germline)
    return job, REPORT_COLUMNS


def _many_job(plan: RunPlan) -> tuple[Job, Sequence[str] | None]:
    """Several inputs (or a pattern) on this machine: one job for each, as one."""
    from .many import INPUT_COLUMN, ManyJob, copies, expand

    sources = expand(plan.inputs)
    report_columns: Sequence[str] | None = None
    if plan.germline:
        loaded = _load_germline(plan)
        job = ManyJob(sources, lambda source: _reads_job(plan, source, loaded), _reader)
    else:
        one, report_columns = _job(replace(plan, inputs=(sources[0],)))
        job = ManyJob(sources, copies(one), _reader)
    return job, [*report_columns, INPUT_COLUMN] if report_columns is not None else None


def _summary_line(command: str, s: Summary, failures: str) -> str:
    line = f"velm-markup {command}: {s.rows:,} rows written, {s.rejected:,} rejected"
    if s.rejected:
        line += f" (see {failures})"
    return line + f", in {s.seconds:.1f} s"


def _audit_summary(plan: RunPlan, summary: Any, written: bool = False) -> None:
    """The per-field agreement table on stderr, and as JSON with --summary-json (unless
    `written` with the outputs)."""
    from .audit import summary_table

    if not plan.quiet:
        print(summary_table(summary.tally), file=sys.stderr)
    if plan.summary_json and not written:
        write_file(plan.summary_json, _audit_json(summary))


def _audit_json(summary: Any) -> bytes:
    from .audit import summary_json

    return (json.dumps(summary_json(summary.tally), indent=2, sort_keys=True) + "\n").encode()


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


def _cluster_usage(plan: RunPlan) -> str | None:
    """What makes a --cluster run impossible before it starts (a usage error), if anything;
    Dask's loggers quietened to the verbosity asked for."""
    # Dask imports numpy, whose OpenBLAS starts a spinning thread per core on import: more CPU
    # than a million rows' planning. Neither the client nor a local worker does linear algebra.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    try:
        import distributed  # noqa: F401  (sets its loggers' levels on import; ours come after)
    except ImportError:
        return "--cluster needs Dask: pip install 'dask[distributed]'"
    from . import cluster

    if plan.verbose < 2:  # Dask's own chatter and tracebacks: ours says what happened, once
        level = logging.WARNING if plan.verbose else logging.CRITICAL
        for name in list(logging.root.manager.loggerDict):  # Dask sets some children's levels
            if name.split(".")[0] in ("distributed", "dask", "tornado"):
                logging.getLogger(name).setLevel(level)
    for url in (plan.output, plan.failures, plan.report):
        try:
            if url:
                cluster.filesystem(url)
        except ValueError as exc:
            return str(exc)
    return None


def _resumed(summary: Summary) -> str:
    """What a resumed run took over from the interrupted one."""
    kept = summary.manifest.get("resumed")
    return "" if kept is None else f"; resumed: {kept} of them finished before and kept"


def _run_on_cluster(
    plan: RunPlan, job: Job | Mapping[str, Job], report_columns: Sequence[str] | None
) -> int:
    """The --cluster run: the workers write parts under -o; errors propagate to main's handlers."""
    assert plan.cluster is not None
    refused = _cluster_usage(plan)
    if refused:
        print(f"velm-markup: error: {refused}", file=sys.stderr)
        return USAGE
    from . import cluster

    try:
        client = cluster.connect(plan.cluster, worker_log=plan.verbose >= 2)
    except ValueError as exc:
        print(f"velm-markup: error: --cluster: {exc}", file=sys.stderr)
        return USAGE
    try:
        if not plan.quiet:
            _announce_cluster(client)
        summary = cluster.run(
            job,
            plan.inputs,
            plan.output,
            client,
            blocksize=plan.blocksize,
            failures=plan.failures,
            report=plan.report,
            report_columns=report_columns or (),
            chunk_rows=plan.chunk_rows,
            progress=plan.progress,
            resume=plan.resume,
            files=lambda s: _run_files(plan, s, job),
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
    if plan.command == "audit":
        _audit_summary(plan, summary, written=True)
    # its lines come before the summary line; its files were committed with the output
    few = _run_report(plan, summary, job, written=True)
    if not plan.quiet:
        failures = plan.failures or os.path.join(plan.output, "_failures")
        print(
            _summary_line(plan.command, summary, failures)
            + f"; {summary.partitions} partition(s) on {summary.workers} worker(s), "
            f"parts in {plan.output}" + _resumed(summary),
            file=sys.stderr,
        )
    return _exit_status(plan, summary, few)


def _terminate(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def _run_here(plan: RunPlan, job: Job, report_columns: Sequence[str] | None) -> Summary:
    """One input on this machine: open the sinks, run, commit them all or none."""
    assert plan.failures is not None  # a local run's plan names its failures file
    from .many import INPUT_COLUMN, ManyJob

    with _reader(job, plan.inputs[0]) as reader:
        job.bind(reader.name, reader.header)
        sinks: list[Any] = []
        failure_columns = FAILURE_COLUMNS + ((INPUT_COLUMN,) if isinstance(job, ManyJob) else ())
        counted = _counted(plan, job)
        try:
            sinks.append(open_sink(plan.output, job.types()))
            sinks.append(LinesSink(plan.failures, failure_columns, when_empty=False))
            if report_columns is not None and plan.report:
                sinks.append(LinesSink(plan.report, report_columns))
        except BaseException:
            for s in sinks:
                s.abort()
            raise
        log.info(
            "%s: %s -> %s (failures: %s), %d job(s)",
            plan.command,
            reader.name,
            plan.output,
            plan.failures,
            plan.jobs,
        )
        return run(
            counted,
            reader,
            *sinks,
            jobs=plan.jobs,
            chunk_rows=plan.chunk_rows,
            progress=plan.progress,
            files=lambda s: _run_files(plan, s, job),
        )


def _run_files(plan: RunPlan, summary: Summary, job: Any) -> list[tuple[str, bytes]]:
    """The run's small files, committed with its outputs: audit's summary, or annotate's
    summary JSON and page."""
    if plan.command == "audit":
        return [(plan.summary_json, _audit_json(summary))] if plan.summary_json else []
    if plan.command != "annotate":
        return []
    from .report.outcome import report_files

    return report_files(summary.stats, **_report_of(plan, summary, job))


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return USAGE
    if getattr(args, "run", None) is not None:  # a subcommand that runs by itself (clones)
        status: int = args.run(args, args.subparser)
        return status
    make_plan: Callable[[argparse.Namespace, argparse.ArgumentParser], RunPlan] = args.plan
    plan = make_plan(args, args.subparser)
    logging.basicConfig(
        level=logging.WARNING - 10 * min(plan.verbose, 2),
        format="velm-markup: %(levelname)s: %(message)s",
        stream=sys.stderr,
    )
    signal.signal(signal.SIGTERM, _terminate)
    try:
        if plan.command == "report":
            from .report.options import report_file

            return FEW_ANNOTATED if report_file(plan) else OK
        if plan.report_html and (why := _report_html_missing()):
            print(f"velm-markup: error: --report-html: {why}", file=sys.stderr)
            return USAGE
        if plan.cluster and plan.germline:
            return _run_on_cluster(plan, _counted(plan, _reads_jobs(plan)), None)
        job, report_columns = _job(plan)
        if plan.cluster:
            return _run_on_cluster(plan, _counted(plan, job), report_columns)
        summary = _run_here(plan, job, report_columns)
        if plan.command == "audit":
            _audit_summary(plan, summary, written=True)
        # its lines come before the summary line; its files were committed with the outputs
        few = _run_report(plan, summary, job, written=True)
        if not plan.quiet:
            print(_summary_line(plan.command, summary, str(plan.failures)), file=sys.stderr)
    except InputError as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return UNREADABLE
    except OutputError as exc:
        kept = "" if plan.cluster else "; no output was kept"
        print(f"velm-markup: error: {exc}{kept}", file=sys.stderr)
        return FAILED
    except RunFailed as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        print("velm-markup: interrupted; no output was kept", file=sys.stderr)
        return INTERRUPTED
    except Exception as exc:  # a fault of ours: say so, never exit as if records were rejected
        log.debug("internal error", exc_info=True)
        print(
            f"velm-markup: internal error: {type(exc).__name__}: {exc} (run with -vv for details)",
            file=sys.stderr,
        )
        return FAILED
    return _exit_status(plan, summary, few)


def _derived(plan: RunPlan, job: Job) -> Job:
    """An annotate --columns run's job, adding the derived columns to the rows it makes."""
    if not plan.columns:
        return job
    from .derive.job import Derived

    return cast("Job", Derived(job))  # its columns follow the wrapped job's: read-only


def _report_html_missing() -> str | None:
    from .report.html import missing

    return missing()


def _counted(plan: RunPlan, job: Any) -> Any:
    """An annotate run's job(s), counting the run statistics of their rows as they make them."""
    if plan.command != "annotate":
        return job
    from .report import Counted

    if isinstance(job, Mapping):
        return {kind: Counted(j) for kind, j in job.items()}
    return Counted(job)


def _report_of(plan: RunPlan, summary: Summary, job: Any) -> dict[str, Any]:
    """What an annotate run's report says of the run besides its counts."""
    if isinstance(job, Mapping):
        job = next(iter(job.values()))
    job = getattr(job, "job", job)  # a counting job's own
    job = next(iter(getattr(job, "jobs", ())), job)  # several inputs' first job
    return {
        "command": plan.command,
        "inputs": plan.inputs,
        "output": plan.output,
        "seconds": summary.seconds,
        "summary_json": plan.summary_json,
        "report_html": plan.report_html,
        "min_annotated": plan.min_annotated,
        "germline": getattr(job, "germline", None),
    }


def _run_report(plan: RunPlan, summary: Summary, job: Any, written: bool = False) -> bool:
    """An annotate run's per-locus lines and warnings (and its summary JSON and page, unless
    `written` with the outputs); True when it annotated fewer records than --min-annotated
    asks."""
    if plan.command != "annotate":
        return False
    from .report.outcome import finish

    report = _report_of(plan, summary, job)
    return finish(summary.stats, quiet=plan.quiet, written=written, **report)


def _exit_status(plan: RunPlan, summary: Any, few: bool = False) -> int:
    """OK or REJECTED; FEW_ANNOTATED before them; for audit, the --fail-on status of the
    findings asked for first."""
    if few:
        return FEW_ANNOTATED
    if plan.fail_on:
        from .audit import failing_findings

        for what, status in (("contradict", FOUND_CONTRADICTION), ("unusable", FOUND_UNUSABLE)):
            if what in plan.fail_on and failing_findings(summary.tally, what):
                return status
    return REJECTED if summary.rejected else OK


# --- the reads path: READS and --germline for annotate, and the align command ---------------

ALIGN_HELP = """\
Align reads to a germline set and write the QUERIES table that annotate reads.

Each read (FASTA or FASTQ, plain or gzip; '-' is stdin) is oriented, its V and
J alleles are found and it is aligned against a scaffold named after them
(e.g. IGHV3-23*01:296+14+IGHJ4*02:5: the V up to its last aligned base, the
bases between V and J, the J from its first aligned base). 'velm-markup
annotate QUERIES.tsv --germline ...' annotates the table, rebuilding the
scaffolds from their names. Reads without a V are written with empty scaffold
columns.

"""


def _add_germline(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--germline",
        nargs="+",
        metavar="FASTA",
        help="germline set: V (IMGT-gapped or not), D, J and C alleles as FASTA (IMGT "
        "headers or bare allele names) or the AIRR Community's germline set JSON, and "
        "IgBLAST's auxiliary J file for J anchors, each told by content; with it the input "
        "may be reads (FASTA or FASTQ), recognised by content, or a QUERIES table written "
        "by 'velm-markup align'",
    )
    p.add_argument(
        "--contig-annotations",
        metavar="CSV|JSON",
        help="Cell Ranger's contig annotations (*contig_annotations.csv or "
        "all_contig_annotations.json) for contig reads: cell_id, umi_count, consensus_count, "
        "is_cell, high_confidence (default: the one beside a *contig.fasta input, if any)",
    )
    p.add_argument(
        "--example-reads",
        action="store_true",
        help="run on the made-up germline set and reads shipped with the package"
        + (" (as --example does with no input)" if p.prog.endswith("annotate") else ""),
    )


def _add_align(sub: Any) -> None:
    aln = _subcommand(
        sub,
        "align",
        "align reads to a germline set and write the QUERIES table",
        ALIGN_HELP + OUTPUTS_HELP,
    )
    aln.add_argument(
        "input",
        nargs="*",
        metavar="READS",
        help="reads, FASTA or FASTQ (plain or gzip), or a Cell Ranger contig JSON, or '-' for "
        "stdin; several files or quoted patterns are read in order into one output with an "
        "input_file column (with --cluster: files, URLs or globs)",
    )
    _add_germline(aln)
    _common(aln, "-o and --failures")
    aln.set_defaults(plan=_reads_plan)


def _reads_plan(args: argparse.Namespace, parser: argparse.ArgumentParser) -> RunPlan:
    """The plan of the reads path: reads (or an aligned QUERIES table) and a germline set."""
    from .annotate import shipped
    from .readalign import library_path

    try:
        library_path()  # the aligner; a dependency, missing only with --no-deps
    except (ImportError, RuntimeError):
        parser.error("reads need the aligner library parasail: pip install parasail")
    germline = list(args.germline or ())
    inputs = list(args.queries if args.command == "annotate" else args.input)
    if args.example_reads:
        germline = germline or [shipped("example_germline.fasta")]
        inputs = inputs or [shipped("example_reads.fasta")]
    if germline and not inputs:
        parser.error(
            "READS is required; --germline takes every file after it, so name the reads "
            f"first: velm-markup {args.command} READS --germline FASTA..."
        )
    if not germline or not inputs:
        parser.error("READS and --germline are required (or --example-reads)")
    return _common_plan(
        args,
        parser,
        inputs,
        germline=tuple(germline),
        contig_annotations=args.contig_annotations,
    )


def _load_germline(plan: RunPlan) -> Any:
    """The germline set, read once here; one that cannot be read is an InputError."""
    from .germline import load_germline
    from .report.checks import germline_checks

    loaded = load_germline(plan.germline)
    if not plan.quiet:  # it names the alleles without an anchor
        print(f"velm-markup: {loaded.describe()}", file=sys.stderr)
    for warning in germline_checks(loaded)[0]:  # the loci that get no junction at all
        log.warning(warning)
    return loaded


def _reads_jobs(plan: RunPlan) -> dict[str, Job]:
    """The cluster's jobs of the reads path, by the kind of input each file turns out to be
    (align takes reads alone); they share the one germline set, which travels once."""
    from .reads import GermlineQueriesJob, ReadsJob

    loaded = _load_germline(plan)
    align = plan.command == "align"
    jobs: dict[str, Job] = {
        "fasta": ReadsJob(loaded, False, align, d_min_score=plan.d_min_score),
        "fastq": ReadsJob(loaded, True, align, d_min_score=plan.d_min_score),
    }
    if not align:
        jobs["table"] = GermlineQueriesJob(loaded, plan.d_min_score)
    return {kind: _derived(plan, job) for kind, job in jobs.items()}


def _reads_job(plan: RunPlan, source: str, loaded: Any = None) -> Job:
    """The reads path's job of one input (with the germline set loaded, or loading it); a
    germline set that cannot be read is an InputError."""
    from .readers import sniff
    from .reads import ALIGN_COLUMNS, READS_COLUMNS, GermlineQueriesJob, ReadsJob
    from .singlecell import reads_input

    loaded = loaded if loaded is not None else _load_germline(plan)
    kind = sniff(source)
    if kind == "unknown" and len(plan.inputs) > 1:
        raise InputError(source, None, "a named pipe can only be read as the one input")
    stream = None
    if kind == "unknown":
        # A pipe is read once: opened here, its start peeked at, then read by the job.
        import io

        stream = io.BufferedReader(io.FileIO(source, "rb"))
        kind = sniff(source, stream)
    if kind == "empty":
        raise InputError(source, None, "empty file: no reads (FASTA or FASTQ) and no table")
    kind, titles = reads_input(
        source, kind, plan.contig_annotations, (*READS_COLUMNS, *ALIGN_COLUMNS), stream
    )
    if plan.command == "align" and kind == "table":
        raise InputError(source, 1, "not FASTA or FASTQ reads")
    job: GermlineQueriesJob | ReadsJob
    if kind == "table":
        job = GermlineQueriesJob(loaded, plan.d_min_score)
    else:
        if titles.kind != "plain" and not plan.quiet:
            print(f"velm-markup: {source}: {titles.describe()}", file=sys.stderr)
        align = plan.command == "align"
        job = ReadsJob(
            loaded,
            fastq=kind == "fastq",
            align_only=align,
            titles=titles,
            d_min_score=plan.d_min_score,
        )
    job.stream = stream
    return _derived(plan, job)


def _refuse_reads_without_germline(
    args: argparse.Namespace, parser: argparse.ArgumentParser
) -> None:
    from .readers import sniff

    queries = args.queries or []
    if args.cluster or len(queries) > 1:  # the local files: globs and URLs are read by the run
        queries = [q for q in queries if os.path.isfile(q)]
    for query in queries:
        try:
            kind = sniff(query)
        except InputError:
            continue  # the run says why the input cannot be read
        if kind in ("fasta", "fastq"):
            parser.error("reads (FASTA or FASTQ) need --germline")


def _reader(job: Job, source: str) -> TableReader:
    """The input's reader: reads jobs read records, the others tables; a job that opened
    a pipe reads it from that stream."""
    return job.reader(source)
