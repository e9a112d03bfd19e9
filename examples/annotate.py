"""Annotate queries against a germline scaffold and write an AIRR rearrangement TSV.

    python examples/annotate.py [--data DIR] [--output PATH | --output -]

Each query comes with its gapped alignment against a scaffold: one germline
sequence holding a V gene (positions 1..v_end), a D region that belongs to no
segment, a J gene (j_start..j_end) and the start of a constant gene (after
j_end). The scaffold's reading frame starts at its position 1. For every query
the script

* carries the scaffold's region annotations (FWRs, CDRs, junction) onto the
  query (transfer_regions),
* cuts the V, J and C CIGARs and substitution lists (segment_cigars),
* measures the V, J and C identities (aln_identity),
* places the best D gene in the stretch between V and J (d_local_align),
* translates the query in the frame fixed by its V or J alignment (translate,
  detect_coding_frame when neither segment is present),

and renders one AIRR rearrangement row per query with format_rows. The module
reports misses by value, (-1, -1), -1.0 or an absent key; here they become
empty fields, as AIRR wants, and so do values that cannot be decided (a query
without a junction has no productive call).

The functions are importable: examples/scaleout.py runs the same annotation
over partitions of a larger input on a Dask cluster.
"""

from __future__ import annotations

import argparse
import re
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

import _markup

DATA = Path(__file__).resolve().parent / "data"
DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "out" / "rearrangements.tsv"

# The 14 columns every AIRR rearrangement file must carry, in schema order.
REQUIRED_COLUMNS = (
    "sequence_id", "sequence", "rev_comp", "productive",
    "v_call", "d_call", "j_call",
    "sequence_alignment", "germline_alignment",
    "junction", "junction_aa",
    "v_cigar", "d_cigar", "j_cigar",
)
REGION_NAMES = ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4")
SEGMENTS = ("v", "d", "j", "c")

COLUMNS: tuple[str, ...] = (
    REQUIRED_COLUMNS
    + ("c_call", "c_cigar", "locus", "sequence_aa", "vj_in_frame", "stop_codon",
       "junction_length", "d_score")
    + tuple(f"{s}_identity" for s in SEGMENTS)
    + tuple(f"{s}_{what}_{end}" for s in SEGMENTS
            for what in ("sequence", "germline") for end in ("start", "end"))
    + tuple(f"{r}{suffix}" for r in REGION_NAMES for suffix in ("", "_aa", "_start", "_end"))
    # Not AIRR fields: the substitution lists, e.g. "A12G,C40T".
    + ("v_mutations", "j_mutations")
)

# Fixed column order of the query table; partitions of it carry no header.
QUERY_COLUMNS = ("sequence_id", "sequence", "rev_comp", "scaffold", "qstart", "tstart", "qaln", "taln")

# A D gene must score at least this much (+1 match, -1 mismatch) to be called:
# shorter hits turn up by chance in a junction of this length.
D_MIN_SCORE = 8

_CIGAR_OP = re.compile(r"(\d+)([SNMID])")


@dataclass(frozen=True)
class Region:
    name: str
    start: int  # 1-based closed scaffold positions
    end: int


@dataclass(frozen=True)
class Scaffold:
    name: str
    locus: str
    v_call: str
    j_call: str
    c_call: str
    v_end: int
    j_start: int
    j_end: int
    sequence: str
    regions: tuple[Region, ...]


@dataclass(frozen=True)
class Reference:
    scaffolds: Mapping[str, Scaffold]
    d_genes: tuple[tuple[str, str], ...]  # (name, sequence), in call order of preference


@dataclass(frozen=True)
class Query:
    sequence_id: str
    sequence: str  # as read; the alignment is against its reverse complement if rev_comp
    rev_comp: bool
    scaffold: str
    qstart: int  # 1-based query position of the first query residue of qaln
    tstart: int  # 1-based scaffold position of the first target residue of taln
    qaln: str
    taln: str


# ---------------------------------------------------------------- input

