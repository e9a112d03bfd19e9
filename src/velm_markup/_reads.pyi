"""A read's strand, V, J and C alleles against a germline set, behind named types."""

import enum

from velm_markup._rows import Reason, Region, Scaffold
from velm_markup.records import RecordError

KERNELS: str
ALPHABET: str

class TraceMismatch(ValueError): ...

class TraceTooLarge(RecordError):
    """A hit whose traceback would need more cells than the aligner keeps: the read is
    refused."""

class Hit:
    """A local alignment of the oriented read and its equal-best ties."""

    @property
    def groups(self) -> list[int]: ...
    @property
    def score(self) -> int: ...
    @property
    def qbeg(self) -> int: ...
    @property
    def qend(self) -> int: ...
    @property
    def tbeg(self) -> int: ...
    @property
    def tend(self) -> int: ...
    @property
    def qrow(self) -> str: ...
    @property
    def trow(self) -> str: ...

class ReadHits:
    """A read's strand and its V, J and C hits."""

    @property
    def rev_comp(self) -> bool: ...
    @property
    def sequence(self) -> str: ...
    @property
    def v(self) -> Hit | None: ...
    @property
    def j(self) -> Hit | None: ...
    @property
    def c(self) -> Hit | None: ...

class Trace:
    """The aligner library's local alignment, its traps removed."""

    @property
    def score(self) -> int: ...
    @property
    def qbeg(self) -> int: ...
    @property
    def qend(self) -> int: ...
    @property
    def tbeg(self) -> int: ...
    @property
    def tend(self) -> int: ...
    @property
    def cigar(self) -> str: ...

class BandedTrace:
    """A local alignment inside a band of diagonals."""

    @property
    def score(self) -> int: ...
    @property
    def qbeg(self) -> int: ...
    @property
    def qend(self) -> int: ...
    @property
    def tbeg(self) -> int: ...
    @property
    def tend(self) -> int: ...
    @property
    def cigar(self) -> str: ...
    @property
    def at_edge(self) -> bool:
        """whether the traceback reached a diagonal the band cuts off beyond"""

def banded_local(query: str, ref: str, low: int, high: int) -> BandedTrace:
    """A local alignment in the read aligner's scoring on diagonals low to high (query - ref)."""

class ReadAligner:
    """Aligns reads against V, J and C groups with parasail."""

    TRACE_CELLS: int  # cells (read bases times allele bases) a traceback may take

    def __init__(
        self,
        library: str,
        *,
        v: list[str],
        v_loci: list[int],
        j: list[str],
        j_loci: list[int],
        c: list[str],
        c_loci: list[int],
    ) -> None: ...
    def align(self, read: str) -> ReadHits:
        """The read's strand, V, J and C; the read is upper case."""
    def local_trace(self, query: str, ref: str) -> Trace: ...
    @property
    def library_seconds(self) -> float:
        """seconds spent in the aligner library's calls so far"""

class GroupInfo:
    """What rows and scaffolds need of a group."""

    def __init__(
        self,
        *,
        sequence: str,
        call: str,
        locus: str = "",
        anchor: int = -1,
        phase: int = 0,
        regions: list[Region] | None = None,
    ) -> None: ...
    @property
    def sequence(self) -> str: ...
    @property
    def call(self) -> str: ...
    @property
    def locus(self) -> str: ...
    @property
    def anchor(self) -> int: ...

class BuiltScaffold:
    """A scaffold and what completing a row against it needs."""

    @property
    def scaffold(self) -> Scaffold: ...
    @property
    def v(self) -> int: ...
    @property
    def j_offset(self) -> int: ...
    @property
    def v_pad(self) -> int: ...
    @property
    def v_end(self) -> int: ...

class QueryRow:
    """A read's QUERIES fields after its id and sequence."""

    @property
    def rev_comp(self) -> str: ...
    @property
    def scaffold(self) -> str: ...
    @property
    def qstart(self) -> str: ...
    @property
    def tstart(self) -> str: ...
    @property
    def qaln(self) -> str: ...
    @property
    def taln(self) -> str: ...
    @property
    def locus(self) -> str: ...
    @property
    def v_score(self) -> str: ...
    @property
    def j_score(self) -> str: ...
    @property
    def built(self) -> BuiltScaffold | None: ...

