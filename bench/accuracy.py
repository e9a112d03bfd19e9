"""Accuracy of `velm-markup annotate READS --germline ...` on simulated reads with known truth.

    python bench/accuracy.py [--reads N] [--rates 0,2,5,10,15,20] [--loci IGH]
                             [--velm PATH] [--workdir DIR] [--explain 2,3,12,2] [--audit]

For each somatic mutation rate (percent), reads are simulated from a real
germline set (testkit.simulate, testkit.germline_sets: tcrdist3's human alleles),
written as FASTA.gz, annotated by the command run as a subprocess, and the output
is compared with the truth. Reads carry, besides the hypermutation: a codon indel
in V for 2 % of reads, substitution errors at 0.1 %, either orientation, 5 % of
reads starting inside V and 2 % ending before CDR3.

A call counts as correct when it shares an allele (allele level) or a gene
(gene level: the name before '*') with the truth, where the truth holds the
allele used and every allele identical to it over the part of the read it
covers. The command's call is its comma-separated list of equal-best alleles,
so the table also gives the mean length of that list.

Measures, each over the reads it applies to:
- V gene / V allele: every read;
- J gene: reads whose J is in the read (not those ending before CDR3);
- junction exact: reads holding the junction; the command's `junction` must be
  equal (case aside); reads without one must get an empty junction;
- vj_in_frame correct: reads holding the junction (in frame: its length is a
  multiple of 3);
- productive correct: every read.
Rows missing from the output (a lost record) are counted as wrong everywhere.

Prints a Markdown table and the goals at <= 10 % mutation. With --explain, every
wrong V/J gene call is classed by a full local alignment of the read (Biopython)
against the truth's alleles and the command's: another allele fits the mutated
read better (no aligner could do better), a tie left out, or a better-fitting
true allele the search missed; wrong junctions and productive calls are classed
by what the command gave. With --audit, `velm-markup audit` checks each output
against its own alignments and the contradictions it reports are counted.
"""

from __future__ import annotations

import argparse
import csv
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # testkit is not installed

from testkit import germline_sets, simulate  # noqa: E402

GOALS = {"V gene": 99.6, "J gene": 99.5, "junction exact": 99.0, "productive": 99.5}
SIM_DEFAULTS = dict(
    indel_rate=0.02,
    error_rate=0.001,
    reverse_fraction=0.5,
    partial5_fraction=0.05,
    partial3_fraction=0.02,
)

csv.field_size_limit(1 << 30)


def gene(allele: str) -> str:
    return allele.split("*")[0]


def calls(cell: str | None) -> set[str]:
    return {c.strip() for c in (cell or "").split(",") if c.strip()}


def agree(ours: set[str], truth: set[str], level: str) -> bool:
    if level == "gene":
        return bool({gene(a) for a in ours} & {gene(a) for a in truth})
    return bool(ours & truth)


def is_true(cell: str | None) -> bool:
    return (cell or "").strip().upper() in ("T", "TRUE")


@dataclass
class Score:
    counts: dict[str, list[int]] = field(default_factory=dict)  # measure -> [right, total]
    v_calls: int = 0
    rows: int = 0
    missing: int = 0
    seconds: float = 0.0
    why: Counter[str] = field(default_factory=Counter)  # error class -> reads (--explain)
    audit: Counter[str] = field(default_factory=Counter)  # field -> contradictions (--audit)

    def add(self, measure: str, ok: bool) -> None:
        right_total = self.counts.setdefault(measure, [0, 0])
        right_total[0] += ok
        right_total[1] += 1

    def pct(self, measure: str) -> float:
        right, total = self.counts.get(measure, [0, 0])
        return 100.0 * right / total if total else float("nan")


def score(truth: dict[str, dict[str, str]], out_rows: dict[str, dict[str, str]]) -> Score:
    s = Score()
    for rid, t in truth.items():
        o = out_rows.get(rid)
        if o is None:
            s.missing += 1
            o = {}
        s.rows += 1
        ours_v = calls(o.get("v_call"))
        s.v_calls += len(ours_v)
        tv = calls(t["v_call"])
        s.add("V gene", agree(ours_v, tv, "gene"))
        s.add("V allele", agree(ours_v, tv, "allele"))
        if t["j_call"]:
            tj, ours_j = calls(t["j_call"]), calls(o.get("j_call"))
            s.add("J gene", agree(ours_j, tj, "gene"))
            s.add("J allele", agree(ours_j, tj, "allele"))
        if t["d_call"]:
            s.add("D gene", agree(calls(o.get("d_call")), calls(t["d_call"]), "gene"))
        ours_junction = (o.get("junction") or "").upper()
        if t["junction"]:
            s.add("junction exact", ours_junction == t["junction"])
            in_frame = len(t["junction"]) % 3 == 0
            s.add("vj_in_frame", o != {} and is_true(o.get("vj_in_frame")) == in_frame)
        else:
            s.add("no junction, none given", o != {} and not ours_junction)
        s.add("productive", o != {} and is_true(o.get("productive")) == is_true(t["productive"]))
        s.add("rev_comp", o != {} and is_true(o.get("rev_comp")) == is_true(t["rev_comp"]))
    return s


