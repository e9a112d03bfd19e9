"""The audit's speed, with and without a germline set, and what it checks on real files.

    python bench/audit.py [--baseline PYTHON] [--data DIR] [--rows N] [--md PATH]

1. Rows per second of the audit job on one core (bind, process, render; CPU time, best
   of 3) over the AIRR Community's example file repeated to N rows, by this install and,
   with --baseline, by another interpreter's install (e.g. a venv of main), in
   alternating runs of the same code.
2. With a germline set (every human IG and TR locus, testkit.germline_sets): the same
   file with its alignment rows emptied, so that every row is re-aligned, against the
   reads job alone over the same sequences; and the whole file (its unusable rows only).
   Then the same as commands, `-j 1`, each run's CPU time as the parent sees its children:
   `audit --germline` over the emptied file against `annotate READS --germline` over its
   sequences as FASTA, alternating, best of 3.
3. On the real files of DIR (default ../shared/airr-data beside the project, else
   bench/data): per file, the rows read, the file-level findings, and the rows whose V
   CIGAR, junction and productive are checked (agree, convention or contradict; with
   the germline set, re-aligned), without and with --germline.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from testkit.germline_sets import write_all_human  # noqa: E402

EXAMPLE = HERE / "data" / "rearrangement-example.tsv"

# Timed in a fresh interpreter, so that two installs run the very same code.
RATE = r"""
import sys, time
from velm_markup.audit import AuditJob
from velm_markup.inputs import Chunk
from velm_markup.outputs import render_tsv
path, rows = sys.argv[1], int(sys.argv[2])
head, *lines = [l for l in open(path, encoding="utf-8").read().splitlines() if l]
body = (lines * (rows // len(lines) + 1))[:rows]
chunks = [Chunk(2 + i, body[i : i + 1000]) for i in range(0, rows, 1000)]
start = time.process_time()
job = AuditJob()
job.bind("bench", head.split("\t"))
for chunk in chunks:
    result = job.process(chunk)
    assert not result.failures, result.failures[:3]
    render_tsv(result.rows, len(job.columns))
print(rows / (time.process_time() - start))
"""


def rate(python: str, rows: int) -> float:
    out = subprocess.run(
        [python, "-c", RATE, str(EXAMPLE), str(rows)], capture_output=True, text=True, check=True
    )
    return float(out.stdout)


def installs(opts: argparse.Namespace) -> list[tuple[str, str]]:
    pythons = [("this tree", sys.executable)]
    if opts.baseline:
        pythons.append(("baseline", opts.baseline))
    return pythons


def speed(opts: argparse.Namespace) -> list[str]:
    pythons = installs(opts)
    best: dict[str, float] = {}
    for _ in range(3):  # alternating, so that both meet the same load
        for name, python in pythons:
            best[name] = max(best.get(name, 0.0), rate(python, opts.rows))
    lines = [
        f"Audit job, one core, `{EXAMPLE.name}` repeated to {opts.rows:,} rows, CPU time, "
        "best of 3 alternating runs:",
        "",
    ]
    lines += [f"- {name}: **{r:,.0f} rows/s**" for name, r in best.items()]
    if opts.baseline:
        lines.append(f"- ratio: {best['this tree'] / best['baseline']:.3f}")
    return lines


def _stripped(path: Path, into: Path) -> Path:
    """The file with its alignment rows emptied: what a file without them holds."""
    head, *lines = path.read_text(encoding="utf-8").splitlines()
    names = [h.strip('"') for h in head.split("\t")]
    drop = {names.index("sequence_alignment"), names.index("germline_alignment")}
    out = [head] + [
        "\t".join("" if i in drop else f for i, f in enumerate(line.split("\t"))) for line in lines
    ]
    into.write_text("\n".join(out) + "\n", encoding="utf-8")
    return into


def germline_speed(germline: object, tmp: Path, rows: int) -> list[str]:
    import time

    from velm_markup.audit import AuditJob, unquote
    from velm_markup.inputs import Chunk
    from velm_markup.reads import ReadsJob

    lines = []
    for label, path in (
        ("every row re-aligned (alignment rows emptied)", _stripped(EXAMPLE, tmp / "s.tsv")),
        ("the file as it is (its unusable rows re-aligned)", EXAMPLE),
    ):
        head, *body = path.read_text(encoding="utf-8").splitlines()
        body = (body * (rows // len(body) + 1))[:rows]
        chunks = [Chunk(2 + i, body[i : i + 1000]) for i in range(0, rows, 1000)]
        job = AuditJob(germline=germline)  # type: ignore[arg-type]
        job.bind("bench", head.split("\t"))
        job.process(Chunk(2, body[:5]))  # the aligner's index, built once a process
        start = time.process_time()
        for chunk in chunks:
            job.process(chunk)
        audit_rate = rows / (time.process_time() - start)
        lines.append(f"- audit --germline, {label}: **{audit_rate:,.0f} rows/s**")
    at = [unquote(h) for h in head.split("\t")].index("sequence")
    fasta: list[str] = []
    for i, line in enumerate(body):
        fasta += [f">{i}", unquote(line.split("\t")[at])]
    reads = ReadsJob(germline)  # type: ignore[arg-type]
    reads.process(Chunk(1, fasta[:10]))
    start = time.process_time()
    for i in range(0, len(fasta), 2000):
        reads.process(Chunk(1 + i, fasta[i : i + 2000]))
    reads_rate = rows / (time.process_time() - start)
    lines.append(f"- the reads job alone over the same sequences: **{reads_rate:,.0f} reads/s**")
    return lines


def _child_cpu(cmd: list[str]) -> float:
    """CPU seconds (user and system) of a command and its children."""
    import resource

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def command_speed(
    pythons: list[tuple[str, str]], germline_files: list[str], tmp: Path, rows: int
) -> list[str]:
    """Rows/s of `audit --germline` with every row re-aligned, and reads/s of `annotate`
    over the same sequences, as commands on one core."""
    from velm_markup.audit import unquote

    head, *body = _stripped(EXAMPLE, tmp / "c.tsv").read_text(encoding="utf-8").splitlines()
    body = (body * (rows // len(body) + 1))[:rows]
    table = tmp / "every-row.tsv"
    table.write_text("\n".join([head, *body]) + "\n", encoding="utf-8")
    at = [unquote(h) for h in head.split("\t")].index("sequence")
    fasta = tmp / "reads.fasta"
    fasta.write_text(
        "".join(f">r{i}\n{unquote(line.split(chr(9))[at])}\n" for i, line in enumerate(body)),
        encoding="utf-8",
    )
    tail = ["-j", "1", "-q", "--germline", *germline_files]
    commands = {
        "audit --germline": ["audit", str(table), "-o", str(tmp / "a.tsv"), *tail],
        "annotate": ["annotate", str(fasta), "-o", str(tmp / "r.tsv"), *tail],
    }
    best: dict[tuple[str, str], float] = {}
    for _ in range(3):
        for label, python in pythons:
            for name, cmd in commands.items():
                cpu = _child_cpu([python, "-m", "velm_markup", *cmd])
                best[label, name] = max(best.get((label, name), 0.0), rows / cpu)
    lines = [
        f"As commands, `-j 1`, {rows:,} rows, CPU time of each run, best of 3 alternating:",
        "",
        "| install | `audit --germline`, every row re-aligned | `annotate`, same sequences (FASTA)"
        " | ratio |",
        "|---|---:|---:|---:|",
    ]
    for label, _ in pythons:
        audit, reads = best[label, "audit --germline"], best[label, "annotate"]
        ratio = audit / reads
        lines.append(f"| {label} | {audit:,.0f} rows/s | {reads:,.0f} reads/s | {ratio:.3f} |")
    return lines


CHECKED = ("agree", "convention", "contradict", "realigned")


def coverage(data: Path, germline_files: list[str], tmp: Path) -> list[str]:
    files = sorted(data.glob("*.tsv")) + [_stripped(EXAMPLE, tmp / "example-without-rows.tsv")]
    lines = [
        "| file | rows | file findings | V CIGAR | junction | productive | with --germline: "
        "V call | junction |",
        "|---|---:|---|---:|---:|---:|---:|---:|",
    ]
    for path in files:
        plain = _summary(path, [], tmp)
        realigned = _summary(path, germline_files, tmp)
        rows = plain["rows"]
        found = ", ".join(f"{f['finding']} {f['rows']}" for f in plain["file_findings"]) or "-"

        cells = [_checked(plain, f, rows) for f in ("v_cigar", "junction", "productive")]
        cells += [_checked(realigned, f, rows) for f in ("v_call", "junction")]
        lines.append(f"| `{path.name}` | {rows} | {found} | " + " | ".join(cells) + " |")
    return lines


def _checked(summary: dict[str, object], field: str, rows: object) -> str:
    """Rows whose field was checked: agree, convention, contradict or re-aligned."""
    entry = summary["fields"].get(field, {})  # type: ignore[attr-defined]
    n = sum(entry.get(o, 0) for o in CHECKED)
    return f"{n} ({100 * n / rows:.0f} %)" if rows else "-"  # type: ignore[operator]


def _summary(path: Path, germline: list[str], tmp: Path) -> dict[str, object]:
    out = tmp / "summary.json"
    cmd = [sys.executable, "-m", "velm_markup", "audit", str(path), "-o", str(tmp / "o.tsv")]
    cmd += ["-q", "--summary-json", str(out)]
    if germline:
        cmd += ["--germline", *germline]
    subprocess.run(cmd, check=True)
    found: dict[str, object] = json.loads(out.read_text())
    return found


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--baseline", help="another interpreter with velm-markup installed")
    shared = HERE.parent.parent / "shared" / "airr-data"
    p.add_argument("--data", type=Path, default=shared if shared.is_dir() else HERE / "data")
    p.add_argument("--rows", type=int, default=20_000)
    p.add_argument("--md", type=Path)
    opts = p.parse_args()
    from velm_markup.germline import load_germline

    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        files = [str(f) for f in write_all_human(tmp / "germline").values()]
        germline = load_germline(files)
        text = ["## Speed", "", *speed(opts), ""]
        text += ["## With a germline set", "", f"{germline.describe()}; {opts.rows:,} rows.", ""]
        text += germline_speed(germline, tmp, opts.rows)
        text += ["", *command_speed(installs(opts), files, tmp, opts.rows)]
        text += ["", "## Real files", "", f"Files of `{opts.data.name}/`, and the AIRR example"]
        text += ["with its alignment rows emptied.", ""]
        text += coverage(opts.data, files, tmp)
    body = "\n".join(text) + "\n"
    print(body)
    if opts.md:
        opts.md.write_text(body)


if __name__ == "__main__":
    main()
