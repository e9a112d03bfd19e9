"""Scaffolds by name in plain Python: the reference the native scaffolds
(velm_markup._reads.QueryRows.scaffold, and the reads job's scaffolds by name) are held to.

A scaffold is named after what builds it: its V to germline position v_end, a D region
of np N bases, its J from germline position j_start (or a one-base stand-in without a
J), and its C; N bases before the V set the scaffold's frame to the V's codon phase. Its
regions are the V's IMGT regions it holds and the junction, CDR3 and FWR4.
"""

from __future__ import annotations

import bisect
from dataclasses import dataclass

from testkit import germline_queries
from testkit.germline_queries import _MAX_SCAFFOLDS, Built, name_parts
from velm_markup import _rows
from velm_markup.germline import Germline, Group

_Span = tuple[int, int, str]  # a region: start, end (scaffold positions), name


@dataclass(frozen=True)
class _VPart:
    """What a scaffold takes from its V call, shared by every scaffold of that call: the
    group, its pad, and its regions moved by the pad, in (start, end) order, also in the
    compiled row's form."""

    v: Group
    pad: int
    regions: tuple[_Span, ...]
    native: tuple[_rows.Region, ...]
    ends: tuple[int, ...] | None  # the regions' germline ends when ascending, else None

    def count_to(self, v_end: int) -> int:
        """How many of the regions end at or before the V's germline position v_end (a
        prefix of them when their ends ascend); -1 when they do not ascend."""
        if self.ends is not None:
            return bisect.bisect_right(self.ends, v_end)
        return -1


class Scaffolds(germline_queries.Scaffolds):
    """Scaffolds by name, built in Python from the germline set on first use (the cache
    and the calls' groups are the package's)."""

    def __init__(self, germline: Germline) -> None:
        super().__init__(germline)
        # Nearly every read names its own scaffold; its V call is shared by many.
        self._v_parts: dict[str, _VPart | None] = {}
        self._natives: dict[_Span, _rows.Region] = {}

    def _v_part(self, v_call: str) -> _VPart | None:
        part = self._v_parts.get(v_call, False)
        if part is not False:
            return part  # type: ignore[return-value]
        if len(self._v_parts) >= _MAX_SCAFFOLDS:
            self._v_parts.clear()
        v = self._group(v_call, "V")
        if v is None:
            part = None
        else:
            pad = v.phase
            regions: tuple[_Span, ...] = ()
            if v.gapped is not None:
                regions = tuple(
                    sorted(((a + pad, b + pad, r) for r, a, b in v.regions), key=_span_key)
                )
            ends = tuple(b - pad for _, b, _ in regions)
            ascending = all(x <= y for x, y in zip(ends, ends[1:], strict=False))
            native = tuple(_rows.Region(r, a, b) for a, b, r in regions)
            part = _VPart(v, pad, regions, native, ends if ascending else None)
        self._v_parts[v_call] = part
        return part

    def _build(self, name: str) -> Built | None:
        parts = name_parts(name)
        if parts is None:
            return None
        v_call, v_end, np, j_call, j_start, c_call, c_start = parts
        vp = self._v_part(v_call)
        j = self._group(j_call, "J") if j_call else None
        if vp is None or not 0 < v_end <= len(vp.v.sequence) or not 0 <= np <= 10000:
            return None
        if j_call and (j is None or not 0 < j_start <= len(j.sequence)):
            return None
        c = self._group(c_call, "C") if c_call else None
        if c_call and c is None:
            return None
        # C from its second base: its first is the J's last (shared at the splice), the C's.
        shared = c_start - 1
        if shared not in (0, 1) or (shared and (j is None or c is None)):
            return None
        if shared and j is not None and c is not None and j.sequence[-1] != c.sequence[0]:
            return None
        v, pad = vp.v, vp.pad
        tail: list[_Span] = []  # the junction and the regions after it, padded
        j_first = v_end + np + 1
        if j is not None:
            seq = v.sequence[:v_end] + "N" * np + j.sequence[j_start - 1 :]
            j_last = len(seq) - shared
            if v.cys is not None and v.cys + 3 <= v_end and j.motif is not None:
                w = j_first + j.motif - (j_start - 1)  # scaffold position of the W/F codon
                if j.motif >= j_start - 1:
                    tail.append((v.cys + 1 + pad, w + 2 + pad, "junction"))
                    if w - 1 >= v.cys + 4:
                        tail.append((v.cys + 4 + pad, w - 1 + pad, "cdr3"))
                    tail.append((w + pad, j_last + pad, "fwr4"))
        else:
            # No J: a one-base stand-in that no query residue aligns to.
            seq, j_last = v.sequence[:v_end] + "N" * np + "N", j_first
        if c is not None:
            seq += c.sequence[shared:]
        scaffold = _rows.Scaffold(
            name,
            v.locus,
            v_call,
            j_call,
            c_call,
            v_end + pad,
            j_first + pad,
            j_last + pad,
            "N" * pad + seq,
            _rows.RegionLayout(self._regions(vp, v_end, tail)),
        )
        return Built(scaffold, v, j_start - 1 if j is not None else 0, v.locus, pad, v_end)

    def _regions(self, vp: _VPart, v_end: int, tail: list[_Span]) -> list[_rows.Region]:
        """The V's regions up to v_end, then the tail's, in (start, end) order as a stable
        sort leaves them; the V's are built once per call, the tail's once per span."""
        k = vp.count_to(v_end)
        if k >= 0:
            prev = vp.regions[k - 1][:2] if k else (0, 0)
            for span in tail:  # the V's regions are in order: the tail follows them?
                if prev > span[:2]:
                    break
                prev = span[:2]
            else:
                return [*vp.native[:k], *map(self._region, tail)]
            spans = [*vp.regions[:k], *tail]
        else:
            spans = [x for x in vp.regions if x[1] - vp.pad <= v_end] + tail
        return [self._region(x) for x in sorted(spans, key=_span_key)]

    def _region(self, span: _Span) -> _rows.Region:
        # The tail's spans recur from read to read: their ends follow the junction's length.
        region = self._natives.get(span)
        if region is None:
            if len(self._natives) >= _MAX_SCAFFOLDS:
                self._natives.clear()
            region = self._natives[span] = _rows.Region(span[2], span[0], span[1])
        return region


def _span_key(span: _Span) -> tuple[int, int]:
    return span[0], span[1]
