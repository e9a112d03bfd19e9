"""What one row's audit records: derived values, checked fields, conventions and
contradictions, and the comparisons that record them."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from .cigar import Cigar
from .fields import IDENTITY_TOLERANCE, read_bool, read_int


class RowState:
    """Everything derived and compared for one row, and the comparisons."""

    def __init__(self, get: Callable[[str], str]) -> None:
        self.get = get
        self.derived: dict[str, Any] = {}
        # Fields checked; conventions and contradictions (kind, derived value) met on the way.
        self.checked: set[str] = set()
        self.conventions: dict[str, list[str]] = {}
        self.contradictions: dict[str, list[tuple[str, Any]]] = {}
        # Why a field could not be derived, where the check knows; the alignment's faults
        # (blamed field, unusable kind).
        self.reasons: dict[str, str] = {}
        self.unusable: list[tuple[str, str]] = []
        # What a derived CIGAR is written from in the file's style (`in_style_of`), should
        # --overwrite write it: the derived CIGAR, the file's, the columns.
        self.rewrite: dict[str, tuple[str, Cigar, str, str]] = {}
        # Derived values the rows do not settle (a CIGAR swapped to fit its coordinates or
        # `sequence`'s length alone): reported, never written over the file's.
        self.unsettled: set[str] = set()
        self.zero_based = False  # positions read 0-based and end-exclusive
        # The oriented sequence, the positions read, the file's CIGARs: set by `run`.
        self.seq = ""
        self.coords: dict[str, int | None] = {}
        self.file_cigars: dict[str, Cigar | None] = {}

    # -- recording ----------------------------------------------------------------------------

    def agree(self, field: str) -> None:
        self.checked.add(field)

    def convention(self, field: str, name: str) -> None:
        self.checked.add(field)
        self.conventions.setdefault(field, []).append(name)

    def cannot(self, field: str, reason: str) -> None:
        """The field is not derivable for a known reason (the first one given stands)."""
        self.reasons.setdefault(field, reason)

    def unusable_rows(self, field: str, kind: str) -> None:
        """The row's alignment cannot be used; `field` is the one at fault."""
        if (field, kind) not in self.unusable:
            self.unusable.append((field, kind))

    def contradict(self, field: str, kind: str, derived: Any = None) -> None:
        """One contradiction per field and kind: the coordinates and the rows may both show it."""
        self.checked.add(field)
        found = self.contradictions.setdefault(field, [])
        for i, (k, d) in enumerate(found):
            if k == kind:
                if d is None:
                    found[i] = (kind, derived)
                return
        found.append((kind, derived))

    # -- comparisons --------------------------------------------------------------------------

    def _compare_text(
        self, field: str, derived: str, kind: str, *, partial: str = "", spacers: bool = False
    ) -> None:
        self.derived[field] = derived
        have = self.get(field)
        if not have:
            return
        if have == derived:
            self.agree(field)
        elif spacers and "." in have and have.replace(".", "").upper() == derived.upper():
            self.convention(field, "IMGT spacers kept")
        elif have.upper() == derived.upper():
            self.convention(field, "letter case")
        elif (
            partial
            and len(have) == len(derived) + 1
            and have[-1].upper() in partial
            and have[:-1].upper() == derived.upper()
        ):
            self.convention(field, "partial codon written")
        else:
            self.contradict(field, kind, derived)

    def _compare_int(self, field: str, derived: int, kind: str) -> None:
        self.derived[field] = derived
        have = self.get(field)
        if not have:
            return
        if read_int(have) == derived:
            self.agree(field)
        else:
            self.contradict(field, kind, derived)

    def _compare_bool(self, field: str, derived: bool) -> None:
        self.derived[field] = "T" if derived else "F"
        have = read_bool(self.get(field))
        if have is None:
            return
        if have[0] != derived:
            self.contradict(field, field, "T" if derived else "F")
        elif have[1]:
            self.agree(field)
        else:
            self.convention(field, "boolean spelling")

    def _compare_identity(self, field: str, derived: float, over_columns: float) -> None:
        self.derived[field] = round(derived, 6)
        text = self.get(field)
        if not text:
            return
        try:
            have = float(text)
        except ValueError:
            self.contradict(field, "identity", round(derived, 6))
            return
        names = []
        if have > 1.0 + 1e-9:
            have /= 100.0
            names.append("percent")
        if abs(have - derived) <= IDENTITY_TOLERANCE:
            pass
        elif abs(have - over_columns) <= IDENTITY_TOLERANCE:
            names.append("identity over alignment columns")
        else:
            self.contradict(field, "identity", round(derived, 6))
            return
        if names:
            for name in names:
                self.convention(field, name)
        else:
            self.agree(field)
