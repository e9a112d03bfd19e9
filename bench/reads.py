"""Benchmark of the reads path: aligner choice, reads per second, aligner share, memory.

    python bench/reads.py [--reads N] [--quick]

* Aligner table: the V candidates of each read (from the k-mer screen) scored by parasail
  (striped Smith-Waterman, 16-bit, score only) and by WFA2 (pywfa, gap-affine, ends-free:
  the allele may be clipped at either end, the read is free at both): time per read and
  the share of reads whose true V allele (and gene) is among the best-scoring.
* The reads job, one core: human IGH reads of about 450 nt (FASTA.gz) to AIRR TSV
  (gzip-compressed chunks, as the command writes .tsv.gz), against the IGH set and again
  with every human IG and TR locus loaded: reads per second in CPU
  seconds of this process (the native job: the fastest of three runs), and the time
  spent in parasail's calls on the same reads: for the native aligner, its own clock
  around each call during the run; for the plain-Python aligner of the test kit (the
  same calls through parasail's Python binding), every call recorded, then replayed
  alone. Then the calls against the simulated truth: V gene called, true V allele among
  the equal-best, J gene called, junction exact.
* The command: --jobs 1 against --jobs 2 (wall seconds), and peak resident memory with
  every human IG and TR locus loaded at N/4 and N reads.

Reads are simulated from the human IGH set of testkit.germline_sets (seeded): a leader of
0-20 nt, a whole V, N additions, a D, N additions, a whole J and a constant-region stand-in
up to 450 nt, with 5 % substitutions over V and J, half of them reverse-complemented; the
true junction runs from the V's Cys codon to the J's W/F codon.
Results go to stdout as Markdown and to bench/reads-results.md.
"""

from __future__ import annotations

import argparse
import gzip
import platform
import random
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import parasail  # noqa: E402
from run import command_peak_rss, command_seconds  # noqa: E402

import _markup  # noqa: E402
from testkit import native_aligner  # noqa: E402
from testkit import readalign as reference  # noqa: E402
from testkit.germline_sets import write_all_human, write_germline  # noqa: E402
from velm_markup.germline import Germline, load_germline  # noqa: E402
from velm_markup.inputs import Chunk  # noqa: E402
from velm_markup.outputs import GZIP_LEVEL, ChunkForm  # noqa: E402
from velm_markup.pipeline import render  # noqa: E402
from velm_markup.readers import ReadsReader, parse_records  # noqa: E402
from velm_markup.reads import ALIGN_COLUMNS, GermlineQueriesJob, ReadsJob  # noqa: E402

READ_LENGTH = 450
MUTATION = 0.05


def simulate(g: Germline, n: int, seed: int = 0) -> list[tuple[str, str, str, str]]:
    """(read, true V allele, true J allele, true junction or '') for n reads."""
    rng = random.Random(seed)
    vs = [v for v in g.by_segment["V"] if v.locus == "IGH" and v.cys is not None]
    ds = [d for d in g.by_segment["D"] if d.locus == "IGH"]
    js = [j for j in g.by_segment["J"] if j.locus == "IGH"]

    def bases(k: int) -> str:
        return "".join(rng.choice("ACGT") for _ in range(k))

    def mutate(s: str) -> str:
        return "".join(
            rng.choice([b for b in "ACGT" if b != c]) if rng.random() < MUTATION else c for c in s
        )

    out = []
    for _ in range(n):
        v, d, j = rng.choice(vs), rng.choice(ds), rng.choice(js)
        lead = bases(rng.randint(0, 20))
        v_part = mutate(v.sequence[: len(v.sequence) - rng.randint(0, 4)])
        j_trim = rng.randint(0, 5)
        body = (
            lead
            + v_part
            + bases(rng.randint(0, 8))
            + d.sequence[rng.randint(0, 3) : len(d.sequence) - rng.randint(0, 3)]
            + bases(rng.randint(0, 8))
        )
        j_at = len(body)
        body += mutate(j.sequence[j_trim:])
        read = body + bases(max(0, READ_LENGTH - len(body)))
        # the junction: the V's Cys codon to the J's W/F codon, both whole in the read
        junction = ""
        assert v.cys is not None
        if j.motif is not None and j.motif >= j_trim and v.cys + 3 <= len(v_part):
            junction = body[len(lead) + v.cys : j_at + j.motif - j_trim + 3]
        if rng.random() < 0.5:
            read = _markup.reverse_complement(read)
        out.append((read, v.names[0], j.names[0], junction))
    return out


