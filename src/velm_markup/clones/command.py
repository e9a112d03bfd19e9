"""`velm-markup clones`: AIRR rows in, the same rows with their clone_id out."""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import signal
import sys
import tempfile
import time
from collections.abc import Iterator
from dataclasses import asdict, dataclass, field
from typing import Any

from ..inputs import InputError
from ..outputs import OutputError, output_format, write_file
from ..pipeline import RunFailed
from .genes import ACTIONS, MODES

log = logging.getLogger("velm_markup")

CLONES_HELP = """\
Group AIRR rearrangements into clones and write them again with clone_id.

  velm-markup clones rearrangements.tsv.gz -o clones.tsv.gz --threshold 0.16
  velm-markup clones rearrangements.parquet -o clones.parquet --threshold auto

As Change-O's DefineClones.py groups them by default (--model ham --norm len
--link single --mode gene --act set): rows are grouped by V gene, J gene and
junction length; within a group, two junctions are joined when their Hamming
distance divided by their length is at most the threshold, and a clone is a set
of rows joined directly or through others (single linkage). With --act set, a
call naming several genes (IGHV3-23*01,IGHV3-23D*01) groups with every row that
shares a V gene and a J gene with it, directly or through other rows.

Rows without a V or J gene, without a junction, or whose junction holds anything
but A, C, G, T are written with an empty clone_id (DefineClones leaves them out);
the summary counts them.

With a cell_id column (single-cell data), the unit is the cell: each cell's heavy
chain (IGH, TRB, TRD) and light chain (IGK, IGL, TRA, TRG), the one with most
UMIs (umi_count, else duplicate_count, else consensus_count) where a cell has
several, are grouped by both chains' V and J genes and junction lengths, and the
distance is over both junctions together; every row of the cell gets its clone.
See docs/clones.md.

input: AIRR TSV (plain or gzip) or Parquet, told by content; '-' is stdin.
output: .tsv, .tsv.gz or .parquet, by name; '-' writes TSV to stdout.
"""


def _threshold(text: str) -> float | None:
    if text == "auto":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number or 'auto': {text!r}") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError("a length-normalised distance: 0 to 1")
    return value


