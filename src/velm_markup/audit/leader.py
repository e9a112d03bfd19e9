"""Germline rows that start at the V's leader (or 5' UTR) and hold each gene whole.

Some single-cell tools write `sequence_alignment` as the whole `sequence` and
`germline_alignment` as the germline genes one after the other, the V from its leader's
start codon, with no gap in either row: the two rows differ in length and are not one
alignment. Each segment's letters still stand whole in the germline row, so each is read
on its own: its query letters (`sequence` between its coordinates) are laid on the germline
letters where its k-mers find them, by the file's CIGAR (the germline row gives no columns
of its own). That checks each CIGAR's clips and indels against the letters, gives its
identity, and, with the V's conserved Cys codon found in the V's frame from the leader's
start codon, the junction and the frame calls.
"""

from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass

from ..alignment import Rows
from .cigar import SWAP
from .fields import ROWS_LENGTH_DIFFER, TOOL_DEPENDENT
from .realign import MIN_GAIN, replay
from .regions import RegionChecks, _j_anchor
from .segments import SegmentChecks

GERMLINE_FROM_LEADER = "germline_from_leader"
K = 12  # letters of the k-mers that find a segment in the germline row
_OP = re.compile(r"(\d+)([MID])")
_CYS = ("TGT", "TGC")
CYS_WINDOW = 33  # the Cys codon sits 6 to 12 bases before a V's end; alignments stop short
J_REACH = 15  # germline letters of a J before its alignment where its codon is looked for


@dataclass(frozen=True)
class Laid:
    """A segment's letters laid on the germline row: its own rows, its first `sequence`
    position, and the germline row's index of its first and past its last germline letter."""

    rows: Rows
    start: int
    g_first: int
    g_end: int


def _runs(body: str) -> list[tuple[str, int, int, int]]:
    """(op, count, query offset, germline offset) of each operation of a CIGAR body."""
    out, qi, gi = [], 0, 0
    for count, op in _OP.findall(body):
        n = int(count)
        out.append((op, n, qi, gi))
        qi += n if op in "MI" else 0
        gi += n if op in "MD" else 0
    return out


def _anchor(query: str, germline: str, body: str, lo: int, hi: int) -> int | None:
    """Germline-row index of the alignment's first germline letter, voted by the query's
    k-mers found in germline[lo:hi]; None without a clear vote."""
    votes: Counter[int] = Counter()
    for op, n, qi, gi in _runs(body):
        if op != "M":
            continue
        # A V's k-mers step by K; a short segment's slide, so that a mutation or two
        # leaves some whole.
        for i in range(0, n - K + 1, K if n >= 100 else 1):
            at = germline.find(query[qi + i : qi + i + K], lo, hi)
            if at >= 0:
                votes[at - gi - i] += 1
    if not votes:
        return None
    (best, n), *rest = votes.most_common(2) + [(0, 0)]
    return best if n > rest[0][1] and best >= 0 else None


def lay(query: str, germline: str, body: str, g0: int) -> Rows | None:
    """The rows of a CIGAR body (M, I, D) laid over query letters and germline letters from
    index g0; None when it runs past either."""
    q, t = [], []
    for op, n, qi, gi in _runs(body):
        if op == "M":
            q.append(query[qi : qi + n])
            t.append(germline[g0 + gi : g0 + gi + n])
        elif op == "I":
            q.append(query[qi : qi + n])
            t.append("-" * n)
        else:
            q.append("-" * n)
            t.append(germline[g0 + gi : g0 + gi + n])
    qaln, taln = "".join(q), "".join(t)
    if len(qaln) != len(taln) or qaln.replace("-", "") != query:
        return None
    return Rows(qaln, taln, taln, 0, 0, query)


