"""The audit's reading of a CIGAR in plain Python, by its rule: the reference the native
reading (`velm_markup._rows.Cigar`, `read_cigar`) is held to. The leading S and N
operations are the clip and the germline skip, the trailing ones likewise; a D at the
body's edge is skipped germline; the body's runs of M, = and X are one M.
"""

from __future__ import annotations

import re

_CIGAR = re.compile(r"(?:\d+[MIDNSHP=X])*")
_CIGAR_OP = re.compile(r"(\d+)([MIDNSHP=X])")


class Cigar:
    """A CIGAR cut into its parts: leading clip and germline skip, body, trailing clip and skip.

    The body is kept as text with `=`/`X` runs merged into `M`, so two bodies compare as
    strings: `12M1D40M`.
    """

    __slots__ = (
        "lead_s",
        "lead_n",
        "lead_d",
        "body",
        "trail_d",
        "trail_s",
        "trail_n",
        "eq_x",
        "n_first",
        "matches",
    )

    def __init__(self, text: str) -> None:
        head = _CIGAR_HEAD.match(text)
        lead = head.group() if head else ""
        trail = _trail(text, len(lead))
        body = text[len(lead) : len(text) - len(trail)]
        self.lead_s = sum(map(int, _S_COUNT.findall(lead)))
        self.lead_n = sum(map(int, _N_COUNT.findall(lead)))
        self.n_first = self.lead_s > 0 and self.lead_n > 0 and lead.index("N") < lead.index("S")
        self.trail_s = sum(map(int, _S_COUNT.findall(trail))) if "S" in trail else None
        self.trail_n = sum(map(int, _N_COUNT.findall(trail))) if "N" in trail else None
        self.eq_x = "=" in body or "X" in body
        # With =/X the CIGAR also claims how many aligned letters are identical.
        self.matches = sum(map(int, _EQ_COUNT.findall(body))) if self.eq_x else None
        # A deletion at the body's edge is germline the segment skips, written as D rather than
        # as N: its count goes with the skip, and the body starts and ends with a query letter.
        self.lead_d = self.trail_d = 0
        if body.endswith("D") or _LEAD_D.match(body):  # rare: spare the others the regex
            edge = _EDGE_D.fullmatch(body)
            if edge:
                self.lead_d, self.trail_d = int(edge.group(1) or 0), int(edge.group(3) or 0)
                body = edge.group(2)
        self.body = _M_RUN.sub(_merged, body)

    def query_letters(self, swapped: bool = False) -> int:
        take = "MD" if swapped else "MI"
        return sum(int(n) for n, op in _CIGAR_OP.findall(self.body) if op in take)


def _trail(text: str, after: int) -> str:
    """The trailing S and N operations of a CIGAR, none of them before `after` (the head):
    matched on the reversed text, which costs a fifth of a search for `...$`."""
    if not text or text[-1] not in "SN":
        return ""
    m = _TAIL_REVERSED.match(text[::-1])
    start = len(text) - m.end() if m else len(text)
    return text[start:] if start >= after else ""


def _merged(m: re.Match[str]) -> str:
    return f"{sum(map(int, NUMBER.findall(m.group())))}M"


_LEAD_D = re.compile(r"\d+D")
_EDGE_D = re.compile(r"(?:(\d+)D)?(.*?)(?:(\d+)D)?")
_CIGAR_HEAD = re.compile(r"(?:\d+[SN])+")
_TAIL_REVERSED = re.compile(r"(?:[SN]\d+)+")
_S_COUNT = re.compile(r"(\d+)S")
_N_COUNT = re.compile(r"(\d+)N")
_EQ_COUNT = re.compile(r"(\d+)=")
NUMBER = re.compile(r"\d+")
_M_RUN = re.compile(r"(?:\d+[M=X])+")


def parse_cigar(text: str) -> Cigar | None:
    return Cigar(text) if text and _CIGAR.fullmatch(text) else None