class QueryRows:
    """Reads' QUERIES rows from their hits."""

    def __init__(self, *, v: list[GroupInfo], j: list[GroupInfo], c: list[GroupInfo]) -> None: ...
    def aligned_row(self, aligner: ReadAligner, read: str) -> QueryRow:
        """The read's QUERIES fields: its V and J carried over their anchor codons."""
    def scaffold(
        self,
        *,
        name: str,
        v_call: str,
        j_call: str,
        c_call: str,
        v: int,
        v_end: int,
        np: int,
        j: int | None,
        j_start: int,
        c: int | None,
        c_start: int = 1,
    ) -> BuiltScaffold | None:
        """The scaffold a name's parts make (groups by index), or None."""

class DGroup:
    """A D gene group of the germline set."""

    def __init__(self, *, call: str, sequence: str, locus: str, names: list[str]) -> None: ...

class GermlineSet:
    """The germline set the reads job holds."""

    def __init__(
        self,
        *,
        v: list[GroupInfo],
        j: list[GroupInfo],
        c: list[GroupInfo],
        v_gapped: list[str | None],
        d: list[DGroup],
    ) -> None: ...

class ReadReason(enum.IntEnum):
    """Why a read gives no row; ReadReject carries its values."""

    EMPTY = 0
    NOT_NUCLEOTIDE = 1
    UNKNOWN_SCAFFOLD = 2
    ANNOTATE = 3
    UNEXPECTED_ROW = 4
    REFUSED = 5
    UNEXPECTED = 6

class ReadReject:
    """A refused read: its index and the reason."""

    @property
    def index(self) -> int: ...
    @property
    def reason(self) -> ReadReason: ...
    @property
    def row(self) -> Reason:
        """the annotate row's reason, for ANNOTATE"""
    @property
    def text(self) -> str: ...
    @property
    def kind(self) -> str: ...
    @property
    def first(self) -> int: ...
    @property
    def second(self) -> int: ...

class ReadsOutcome:
    """A chunk's rows as TSV text, and its refused reads."""

    @property
    def text(self) -> str: ...
    @property
    def rejects(self) -> list[ReadReject]: ...

class ReadFields:
    """Named cells of the reads' rows (None for a refused read), and the refused reads."""

    @property
    def rows(self) -> list[dict[str, str] | None]: ...
    @property
    def rejects(self) -> list[ReadReject]: ...

class ReadQueries:
    """The reads' QUERIES rows (None for a refused read), and the refused reads."""

    @property
    def rows(self) -> list[QueryRow | None]: ...
    @property
    def rejects(self) -> list[ReadReject]: ...

class ReadsJob:
    """Reads to AIRR rows against one germline set."""

    def __init__(
        self,
        library: str,
        *,
        germline: GermlineSet,
        columns: list[str],
        filled: list[str],
        d_min_score: int,
        through: int = 0,
    ) -> None: ...
    def process(self, ids: list[str], reads: list[str], tails: list[str]) -> ReadsOutcome:
        """The reads' rows, each followed by its tail, and the refused reads."""
    def fields(self, reads: list[str], columns: list[str]) -> ReadFields:
        """The reads' cells of the named columns, by the steps of process."""
    def annotate_queries(
        self,
        columns: dict[str, list[str]],
        *,
        through: list[list[str]],
        integers: list[int],
        numbers: list[int],
        booleans: list[int],
    ) -> ReadsOutcome:
        """QUERIES rows (columns by name) annotated against the scaffolds their names make,
        each row followed by its through fields (those at integers, numbers, booleans
        typed), and the refused rows."""
    def queries(self, reads: list[str]) -> ReadQueries:
        """The reads' QUERIES rows, as align writes them, and the refused reads."""
    @property
    def library_seconds(self) -> float:
        """seconds spent in the aligner library's calls so far"""