class LeaderRows(SegmentChecks, RegionChecks):
    """Rows whose germline row holds the genes whole from the V's leader on."""

    leader = False  # the row was read this way (a file-level finding)

    def _from_leader(self, seq: str, junction: str) -> None:
        germline = self.get("germline_alignment").upper()
        if not germline.isascii() or "-" in germline or "." in germline:
            return
        v = self._laid("v", seq, germline, 0, len(germline))
        cig = self.file_cigars.get("v")
        if v is None or cig is None:
            return
        origin = v.g_first - cig.lead_n - cig.lead_d  # the V gene's first letter in the row
        if origin < 0 or germline[origin : origin + 3] != "ATG":
            return  # not a leader's start codon: not rows of this kind
        self.leader = True
        self.unusable.remove(("germline_alignment", ROWS_LENGTH_DIFFER))
        laid = {"v": v}
        j = self._laid("j", seq, germline, v.g_end, len(germline))
        if j is not None:
            laid["j"] = j
            c = self._laid("c", seq, germline, j.g_end, len(germline))
            if c is not None:
                laid["c"] = c
            d = self._laid("d", seq, germline, v.g_end, j.g_first)
            if d is not None:
                laid["d"] = d
        for s, p in laid.items():
            self._segment(s, p.rows, 0, len(p.rows.qaln), p.start, cig.lead_n + 1)
        if "d" not in laid and (self.get("d_call") or self.coords["d_sequence_start"]):
            for field in ("d_cigar", "d_identity"):
                self.cannot(field, TOOL_DEPENDENT)
        if j is not None and junction:
            self._leader_frame(seq, germline, origin, v, j, junction)

    def _laid(self, s: str, seq: str, germline: str, lo: int, hi: int) -> Laid | None:
        """Segment s laid on the germline row between lo and hi; a CIGAR whose I and D,
        swapped, lay its letters clearly better is `cigar_indel_swapped`."""
        cig = self.file_cigars.get(s)
        start, end = self.coords[f"{s}_sequence_start"], self.coords[f"{s}_sequence_end"]
        if cig is None or start is None or end is None or not 1 <= start <= end <= len(seq):
            return None
        query = seq[start - 1 : end].upper()
        if len(query) != cig.query_letters() or len(query) < K:
            return None
        g0 = _anchor(query, germline, cig.body, lo, hi)
        if g0 is None:
            return None
        rows = lay(query, germline, cig.body, g0)
        if rows is None:
            return None
        if "I" in cig.body or "D" in cig.body:
            swapped = cig.body.translate(SWAP)
            mine, theirs = (
                replay(swapped, query, germline[g0:]),
                replay(cig.body, query, germline[g0:]),
            )
            if mine is not None and theirs is not None and mine >= theirs + MIN_GAIN:
                fixed = self.get(f"{s}_cigar").translate(SWAP)
                self.derived[f"{s}_cigar"] = fixed
                self.contradict(f"{s}_cigar", "cigar_indel_swapped", fixed)
                return None
        g_letters = len(rows.taln) - rows.taln.count("-")
        return Laid(rows, start, g0, g0 + g_letters)

    def _leader_frame(
        self, seq: str, germline: str, origin: int, v: Laid, j: Laid, junction: str
    ) -> None:
        """The junction and frame calls: the V's Cys codon, in the frame of the leader's
        start codon, near the V's end; the J's codon from its germline letters."""
        j1 = _cys_position(germline, origin, v)
        # One alignment from the V's first letter to the J's last: the V (cut where the J
        # starts, should they overlap), the letters between facing N, the J.
        keep = min(j.start - v.start, len(v.rows.residues))
        if j1 is None or keep <= 0 or j1 >= j.start:
            return
        vq, vt = v.rows.qaln, v.rows.taln
        cut = v.rows.column(keep - 1) + 1
        between = seq[v.start - 1 + keep : j.start - 1]
        qaln = vq[:cut] + between + j.rows.qaln
        taln = vt[:cut] + "N" * len(between) + j.rows.taln
        rows = Rows(qaln, taln, taln, 0, 0, qaln.replace("-", ""))
        j_start = j.start
        reach = min(J_REACH, len(between), j.g_first - v.g_end)
        if reach > 0 and _j_anchor(rows, j.start - v.start, v.start) is None:
            # The J's alignment starts after its Trp/Phe codon: the J's germline letters
            # before it, on the J's diagonal, face the last letters before it.
            head = germline[j.g_first - reach : j.g_first]
            taln = vt[:cut] + "N" * (len(between) - reach) + head + j.rows.taln
            rows = Rows(qaln, taln, taln, 0, 0, rows.residues)
            j_start -= reach
        qlast = j.start + len(j.rows.residues) - 1
        at = seq[j1 - 1 : j1 - 1 + len(junction)]
        j_end = j1 + len(junction) - 1
        if at.upper() != junction.upper():
            self.contradict("junction", "junction_start")
            return
        if j_end <= qlast:
            aligned_start = self.coords["j_sequence_start"]
            self.coords["j_sequence_start"] = j_start  # where the J's codon is looked for
            try:
                self._frame(rows, seq, v.start, qlast, j1, j_end, junction)
            finally:
                self.coords["j_sequence_start"] = aligned_start


def _cys_position(germline: str, origin: int, v: Laid) -> int | None:
    """`sequence` position of the V's conserved Cys codon: the last TGT/TGC in the frame of
    the leader's start codon (at `origin`) in the V's last aligned germline letters."""
    cys = next(
        (
            p
            for p in range(v.g_end - 3, max(v.g_end - CYS_WINDOW, v.g_first) - 1, -1)
            if (p - origin) % 3 == 0 and germline[p : p + 3] in _CYS
        ),
        None,
    )
    if cys is None:
        return None
    g, q = v.g_first, v.start
    for a, b in zip(v.rows.qaln, v.rows.taln, strict=True):
        if g == cys and b != "-":
            return None if a == "-" else q
        g += b != "-"
        q += a != "-"
    return None
