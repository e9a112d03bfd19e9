"""The annotate job's row: query lines to AIRR rows or rejects, behind named types."""

import enum
from collections.abc import Sequence

COLUMNS: tuple[str, ...]
# The byte kernels the row runs on: the vector ones where the processor has them, unless
# MARKUP_SCALAR was set at import.
KERNELS: str

def reverse_strand(nt: str) -> str:
    """The uppercase reverse complement, IUPAC codes complemented (R and Y, K and M, B and V,
    D and H; S, W, N their own); any other letter gives N."""

class Reason(enum.IntEnum):
    """Why a line is not annotated; Reject carries its values."""

    FIELD_COUNT = 0
    CARRIAGE_RETURN = 1
    UNKNOWN_SCAFFOLD = 2
    REV_COMP = 3
    QSTART_NOT_INTEGER = 4
    TSTART_NOT_INTEGER = 5
    QSTART_OUT_OF_RANGE = 6
    TSTART_OUT_OF_RANGE = 7
    NOT_ASCII = 8
    ROW_LENGTHS = 9
    NO_RESIDUES = 10
    QUERY_DEPARTS = 11
    TARGET_DEPARTS = 12
    TOO_LONG = 13
    PASSTHROUGH_TYPE = 14
    NOT_TEXT = 15

class Cigar:
    """A CIGAR cut into its parts: leading clip and germline skip, body (M, = and X runs merged
    into M), trailing clip and skip."""

    def __init__(self, text: str) -> None: ...
    @property
    def lead_s(self) -> int: ...
    @property
    def lead_n(self) -> int: ...
    @property
    def lead_d(self) -> int: ...
    @property
    def trail_d(self) -> int: ...
    @property
    def trail_s(self) -> int | None: ...
    @property
    def trail_n(self) -> int | None: ...
    @property
    def eq_x(self) -> bool: ...
    @property
    def n_first(self) -> bool: ...
    @property
    def matches(self) -> int | None: ...
    @property
    def body(self) -> str: ...
    def query_letters(self, swapped: bool = False) -> int:
        """The query letters the body spans (M and I; M and D when swapped)."""

def read_cigar(text: str) -> Cigar | None:
    """The CIGAR's parts; None for an empty text, one that is not a run of operations (ASCII
    digits, then one of MIDNSHP=X), or a count past 2**40."""

class Region:
    """A named stretch of a scaffold, 1-based closed."""

    def __init__(self, name: str, start: int, end: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def start(self) -> int: ...
    @property
    def end(self) -> int: ...

class RegionLayout:
    """A scaffold's regions, checked: ValueError for start < 1 or end < start."""

    def __init__(self, regions: Sequence[Region]) -> None: ...
    @property
    def regions(self) -> list[Region]: ...

class Scaffold:
    """A germline scaffold and its region layout, checked: ValueError unless the sequence is
    ASCII and 0 < v_end < j_start <= j_end <= its length."""

    def __init__(
        self,
        name: str,
        locus: str,
        v_call: str,
        j_call: str,
        c_call: str,
        v_end: int,
        j_start: int,
        j_end: int,
        sequence: str,
        layout: RegionLayout,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def locus(self) -> str: ...
    @property
    def v_call(self) -> str: ...
    @property
    def j_call(self) -> str: ...
    @property
    def c_call(self) -> str: ...
    @property
    def v_end(self) -> int: ...
    @property
    def j_start(self) -> int: ...
    @property
    def j_end(self) -> int: ...
    @property
    def sequence(self) -> str: ...
    @property
    def layout(self) -> RegionLayout: ...

class Fields:
    """Where a query line's columns are (field indexes), what passes through, and which
    passed-through fields must read back as integers, numbers or booleans."""

    def __init__(
        self,
        *,
        sequence_id: int,
        sequence: int,
        rev_comp: int,
        scaffold: int,
        qstart: int,
        tstart: int,
        qaln: int,
        taln: int,
        count: int,
        through: Sequence[int],
        integers: Sequence[int],
        numbers: Sequence[int],
        booleans: Sequence[int],
    ) -> None: ...
    @property
    def count(self) -> int: ...

class Reject:
    """A refused line: its index in the chunk, its sequence_id, the reason and its values
    (`text`: the offending field; `first`, `second`: the numbers the reason names)."""

    @property
    def line(self) -> int: ...
    @property
    def sequence_id(self) -> str: ...
    @property
    def reason(self) -> Reason: ...
    @property
    def text(self) -> str: ...
    @property
    def first(self) -> int: ...
    @property
    def second(self) -> int: ...

class Outcome:
    """A chunk's rows as TSV text (one LF-terminated row each), their count, the rejects."""

    @property
    def text(self) -> str: ...
    @property
    def rows(self) -> int: ...
    @property
    def rejects(self) -> list[Reject]: ...

class Config:
    """What every line's row is built from; annotates lines. With `d_ties`, d_call lists
    every D gene with the best score (in d_genes order), not the first alone."""

    def __init__(
        self,
        *,
        fields: Fields,
        scaffolds: Sequence[Scaffold],
        d_genes: Sequence[tuple[str, str]],
        d_min_score: int,
        d_ties: bool = False,
    ) -> None: ...
    def rows(
        self,
        lines: list[str],
        scaffold: Scaffold | None = None,
        *,
        scaffolds: list[Scaffold] | None = None,
    ) -> Outcome:
        """Annotate every line: against `scaffold` when given, or against its own of
        `scaffolds` (one per line), else against the scaffold its scaffold field names."""