def _read_tsv(path: Path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8", newline="") as fh:
        header = fh.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"), strict=True))
                for line in fh if line.strip()]


def _read_fasta(path: Path) -> list[tuple[str, str]]:
    entries: list[tuple[str, list[str]]] = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            line = line.strip()
            if line.startswith(">"):
                entries.append((line[1:].split()[0], []))
            elif line:
                entries[-1][1].append(line)
    return [(name, "".join(parts)) for name, parts in entries]


def load_reference(data_dir: Path = DATA) -> Reference:
    regions: dict[str, list[Region]] = {}
    for row in _read_tsv(data_dir / "regions.tsv"):
        regions.setdefault(row["scaffold"], []).append(
            Region(row["region"], int(row["start"]), int(row["end"])))
    scaffolds = {}
    for row in _read_tsv(data_dir / "scaffolds.tsv"):
        scaffolds[row["scaffold"]] = Scaffold(
            name=row["scaffold"], locus=row["locus"],
            v_call=row["v_call"], j_call=row["j_call"], c_call=row["c_call"],
            v_end=int(row["v_end"]), j_start=int(row["j_start"]), j_end=int(row["j_end"]),
            sequence=row["sequence"],
            regions=tuple(regions.get(row["scaffold"], ())))
    return Reference(scaffolds, tuple(_read_fasta(data_dir / "d_genes.fasta")))


def parse_query(fields: Sequence[str]) -> Query:
    if len(fields) != len(QUERY_COLUMNS):
        raise ValueError(f"query line has {len(fields)} fields, expected {len(QUERY_COLUMNS)}")
    sid, seq, rev_comp, scaffold, qstart, tstart, qaln, taln = fields
    if rev_comp not in ("T", "F"):
        raise ValueError(f"{sid}: rev_comp must be T or F, not {rev_comp!r}")
    return Query(sid, seq, rev_comp == "T", scaffold, int(qstart), int(tstart), qaln, taln)


def query_line(q: Query) -> str:
    return "\t".join((q.sequence_id, q.sequence, "T" if q.rev_comp else "F", q.scaffold,
                      str(q.qstart), str(q.tstart), q.qaln, q.taln)) + "\n"


def load_queries(path: Path) -> list[Query]:
    with open(path, encoding="utf-8", newline="") as fh:
        header = tuple(fh.readline().rstrip("\n").split("\t"))
        if header != QUERY_COLUMNS:
            raise ValueError(f"{path}: header must be {' '.join(QUERY_COLUMNS)}")
        return [parse_query(line.rstrip("\n").split("\t")) for line in fh if line.strip()]


# ---------------------------------------------------------------- annotation

@dataclass(frozen=True)
class _Segment:
    seq_start: int  # 1-based closed query positions
    seq_end: int
    germ_start: int  # 1-based closed positions within the gene
    germ_end: int
    anchor: tuple[int, int] | None  # (query, gene) positions of the first aligned column


def _segment_from_cigar(cigar: str) -> _Segment:
    ops = [(int(n), op) for n, op in _CIGAR_OP.findall(cigar)]
    lead = ops.pop(0)[0] if ops[0][1] == "S" else 0
    skip = ops.pop(0)[0] if ops and ops[0][1] == "N" else 0
    if ops and ops[-1][1] == "S":
        ops.pop()
    q, g = lead + 1, skip + 1
    anchor = None
    for n, op in ops:
        if op == "M":
            anchor = (q, g)
            break
        q += n if op == "I" else 0
        g += n if op == "D" else 0
    in_query = sum(n for n, op in ops if op in "MI")
    in_germline = sum(n for n, op in ops if op in "MD")
    return _Segment(lead + 1, lead + in_query, skip + 1, skip + in_germline, anchor)


def _check_row(what: str, sid: str, row: str, text: str, start: int) -> None:
    """The gapless alignment row must spell `text` from the 1-based `start` on."""
    residues = row.replace("-", "")
    if start < 1:
        raise ValueError(f"{sid}: {what} start {start} is below 1")
    agree = _markup.common_prefix(residues, text[start - 1:])
    if agree != len(residues):
        raise ValueError(f"{sid}: {what} row departs from its sequence at position {start + agree}")


