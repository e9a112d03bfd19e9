"""Our annotation of real files' sequences against the calls of the tools that wrote them.

    python bench/realfiles.py [--velm PATH] [--workdir DIR]

Every row's `sequence` of the real AIRR files in bench/data/ (see its README for
their sources and licences) is written to one FASTA file and annotated by
`velm-markup annotate READS --germline ...` (a subprocess) against every human
IG and TR locus at once (testkit.germline_sets: tcrdist3's alleles), so each read
gets its locus from its best V, as a user with a mixed file would run it.

Per file and in total:
- V allele agreement: one of the file's V alleles is among our equal-best alleles;
- V gene agreement: the same at gene level (the name before '*');
- J gene agreement, likewise;
- junction exact: our junction equals the file's (case aside).

Every disagreement is listed with a class found from the evidence:
- file's V allele is missing from our set;
- file's call renamed from another locus (the same gene and allele number as
  ours under another locus's name, as some test data do);
- file's call is on another locus than the sequence (our V and junction found
  elsewhere, the file's allele aligns far worse);
- file's allele is worse over the read than ours (local alignment score of the
  read against each germline allele): the file's own fault, or another set version;
- tie we did not list (the file's allele scores as well as ours): ours;
- ours missed a better allele: ours;
- junction: ours empty, the file's empty, the file's junction not in its own
  sequence, the file's junction_aa not its junction's translation, or the two
  junctions differ (which one starts at a Cys codon and ends at a W/F codon).
"""

from __future__ import annotations

import argparse
import csv
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # testkit is not installed

from testkit import germline_sets, simulate  # noqa: E402

FILES = [
    "rearrangement-example.tsv",
    "good-rearrangement.tsv",
    "scirpy-tra.tsv",
    "scirpy-trb.tsv",
]
CYS = ("TGT", "TGC")
W_F = ("TGG", "TTT", "TTC")

csv.field_size_limit(1 << 30)


def gene(allele: str) -> str:
    return allele.split("*")[0]


def calls(cell: str | None) -> list[str]:
    return [c.strip() for c in (cell or "").split(",") if c.strip()]