class Explainer:
    """Classes the wrong V/J gene calls and junctions, from a full local alignment of the
    read against the truth's alleles and against the command's (Biopython, bench extra)."""

    def __init__(self, alleles: list[germline_sets.Allele], scores: tuple[int, ...]) -> None:
        from Bio import Align

        match, mismatch, gap_open, gap_extend = scores
        self.seqs = {a.name: a.seq for a in alleles}
        self.al = Align.PairwiseAligner(
            mode="local",
            match_score=match,
            mismatch_score=-mismatch,
            open_gap_score=-gap_open,
            extend_gap_score=-gap_extend,
        )

    def best(self, read: str, names: set[str]) -> float:
        return max((self.al.score(read, self.seqs[n]) for n in names if n in self.seqs), default=0)

    def call(self, seg: str, read: str, ours: set[str], truth: set[str]) -> str:
        if not ours:
            return f"{seg}: none called"
        t, o = self.best(read, truth), self.best(read, ours)
        if o > t:
            return f"{seg}: another allele fits the read better (inherent to the read)"
        if o == t:
            return f"{seg}: the truth ties with the call but is not listed"
        return f"{seg}: the truth fits better but was not called (search missed it)"

    def __call__(self, s: Score, t: dict[str, str], o: dict[str, str]) -> None:
        read = o.get("sequence") or ""
        if is_true(t["rev_comp"]):
            read = simulate.revcomp(read)
        for seg in ("v", "j"):
            truth, ours = calls(t[f"{seg}_call"]), calls(o.get(f"{seg}_call"))
            if truth and not agree(ours, truth, "gene"):
                s.why[self.call(seg.upper(), read, ours, truth)] += 1
        tj, oj = t["junction"], (o.get("junction") or "").upper()
        if tj and oj != tj:
            if oj:
                kind = "junction: other boundaries"
            else:
                cys = tj[:3] in ("TGT", "TGC")
                wf = tj[-3:] in ("TGG", "TTT", "TTC")
                kind = "junction: none given" + (
                    ", Cys and W/F codons intact"
                    if cys and wf
                    else ", Cys codon mutated"
                    if wf
                    else ", W/F codon mutated"
                    if cys
                    else ", both anchor codons mutated"
                )
            s.why[kind] += 1
        if o and is_true(o.get("productive")) != is_true(t["productive"]):
            junction_ok = bool(tj) and oj == tj
            stop = "stop codon" if is_true(o.get("stop_codon")) else "no stop codon"
            s.why[
                f"productive {o.get('productive')} for {t['productive']}: "
                f"junction {'right' if junction_ok else 'wrong or none'}, ours says {stop}"
            ] += 1


def read_airr(path: Path) -> dict[str, dict[str, str]]:
    with path.open(newline="") as fh:
        return {r["sequence_id"]: r for r in csv.DictReader(fh, delimiter="\t")}


def run_rate(
    sim: simulate.Simulator,
    rate_pct: float,
    n: int,
    seed: int,
    germline: dict[str, Path],
    velm: str,
    work: Path,
    extra: list[str],
    explain: Explainer | None = None,
    audit: bool = False,
) -> Score:
    reads = sim.reads(n, seed=seed, mutation_rate=rate_pct / 100.0, **SIM_DEFAULTS)
    tag = f"rate{rate_pct:g}"
    fasta, truth_path, out = (
        work / f"{tag}.fasta.gz",
        work / f"{tag}.truth.tsv",
        work / f"{tag}.out.tsv",
    )
    simulate.write_reads(reads, fasta, truth_path)
    germ = [str(germline[k]) for k in ("V", "D", "J") if k in germline]
    cmd = [velm, "annotate", str(fasta), "--germline", *germ, "-o", str(out), "-q", *extra]
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if proc.returncode != 0 or not out.exists():
        sys.stderr.write(f"{' '.join(cmd)}\nexit {proc.returncode}\n{proc.stderr[-3000:]}\n")
        raise SystemExit(f"annotate failed at {rate_pct:g} % mutation")
    truth, out_rows = simulate.read_truth(truth_path), read_airr(out)
    s = score(truth, out_rows)
    s.seconds = seconds
    if explain is not None:
        for rid, t in truth.items():
            explain(s, t, out_rows.get(rid, {}))
    if audit:
        s.audit = run_audit(velm, out, work / f"{tag}.audit")
        s.audit["(rows audited)"] = len(out_rows)
    return s


