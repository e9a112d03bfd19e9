"""Sequence tools: translation, frame detection, reverse complement,
back-translation, common prefix/suffix.

Expected values come from hand-worked examples, from the tables below (the
genetic code written amino acid by amino acid, the complement and
back-translation letters) and, on long or random input, from the reference of
the rules (testkit/rules.py).
"""

import itertools
import random
from typing import Any

import pytest

import _markup as m
from testkit import rules

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

# --------------------------------------------------------------------------
# Tables, written out
# --------------------------------------------------------------------------

# Standard genetic code, written amino acid -> codons.
_CODONS_BY_AA = {
    "F": "TTT TTC",
    "L": "TTA TTG CTT CTC CTA CTG",
    "I": "ATT ATC ATA",
    "M": "ATG",
    "V": "GTT GTC GTA GTG",
    "S": "TCT TCC TCA TCG AGT AGC",
    "P": "CCT CCC CCA CCG",
    "T": "ACT ACC ACA ACG",
    "A": "GCT GCC GCA GCG",
    "Y": "TAT TAC",
    "*": "TAA TAG TGA",
    "H": "CAT CAC",
    "Q": "CAA CAG",
    "N": "AAT AAC",
    "K": "AAA AAG",
    "D": "GAT GAC",
    "E": "GAA GAG",
    "C": "TGT TGC",
    "W": "TGG",
    "R": "CGT CGC CGA CGG AGA AGG",
    "G": "GGT GGC GGA GGG",
}
GENETIC_CODE = {c: aa for aa, cs in _CODONS_BY_AA.items() for c in cs.split()}
assert len(GENETIC_CODE) == 64
STOPS = {"TAA", "TAG", "TGA"}


def case_variants(codon: str) -> list[str]:
    """All 8 upper/lower spellings of a three-letter codon."""
    return [
        "".join(ch.lower() if low else ch for ch, low in zip(codon, mask, strict=False))
        for mask in itertools.product((False, True), repeat=3)
    ]


_COMPLEMENT = {"A": "T", "C": "G", "G": "C", "T": "A"}
_COMPLEMENT.update({k.lower(): v for k, v in _COMPLEMENT.items()})

BACK_CODON = {
    "A": "GCC", "R": "AGG", "N": "AAC", "D": "GAC", "C": "TGC",
    "Q": "CAG", "E": "GAG", "G": "GGC", "H": "CAC", "I": "ATC",
    "L": "CTG", "K": "AAG", "M": "ATG", "F": "TTC", "P": "CCC",
    "S": "AGC", "T": "ACC", "W": "TGG", "Y": "TAC", "V": "GTG",
}  # fmt: skip


NON_NUCLEOTIDE_BYTES = [b for b in range(256) if b not in b"ACGTacgt"]


@pytest.fixture(scope="module")
def megabase() -> bytes:
    """1 Mb of mostly ACGT (both cases), with N, U, gaps, NUL and high bytes."""
    rng = random.Random(20240517)
    alphabet = list(b"ACGTacgt") + list(b"NnU-") + [0, 0x80, 0xC3, 0xFF]
    weights = [10] * 8 + [1] * 4 + [1] * 4
    return bytes(rng.choices(alphabet, weights, k=1_000_000))


# --------------------------------------------------------------------------
# translate
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("nt", "frame", "expected"),
    [
        ("", 0, ""),
        ("A", 0, ""),
        ("AT", 0, ""),
        ("ATG", 0, "M"),
        ("ATGGCCTAA", 0, "MA*"),
        ("ATGGCCTAA", 1, "WP"),
        ("ATGGCCTAA", 2, "GL"),
        ("ATGGCCTAA", 3, "A*"),
        ("ATGGCCTAA", 4, "P"),
        ("ATGGCCTAA", 5, "L"),
        ("ATGGCCTAA", 6, "*"),
        ("ATGGCCTAA", 7, ""),
        ("ATGGCCTAA", -1, "MA*"),
        ("ATGGCCTAA", -4, "MA*"),
        ("ATGA", 0, "M"),
        ("ATGA", 1, "*"),
        ("atg", 0, "M"),
        ("atgGcCtaA", 0, "MA*"),
        ("AUG", 0, "X"),
        ("aug", 0, "X"),
        ("AT-GCC", 0, "XA"),
        ("atgNNNtaa", 0, "MX*"),
        ("ATGnnn", 0, "MX"),
        ("TAATAGTGA", 0, "***"),
        # translation runs on past a stop
        ("TAAATGTGGTAG", 0, "*MW*"),
        # IUPAC ambiguity letters are not bases
        ("ATRYKM", 0, "XX"),
        # NUL is an ordinary non-nucleotide byte, not a terminator
        (b"AT\x00GCC", 0, "XA"),
        (b"ATG\x00\x00\x00TGG", 0, "MXW"),
        (b"\x00ATG", 1, "M"),
        # a str is read as UTF-8 bytes: e-acute is two bytes
        ("\u00e9ATG", 0, "X"),
        ("\u00e9ATG", 1, "X"),
        ("\u00e9ATG", 2, "M"),
        ("ATG\u20acTGG", 0, "MXW"),
        ("\U0001f600ATG", 4, "M"),
        (bytearray(b"ATGTGG"), 0, "MW"),
        (b"ATGTGG", 3, "W"),
    ],
)
def test_translate_examples(nt: bytearray | bytes | str, frame: int, expected: str) -> None:
    assert m.translate(nt, frame) == expected