def read_tsv(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


class Scorer:
    """Local alignment score of a read against a germline allele, best strand."""

    def __init__(self, seqs: dict[str, str]) -> None:
        from Bio import Align  # bench extra

        self.seqs = seqs
        self.al = Align.PairwiseAligner(
            mode="local",
            match_score=1,
            mismatch_score=-1,
            open_gap_score=-4,
            extend_gap_score=-1,
        )

    def __call__(self, read: str, allele: str) -> float | None:
        germ = self.seqs.get(allele)
        if germ is None:
            return None
        read = read.upper().replace("N", "")
        return max(self.al.score(read, germ), self.al.score(simulate.revcomp(read), germ))


def junction_class(row: dict[str, str], ours: dict[str, str]) -> str:
    fj, oj = (row.get("junction") or "").upper(), (ours.get("junction") or "").upper()
    seq = (row.get("sequence") or "").upper()
    if not oj:
        return "junction: ours empty"
    if not fj:
        return "junction: the file gives none"
    if fj not in seq and fj not in simulate.revcomp(seq):
        return "junction: the file's is not in its own sequence"
    faa = (row.get("junction_aa") or "").upper()
    if faa and faa != simulate.translate(fj):
        return "junction: the file's junction_aa is not its junction's translation"

    def anchored(j: str) -> bool:
        return j[:3] in CYS and j[-3:] in W_F and len(j) % 3 == 0

    if anchored(oj) and not anchored(fj):
        return "junction: the file's is not anchored at Cys and W/F (file's fault)"
    if anchored(fj) and not anchored(oj):
        return "junction: ours is not anchored at Cys and W/F (ours)"
    return "junction: both anchored, different boundaries"


def v_class(row: dict[str, str], ours: dict[str, str], names: set[str], score: Scorer) -> str:
    file_v, our_v = calls(row.get("v_call")), calls(ours.get("v_call"))
    if not our_v:
        return "V: ours empty"
    missing = [a for a in file_v if a not in names]
    if missing and len(missing) == len(file_v):
        # Test data sometimes renames one locus's calls as another's (IGHV3-33 as TRAV3-33).
        ours_tail = {a[3:] for a in our_v}
        if any(a[3:] in ours_tail and a[:3] != ours.get("locus") for a in file_v):
            return f"V: file's call renamed from another locus [{file_v[0]}; ours {our_v[0]}]"
        return f"V: file's allele missing from our set [{', '.join(missing)}]"
    seq = row.get("sequence") or ""
    fs = max((score(seq, a) or 0.0) for a in file_v if a in names)
    os_ = max((score(seq, a) or 0.0) for a in our_v)
    detail = f" [score file {fs:g}, ours {os_:g}]"
    if germline_sets.locus_of(file_v[0]) != (ours.get("locus") or our_v[0][:3]):
        return "V: file's call is on another locus than the sequence" + detail
    if fs < os_:
        return (
            "V: file's allele worse over the read than ours (file's fault or set version)" + detail
        )
    if fs == os_:
        return "V: tie we did not list (ours)" + detail
    return "V: ours missed a better allele (ours)" + detail


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    default_velm = shutil.which("velm-markup", path=str(Path(sys.executable).parent))
    p.add_argument("--velm", default=default_velm or "velm-markup")
    p.add_argument("--workdir", type=Path)
    p.add_argument("--data", type=Path, default=HERE / "data")
    args = p.parse_args()

    work = args.workdir or Path(tempfile.mkdtemp(prefix="velm-realfiles-"))
    work.mkdir(parents=True, exist_ok=True)
    germline = germline_sets.write_all_human(work / "germline")
    alleles = germline_sets.alleles("human", germline_sets.ALL_HUMAN_LOCI)
    names = {a.name for a in alleles}
    score = Scorer({a.name: a.seq for a in alleles})

    rows: dict[str, tuple[str, dict[str, str]]] = {}
    fasta = work / "reads.fasta"
    with fasta.open("w") as fh:
        for f in FILES:
            for i, row in enumerate(read_tsv(args.data / f)):
                rid = f"{Path(f).stem}:{i}:{row['sequence_id']}"
                rows[rid] = (f, row)
                fh.write(f">{rid}\n{row['sequence']}\n")
    out = work / "out.tsv"
    germ = [str(germline[k]) for k in ("V", "D", "J")]
    cmd = [args.velm, "annotate", str(fasta), "--germline", *germ, "-o", str(out), "-q"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0 or not out.exists():
        sys.stderr.write(f"{' '.join(cmd)}\nexit {proc.returncode}\n{proc.stderr[-3000:]}\n")
        raise SystemExit("annotate failed")
    ours_by_id = {r["sequence_id"]: r for r in read_tsv(out)}

    measures = ["V allele", "V gene", "J gene", "junction exact"]
    tally: dict[str, Counter[str]] = {}
    classes: Counter[str] = Counter()
    listing = []
    verdicts: dict[str, dict[str, bool]] = {}
    outside: set[str] = set()
    for rid, (f, row) in rows.items():
        t = tally.setdefault(f, Counter())
        t["rows"] += 1
        ours = ours_by_id.get(rid)
        if ours is None:
            classes["row missing from our output (ours)"] += 1
            listing.append((f, rid, "row missing from our output (ours)"))
            continue
        fv, ov = set(calls(row.get("v_call"))), set(calls(ours.get("v_call")))
        fj, oj = set(calls(row.get("j_call"))), set(calls(ours.get("j_call")))
        ok = {
            "V allele": bool(fv & ov),
            "V gene": bool({gene(a) for a in fv} & {gene(a) for a in ov}),
            "J gene": bool({gene(a) for a in fj} & {gene(a) for a in oj}),
            "junction exact": (row.get("junction") or "").upper()
            == (ours.get("junction") or "").upper(),
        }
        t.update(m for m, good in ok.items() if good)
        verdicts[rid] = ok
        why = []
        if not ok["V allele"]:
            why.append(v_class(row, ours, names, score))
        if not ok["junction exact"]:
            why.append(junction_class(row, ours))
        if why and why[0].startswith(("V: file's allele missing", "V: file's call renamed")):
            t["outside our set"] += 1
            outside.add(rid)
        for w in why:
            classes[w.split(" [")[0]] += 1
            listing.append(
                (
                    f,
                    rid,
                    f"{w}; file V {row.get('v_call')} J {row.get('j_call')} "
                    f"junction {row.get('junction')}; ours V {ours.get('v_call')} "
                    f"J {ours.get('j_call')} junction {ours.get('junction')}",
                )
            )

    total: Counter[str] = Counter()
    print("| file | rows | " + " | ".join(measures) + " |")
    print("|---|---:|" + "---:|" * len(measures))
    for f in FILES:
        t = tally.get(f, Counter())
        total.update(t)
        cells = [f"{100 * t[m] / t['rows']:.1f} % ({t[m]})" for m in measures]
        print(f"| {f} | {t['rows']} | " + " | ".join(cells) + " |")
    cells = [f"{100 * total[m] / total['rows']:.1f} % ({total[m]})" for m in measures]
    print(f"| all | {total['rows']} | " + " | ".join(cells) + " |")
    # The same without the rows whose V call our set cannot hold (missing or renamed).
    held = total["rows"] - total["outside our set"]
    inside: Counter[str] = Counter()
    for rid, ok in verdicts.items():
        if rid not in outside:
            inside.update(m for m, good in ok.items() if good)
    cells = [f"{100 * inside[m] / held:.1f} % ({inside[m]})" for m in measures]
    print(f"| all, V call in our set | {held} | " + " | ".join(cells) + " |")
    print("\nDisagreement classes:")
    for c, n in classes.most_common():
        print(f"- {n} x {c}")
    print("\nEvery disagreement:")
    for _f, rid, w in listing:
        print(f"- {rid}: {w}")
    if args.workdir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
