"""Germline sets as published: D calls by threshold, junctions with ungapped V, the cost
of constant genes.

    python bench/germline_forms.py d-table       # D gene accuracy and agreement, scores 4-10
    python bench/germline_forms.py d-short       # D calls on reads whose D is short or absent
    python bench/germline_forms.py ungapped      # junctions, gapped V against ungapped V
    python bench/germline_forms.py constant      # time with and without the constant genes
    python bench/germline_forms.py changeo       # rows Change-O's CreateGermlines.py takes
    python bench/germline_forms.py audit         # audit of the command's own output

Simulated reads come from testkit/simulate.py on the test kit's human set; the real files
are the AIRR Community's example (IGH, D called by an IgBLAST-based pipeline) and a
single-cell contig file (mouse), annotated with the published human and mouse sets
(testkit/published_sets.py).
"""

from __future__ import annotations

import csv
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from testkit import germline_sets
from testkit.published_sets import write_published
from testkit.simulate import Simulator, write_reads

# The real files: $AIRR_DATA, else ../shared/airr-data beside the checkout.
REAL = Path(
    os.environ.get("AIRR_DATA", Path(__file__).resolve().parents[2] / "shared" / "airr-data")
)


def _rows(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


def _genes(call: str) -> set[str]:
    return {c.split("*")[0] for c in call.split(",") if c}


def annotate(reads: Path, germline: list[Path], out: Path, *extra: str) -> float:
    """Seconds of one run of the command."""
    start = time.perf_counter()
    subprocess.run(
        ["velm-markup", "annotate", str(reads), "--germline", *map(str, germline), "-o", str(out)]
        + ["-q", *extra],
        check=True,
    )
    return time.perf_counter() - start


def _fasta_of(rows: list[dict[str, str]], path: Path) -> Path:
    path.write_text("".join(f">{r['sequence_id']}\n{r['sequence']}\n" for r in rows))
    return path


def d_table(work: Path, real: Path = REAL) -> None:
    print(
        "| min D score | IGH sim: D called | IGH sim: gene right of called | TRB sim: called | "
        "TRB sim: right | example IGH: agree | contigs IGH: agree |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|")
    sims = {}
    for locus in ("IGH", "TRB"):
        sim = Simulator(germline_sets.alleles("human", (locus,)))
        reads = sim.reads(2000, seed=29, mutation_rate=0.05)
        write_reads(reads, work / f"{locus}.fasta", work / f"{locus}.truth.tsv")
        paths = germline_sets.write_germline(work / f"set_{locus}", "human", (locus,))
        sims[locus] = (reads, list(paths.values()))
    human = list(write_published(work / "human", "bcr", "human").values())
    mouse = list(write_published(work / "mouse", "bcr", "c57bl6").values())
    example = [r for r in _rows(real / "rearrangement-example.tsv") if r["d_call"]]
    contigs = [
        r
        for r in _rows(real / "cellranger-mouse-bcr-airr_rearrangement.tsv")
        if r["d_call"] and r["v_call"].startswith("IGH")
    ]
    ex_fa = _fasta_of(example, work / "example.fasta")
    ct_fa = _fasta_of(contigs, work / "contigs.fasta")
    for score in range(4, 11):
        cells = [str(score)]
        for locus, (reads, paths) in sims.items():
            out = work / f"{locus}_{score}.tsv"
            annotate(work / f"{locus}.fasta", paths, out, "--d-min-score", str(score))
            got = {r["sequence_id"]: r["d_call"] for r in _rows(out)}
            called = [r for r in reads if got.get(r.sequence_id)]
            right = [r for r in called if _genes(got[r.sequence_id]) & _genes(r.d_call)]
            cells += [f"{len(called) / len(reads):.1%}", f"{len(right) / max(1, len(called)):.1%}"]
        for rows, fa, paths, name in ((example, ex_fa, human, "ex"), (contigs, ct_fa, mouse, "ct")):
            out = work / f"{name}_{score}.tsv"
            annotate(fa, paths, out, "--d-min-score", str(score))
            got = {r["sequence_id"]: r["d_call"] for r in _rows(out)}
            agree = sum(
                bool(_genes(got.get(r["sequence_id"], "")) & _genes(r["d_call"])) for r in rows
            )
            cells.append(f"{agree / len(rows):.1%} of {len(rows)}")
        print("| " + " | ".join(cells) + " |", flush=True)


def _d_lengths(real: Path) -> dict[int, int]:
    """IGH rows of the example file by the length of their D (0: no D called)."""
    out: dict[int, int] = {}
    for r in _rows(real / "rearrangement-example.tsv"):
        n = int(r["d_sequence_end"]) - int(r["d_sequence_start"]) + 1 if r["d_call"] else 0
        out[n] = out.get(n, 0) + 1
    return out


def d_short(work: Path, real: Path = REAL) -> None:
    """Per threshold, on reads whose D keeps exactly 0, 3, 5 or 8 bases: the share of reads
    given a D, and of those the share whose gene is wrong (every call, with no D). Last,
    IGH reads whose D lengths follow the example file's: the share given the right gene
    and the share given a wrong one."""
    lengths = (0, 3, 5, 8)
    head = " | ".join(f"{loc} D={n}: called / wrong" for loc in ("IGH", "TRB") for n in lengths)
    print(f"| min D score | {head} | IGH, example's D lengths: right / wrong |")
    print("|---:|" + "---:|" * (2 * len(lengths) + 1))
    sims = []
    for locus in ("IGH", "TRB"):
        sim = Simulator(germline_sets.alleles("human", (locus,)))
        paths = list(
            germline_sets.write_germline(work / f"set_{locus}", "human", (locus,)).values()
        )
        for n in lengths:
            reads = sim.reads(1000, seed=29, mutation_rate=0.05, d_length=n)
            sims.append((reads, f"{locus}_{n}", paths))
        if locus == "IGH":
            mix = [
                read
                for n, count in sorted(_d_lengths(real).items())
                for read in sim.reads(
                    count * 20, seed=n, prefix=f"m{n}_", mutation_rate=0.05, d_length=n
                )
            ]
            mix_set = (mix, "mix", paths)
    for reads, name, _ in [*sims, mix_set]:
        write_reads(reads, work / f"{name}.fasta", work / f"{name}.truth.tsv")
    for score in range(4, 11):
        cells = [str(score)]
        for reads, name, paths in [*sims, mix_set]:
            out = work / f"short_{score}.tsv"
            annotate(work / f"{name}.fasta", paths, out, "--d-min-score", str(score))
            got = {r["sequence_id"]: r["d_call"] for r in _rows(out)}
            called = [r for r in reads if got.get(r.sequence_id)]
            wrong = [r for r in called if not _genes(got[r.sequence_id]) & _genes(r.d_call)]
            if name == "mix":
                right = len(called) - len(wrong)
                cells.append(f"{right / len(reads):.1%} / {len(wrong) / len(reads):.1%}")
            else:
                share = len(wrong) / max(1, len(called))
                cells.append(f"{len(called) / len(reads):.1%} / {share:.0%}")
        print("| " + " | ".join(cells) + " |", flush=True)


def ungapped(work: Path) -> None:
    """Per locus: reads whose junction is the same with the ungapped V as with the gapped,
    and rows with a junction but no cdr3."""
    print(
        "| locus | reads | same junction | junction found (gapped) | junction, no cdr3 (ungapped) |"
    )
    print("|---|---:|---:|---:|---:|")
    for locus in ("IGH", "IGK", "IGL", "TRA", "TRB"):
        sim = Simulator(germline_sets.alleles("human", (locus,)))
        reads = sim.reads(3000, seed=29, mutation_rate=0.05)
        write_reads(reads, work / f"u_{locus}.fasta", work / f"u_{locus}.truth.tsv")
        got = []
        for gapped in (True, False):
            paths = germline_sets.write_germline(
                work / f"u_{locus}_{gapped}", "human", (locus,), gapped=gapped
            )
            out = work / f"u_{locus}_{gapped}.tsv"
            annotate(work / f"u_{locus}.fasta", list(paths.values()), out)
            got.append({r["sequence_id"]: r for r in _rows(out)})
        g, u = got
        same = sum(g[k]["junction"] == u.get(k, {}).get("junction") for k in g)
        found = sum(bool(g[k]["junction"]) for k in g)
        no_cdr3 = sum(bool(r["junction"]) and not r["cdr3"] for r in u.values())
        print(f"| {locus} | {len(g)} | {same / len(g):.2%} | {found} | {no_cdr3} |", flush=True)
    published_forms(work, REAL)


def published_forms(work: Path, real: Path) -> None:
    """The real files' sequences with the published sets, gapped V against ungapped V."""
    files = (
        ("cellranger-mouse-bcr-airr_rearrangement.tsv", "c57bl6"),
        ("rearrangement-example.tsv", "human"),
    )
    for name, species in files:
        fa = _fasta_of(_rows(real / name), work / f"{species}.fasta")
        got = []
        for form in ("imgt_gapped", "ungapped"):
            paths = list(write_published(work / f"{species}_{form}", "bcr", species, form).values())
            annotate(fa, paths, work / f"{species}_{form}.tsv")
            got.append({r["sequence_id"]: r for r in _rows(work / f"{species}_{form}.tsv")})
        g, u = got
        for locus in sorted({r["locus"] for r in g.values()}):
            keys = [k for k in g if g[k]["locus"] == locus]
            same = sum(g[k]["junction"] == u.get(k, {}).get("junction") for k in keys)
            found = sum(bool(g[k]["junction"]) for k in keys)
            no_cdr3 = sum(bool(u[k]["junction"]) and not u[k]["cdr3"] for k in keys if k in u)
            print(
                f"| {name} ({species} set) {locus} | {len(keys)} | {same / len(keys):.2%} "
                f"| {found} | {no_cdr3} |",
                flush=True,
            )


def _audit(rows: Path, work: Path) -> tuple[int, int, int]:
    """(rows, contradictions, unusable rows) of `velm-markup audit` on a file of rows."""
    summary = work / f"{rows.stem}.audit.json"
    subprocess.run(
        ["velm-markup", "audit", str(rows), "-o", str(work / f"{rows.stem}.audited.tsv")]
        + ["--summary-json", str(summary), "-q"],
        check=True,
    )
    found = json.loads(summary.read_text())
    contradictions = sum(
        n for f in found["fields"].values() for n in f.get("contradictions", {}).values()
    )
    return found["rows"], contradictions, sum(found["unusable"].values())


def audit(work: Path, real: Path = REAL) -> None:
    """`velm-markup audit` of the command's own output: simulated reads with codon and
    sequencing-error indels on every locus (the test kit's sets, gapped and ungapped V),
    and the real files' sequences with the published sets."""
    runs = []
    for locus in ("IGH", "IGK", "IGL", "TRA", "TRB"):
        sim = Simulator(germline_sets.alleles("human", (locus,)))
        reads = sim.reads(3000, seed=29, mutation_rate=0.05, indel_rate=0.3, error_indel_rate=0.2)
        fa = work / f"au_{locus}.fasta"
        write_reads(reads, fa, work / f"au_{locus}.truth.tsv")
        for gapped in (True, False):
            paths = germline_sets.write_germline(
                work / f"au_{locus}_{gapped}", "human", (locus,), gapped=gapped
            )
            form = "gapped" if gapped else "ungapped"
            runs.append((f"simulated {locus}, indels, {form}", fa, list(paths.values())))
    files = (
        ("cellranger-mouse-bcr-airr_rearrangement.tsv", "c57bl6"),
        ("rearrangement-example.tsv", "human"),
    )
    for name, species in files:
        fa = _fasta_of(_rows(real / name), work / f"au_{species}.fasta")
        for form in ("imgt_gapped", "ungapped"):
            paths = list(
                write_published(work / f"au_{species}_{form}", "bcr", species, form).values()
            )
            runs.append((f"{name}, {species} set, {form}", fa, paths))
    print("| reads | rows | contradictions | unusable rows |")
    print("|---|---:|---:|---:|")
    for i, (name, fa, paths) in enumerate(runs):
        out = work / f"au_out_{i}.tsv"
        annotate(fa, paths, out)
        rows, contradictions, unusable = _audit(out, work)
        print(f"| {name} | {rows} | {contradictions} | {unusable} |", flush=True)


def create_germlines(rows: Path, germline: list[Path], work: Path) -> tuple[int, int]:
    """(passed, records) of Change-O's CreateGermlines.py on a file of rows."""
    refs = work / "changeo_refs.fasta"
    refs.write_text("".join(p.read_text() for p in germline if not p.name.endswith("_c.fasta")))
    run = subprocess.run(
        [
            "CreateGermlines.py",
            "-d",
            str(rows),
            "-r",
            str(refs),
            "-g",
            "dmask",
            "--log",
            str(work / "changeo.log"),
            "--outdir",
            str(work),
            "--outname",
            rows.stem,
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    counts = dict(
        line.replace(" ", "").split(">", 1)
        for line in run.stdout.splitlines()
        if line.strip().startswith(("RECORDS>", "PASS>"))
    )
    return int(counts.get("PASS", 0)), int(counts.get("RECORDS", 0))


def changeo(work: Path, real: Path = REAL) -> None:
    """CreateGermlines.py on the command's output with gapped V genes: the AIRR example
    file's sequences (published human set) and simulated reads with codon and error indels
    (the test kit's human set)."""
    human = list(write_published(work / "human", "bcr", "human").values())
    fa = _fasta_of(_rows(real / "rearrangement-example.tsv"), work / "example.fasta")
    runs = [("example file, published human set", fa, human)]
    for locus in ("IGH", "IGK", "TRB"):
        sim = Simulator(germline_sets.alleles("human", (locus,)))
        reads = sim.reads(1000, seed=29, mutation_rate=0.05, indel_rate=0.3, error_indel_rate=0.2)
        write_reads(reads, work / f"cg_{locus}.fasta", work / f"cg_{locus}.truth.tsv")
        paths = list(germline_sets.write_germline(work / f"cg_{locus}", "human", (locus,)).values())
        runs.append((f"simulated {locus}, indels", work / f"cg_{locus}.fasta", paths))
    print("| reads | rows | CreateGermlines.py passes |")
    print("|---|---:|---:|")
    for name, reads_fa, paths in runs:
        out = work / f"{reads_fa.stem}_out.tsv"
        annotate(reads_fa, paths, out)
        passed, records = create_germlines(out, paths, work)
        print(f"| {name} | {records} | {passed} ({passed / max(1, records):.1%}) |", flush=True)


def constant(work: Path, real: Path = REAL) -> None:
    """The contig file's sequences, with the mouse set's constant genes and without."""
    rows = _rows(real / "cellranger-mouse-bcr-airr_rearrangement.tsv")
    fa = _fasta_of(rows * 10, work / "contigs10.fasta")
    with_c = list(write_published(work / "c", "bcr", "c57bl6").values())
    without = [p for p in with_c if not p.name.endswith("_c.fasta")]
    best = {}
    for name, paths in (("without", without), ("with", with_c)) * 3:
        t = annotate(fa, paths, work / f"{name}.tsv")
        best[name] = min(best.get(name, t), t)
    print(
        f"contigs x10 ({len(rows) * 10}): without C {best['without']:.2f} s, "
        f"with C {best['with']:.2f} s, ratio {best['with'] / best['without']:.2f}"
    )
    got = {r["sequence_id"]: r for r in _rows(work / "with.tsv")}
    files = [r for r in rows if r["c_call"]]
    ours = [r for r in files if got.get(r["sequence_id"], {}).get("c_call")]
    agree = sum(bool(_genes(got[r["sequence_id"]]["c_call"]) & _genes(r["c_call"])) for r in ours)
    print(
        f"c_call: {len(files)} contigs with a C in the file, {len(ours)} with ours, "
        f"{agree} agreeing ({agree / max(1, len(ours)):.1%})"
    )


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as d:
        {
            "d-table": d_table,
            "d-short": d_short,
            "ungapped": ungapped,
            "constant": constant,
            "changeo": changeo,
            "audit": audit,
        }[sys.argv[1]](Path(d))
