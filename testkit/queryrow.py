"""A read's QUERIES row from its hits in plain Python: the reference the native rows
(velm_markup._reads.QueryRows) are held to, read for read.

The V and J alignments are carried over their anchor codons (the V's Cys, the J's W/F),
a gap is moved out of either codon, and the read is aligned against a scaffold named
after what builds it: the V to its last aligned base, a D region as long as the bases
between V and J (in the V's frame), the J from its first aligned base, and the C when the
read runs into it.
"""

from __future__ import annotations

import re
from dataclasses import replace
from typing import Any

from testkit.hits import Hit

# A V alignment that ends this many germline bases short of its Cys codon's end, or a J
# alignment that starts this many past its W/F codon, or fewer, is carried over the codon:
# a mutated codon and the few mutated bases beside it that end a local alignment early.
_REACH = 12
# Further short, by at most _FAR germline bases, the carried bases must be this alike
# (percent identical): a much mutated V or J loses its local alignment tens of bases
# before its anchor; a stretch less alike is not the germline's in that place.
_FAR, _FAR_ALIKE = 150, 35


def scaffold_name(v_call: str, v_end: int, np: int, j_call: str, j_start: int) -> str:
    name = f"{v_call}:{v_end}+{np}"
    return name + (f"+{j_call}:{j_start}" if j_call else "")


class _Columns:
    """Column of the k-th residue (0-based) of an alignment row, found through the row's
    few gap columns rather than column by column."""

    def __init__(self, row: str) -> None:
        self.row = row
        self.gaps: list[int] = []
        at = row.find("-")
        while at >= 0:
            self.gaps.append(at)
            at = row.find("-", at + 1)

    def of(self, k: int) -> int:
        """The column, or -1 past the row's last residue."""
        col = k
        for g in self.gaps:  # ascending: each gap before the column shifts it by one
            if g <= col:
                col += 1
            else:
                break
        return col if col < len(self.row) else -1


def _c_bridge(seq: str, j: Any, c: Any) -> tuple[str, str, int] | None:
    """The columns between the J's last aligned base and the C's first, and the C's first
    base in the scaffold, when the read runs from the J's end into the C's start with as
    many bases (at most 8) as the germline holds there (local alignments clip mismatches
    at either end), or one fewer where the C's first base is the J's last (IMGT's IGH
    C-REGIONs begin with the base the J's last codon shares at the splice); else None."""
    if c is None:
        return None
    j_seq, c_seq = j.groups[0].sequence, c.groups[0].sequence
    gap_q = c.qbeg - j.qend
    gap_t = len(j_seq) - j.tend + c.tbeg
    if not 0 <= gap_q <= 8:
        return None
    shared = gap_q == gap_t - 1 and (c.tbeg >= 1 or j.tend < len(j_seq))
    if shared and j.tbeg + 1 < len(j_seq) and j_seq[-1] == c_seq[0]:
        # the shared base once: the J's last is the C's first
        return seq[j.qend : c.qbeg], (j_seq + c_seq[1:])[j.tend : len(j_seq) - 1 + c.tbeg], 2
    if gap_q != gap_t:
        return None
    return seq[j.qend : c.qbeg], j_seq[j.tend :] + c_seq[: c.tbeg], 1


def _trim_end(hit: Hit, n: int) -> Hit:
    """The hit without its last n read bases (and the gap columns they leave at its end)."""
    qrow, trow = hit.qrow, hit.trow
    col = len(qrow)
    left = n
    while col > 0 and (left > 0 or qrow[col - 1] == "-" or trow[col - 1] == "-"):
        col -= 1
        if qrow[col] != "-":
            left -= 1
    cut_t = len(trow[col:]) - trow[col:].count("-")
    return replace(
        hit,
        qend=hit.qend - (len(qrow[col:]) - qrow[col:].count("-")),
        tend=hit.tend - cut_t,
        qrow=qrow[:col],
        trow=trow[:col],
    )


def _gap_runs(row: str) -> list[tuple[int, int]]:
    return [(m.start(), m.end()) for m in re.finditer("-+", row)]


def _in_codon(trow: str, tbeg: int, a: int, b: int, codon: int) -> bool:
    """Whether the gap in columns a..b-1 falls within the germline codon at `codon`."""
    first = tbeg + len(trow[:a]) - trow[:a].count("-")  # germline position of column a
    if trow[a] == "-":  # an insertion between germline positions first-1 and first
        return codon < first < codon + 3
    return first < codon + 3 and first + (b - a) > codon


def _shift(rows: list[str], a: int, b: int, step: int, force: bool = False) -> bool:
    """The gap run in columns a..b-1 moved one column (step -1 or 1) along its row, where
    the letters make the alignment score the same (or, forced, whatever they make); False
    where they do not, or where the run would reach the alignment's end or another gap."""
    g = 0 if rows[0][a] == "-" else 1
    gap, other = rows[g], rows[1 - g]
    new = a - 1 if step < 0 else b  # the column whose letter moves across the run
    if new <= 0 or new >= len(gap) - 1 or "-" in (gap[new], other[new]):
        return False
    if not force and other[new] != other[b - 1 if step < 0 else a]:
        return False
    run = gap[a:b]
    if step < 0:
        rows[g] = gap[: a - 1] + run + gap[a - 1] + gap[b:]
    else:
        rows[g] = gap[:a] + gap[b] + run + gap[b + 1 :]
    return True


