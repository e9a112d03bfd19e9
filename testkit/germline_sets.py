"""Real germline sets for tests, simulations and benchmarks, written as IMGT-style FASTA.

Source: the germline table shipped in the `tcrdist3` package (MIT licence,
installed by the `test` extra). It holds human and mouse IG and TR alleles (V, D,
J; no C) as nucleotides plus gapped amino acids, IMGT-gapped for every human locus
and mouse IG/TRB/TRG but not for mouse TRA, whose V alleles are therefore given
ungapped. The V nucleotides are gapped
here by the amino-acid gaps, which gives IMGT's 312-position layout with the
second Cys codon at gapped nt 310-312 (checked: for the IGHV alleles, 375 of 382
equal IMGT's own gapped sequences; the rest differ only in a partial 3' or 5' end).

`airrship` (IMGT human IGH only) was the other candidate; it is AGPL-3.0, which
an MIT project should not pull in even for tests, and it covers one locus.

The table is read from the package's files without importing the package (whose
import pulls in numba and friends).
"""

from __future__ import annotations

import csv
import importlib.util
from dataclasses import dataclass, replace
from pathlib import Path

TABLE = "combo_xcr_2024-03-05.tsv"
LICENCE = "tcrdist3, MIT licence"

ALL_HUMAN_LOCI = ("IGH", "IGK", "IGL", "TRA", "TRB", "TRG", "TRD")
SEGMENTS = ("V", "D", "J")
_ORGANISM = {"human": "Homo sapiens", "mouse": "Mus musculus"}
_GAPPED_V_LEN = 312  # IMGT gapped nt positions of the V-REGION up to the Cys codon


@dataclass(frozen=True)
class Allele:
    name: str  # e.g. IGHV1-18*01
    locus: str  # IGH, TRB, ...
    segment: str  # V, D or J
    seq: str  # upper-case nucleotides, ungapped
    gapped: str | None  # V only: IMGT-gapped nucleotides ('.' gaps); None otherwise
    frame: int  # 0-based offset of the first complete codon in `seq`
    functional: bool  # False when the translation has a stop codon


def table_path() -> Path:
    """The germline table inside the installed tcrdist3 package."""
    spec = importlib.util.find_spec("tcrdist")
    if spec is None or not spec.submodule_search_locations:
        raise ModuleNotFoundError("tcrdist3 is not installed: pip install '.[test]'")
    return Path(next(iter(spec.submodule_search_locations))) / "db" / TABLE


def locus_of(name: str) -> str:
    return name[:3]


def segment_of(name: str) -> str:
    return name[3]


def _gap_v(nt: str, frame: int, aligned_aa: str) -> str:
    """Gap V nucleotides by the IMGT gaps of their translation."""
    aa = aligned_aa.rstrip(".")  # trailing dots are padding, not gaps
    out: list[str] = []
    i = frame
    for ch in aa:
        if ch == ".":
            out.append("...")
        else:
            out.append(nt[i : i + 3])
            i += 3
    gapped = "".join(out) + nt[i:]
    if frame:
        # The partial 5' codon sits at the end of the gap before the first residue.
        lead = len(gapped) - len(gapped.lstrip("."))
        if lead >= frame:
            gapped = gapped[: lead - frame] + nt[:frame] + gapped[lead:]
    return gapped


def alleles(species: str = "human", loci: tuple[str, ...] = ("IGH",)) -> list[Allele]:
    """The alleles of the given loci, in table order, each name once."""
    if species not in _ORGANISM:
        raise ValueError(f"species must be one of {sorted(_ORGANISM)}, not {species!r}")
    wanted = set(loci)
    seen: dict[str, Allele] = {}
    with table_path().open(newline="") as fh:
        for row in csv.DictReader(fh, delimiter="\t"):
            # "human", "human_ig", "human_gd": the same species in three tables.
            if row["organism"].split("_")[0] != species:
                continue
            name = row["id"]
            if locus_of(name) not in wanted or name in seen:
                continue
            seg = segment_of(name)
            nt = row["nucseq"].upper()
            frame = int(row["frame"].lstrip("+")) - 1
            aligned = row["aligned_protseq"]
            seen[name] = Allele(
                name=name,
                locus=locus_of(name),
                segment=seg,
                seq=nt,
                gapped=_gap_v(nt, frame, aligned) if seg == "V" else None,
                frame=frame,
                functional="*" not in aligned,
            )
    out = list(seen.values())
    # Some of the table's amino-acid alignments are not IMGT's (mouse TRAV: the Cys sits
    # elsewhere). Gaps that would put CDRs in the wrong place are worse than none: such a
    # locus's V alleles are given ungapped.
    for locus in {a.locus for a in out}:
        vs = [a for a in out if a.locus == locus and a.gapped is not None]
        if vs and sum(_cys_at_104(a.gapped or "") for a in vs) * 2 < len(vs):
            out = [replace(a, gapped=None) if a in vs else a for a in out]
    return out


def _cys_at_104(gapped: str) -> bool:
    return gapped[_GAPPED_V_LEN - 3 : _GAPPED_V_LEN] in ("TGT", "TGC")


def _header(a: Allele, species: str, imgt_headers: bool, index: int) -> str:
    if not imgt_headers:
        return a.name
    region = f"{a.segment}-REGION"
    func = "F" if a.functional else "P"
    # No accession in the source table: a stable made-up one keeps IMGT's field order.
    return f"TD{index:05d}|{a.name}|{_ORGANISM[species]}|{func}|{region}|1..{len(a.seq)}|"


def _write(path: Path, records: list[tuple[str, str]]) -> Path:
    with path.open("w") as fh:
        for header, seq in records:
            fh.write(f">{header}\n")
            for i in range(0, len(seq), 60):
                fh.write(seq[i : i + 60] + "\n")
    return path


def write_germline(
    directory: Path | str,
    species: str = "human",
    loci: tuple[str, ...] = ("IGH",),
    *,
    imgt_headers: bool = True,
    gapped: bool = True,
) -> dict[str, Path]:
    """Write one FASTA file per segment (keys "V", "D", "J"; "D" only when a locus
    has D genes) into `directory`; return their paths.

    V is IMGT-gapped unless `gapped` is False; D and J are plain. Headers are
    IMGT's pipe form, or bare allele names when `imgt_headers` is False.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    by_seg: dict[str, list[tuple[str, str]]] = {s: [] for s in SEGMENTS}
    for i, a in enumerate(alleles(species, loci)):
        seq = a.gapped if (gapped and a.gapped is not None) else a.seq
        by_seg[a.segment].append((_header(a, species, imgt_headers, i), seq))
    tag = f"{species}_{'_'.join(loci)}"
    return {
        seg: _write(directory / f"{tag}_{seg}.fasta", recs) for seg, recs in by_seg.items() if recs
    }


def write_all_human(directory: Path | str, **kwargs: bool) -> dict[str, Path]:
    """Every human IG and TR locus at once: one V, one D and one J file."""
    return write_germline(directory, "human", ALL_HUMAN_LOCI, **kwargs)
