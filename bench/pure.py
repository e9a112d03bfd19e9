"""Plain Python versions of the thirteen functions of `_markup`, as the benchmark times them.

Most are the reference of the rules itself (testkit/rules.py), re-exported
here under their names: a pipeline without the module would walk the rows the
same way. Where the fast, idiomatic Python a user would write differs from
the rules read plainly (the four sequence tools, and the "\\t".join idioms of
format_rows), that idiom is kept here, and tests/test_bench_pure.py checks it
against the reference, so the ratios compare equal work.

The idioms count characters where the module counts UTF-8 bytes. For ASCII
input, which is what every workload holds, the two are the same.
"""

from __future__ import annotations

import itertools
import sys
from collections.abc import Sequence
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # testkit is not installed

from testkit import rules  # noqa: E402
from testkit.rules import (  # noqa: E402, F401 - timed as they are: the rules read plainly
    aln_identity,
    common_prefix,
    common_suffix,
    d_local_align,
    format_rows,
    merge_alignment,
    project_region,
    segment_cigars,
    transfer_regions,
)

# --------------------------------------------------------------------------
# Sequence tools: the idioms
# --------------------------------------------------------------------------

# Every spelling of every codon, upper, lower and mixed case, to its amino acid.
_CODON_TABLE = {
    codon: rules.translate(codon)
    for codon in map("".join, itertools.product("ACGTacgt", repeat=3))
}
_STOPS = frozenset(c for c, aa in _CODON_TABLE.items() if aa == "*")


def translate(nt: str, frame: int = 0) -> str:
    # The idiom: one dict lookup per three-character slice.
    get = _CODON_TABLE.get
    return "".join([get(nt[p : p + 3], "X") for p in range(max(frame, 0), len(nt) - 2, 3)])


def detect_coding_frame(nt: str) -> int:
    # The idiom: count stop slices per frame, and stop at the first frame without one.
    best_frame, best_count = 0, None
    for f in range(3):
        count = sum(1 for p in range(f, len(nt) - 2, 3) if nt[p : p + 3] in _STOPS)
        if best_count is None or count < best_count:
            best_frame = f
            if count == 0:
                return f
            best_count = count
    return best_frame


# One entry per byte value: its complement as the reference gives it.
_RC_BYTES = bytes(ord(rules.reverse_complement(bytes([b]))) for b in range(256))


def reverse_complement(nt: str) -> str:
    # The idiom: bytes.translate through a 256-entry table, then a reversing slice.
    return nt.encode().translate(_RC_BYTES)[::-1].decode("ascii")


def back_translate(aa: str, unknown: str = "NNN") -> str:
    # The idiom: one dict lookup per letter, joined.
    get = rules.CODON_OF.get
    return "".join([get(c, unknown) for c in aa])


# --------------------------------------------------------------------------
# AIRR TSV rows: the idioms for dict records (format_rows above is the rules in full)
# --------------------------------------------------------------------------


def format_rows_join(records: Sequence[dict], columns: Sequence[str]) -> str:
    """The usual idiom for dict records: one "\\t".join per row."""
    rows = [
        "\t".join(["" if v is None else str(v) for v in map(rec.get, columns)]) for rec in records
    ]
    rows.append("")
    return "\n".join(rows)


def format_rows_genexpr(records: Sequence[dict], columns: Sequence[str]) -> str:
    """The same idiom written as nested generator expressions."""
    return "".join(
        "\t".join("" if (v := rec.get(c)) is None else str(v) for c in columns) + "\n"
        for rec in records
    )