@pytest.mark.parametrize(
    ("frame", "expected"),
    [(0, "M"), (1, "W"), (2, "G"), (3, ""), (4, ""), (5, ""), (-1, "M"), (100, "")],
)
def test_translate_five_bases_every_frame(frame: int, expected: str) -> None:
    assert m.translate("ATGGC", frame) == expected


def test_translate_default_frame_is_zero() -> None:
    assert m.translate("ATGGCCTAA") == "MA*"
    assert m.translate(nt="ATGGCCTAA", frame=2) == "GL"


def test_translate_all_codons_in_every_case() -> None:
    wrong = {
        v: m.translate(v)
        for codon, aa in GENETIC_CODE.items()
        for v in case_variants(codon)
        if m.translate(v) != aa
    }
    assert wrong == {}


def test_translate_all_codons_in_one_string() -> None:
    spellings = [v for c in sorted(GENETIC_CODE) for v in case_variants(c)]
    expected = "".join(GENETIC_CODE[v.upper()] for v in spellings)
    assert m.translate("".join(spellings)) == expected


def test_only_taa_tag_tga_are_stops() -> None:
    stops = {c for c in GENETIC_CODE if m.translate(c) == "*"}
    assert stops == STOPS


@pytest.mark.parametrize("pos", [0, 1, 2])
def test_translate_non_nucleotide_byte_anywhere_in_codon_gives_x(pos: int) -> None:
    seq = bytearray()
    for b in NON_NUCLEOTIDE_BYTES:
        codon = bytearray(b"ATG")
        codon[pos] = b
        seq += codon
    # a decodable codon at each end shows alignment is kept across the X run
    text = b"TGG" + bytes(seq) + b"TAA"
    assert m.translate(text) == "W" + "X" * len(NON_NUCLEOTIDE_BYTES) + "*"


@pytest.mark.parametrize("frame", [INT32_MAX, INT32_MAX - 1, INT32_MAX - 2, INT32_MAX - 3])
@pytest.mark.parametrize("nt", ["", "A", "ATG", "ATGGCCTAA" * 50])
def test_translate_frame_near_int32_max_is_empty(nt: str, frame: int) -> None:
    assert m.translate(nt, frame) == ""


@pytest.mark.parametrize("nt", ["", "ATG", "ATGGCCTAA"])
def test_translate_most_negative_frame_is_frame_zero(nt: str) -> None:
    assert m.translate(nt, INT32_MIN) == m.translate(nt, 0)


@pytest.mark.parametrize("frame", [2**31, -(2**31) - 1])
def test_translate_frame_outside_int32_is_refused(frame: int) -> None:
    with pytest.raises(TypeError):
        m.translate("ATG", frame)