def write_reads(path: Path, reads: list[tuple[str, str, str, str]]) -> None:
    with gzip.open(path, "wt", compresslevel=1) as fh:
        for i, (read, *_) in enumerate(reads):
            fh.write(f">read{i}\n{read}\n")


def aligner_table(g: Germline, reads: list[tuple[str, str, str, str]]) -> list[dict[str, object]]:
    """Per aligner: microseconds per read to score its V candidates, and the share of reads
    whose true V allele (gene) is among the best."""
    from pywfa import WavefrontAligner

    aligner = reference.ReadAligner(g)
    work = []
    for read, v_true, *_ in reads:
        hits = aligner.align(read)
        counts = aligner.screen(hits.seq)
        ranked = counts.most_common(8)
        work.append((hits.seq, [aligner.v_groups[i] for i, _ in ranked], v_true))

    def parasail_scores(seq: str, cands: list) -> list[int]:
        profile = parasail.profile_create_16(seq, reference._MATRIX)
        return [
            parasail.sw_striped_profile_16(
                profile, c.sequence, reference.GAP_OPEN, reference.GAP_EXTEND
            ).score
            for c in cands
        ]

    def wfa_scores(seq: str, cands: list) -> list[int]:
        out = []
        for c in cands:
            free = len(c.sequence) // 3  # the allele may be trimmed or the read partial
            a = WavefrontAligner(
                c.sequence,
                span="ends-free",
                pattern_begin_free=free,
                pattern_end_free=free,
                text_begin_free=len(seq),
                text_end_free=len(seq),
                mismatch=4,
                gap_opening=6,
                gap_extension=2,
            )
            a.wavefront_align(seq)
            out.append(a.score)  # a penalty, written as a score of 0 or less: higher is better
        return out

    rows = []
    for name, fn in (
        ("parasail (striped SW, 16-bit)", parasail_scores),
        ("WFA2 (pywfa, ends-free)", wfa_scores),
    ):
        start = time.process_time()
        results = [fn(seq, cands) for seq, cands, _ in work]
        seconds = time.process_time() - start
        allele = gene = 0
        for (_, cands, v_true), scores in zip(work, results, strict=True):
            best = max(scores) if scores else None
            names = [n for c, s in zip(cands, scores, strict=True) if s == best for n in c.names]
            allele += v_true in names
            gene += v_true.split("*")[0] in {n.split("*")[0] for n in names}
        rows.append(
            {
                "aligner": name,
                "us_per_read": 1e6 * seconds / len(work),
                "allele": allele / len(work),
                "gene": gene / len(work),
            }
        )
    return rows


class ReferenceJob:
    """The reads job with another aligner (the test kit's): each read's QUERIES row from
    it, annotated as `annotate` annotates a table of them (scaffolds from their names)."""

    def __init__(self, g: Germline, aligner: Any) -> None:
        self.aligner = aligner(g)
        self.table = GermlineQueriesJob(g)
        self.table.bind("reads", list(ALIGN_COLUMNS))
        self.columns = self.table.columns
        self.fastq = False
        self.library_seconds = None

    def types(self) -> dict[str, str]:
        return self.table.types()

    def process(self, chunk: Chunk) -> Any:
        reads, _ = parse_records(chunk, self.fastq)
        lines = []
        for r in reads:
            seq = r.sequence.upper()
            q = self.aligner.query_row(seq)
            fields = [r.sid, seq, q.rev_comp, q.scaffold, q.qstart, q.tstart, q.qaln, q.taln]
            lines.append("\t".join([*fields, q.locus, q.v_score, q.j_score]))
        return self.table.process(Chunk(chunk.first, lines))