def run_audit(velm: str, out: Path, stem: Path) -> Counter[str]:
    """`audit` on the command's own output: its contradictions, counted by field."""
    report = stem.with_suffix(".report.tsv")
    cmd = [velm, "audit", str(out), "--report", str(report), "-o", str(stem) + ".tsv", "-q"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(f"{' '.join(cmd)}\nexit {proc.returncode}\n{proc.stderr[-3000:]}\n")
        raise SystemExit("audit failed")
    with report.open(newline="") as fh:
        return Counter(f"{r['field']}: {r['kind']}" for r in csv.DictReader(fh, delimiter="\t"))


MEASURES = [
    "V gene",
    "V allele",
    "J gene",
    "J allele",
    "D gene",
    "junction exact",
    "no junction, none given",
    "vj_in_frame",
    "productive",
    "rev_comp",
]


def table(results: dict[float, Score]) -> str:
    head = ["mutation %", "reads", *MEASURES, "V calls / read", "missing rows", "seconds"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for rate, s in results.items():
        cells = [f"{rate:g}", str(s.rows), *(f"{s.pct(m):.2f}" for m in MEASURES)]
        cells += [f"{s.v_calls / max(s.rows, 1):.2f}", str(s.missing), f"{s.seconds:.1f}"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def goals(results: dict[float, Score]) -> str:
    out = []
    for m, goal in GOALS.items():
        worst = min((s.pct(m) for r, s in results.items() if r <= 10), default=float("nan"))
        verdict = "met" if worst >= goal else "NOT met"
        out.append(f"- {m}: worst {worst:.2f} % at <= 10 % mutation, goal >= {goal} %: {verdict}")
    return "\n".join(out)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--reads", type=int, default=5000, help="reads per mutation rate")
    p.add_argument("--rates", default="0,2,5,10,15,20", help="percent, comma-separated")
    p.add_argument("--loci", default="IGH", help="comma-separated, or 'all' (human IG and TR)")
    p.add_argument("--seed", type=int, default=1)
    default_velm = shutil.which("velm-markup", path=str(Path(sys.executable).parent))
    p.add_argument("--velm", default=default_velm or "velm-markup", help="the command to run")
    p.add_argument("--workdir", type=Path, help="keep inputs and outputs here")
    p.add_argument(
        "--explain",
        metavar="M,X,O,E",
        help="class every wrong gene call and junction, aligning reads with these scores "
        "(match, mismatch, gap open, gap extend; e.g. 2,3,12,2)",
    )
    p.add_argument(
        "--audit", action="store_true", help="run audit on each output; count contradictions"
    )
    p.add_argument("extra", nargs="*", help="more arguments for annotate, after --")
    args = p.parse_args()

    loci = germline_sets.ALL_HUMAN_LOCI if args.loci == "all" else tuple(args.loci.split(","))
    work = args.workdir or Path(tempfile.mkdtemp(prefix="velm-accuracy-"))
    work.mkdir(parents=True, exist_ok=True)
    germline = germline_sets.write_germline(work / "germline", "human", loci)
    sim = simulate.Simulator(germline_sets.alleles("human", loci))
    explain = None
    if args.explain:
        scores = tuple(int(x) for x in args.explain.split(","))
        explain = Explainer(germline_sets.alleles("human", loci), scores)
    results = {}
    for rate in (float(r) for r in args.rates.split(",")):
        results[rate] = run_rate(
            sim,
            rate,
            args.reads,
            args.seed,
            germline,
            args.velm,
            work,
            args.extra,
            explain,
            args.audit,
        )
        print(f"{rate:g} % done in {results[rate].seconds:.1f} s", file=sys.stderr)
    print(
        f"Loci {', '.join(loci)}; {args.reads} reads per rate; seed {args.seed}; "
        f"germline from {germline_sets.LICENCE}.\n"
    )
    print(table(results))
    print()
    print(goals(results))
    if args.audit:
        print("\nAudit of the command's own output (contradictions by field):")
        for rate, s in results.items():
            found = {k: n for k, n in s.audit.items() if not k.startswith("(")}
            listed = ", ".join(f"{k} {n}" for k, n in sorted(found.items())) or "none"
            print(f"- {rate:g} %: {s.audit['(rows audited)']} rows; {listed}")
    if explain is not None:
        print("\nWhy, by rate (reads):")
        for rate, s in results.items():
            for why, n in sorted(s.why.items()):
                print(f"- {rate:g} %: {n} x {why}")
    if args.workdir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