def _gap_out(hit: Hit, codon: int | None, outward: int) -> Hit:
    """The hit with any gap inside its anchor codon moved out of it along the letters it
    sits in (a gap in a run of one letter can stand anywhere in the run): first outward
    from the junction (the V's gaps 5', the J's 3'), else inward. Where the letters let it
    go neither way, it is moved out all the same, outward first: a codon that holds a gap
    would make a junction whose ends are not the CDR3's flanking codons."""
    if codon is None or not hit.tbeg <= codon < hit.tend - 2:
        return hit
    if "-" not in hit.qrow and "-" not in hit.trow:  # most reads: no gap to move
        return hit
    for a, b in _gap_runs(hit.qrow) + _gap_runs(hit.trow):
        if not _in_codon(hit.trow, hit.tbeg, a, b, codon):
            continue
        for force in (False, True):
            for step in (outward, -outward):
                rows, x, y = [hit.qrow, hit.trow], a, b
                while _shift(rows, x, y, step, force):
                    x, y = x + step, y + step
                    if not _in_codon(rows[1], hit.tbeg, x, y, codon):
                        return replace(hit, qrow=rows[0], trow=rows[1])
    return hit


def _carry(need: int, room: int, read: str, germline: str) -> int:
    """Bases a hit is carried over to its anchor codon: within _REACH, as many as the read
    holds; further short (at most _FAR), all of them or none, and only over read bases at
    least _FAR_ALIKE % identical to the germline's."""
    if need <= 0:
        return 0
    if need <= _REACH:
        return min(need, room)
    if need > _FAR or need > room:
        return 0
    same = sum(a == b for a, b in zip(read, germline, strict=True))
    return need if 100 * same >= _FAR_ALIKE * need else 0


def _anchor(seq: str, v: Hit, j: Hit) -> tuple[Hit, Hit]:
    """V and J hits that hold their conserved codons (the V's Cys, the J's W/F) whole.

    A local alignment stops short of an anchor codon that holds a mismatch (on a much
    mutated read, of a stretch of them); the codon is defined by its germline position, so
    the alignment is carried on without gaps over the read's bases between V and J: the V
    to the Cys codon's end, the J back to its W/F codon. Where the V has taken the bases
    of the J's W/F codon (short junctions), the V gives them back, never past its Cys
    codon."""
    vg, jg = v.groups[0], j.groups[0]
    cys, motif = vg.cys, jg.motif
    if cys is not None:
        need = cys + 3 - v.tend
        read, germ = seq[v.qend : v.qend + need], vg.sequence[v.tend : v.tend + need]
        n = _carry(need, j.qbeg - v.qend, read, germ)
        if n > 0:
            v = replace(
                v,
                qend=v.qend + n,
                tend=v.tend + n,
                qrow=v.qrow + seq[v.qend : v.qend + n],
                trow=v.trow + vg.sequence[v.tend : v.tend + n],
            )
    if motif is not None and motif < j.tbeg <= motif + _REACH:
        spare = v.qend - j.qbeg + j.tbeg - motif  # V's bases the J needs back
        if spare > 0 and cys is not None and v.tbeg <= cys and v.tend > cys + 3:
            # the V's bases past its Cys codon, counted on the read
            past = len(v.trow) - _Columns(v.trow).of(cys + 2 - v.tbeg) - 1
            past_q = len(v.qrow[len(v.qrow) - past :].replace("-", "")) if past > 0 else 0
            v = _trim_end(v, min(spare, past_q))
    if motif is not None:
        need = j.tbeg - motif
        read = seq[j.qbeg - need : j.qbeg] if need > 0 else ""
        germ = jg.sequence[j.tbeg - need : j.tbeg] if need > 0 else ""
        n = _carry(need, j.qbeg - v.qend, read, germ)
        if n > 0:
            j = replace(
                j,
                qbeg=j.qbeg - n,
                tbeg=j.tbeg - n,
                qrow=seq[j.qbeg - n : j.qbeg] + j.qrow,
                trow=jg.sequence[j.tbeg - n : j.tbeg] + j.trow,
            )
    return _gap_out(v, cys, -1), _gap_out(j, motif, 1)


def query_fields(sid: str, sequence: str, hits: Any) -> list[str]:
    """The QUERIES row of an aligned read (ALIGN_COLUMNS); scaffold fields empty without V."""
    rc = "T" if hits.rev_comp else "F"
    v, j = hits.v, hits.j
    if v is None:
        return [sid, sequence, rc, "", "", "", "", "", "", "", ""]
    seq = hits.seq
    if j is not None:
        v, j = _anchor(seq, v, j)
        np = j.qbeg - v.qend
        # The D region is made one or two bases longer than the bases between V and J
        # where needed, so that the J's W/F codon falls in the V's frame on the scaffold:
        # then V and J are in frame on the read exactly when the read keeps that frame,
        # the frame of the V's first base (its codon phase).
        phase = v.groups[0].phase
        motif = j.groups[0].motif
        pad = 0 if motif is None else -(v.tend + np + motif - j.tbeg + phase) % 3
        name = scaffold_name(v.call, v.tend, np + pad, j.call, j.tbeg + 1)
        qaln = v.qrow + seq[v.qend : j.qbeg] + "-" * pad + j.qrow
        taln = v.trow + "N" * (np + pad) + j.trow
        bridge = _c_bridge(seq, j, hits.c)
        if bridge is not None:
            # the C follows the J's last base: it joins the alignment and the scaffold
            qaln += bridge[0] + hits.c.qrow
            taln += bridge[1] + hits.c.trow
            name += f"+{hits.c.call}" + (f":{bridge[2]}" if bridge[2] != 1 else "")
    else:
        name = scaffold_name(v.call, v.tend, 0, "", 1)
        qaln, taln = v.qrow, v.trow
    return [
        sid,
        sequence,
        rc,
        name,
        str(v.qbeg + 1),
        str(v.tbeg + 1),
        qaln,
        taln,
        hits.locus or "",
        str(v.score),
        str(j.score) if j is not None else "",
    ]
