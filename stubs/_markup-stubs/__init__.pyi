"""Types of the _markup extension module.

Every string parameter takes str (passed as its UTF-8 bytes), bytes or
bytearray; positions and lengths count bytes. Integer parameters are 32-bit
signed: any int or object with __index__ in range, never a float. Integer and
string lists take any sequence except str and bytes, and also generators,
sets, dict views and map objects, which are materialised with tuple() first.
"""

from collections.abc import Generator, Sequence, Set as AbstractSet, ValuesView
from typing import Any, SupportsIndex, TypeAlias

_Str: TypeAlias = str | bytes | bytearray
_Int: TypeAlias = SupportsIndex
_IntList: TypeAlias = (
    Sequence[SupportsIndex]
    | AbstractSet[SupportsIndex]
    | ValuesView[SupportsIndex]
    | Generator[SupportsIndex, Any, Any]
    | map[SupportsIndex]
)
_StrList: TypeAlias = (
    Sequence[_Str]
    | AbstractSet[str | bytes]
    | ValuesView[_Str]
    | Generator[_Str, Any, Any]
    | map[_Str]
)

__version__: str

def format_rows(records: Sequence[object], columns: Sequence[object]) -> str:
    """Render records as TSV data rows, one LF-terminated row per record.

    A record is normally a dict keyed by the column names; a missing key and
    a None value both give an empty field, anything else is rendered as
    str(value) with no quoting.
    """

def common_prefix(a: _Str, b: _Str) -> int:
    """Length in bytes of the common prefix of two strings."""

def common_suffix(a: _Str, b: _Str) -> int:
    """Length in bytes of the common suffix of two strings."""

def project_region(
    qaln: _Str,
    taln: _Str,
    ref_aln_offset: _Int,
    qry_aln_offset: _Int,
    ref_start: _Int,
    ref_end: _Int,
) -> tuple[int, int]:
    """Carry one target interval onto the query, all 0-based inclusive.

    Note the order: target offset first, then query offset. Returns the query
    positions of the first and last aligned column inside the interval, or
    (-1, -1) if no aligned column falls in it.
    """

def transfer_regions(
    qaln: _Str,
    taln: _Str,
    q_start: _Int,
    t_start: _Int,
    region_starts: _IntList,
    region_ends: _IntList,
) -> list[tuple[int, int]]:
    """Carry many target intervals onto the query in one walk, all 1-based closed.

    Note the order: query start first, then target start. Returns one
    (q_start, q_end) per region, (-1, -1) where no aligned column reaches it.
    """

def translate(nt: _Str, frame: _Int = 0) -> str:
    """Translate from the 0-based `frame`; non-ACGT codons give 'X', stops '*'."""

def detect_coding_frame(nt: _Str) -> int:
    """The reading frame (0, 1 or 2) with the fewest stop codons; ties go low."""

def reverse_complement(nt: _Str) -> str:
    """Reverse complement in upper case; every non-ACGT byte becomes 'N'."""

def back_translate(aa: _Str, unknown: _Str = "NNN") -> str:
    """One fixed codon per standard amino acid; any other byte gives `unknown`."""

def segment_cigars(
    qaln: _Str,
    taln: _Str,
    qstart: _Int,
    tstart: _Int,
    qlen: _Int,
    t_vend: _Int,
    t_jstart: _Int,
    t_vjend: _Int,
) -> dict[str, str]:
    """AIRR CIGARs and substitutions of the V, J and C segments of a scaffold.

    Positions are 1-based; a boundary of 0 marks the segment absent. Keys
    (sorted): c_cigar, j_cigar, j_mutations, v_cigar, v_mutations; a segment
    without a query residue has no key, and a segment without substitutions
    has no mutations key.
    """

def aln_identity(qaln: _Str, taln: _Str, tstart: _Int, t_lo: _Int, t_hi: _Int) -> float:
    """Share of germline positions in [t_lo, t_hi] where the query agrees.

    Case is ignored, query gaps count as differences, insertions are not
    counted; -1.0 when no germline position lies in the range.
    """

def d_local_align(interior: _Str, d: _Str) -> tuple[int, int, int, int, int]:
    """Best gapless local alignment of a D germline (match +1, mismatch -1).

    Returns (score, i_start, i_end, d_start, d_end), 0-based inclusive
    offsets, or (0, -1, -1, -1, -1) when no letter matches.
    """

def merge_alignment(
    qalns: _StrList,
    talns: _StrList,
    qstarts: _IntList,
    tstarts: _IntList,
    offsets: _IntList,
    contig: _Str,
) -> tuple[str, str, int, int, int, int]:
    """Stitch a contig's alignment against the scaffold from its reads' alignments.

    Returns (qaln, taln, qstart, qend, tstart, tend), 1-based closed; qstart
    and qend are -1 without a query residue. Raises ValueError when there are
    no reads, a read lies outside the contig, or the reads leave a gap.
    """