@pytest.mark.parametrize("frame", [0, 1, 2, 3, 5, -2, "n-3", "n-4", "n-2"])
def test_translate_megabase(megabase: bytes, frame: str | int) -> None:
    n = len(megabase)
    if isinstance(frame, str):
        frame = n - int(frame[2:])
    got = m.translate(megabase, frame)
    assert got == rules.translate(megabase, frame)
    assert len(got) == max(0, (n - max(frame, 0)) // 3)


def test_translate_megabase_as_str(megabase: bytes) -> None:
    # ASCII-only slice as str must match the bytes route
    text = megabase.translate(None, bytes([0, 0x80, 0xC3, 0xFF])).decode("ascii")
    assert m.translate(text, 1) == rules.translate(text, 1)


def test_translate_random_short_against_reference() -> None:
    rng = random.Random(7)
    alphabet = b"ACGTacgtTTAAGNU-\x00\xff"
    for _ in range(2000):
        nt = bytes(rng.choices(alphabet, k=rng.randrange(0, 25)))
        frame = rng.randrange(-3, 9)
        assert m.translate(nt, frame) == rules.translate(nt, frame), (nt, frame)


# --------------------------------------------------------------------------
# detect_coding_frame
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("nt", "expected"),
    [
        ("", 0),
        ("A", 0),
        ("TA", 0),
        ("ATG", 0),
        ("TAA", 1),
        ("TAG", 1),
        ("TGA", 1),
        ("TAAGTAA", 2),
        ("TAAATAAATAA", 0),
        ("TAATAAATAAATAA", 1),
        ("taaTAA", 1),
        ("tAgTgA", 1),
        ("UAAUAA", 0),
        ("NNNNNN", 0),
        ("TA-TAA", 1),
        # the only stop candidate in frame 0 is undecodable
        ("TANC", 0),
        # positions count UTF-8 bytes: e-acute pushes TAA into frame 0
        ("T\u00e9TAA", 1),
        ("TAA\u00e9", 1),
        # a NUL does not end the sequence: frame 2 is the stop-free one
        (b"TAA\x00TAA", 2),
        (bytearray(b"TAATAA"), 1),
        # frames 0 and 1 both have stops, frame 2 has fewer
        ("TAATAGTAAATAA", 2),
    ],
)
def test_detect_coding_frame_examples(nt: bytearray | bytes | str, expected: int) -> None:
    assert m.detect_coding_frame(nt) == expected


def test_detect_counts_exactly_the_three_stop_codons_in_any_case() -> None:
    # a lone codon followed by one spare base: frame 1 always has no stop,
    # so the answer is 1 exactly when the codon counts as a stop
    wrong = {}
    for codon in GENETIC_CODE:
        for v in case_variants(codon):
            got = m.detect_coding_frame(v + "C")
            if got != (1 if codon in STOPS else 0):
                wrong[v] = got
    assert wrong == {}


@pytest.mark.parametrize("pos", [0, 1, 2])
def test_detect_ignores_codons_with_non_nucleotide_bytes(pos: int) -> None:
    wrong = []
    for stop in sorted(STOPS):
        for b in NON_NUCLEOTIDE_BYTES:
            codon = bytearray(stop.encode())
            codon[pos] = b
            if m.detect_coding_frame(bytes(codon) + b"C") != 0:
                wrong.append(bytes(codon))
    assert wrong == []


def test_detect_coding_frame_random_short_against_reference() -> None:
    rng = random.Random(11)
    # stop-rich alphabet so every tie and count pattern turns up
    alphabet = b"TTTAAAGGCtagNU-\x80"
    seen = set()
    for _ in range(5000):
        nt = bytes(rng.choices(alphabet, k=rng.randrange(0, 30)))
        expected = rules.detect_coding_frame(nt)
        seen.add(expected)
        assert m.detect_coding_frame(nt) == expected, nt
    assert seen == {0, 1, 2}


def test_detect_coding_frame_megabase(megabase: bytes) -> None:
    assert m.detect_coding_frame(megabase) == rules.detect_coding_frame(megabase)
    # planting stops in frames 0 and 1 of a stop-free background moves the answer
    body = b"GCC" * 100_000
    assert m.detect_coding_frame(body) == 0
    with_stop0 = b"TAA" + body
    assert m.detect_coding_frame(with_stop0) == 1
    with_stops01 = b"TAAA" + b"TAA" + body[7:]
    assert m.detect_coding_frame(with_stops01) == rules.detect_coding_frame(with_stops01) == 2


# --------------------------------------------------------------------------
# reverse_complement
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("nt", "expected"),
    [
        ("", ""),
        ("A", "T"),
        ("ATGGCCTAA", "TTAGGCCAT"),
        ("ACGTN", "NACGT"),
        ("acgtn", "NACGT"),
        ("AcGt", "ACGT"),
        ("AC-GU", "NCNGT"),
        ("acgu", "NCGT"),
        ("RYKM", "NNNN"),
        ("A C\tG\n", "NCNGNT"),
        ("\u00e9", "NN"),
        ("A\u00e9\u20ac", "NNNNNT"),
        ("\U0001f600G", "CNNNN"),
        (b"\x00ACG", "CGTN"),
        (b"A\x00\x00C", "GNNT"),
        (b"\xffA\x80", "NTN"),
        (bytearray(b"ACGT"), "ACGT"),
        (b"ACGT", "ACGT"),
    ],
)
def test_reverse_complement_examples(nt: bytearray | bytes | str, expected: str) -> None:
    assert m.reverse_complement(nt) == expected