def _frame(query_pos: int, scaffold_pos: int) -> int:
    # Scaffold codons start at its position 1; for an aligned column this is
    # the 0-based offset of the first query codon in step with them.
    return (query_pos - scaffold_pos) % 3


def annotate(query: Query, ref: Reference) -> dict[str, object]:
    """One rearrangement as Python values; None marks a field with no value."""
    scaf = ref.scaffolds[query.scaffold]
    seq = _markup.reverse_complement(query.sequence) if query.rev_comp else query.sequence
    if not seq.isascii():
        # The module counts bytes: coordinates equal characters only for ASCII.
        raise ValueError(f"{query.sequence_id}: sequence is not ASCII")
    qaln, taln = query.qaln, query.taln
    if len(qaln) != len(taln):
        raise ValueError(f"{query.sequence_id}: alignment rows differ in length")
    _check_row("query", query.sequence_id, qaln, seq, query.qstart)
    _check_row("target", query.sequence_id, taln, scaf.sequence, query.tstart)

    rec: dict[str, object] = dict.fromkeys(COLUMNS)
    rec.update(
        sequence_id=query.sequence_id, sequence=query.sequence, rev_comp=query.rev_comp,
        locus=scaf.locus, sequence_alignment=qaln, germline_alignment=taln)

    # V, J and C: CIGARs, coordinates, identities, substitutions.
    cig = _markup.segment_cigars(qaln, taln, query.qstart, query.tstart, len(seq),
                                 scaf.v_end, scaf.j_start, scaf.j_end)
    gene_ranges = {"v": (1, scaf.v_end), "j": (scaf.j_start, scaf.j_end),
                   "c": (scaf.j_end + 1, len(scaf.sequence))}
    calls = {"v": scaf.v_call, "j": scaf.j_call, "c": scaf.c_call}
    segs: dict[str, _Segment] = {}
    for s, (lo, hi) in gene_ranges.items():
        cigar = cig.get(f"{s}_cigar")
        if cigar is None:  # the segment holds no query residue
            continue
        seg = segs[s] = _segment_from_cigar(cigar)
        identity = _markup.aln_identity(qaln, taln, query.tstart, lo, hi)
        rec.update({
            f"{s}_call": calls[s], f"{s}_cigar": cigar,
            f"{s}_identity": None if identity < 0 else identity,
            f"{s}_sequence_start": seg.seq_start, f"{s}_sequence_end": seg.seq_end,
            f"{s}_germline_start": seg.germ_start, f"{s}_germline_end": seg.germ_end,
        })
    rec["v_mutations"] = cig.get("v_mutations")
    rec["j_mutations"] = cig.get("j_mutations")

    # D: the best gapless hit of any D gene between the V and J alignments.
    lo = segs["v"].seq_end if "v" in segs else 0
    hi = segs["j"].seq_start - 1 if "j" in segs else len(seq)
    interior = seq[lo:hi]
    best: tuple[int, str, tuple[int, int, int, int, int]] | None = None
    for name, dseq in ref.d_genes:
        hit = _markup.d_local_align(interior, dseq)
        if hit[0] >= D_MIN_SCORE and (best is None or hit[0] > best[0]):
            best = (hit[0], name, hit)
    if best is not None:
        score, name, (_, i_start, i_end, d_start, d_end) = best
        length = i_end - i_start + 1
        s_start, s_end = lo + i_start + 1, lo + i_end + 1
        lead, trail = s_start - 1, len(seq) - s_end
        rec.update(
            d_call=name, d_score=score, d_identity=(score + length) // 2 / length,
            d_sequence_start=s_start, d_sequence_end=s_end,
            d_germline_start=d_start + 1, d_germline_end=d_end + 1,
            d_cigar=(f"{lead}S" if lead else "") + (f"{d_start}N" if d_start else "")
            + f"{length}M" + (f"{trail}S" if trail else ""))

    # Regions: only those the alignment spans from end to end are reported.
    t_last = query.tstart + len(taln) - taln.count("-") - 1
    regions = scaf.regions
    placed = _markup.transfer_regions(qaln, taln, query.qstart, query.tstart,
                                      [r.start for r in regions], [r.end for r in regions])
    for region, (q_start, q_end) in zip(regions, placed):
        if q_start < 0 or region.start < query.tstart or region.end > t_last:
            continue
        nt = seq[q_start - 1:q_end]
        fields = {region.name: nt, f"{region.name}_aa": _markup.translate(nt),
                  f"{region.name}_start": q_start, f"{region.name}_end": q_end}
        # AIRR has no junction_start or junction_end: keep only known columns.
        rec.update((k, v) for k, v in fields.items() if k in rec)
    if rec["junction"] is not None:
        rec["junction_length"] = len(str(rec["junction"]))

    # Translation in the frame of the V (else J) alignment.
    frame_of = {}
    for s in ("v", "j"):
        anchor = segs[s].anchor if s in segs else None
        if anchor is not None:
            frame_of[s] = _frame(anchor[0], gene_ranges[s][0] + anchor[1] - 1)
    frame = next(iter(frame_of.values()), None)
    if frame is None:
        frame = _markup.detect_coding_frame(seq)
    rec["sequence_aa"] = _markup.translate(seq, frame)
    first = query.qstart - 1  # 0-based span of the aligned query residues
    last = first + len(qaln) - qaln.count("-")
    first += (frame - first) % 3
    rec["stop_codon"] = "*" in _markup.translate(seq[first:last])
    if len(frame_of) == 2:
        rec["vj_in_frame"] = frame_of["v"] == frame_of["j"]
        if rec["junction"] is not None:
            rec["productive"] = (rec["vj_in_frame"] and not rec["stop_codon"]
                                 and len(str(rec["junction"])) % 3 == 0)
    return rec


