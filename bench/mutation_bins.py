"""Accuracy of `velm-markup annotate READS` by true mutation and locus, and the share of
reads whose V and J calls are exactly the best-scoring alleles.

    python bench/mutation_bins.py [--reads IGH=30000,IGK=6000,IGL=6000,TRB=6000]
                                  [--max-rate 0.35] [--jobs 6] [--velm PATH]
                                  [--workdir DIR] [--results FILE] [-- ANNOTATE ARGS]

Reads are simulated per locus (testkit.simulate, human alleles of testkit.germline_sets)
with the motif model of hypermutation (hot and cold spots), a per-read rate drawn
uniformly from 0 to --max-rate, the hypermutation indels at SHM_INDEL_RATE, substitution
errors at 0.1 %, either orientation, 5 % of reads starting inside V and 2 % ending before
CDR3; every human IG and TR locus is loaded, so a read's locus is the aligner's to find.
Reads are binned by their true V mutation (the fraction of the read's V germline bases
that hypermutation changed).

Measures per bin, each over the reads it applies to:
- V gene, V allele, J gene, junction exact, productive: as bench/accuracy.py counts them
  (a call is right when it shares a gene, or an allele, with the truth);
- spurious V indel: reads simulated with no indel at all (no hypermutation indel, no
  error indel) whose `v_cigar` holds an I or a D;
- V best, J best: the call is exactly the set of alleles of best score over the whole
  germline set, every tie included (testkit/exhaustive.py: parasail, the aligner's
  scoring, a scan over every allele; V on the better strand, J of the call's locus past
  the called V). The ways a V call falls short are counted under the tables.
The exhaustive scan runs in --jobs processes (about 20 ms a read on one core).
"""

from __future__ import annotations

import argparse
import csv
import multiprocessing
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Iterator
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]  # testkit is not installed

import accuracy  # noqa: E402
import realfiles  # noqa: E402

from testkit import exhaustive, germline_sets, simulate  # noqa: E402

BINS = [(0, 5), (5, 10), (10, 15), (15, 20), (20, 25), (25, 30), (30, 101)]
MEASURES = [
    "V gene",
    "V allele",
    "J gene",
    "junction exact",
    "productive",
    "spurious V indel",
    "V best",
    "J best",
]
SIM = dict(
    hotspots=True,
    shm_indel_rate=simulate.SHM_INDEL_RATE,
    error_rate=0.001,
    reverse_fraction=0.5,
    partial5_fraction=0.05,
    partial3_fraction=0.02,
)
_GAPS = re.compile(r"\d+[ID]")

csv.field_size_limit(1 << 30)


def bin_of(fraction: float) -> str:
    pct = 100.0 * fraction
    for lo, hi in BINS:
        if lo <= pct < hi:
            return f"> {lo} %" if hi > 100 else f"{lo}-{hi} %"
    raise ValueError(fraction)


_SCAN: exhaustive.Exhaustive | None = None


def _init_scan() -> None:
    global _SCAN
    _SCAN = exhaustive.Exhaustive.of_alleles(
        germline_sets.alleles("human", germline_sets.ALL_HUMAN_LOCI)
    )


def _verdict(row: dict[str, str]) -> tuple[str, str]:
    assert _SCAN is not None
    v = exhaustive.check(_SCAN, row)
    return v.v, v.j


def verdicts(rows: list[dict[str, str]], jobs: int) -> Iterator[tuple[str, str]]:
    with multiprocessing.get_context("spawn").Pool(jobs, initializer=_init_scan) as pool:
        yield from pool.imap(_verdict, rows, chunksize=64)