def make_job(g: Germline, aligner: Any = None) -> Any:
    return ReadsJob(g) if aligner is None else ReferenceJob(g, aligner)


def accuracy(
    g: Germline, path: Path, reads: list[tuple[str, str, str, str]], aligner: Any = None
) -> dict[str, float]:
    """Share of reads whose true V gene is called, whose true V allele is among the called
    (equal-best) alleles, whose true J gene is called, and whose junction is exact (of the
    reads whose junction is whole in the read)."""
    job = make_job(g, aligner)
    col = {c: k for k, c in enumerate(job.columns)}
    got: dict[str, list[str]] = {}
    with ReadsReader(str(path)) as reader:
        job.fastq = reader.fastq
        for chunk in reader.chunks(1000):
            for line in (job.process(chunk).text or "").splitlines():
                f = line.split("\t")
                got[f[col["sequence_id"]]] = f

    def genes(calls: str) -> set[str]:
        return {n.split("*")[0] for n in calls.split(",")}

    v_gene = v_allele = j_gene = junction = with_junction = 0
    for i, (_, v_true, j_true, junction_true) in enumerate(reads):
        f = got.get(f"read{i}")
        if f is None:
            continue
        v_gene += v_true.split("*")[0] in genes(f[col["v_call"]])
        v_allele += v_true in f[col["v_call"]].split(",")
        j_gene += j_true.split("*")[0] in genes(f[col["j_call"]])
        if junction_true:
            with_junction += 1
            junction += f[col["junction"]] == junction_true
    n = len(reads)
    return {
        "V gene": v_gene / n,
        "V allele among best": v_allele / n,
        "J gene": j_gene / n,
        "junction exact": junction / max(1, with_junction),
    }


def job_seconds(g: Germline, path: Path, aligner: Any = None) -> tuple[float, int, float | None]:
    """CPU seconds of this process for the reads job over the file (read, align, annotate,
    render as gzip chunks), rows, and the seconds in parasail's calls when the aligner
    clocks them."""
    job = make_job(g, aligner)
    form = ChunkForm(gzip_level=GZIP_LEVEL)  # as the command writes .tsv.gz
    start = time.process_time()
    rows = 0
    with ReadsReader(str(path)) as reader:
        job.fastq = reader.fastq
        for chunk in reader.chunks(1000):
            rows += render(job, chunk, form).rows
    seconds = time.process_time() - start
    return seconds, rows, job.library_seconds