# ---------------------------------------------------------------- output

def airr_text(value: object) -> str | None:
    """AIRR text of one value: T/F for booleans, None for an empty field."""
    if value is None:
        return None
    if isinstance(value, bool):
        return "T" if value else "F"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        if "\t" in value or "\n" in value or "\r" in value:
            # format_rows copies text unchanged; a TAB or newline would break the row.
            raise ValueError(f"value holds a TAB or line break: {value!r}")
        return value
    raise TypeError(f"no AIRR text for {type(value).__name__}")


def airr_fields(rec: Mapping[str, object]) -> dict[str, str | None]:
    return {k: airr_text(v) for k, v in rec.items()}


def header() -> str:
    return "\t".join(COLUMNS) + "\n"


def render(queries: Iterable[Query], ref: Reference) -> str:
    """TSV data rows (no header) of the given queries, in order."""
    return _markup.format_rows([airr_fields(annotate(q, ref)) for q in queries], COLUMNS)


def render_lines(lines: Iterable[str], ref: Reference) -> list[str]:
    """Rows of a partition of a query table given as raw lines; the header line is skipped."""
    queries = [parse_query(line.rstrip("\n").split("\t")) for line in lines
               if line.strip() and not line.startswith(QUERY_COLUMNS[0] + "\t")]
    return [render(queries, ref)]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DATA,
                        help="folder with scaffolds.tsv, regions.tsv, d_genes.fasta, queries.tsv")
    parser.add_argument("--queries", type=Path, help="query table (default: DATA/queries.tsv)")
    parser.add_argument("--output", "-o", default=str(DEFAULT_OUTPUT),
                        help="AIRR TSV to write, '-' for stdout (default: %(default)s)")
    args = parser.parse_args(argv)

    ref = load_reference(args.data)
    queries = load_queries(args.queries or args.data / "queries.tsv")
    text = header() + render(queries, ref)
    if args.output == "-":
        sys.stdout.write(text)
        return 0
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "w", encoding="utf-8", newline="") as fh:
        fh.write(text)
    print(f"wrote {len(queries)} rearrangements to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