def test_reverse_complement_every_byte_value() -> None:
    singles = {b: m.reverse_complement(bytes([b])) for b in range(256)}
    expected = {b: _COMPLEMENT.get(chr(b), "N") for b in range(256)}
    assert singles == expected
    everything = bytes(range(256))
    assert m.reverse_complement(everything) == rules.reverse_complement(everything)


def test_reverse_complement_megabase(megabase: bytes) -> None:
    got = m.reverse_complement(megabase)
    assert len(got) == len(megabase)
    assert got == rules.reverse_complement(megabase)


def test_reverse_complement_twice_restores_uppercase_bases() -> None:
    rng = random.Random(3)
    nt = "".join(rng.choices("ACGTacgt", k=10_001))
    assert m.reverse_complement(m.reverse_complement(nt)) == nt.upper()


# --------------------------------------------------------------------------
# back_translate
# --------------------------------------------------------------------------

_ALL20 = "ARNDCQEGHILKMFPSTWYV"


@pytest.mark.parametrize(
    ("aa", "unknown", "expected"),
    [
        ("", "NNN", ""),
        ("", "", ""),
        ("", "---", ""),
        ("MA", "NNN", "ATGGCC"),
        (_ALL20, "NNN", "GCCAGGAACGACTGCCAGGAGGGCCACATCCTGAAGATGTTCCCCAGCACCTGGTACGTG"),
        ("M*", "NNN", "ATGNNN"),
        ("ma", "NNN", "NNNNNN"),
        ("MXK", "---", "ATG---AAG"),
        ("MXK", "", "ATGAAG"),
        ("XXX", "", ""),
        ("MXK", "-", "ATG-AAG"),
        # longer than a codon: output grows past three bytes per residue
        ("X*XBZJUO", "<gap>", "<gap>" * 8),
        ("MX", "nnn", "ATGnnn"),  # unknown goes in unchanged, not uppercased
        ("\u00e9", "NNN", "NNNNNN"),
        ("M\u20ac", "?", "ATG???"),
        ("X", "\u00e9", "\u00e9"),
        ("\u00e9", "\u00e9", "\u00e9\u00e9"),
        (b"M\x00K", "NNN", "ATGNNNAAG"),
        (b"W\xffY", "-", "TGG-TAC"),
        (bytearray(b"MK"), "NNN", "ATGAAG"),
        ("MXK", b"...", "ATG...AAG"),
        ("MXK", bytearray(b"@"), "ATG@AAG"),
        ("MXK", "\u00e9".encode(), "ATG\u00e9AAG"),
    ],
)
def test_back_translate_examples(
    aa: bytearray | bytes | str, unknown: bytearray | bytes | str, expected: str
) -> None:
    assert m.back_translate(aa, unknown) == expected


def test_back_translate_default_unknown() -> None:
    assert m.back_translate("MXK") == "ATGNNNAAG"
    assert m.back_translate(aa="MXK", unknown="~") == "ATG~AAG"


def test_back_translate_every_byte_value() -> None:
    singles = {b: m.back_translate(bytes([b])) for b in range(256)}
    expected = {b: BACK_CODON.get(chr(b), "NNN") if b < 128 else "NNN" for b in range(256)}
    assert singles == expected
    everything = bytes(range(256))
    assert m.back_translate(everything, "?") == rules.back_translate(everything, b"?")


def test_back_translate_codons_decode_back() -> None:
    # each chosen codon must translate back to its own amino acid
    assert m.translate(m.back_translate(_ALL20)) == _ALL20


@pytest.mark.parametrize("bad", [b"\xff", b"\xc3", b"N\x80N"])
@pytest.mark.parametrize("aa", ["", "M", _ALL20, b"KKK"])
def test_back_translate_invalid_unknown_harmless_without_unknown_residue(
    aa: bytes | str, bad: bytes
) -> None:
    expected = rules.back_translate(aa)
    assert m.back_translate(aa, bad) == expected