def parasail_seconds(g: Germline, path: Path, aligner: Any = None) -> float:
    """CPU seconds the same reads spend inside parasail: record every call, replay them."""
    calls: list[tuple[Callable[..., object], tuple[object, ...]]] = []
    names = [
        "profile_create_8",
        "profile_create_16",
        "sw_striped_profile_8",
        "sw_striped_profile_16",
        "sw_scan_profile_16",
        "sw_trace_striped_16",
        "sw_trace_scan_16",
        "sw_trace_scan_profile_16",
    ]
    real = {n: getattr(parasail, n) for n in names}

    def recorder(fn: Callable[..., object]) -> Callable[..., object]:
        def call(*args: object) -> object:
            calls.append((fn, args))
            return fn(*args)

        return call

    for n in names:
        setattr(parasail, n, recorder(real[n]))
    try:
        job_seconds(g, path, aligner)
    finally:
        for n in names:
            setattr(parasail, n, real[n])
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for fn, args in calls:
            fn(*args)
        best = min(best, time.process_time() - start)
    return best


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reads", type=int, default=20_000)
    p.add_argument("--quick", action="store_true", help="2,000 reads, fewer measurements")
    args = p.parse_args(argv)
    n = 2_000 if args.quick else args.reads
    machine = f"{platform.machine()}, Python {platform.python_version()}"
    lines = [f"# Reads path benchmark\n\nMachine: {machine}; {n:,} reads.\n"]
    with tempfile.TemporaryDirectory() as tmp_text:
        tmp = Path(tmp_text)
        igh = [str(p) for p in write_germline(tmp / "igh", "human", ("IGH",)).values()]
        every = [str(p) for p in write_all_human(tmp / "all").values()]
        start = time.perf_counter()
        g_all = load_germline(every)
        load_s = time.perf_counter() - start
        start = time.perf_counter()
        native_aligner.ReadAligner(g_all)
        index_s = time.perf_counter() - start
        lines.append(
            f"Loading every human IG and TR locus ({sum(len(x.names) for x in g_all.groups)} "
            f"alleles): {load_s:.3f} s, and {index_s:.3f} s to index the V k-mers.\n"
        )
        g = load_germline(igh)
        reads = simulate(g, n)
        path = tmp / "reads.fasta.gz"
        write_reads(path, reads)

        table = aligner_table(g, reads[: min(n, 1000)])
        lines.append("| aligner | µs per read (V candidates) | true V allele among best | V gene |")
        lines.append("|---|---:|---:|---:|")
        for r in table:
            cells = (f"{r['us_per_read']:,.0f}", f"{r['allele']:.1%}", f"{r['gene']:.1%}")
            lines.append(f"| {r['aligner']} | {' | '.join(cells)} |")

        runs = [
            ("Python aligner (test kit)", reference.ReadAligner, g),
            ("this tree", None, g),
            ("this tree, every human IG and TR locus loaded", None, g_all),
        ]
        lines.append(
            "\nReads job, one core (CPU s of this process), and the time in parasail's calls"
            " (native: clocked in the run; Python: recorded, replayed alone); accuracy"
            " against the simulated truth:\n"
        )
        lines.append(
            "| aligner module | reads/s | job s | parasail s | job / aligner | V gene "
            "| V allele among best | J gene | junction exact |"
        )
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name, aligner, germline in runs:
            # the native job's fastest of three runs, each with its own clocked library
            # time: the figure least disturbed by other work on a shared machine
            repeats = 3 if aligner is None else 1
            job_s, rows, clocked = min(
                (job_seconds(germline, path, aligner) for _ in range(repeats)),
                key=lambda r: r[0],
            )
            aligner_s = (
                clocked if clocked is not None else parasail_seconds(germline, path, aligner)
            )
            acc = accuracy(germline, path, reads, aligner)
            cells = [
                f"**{rows / job_s:,.0f}**",
                f"{job_s:.2f}",
                f"{aligner_s:.2f}",
                f"**{job_s / aligner_s:.2f}x**",
                *(f"{x:.2%}" for x in acc.values()),
            ]
            lines.append(f"| {name} | {' | '.join(cells)} |")
        lines.append("")
        out = tmp / "out.tsv.gz"
        cmd = ["annotate", str(path), "--germline", *igh, "-o", str(out), "-q"]
        one = command_seconds([*cmd, "--jobs", "1"])
        two = command_seconds([*cmd, "--jobs", "2"])
        lines.append(
            f"Command (wall s, IGH set): --jobs 1 {one:.2f} s, --jobs 2 {two:.2f} s "
            f"(speed-up {one / two:.2f}x on a 2-core machine shared with other work).\n"
        )
        small = tmp / "small.fasta.gz"
        write_reads(small, reads[: n // 4])
        rss = [
            command_peak_rss(["annotate", str(src), "--germline", *every, "-o", str(out), "-q"])
            for src in (small, path)
        ]
        lines.append(
            f"Peak RSS, every human IG and TR locus loaded: {rss[0]:.0f} MiB at {n // 4:,} reads, "
            f"{rss[1]:.0f} MiB at {n:,} reads.\n"
        )
    text = "\n".join(lines)
    print(text)
    (HERE / "reads-results.md").write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