def run_locus(
    locus: str, n: int, args: argparse.Namespace, germline: list[str], work: Path
) -> dict[str, accuracy.Score]:
    sim = simulate.Simulator(germline_sets.alleles("human", (locus,)))
    reads = sim.reads(n, seed=args.seed, mutation_rate=(0.0, args.max_rate), **SIM)
    fasta, truth_path, out = (work / f"{locus}.{x}" for x in ("fasta.gz", "truth.tsv", "out.tsv"))
    simulate.write_reads(reads, fasta, truth_path)
    cmd = [args.velm, "annotate", str(fasta), "--germline", *germline, "-o", str(out), "-q"]
    start = time.perf_counter()
    proc = subprocess.run([*cmd, *args.extra], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if proc.returncode != 0 or not out.exists():
        sys.stderr.write(f"{' '.join(cmd)}\nexit {proc.returncode}\n{proc.stderr[-3000:]}\n")
        raise SystemExit(f"annotate failed on {locus}")
    truth, rows = simulate.read_truth(truth_path), accuracy.read_airr(out)
    print(f"{locus}: {n} reads annotated in {seconds:.1f} s", file=sys.stderr)
    by_bin: dict[str, dict[str, dict[str, str]]] = {}
    for rid, t in truth.items():
        by_bin.setdefault(bin_of(float(t["v_mutation"])), {})[rid] = t
    results = {}
    for label in [bin_of(lo / 100) for lo, _ in BINS]:
        results[label] = s = accuracy.score(by_bin.get(label, {}), rows)
        for rid, t in by_bin.get(label, {}).items():
            if not t["indel"] and t["frameshift"] != "T":
                s.add("spurious V indel", bool(_GAPS.search(rows.get(rid, {}).get("v_cigar", ""))))
    if args.jobs > 0:
        start = time.perf_counter()
        ids = [rid for rid in truth if rid in rows]
        for rid, (v, j) in zip(ids, verdicts([rows[i] for i in ids], args.jobs), strict=True):
            s = results[bin_of(float(truth[rid]["v_mutation"]))]
            s.add("V best", v == "best")
            s.add("J best", j == "best")
            if v != "best":
                s.why[f"V {v}"] += 1
        print(f"{locus}: exhaustive scan in {time.perf_counter() - start:.0f} s", file=sys.stderr)
    return results


def run_real(args: argparse.Namespace, germline: list[str], work: Path) -> str:
    """The exhaustive check on the real files' sequences (bench/data)."""
    fasta, out = work / "real.fasta", work / "real.out.tsv"
    n = 0
    with fasta.open("w") as fh:
        for name in realfiles.FILES:
            for i, row in enumerate(realfiles.read_tsv(HERE / "data" / name)):
                if row.get("sequence"):
                    fh.write(f">{name}:{i}\n{row['sequence']}\n")
                    n += 1
    cmd = [args.velm, "annotate", str(fasta), "--germline", *germline, "-o", str(out), "-q"]
    if subprocess.run([*cmd, *args.extra], capture_output=True).returncode != 0:
        raise SystemExit("annotate failed on the real files")
    rows = list(accuracy.read_airr(out).values())
    pairs = list(verdicts(rows, args.jobs))
    found, found_j = Counter(v for v, _ in pairs), Counter(j for _, j in pairs)
    return (
        f"Real sequences (bench/data, {n} rows, {len(rows)} written): V best "
        f"{100 * found['best'] / max(len(rows), 1):.2f} %, J best "
        f"{100 * found_j['best'] / max(len(rows), 1):.2f} %; V calls not exactly the best set: "
        + (", ".join(f"{k} {c}" for k, c in sorted(found.items()) if k != "best") or "none")
    )


def table(results: dict[str, accuracy.Score]) -> str:
    head = ["true V mutation", "reads", *(f"{m} %" for m in MEASURES)]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for label, s in results.items():
        cells = [label, str(s.rows), *(f"{s.pct(m):.2f}" for m in MEASURES)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def shortfalls(results: dict[str, accuracy.Score]) -> str:
    total: Counter[str] = Counter()
    for s in results.values():
        total.update(s.why)
    listed = ", ".join(f"{why} {n}" for why, n in sorted(total.items())) or "none"
    return f"V calls not exactly the best set: {listed}"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--reads", default="IGH=30000,IGK=6000,IGL=6000,TRB=6000")
    p.add_argument("--max-rate", type=float, default=0.35, help="rates drawn from 0 to this")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=6, help="processes of the scan; 0 skips it")
    default_velm = shutil.which("velm-markup", path=str(Path(sys.executable).parent))
    p.add_argument("--velm", default=default_velm or "velm-markup", help="the command to run")
    p.add_argument("--workdir", type=Path, help="keep inputs and outputs here")
    p.add_argument("--results", type=Path, help="write the tables to this Markdown file too")
    p.add_argument("--real", action="store_true", help="the check on bench/data's sequences too")
    p.add_argument("extra", nargs="*", help="more arguments for annotate, after --")
    args = p.parse_args()

    work = args.workdir or Path(tempfile.mkdtemp(prefix="velm-bins-"))
    work.mkdir(parents=True, exist_ok=True)
    files = germline_sets.write_germline(work / "germline", "human", germline_sets.ALL_HUMAN_LOCI)
    germline = [str(files[k]) for k in ("V", "D", "J") if k in files]
    out = [
        f"Reads simulated per locus (seed {args.seed}, motif-model hypermutation at a rate "
        f"drawn from 0 to {100 * args.max_rate:g} %, hypermutation indels at "
        f"{simulate.SHM_INDEL_RATE} a substitution); every human IG and TR locus loaded; "
        f"germline from {germline_sets.LICENCE}."
    ]
    for item in args.reads.split(","):
        locus, n = item.split("=")
        results = run_locus(locus, int(n), args, germline, work)
        out += [f"\n## {locus}, {n} reads\n", table(results)]
        if args.jobs > 0:
            out += ["", shortfalls(results)]
    if args.real and args.jobs > 0:
        out += ["\n## Real sequences\n", run_real(args, germline, work)]
    text = "\n".join(out)
    print(text)
    if args.results:
        args.results.write_text(text + "\n")
    if args.workdir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
