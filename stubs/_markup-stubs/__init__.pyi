"""Types of the _markup extension module.

Every string parameter takes str (passed as its UTF-8 bytes), bytes or
bytearray; positions and lengths count bytes. Integer parameters are 32-bit
signed: any int or object with __index__ in range, never a float. Integer and
string lists take any sequence except str and bytes, and also generators,
sets, dict views and map objects, which are materialised with tuple() first.
"""

from collections.abc import Generator, Sequence, ValuesView
from collections.abc import Set as AbstractSet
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
    """Format AIRR records as TSV rows (one trailing newline per row). A None value
    and a missing key both render as an empty field.

    A record is normally a dict keyed by the column names; any other value than
    None is rendered as str(value), with no quoting.
    """

def common_prefix(a: _Str, b: _Str) -> int:
    """Length of the common prefix of two strings.

    Counted in bytes: a str is compared as its UTF-8 bytes.
    """

def common_suffix(a: _Str, b: _Str) -> int:
    """Length of the common suffix of two strings.

    Counted in bytes: a str is compared as its UTF-8 bytes.
    """

def project_region(
    qaln: _Str,
    taln: _Str,
    ref_aln_offset: _Int,
    qry_aln_offset: _Int,
    ref_start: _Int,
    ref_end: _Int,
) -> tuple[int, int]:
    """Project a single 0-based inclusive reference interval onto 0-based inclusive
    query coordinates. Returns (-1,-1) if no overlap.

    Note the order: target offset first, then query offset. The result is the
    query positions of the first and last aligned column inside the interval.
    """

def transfer_regions(
    qaln: _Str,
    taln: _Str,
    q_start: _Int,
    t_start: _Int,
    region_starts: _IntList,
    region_ends: _IntList,
) -> list[tuple[int, int]]:
    """Project multiple 1-based closed reference (target) intervals onto 1-based
    closed query coordinates in a single alignment walk. Returns one (q_start,
    q_end) per region; (-1,-1) where uncovered.

    Note the order: query start first, then target start.
    """

def translate(nt: _Str, frame: _Int = 0) -> str:
    """Translate a nucleotide string from `frame` (0/1/2). Non-ACGT codons -> 'X',
    stops -> '*', trailing partial codon dropped.

    A negative frame counts as 0; a frame past the end gives ''.
    """

def detect_coding_frame(nt: _Str) -> int:
    """Return the reading frame (0/1/2) with the fewest stop codons.

    Ties go to the lowest frame.
    """

def reverse_complement(nt: _Str) -> str:
    """Reverse-complement a nucleotide string (non-ACGT -> 'N').

    The result is upper case.
    """

def back_translate(aa: _Str, unknown: _Str = "NNN") -> str:
    """Mock back-translation using the most-frequent human (Kazusa) codon per amino
    acid; unknown residues -> `unknown` (default 'NNN').

    Only upper-case one-letter codes have a codon; every other byte gives
    `unknown`.
    """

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
    """Per-segment AIRR CIGARs {v_cigar, j_cigar, c_cigar} for the segments with a
    body. Boundaries are 1-based scaffold positions; 0 means the segment is
    absent.

    The dict also holds v_mutations and j_mutations, the substitution lists
    (germline letter, position in the gene, query letter: 'C4T,T6A'), when the
    segment has any. Keys come sorted: c_cigar, j_cigar, j_mutations, v_cigar,
    v_mutations; a segment without a query residue has no key.
    """

def aln_identity(qaln: _Str, taln: _Str, tstart: _Int, t_lo: _Int, t_hi: _Int) -> float:
    """Fractional identity over germline positions in target range [t_lo, t_hi];
    -1.0 when no germline position is covered.

    Case is ignored, a query gap facing a germline letter counts as a
    difference, insertions are not counted.
    """

def d_local_align(interior: _Str, d: _Str) -> tuple[int, int, int, int, int]:
    """Gapless local alignment (match=+1, mismatch=-1) of a short D germline
    against a query interior. Returns (score, i_start, i_end, d_start, d_end)
    with 0-based inclusive offsets of the best segment in `interior` and in the
    D germline; (0,-1,-1,-1,-1) if none.

    Letters are compared without regard to case.
    """

def merge_alignment(
    qalns: _StrList,
    talns: _StrList,
    qstarts: _IntList,
    tstarts: _IntList,
    offsets: _IntList,
    contig: _Str,
) -> tuple[str, str, int, int, int, int]:
    """Stitch a contig's scaffold alignment from its reads' alignments (the
    alternative to re-aligning the contig). Per-read qaln/taln, 1-based read
    qstart and scaffold tstart, 0-based contig offset, plus the contig string.
    Returns (qaln, taln, qstart, qend, tstart, tend). First read wins a column;
    a coverage gap or out-of-range offset throws.

    Positions are 1-based closed; qstart and qend are -1 without a query
    residue. The errors are ValueError, their message beginning
    'merge_alignment: '.
    """