def add_parser(sub: Any, statuses: str) -> None:
    p: argparse.ArgumentParser = sub.add_parser(
        "clones",
        help="group AIRR rearrangements into clones (clone_id)",
        description=CLONES_HELP,
        epilog=statuses,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("input", metavar="IN", help="AIRR rearrangements, TSV or Parquet; '-' is stdin")
    p.add_argument("-o", "--output", default="-", metavar="PATH", help="output (default: stdout)")
    p.add_argument(
        "--threshold",
        type=_threshold,
        required=True,
        metavar="T",
        help="join junctions at a Hamming distance over length of at most T (0 to 1), or "
        "'auto': the valley of the distance-to-nearest density, reported in the summary",
    )
    p.add_argument(
        "--mode",
        choices=MODES,
        default="gene",
        help="group by V and J gene or allele (default: gene)",
    )
    p.add_argument(
        "--act",
        choices=ACTIONS,
        default="set",
        help="a call naming several: 'set' groups by every name, 'first' by the first "
        "(default: set)",
    )
    p.add_argument(
        "--columns",
        action="store_true",
        help="also write the columns each row's alignment determines and the file lacks: "
        "amino-acid and per-segment alignments, Change-O's D mask, the CDR3's parts, "
        "replacement and silent mutations over the V (docs/columns.md, docs/clones.md)",
    )
    p.add_argument(
        "--no-cells", action="store_true", help="with a cell_id column, cluster rows, not cells"
    )
    p.add_argument(
        "--cluster",
        metavar="ADDRESS",
        help="cluster the groups on a Dask cluster: a scheduler address (tcp://host:8786), "
        "or local:N for N worker processes on this machine; this process reads and writes "
        "the files, the workers cluster whole groups (rows, not cells: the cell path runs "
        "here); the output is the same as without",
    )
    p.add_argument(
        "--temp-dir", metavar="DIR", help="where the temporary files go (default: the system's)"
    )
    p.add_argument("--summary-json", metavar="PATH", help="the run's summary as JSON as well")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary")
    p.set_defaults(run=main, subparser=p)


@dataclass
class Summary:
    rows: int = 0
    clustered: int = 0
    excluded: dict[str, int] = field(default_factory=dict)
    groups: int = 0
    clones: int = 0
    threshold: float = 0.0
    threshold_auto: dict[str, Any] | None = None
    cells: int | None = None
    seconds: float = 0.0

    def line(self) -> str:
        unit = f"{self.cells:,} cells, " if self.cells is not None else ""
        text = (
            f"velm-markup clones: {self.rows:,} rows, {unit}{self.clustered:,} clustered into "
            f"{self.clones:,} clones in {self.groups:,} V-J-length groups at threshold "
            f"{self.threshold:.4g}"
        )
        if self.threshold_auto:
            text += f" (auto: valley of {self.threshold_auto['sequences']:,} nearest distances)"
        for why, count in self.excluded.items():
            text += f"; {count:,} without a clone: {why}"
        return text + f"; in {self.seconds:.1f} s"


def run(args: argparse.Namespace, spool: str, each: Any = None) -> Summary:
    """The command's run; `each` runs the per-bucket work (default: in this process)."""
    from . import cells, groups
    from .tables import derived_columns, open_source, write

    start = time.monotonic()
    source = open_source(args.input, spool)
    missing = [c for c in groups.COLUMNS if c not in source.columns]
    if missing:
        raise InputError(source.name, 1, f"missing column(s) {', '.join(missing)}")
    summary = Summary()
    if "cell_id" in source.columns and not args.no_cells:
        clone_ids = cells.run(source, args, summary)
    else:
        clone_ids = _rows(source, args, spool, summary, each)
    extra = derived_columns(source) if args.columns else ()
    written = write(source, args.output, clone_ids, extra)
    if written != summary.rows:
        raise InputError(
            source.name,
            None,
            f"{written:,} rows on the second reading, {summary.rows:,} on the first",
        )
    summary.seconds = time.monotonic() - start
    return summary


def _rows(source: Any, args: argparse.Namespace, spool: str, summary: Summary, each: Any) -> Any:
    from . import assign, groups

    each = each or assign.local
    found = groups.scan(source, spool, groups.Grouper(args.mode, args.act))
    buckets = groups.route(spool, found)
    summary.rows, summary.excluded, summary.groups = found.rows, found.excluded, found.groups
    summary.clustered = found.rows - sum(found.excluded.values())
    summary.threshold = choose_threshold(
        args, summary, lambda: assign.auto_threshold(spool, buckets, each)
    )
    summary.clones = assign.cluster(spool, buckets, summary.threshold, each)
    return assign.RangeIds(spool)


class NoValley(Exception):
    """--threshold auto found no valley in the density."""


def choose_threshold(args: argparse.Namespace, summary: Summary, find: Any) -> float:
    if args.threshold is not None:
        return float(args.threshold)
    found = find()
    summary.threshold_auto = asdict(found)
    if found.threshold is None:
        raise NoValley(
            f"--threshold auto: the distance-to-nearest density of {found.sequences:,} rows "
            "has no valley; give a threshold"
        )
    return float(found.threshold)


class _Usage(Exception):
    """A --cluster that cannot be used: a usage error."""


@contextlib.contextmanager
def _workers(address: str | None, quiet: bool) -> Iterator[Any]:
    """The per-bucket map of --cluster (None: this process), connected for the run."""
    if address is None:
        yield None
        return
    try:
        import distributed  # noqa: F401  (sets its loggers' levels on import; ours come after)
    except ImportError:
        raise _Usage("--cluster needs Dask: pip install 'dask[distributed]'") from None
    from .. import cluster
    from ..cli import _announce_cluster
    from .distributed import OnCluster

    for name in list(logging.root.manager.loggerDict):  # the command says what failed, once
        if name.split(".")[0] in ("distributed", "dask", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        client = cluster.connect(address)
    except ValueError as exc:
        raise _Usage(f"--cluster: {exc}") from None
    try:
        if not quiet:
            _announce_cluster(client)
        yield OnCluster(client, same_machine=address.startswith("local:"))
    finally:
        cluster.disconnect(client)


def _terminate(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def main(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        output_format(args.output)
    except ValueError as exc:
        parser.error(str(exc))
    # A group's matrix products are small: BLAS threads would only spin (ten times the CPU
    # for the same wall time, measured on 100k rows). Set before numpy is first imported.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    signal.signal(signal.SIGTERM, _terminate)  # as Ctrl-C: temporary files removed
    logging.basicConfig(format="velm-markup: %(levelname)s: %(message)s", stream=sys.stderr)
    try:
        with (
            tempfile.TemporaryDirectory(prefix="velm-clones-", dir=args.temp_dir) as spool,
            _workers(args.cluster, args.quiet) as each,
        ):
            summary = run(args, spool, each)
    except _Usage as exc:
        parser.error(str(exc))
    except InputError as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return 3
    except (OutputError, NoValley, RunFailed, OSError) as exc:
        print(f"velm-markup: error: {exc}", file=sys.stderr)
        return 4
    except KeyboardInterrupt:
        print("velm-markup: interrupted; no output was kept", file=sys.stderr)
        return 130
    if args.summary_json:
        write_file(args.summary_json, (json.dumps(asdict(summary), indent=2) + "\n").encode())
    if not args.quiet:
        print(summary.line(), file=sys.stderr)
    return 0