@pytest.mark.parametrize("bad", [b"\xff", b"\xc3", b"N\x80N", bytearray(b"\xfe")])
@pytest.mark.parametrize("aa", ["X", "m", "M*", "\u00e9", b"\x80", "MKW-"])
def test_back_translate_invalid_unknown_fails_on_unknown_residue(
    aa: bytes | str, bad: bytearray | bytes
) -> None:
    with pytest.raises(UnicodeDecodeError):
        m.back_translate(aa, bad)


def test_back_translate_long_against_reference() -> None:
    rng = random.Random(5)
    alphabet = list(_ALL20.encode()) + list(b"*X-ma") + [0, 0x9F, 0xE2]
    aa = bytes(rng.choices(alphabet, k=300_000))
    for unknown in (b"NNN", b"", b"-", b"<unk>"):
        assert m.back_translate(aa, unknown) == rules.back_translate(aa, unknown)


# --------------------------------------------------------------------------
# common_prefix / common_suffix
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("a", "b", "prefix", "suffix"),
    [
        ("", "", 0, 0),
        ("", "ACGT", 0, 0),
        ("ACGT", "", 0, 0),
        ("ACGT", "ACGT", 4, 4),
        ("AC", "AC", 2, 2),  # the two counts overlap
        ("ACG", "ACGTT", 3, 0),
        ("GTT", "ACGTT", 0, 3),
        ("ACGT", "acgt", 0, 0),
        ("AC-NT", "AC-NA", 4, 0),
        ("AAAA", "AAAA", 4, 4),
        ("ATTTG", "ACCCG", 1, 1),
        ("\u00e9", "\u00e8", 1, 0),
        ("a\u00e9", "b\u00e9", 0, 2),
        ("\u00e9", "e", 0, 0),
        ("\u00e9", "\u00e9", 2, 2),
        # NUL bytes are compared like any other byte
        (b"\x00\x00a", b"\x00\x00b", 2, 0),
        (b"a\x00\x00", b"b\x00\x00", 0, 2),
        (b"\x00", b"", 0, 0),
        (b"\xff\x80", b"\xff\x81", 1, 0),
        ("AC", b"AG", 1, 0),
    ],
)
def test_common_prefix_suffix_examples(
    a: bytes | str, b: bytes | str, prefix: int, suffix: int
) -> None:
    assert (m.common_prefix(a, b), m.common_suffix(a, b)) == (prefix, suffix)
    assert (m.common_prefix(b, a), m.common_suffix(b, a)) == (prefix, suffix)


def _as(kind: str, text: str) -> Any:
    raw = text.encode()
    return {"str": text, "bytes": raw, "bytearray": bytearray(raw)}[kind]


@pytest.mark.parametrize("kind_a", ["str", "bytes", "bytearray"])
@pytest.mark.parametrize("kind_b", ["str", "bytes", "bytearray"])
def test_common_prefix_suffix_mixed_argument_types(kind_a: str, kind_b: str) -> None:
    a = _as(kind_a, "ACGTT\u00e9")
    b = _as(kind_b, "ACGAA\u00e9")
    assert m.common_prefix(a, b) == 3
    assert m.common_suffix(a, b) == 2


def test_common_prefix_suffix_random_against_reference() -> None:
    rng = random.Random(13)
    alpha = b"AC-\x00\xff"
    for _ in range(3000):
        shared_head = bytes(rng.choices(alpha, k=rng.randrange(0, 6)))
        shared_tail = bytes(rng.choices(alpha, k=rng.randrange(0, 6)))
        a = shared_head + bytes(rng.choices(alpha, k=rng.randrange(0, 4))) + shared_tail
        b = shared_head + bytes(rng.choices(alpha, k=rng.randrange(0, 4))) + shared_tail
        p, s = rules.common_prefix(a, b), rules.common_suffix(a, b)
        assert m.common_prefix(a, b) == m.common_prefix(b, a) == p, (a, b)
        assert m.common_suffix(a, b) == m.common_suffix(b, a) == s, (a, b)


def test_common_prefix_suffix_long() -> None:
    a = b"ACGT" * 250_000
    b = a[:700_001] + b"N" + a[700_002:]
    assert m.common_prefix(a, b) == 700_001
    assert m.common_suffix(a, b) == len(a) - 700_002
    assert m.common_prefix(a, a) == m.common_suffix(a, bytearray(a)) == len(a)
