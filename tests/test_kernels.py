"""The byte kernels behind the sequence tools, the D search and the identity count.

Each function runs on vector kernels where the processor has them and on plain
ones otherwise, or when MARKUP_SCALAR is set at import. The tests here check the
kernel-backed functions against the reference (testkit/rules.py) at the lengths where
vector code has edges: empty, shorter than a vector, around one, two and three
vector widths, odd tails, every byte value at every position of a vector, and
starts that are not a vector multiple. CI runs this file with and without
MARKUP_SCALAR, so both kernel sets meet the same expectations; the last test
runs both in child processes and compares their answers directly.
"""

from __future__ import annotations

import itertools
import random

import pytest

import _markup as m
from testkit import rules
from testkit.kernels import on_both_kernel_sets

# Lengths around the vector widths (32 bytes, 32 codons, 32 amino acids) and past them.
EDGE_LENGTHS = sorted(
    {*range(71), 95, 96, 97, 98, 99, 100, 127, 128, 129, 191, 192, 193, 287, 288, 289, 300}
)
BASES_BOTH_CASES = b"ACGTacgt"


def random_bytes(rng: random.Random, n: int, alphabet: bytes) -> bytes:
    return bytes(rng.choices(alphabet, k=n))


def mostly_bases(rng: random.Random, n: int) -> bytes:
    """Bases in both cases with a sprinkle of everything else."""
    return bytes(
        rng.choice(BASES_BOTH_CASES) if rng.random() < 0.9 else rng.randrange(256) for _ in range(n)
    )


# --------------------------------------------------------------------------
# Sequence tools at the vector edges
# --------------------------------------------------------------------------


@pytest.mark.parametrize("n", EDGE_LENGTHS)
def test_sequence_tools_at_every_edge_length(n: int) -> None:
    rng = random.Random(n)
    for nt in (
        mostly_bases(rng, n),
        random_bytes(rng, n, bytes(range(256))),
        b"TAG" * (n // 3) + b"T" * (n % 3),
    ):
        assert m.reverse_complement(nt) == rules.reverse_complement(nt)
        for frame in (0, 1, 2, 3, 31, 32, 33):
            assert m.translate(nt, frame) == rules.translate(nt, frame)
        assert m.detect_coding_frame(nt) == rules.detect_coding_frame(nt)
        # The tail of a string whose start is not a vector multiple.
        assert m.detect_coding_frame(nt[1:]) == rules.detect_coding_frame(nt[1:])


@pytest.mark.parametrize("n", EDGE_LENGTHS)
def test_back_translate_at_every_edge_length(n: int) -> None:
    rng = random.Random(1000 + n)
    letters = b"ARNDCQEGHILKMFPSTWYVBJOUXZ*-arnd@[`{"
    aa = random_bytes(rng, n, letters)
    for unknown in ("NNN", "xyz", "?", "NNNN", "\x00\x00\x00"):
        assert m.back_translate(aa, unknown) == rules.back_translate(aa, unknown)


@pytest.mark.parametrize("n", EDGE_LENGTHS)
def test_common_prefix_and_suffix_differ_at_every_position(n: int) -> None:
    base = bytes(random.Random(n).choices(b"ACGT", k=n))
    assert m.common_prefix(base, base) == n
    assert m.common_suffix(base, base) == n
    for at in range(n):
        changed = base[:at] + (b"N" if base[at] != ord("N") else b"A") + base[at + 1 :]
        assert m.common_prefix(base, changed) == at
        assert m.common_suffix(base, changed) == n - 1 - at
    # Unequal lengths: the suffix compares the two ends.
    longer = b"G" * 37 + base
    assert m.common_suffix(longer, base) == n
    assert m.common_prefix(longer[37:], base) == n


def test_every_byte_value_at_every_position_of_a_vector() -> None:
    # 256 strings of 97 bytes: byte value v sits at position v % 97, inside the vector
    # part of the kernels and at every offset within a 32-byte block.
    rng = random.Random(7)
    for v in range(256):
        buf = bytearray(rng.choices(BASES_BOTH_CASES, k=97))
        buf[v % 97] = v
        nt = bytes(buf)
        assert m.reverse_complement(nt) == rules.reverse_complement(nt)
        assert m.translate(nt) == rules.translate(nt)
        assert m.translate(nt, 1) == rules.translate(nt, 1)
        assert m.detect_coding_frame(nt) == rules.detect_coding_frame(nt)
        assert m.back_translate(nt) == rules.back_translate(nt)


def test_every_codon_in_every_case_at_every_vector_slot() -> None:
    # The 512 spellings of the 64 codons, as 16 strings of 32 codons: each spelling
    # lands in a slot of a full vector step; a shift by one codon moves every one.
    spellings = [bytes(c) for c in itertools.product(BASES_BOTH_CASES, repeat=3)]
    for shift in (0, 1):
        seq = b"".join(spellings[shift:] + spellings[:shift])
        assert m.translate(seq) == rules.translate(seq)
        assert m.detect_coding_frame(seq) == rules.detect_coding_frame(seq)


@pytest.mark.parametrize("stop", [b"TAA", b"TAG", b"TGA", b"tAa", b"tag", b"TgA"])
def test_a_single_stop_is_counted_in_its_frame_at_every_offset(stop: bytes) -> None:
    # With one stop codon in a long stop-free text, the frame that holds it loses.
    for at in range(200):
        nt = bytearray(b"C" * 230)
        nt[at : at + 3] = stop
        expected = 1 if at % 3 == 0 else 0
        assert m.detect_coding_frame(bytes(nt)) == expected == rules.detect_coding_frame(bytes(nt))


def test_sequence_tools_random_against_reference() -> None:
    rng = random.Random(20240611)
    for _ in range(300):
        n = rng.choice([rng.randrange(0, 100), rng.randrange(0, 3000)])
        nt = mostly_bases(rng, n)
        frame = rng.randrange(-2, 5)
        assert m.translate(nt, frame) == rules.translate(nt, frame)
        assert m.reverse_complement(nt) == rules.reverse_complement(nt)
        assert m.detect_coding_frame(nt) == rules.detect_coding_frame(nt)
        changed = bytearray(nt)
        if n:
            changed[rng.randrange(n)] = rng.randrange(256)
        other = bytes(changed)
        assert m.common_prefix(nt, other) == rules.common_prefix(nt, other)
        assert m.common_suffix(nt, other) == rules.common_suffix(nt, other)


# --------------------------------------------------------------------------
# D search
# --------------------------------------------------------------------------


def planted(
    rng: random.Random, d_len: int, interior_len: int, alphabet: bytes
) -> tuple[bytes, bytes]:
    d = random_bytes(rng, d_len, alphabet)
    core = bytes(c if rng.random() < 0.9 else rng.choice(alphabet) for c in d[2:])[:interior_len]
    left = rng.randrange(interior_len - len(core) + 1)
    interior = (
        random_bytes(rng, left, alphabet)
        + core
        + random_bytes(rng, interior_len - left - len(core), alphabet)
    )
    return interior, d


@pytest.mark.parametrize("d_len", [0, 1, 2, 10, 17, 31, 32, 33, 40, 63, 64, 65, 126, 127, 128, 140])
def test_d_search_against_reference_across_germline_lengths(d_len: int) -> None:
    # The vector search keeps sums in bytes up to germlines of 127 letters and hands
    # longer ones to the plain search: both sides of that edge, and chunks of 32
    # diagonals cut anywhere.
    rng = random.Random(d_len)
    for interior_len in (0, 1, 5, 20, 31, 32, 33, 40, 64, 100):
        for alphabet in (b"ACGT", b"ACGTacgtN-a", bytes(range(256))):
            interior, d = planted(rng, d_len, interior_len, alphabet)
            assert m.d_local_align(interior, d) == rules.d_local_align(interior, d)
            assert m.d_local_align(d, interior) == rules.d_local_align(d, interior)


@pytest.mark.parametrize("interior_len", [4095, 4096, 4097])
def test_d_search_on_interiors_at_the_stack_limit(interior_len: int) -> None:
    # Interiors up to 4096 bytes are searched by the vector code, longer ones by the
    # plain code; the best segment sits at the far end, past every earlier chunk.
    rng = random.Random(interior_len)
    d = random_bytes(rng, 24, b"ACGT")
    interior = random_bytes(rng, interior_len - 24, b"ACGT") + d.lower()
    expected = rules.d_local_align(interior, d)
    assert expected[0] == 24
    assert m.d_local_align(interior, d) == expected


def test_d_search_ties_pick_the_first_diagonal_and_first_end() -> None:
    # Equal best scores on several diagonals and several times on one diagonal.
    cases = [
        (b"ACGTTTACGT", b"ACG"),
        (b"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", b"AAAAA"),
        (b"ACXACXACXACXACXACXACXACXACXACXACXACXACXACXACX", b"ACGAC"),
        (b"C" * 40 + b"A" * 40, b"A" * 30 + b"C" * 30),
        (b"a" * 50, b"A" * 33),
        # Scores at and past the largest a signed byte holds.
        (b"A" * 127, b"a" * 127),
        (b"A" * 128, b"a" * 128),
        (b"C" + b"A" * 130, b"A" * 128),
    ]
    for interior, d in cases:
        assert m.d_local_align(interior, d) == rules.d_local_align(interior, d)


def test_d_search_padding_byte_never_matches() -> None:
    # The vector search pads the interior with 'a', which folding removes from real
    # text: an 'a' in either string must still match only A or a.
    for interior, d in [
        (b"aaaa", b"aaaa"),
        (b"a", b"A"),
        (b"A" * 33, b"a" * 40),
        (b"\x61\x41" * 20, b"Aa"),
    ]:
        assert m.d_local_align(interior, d) == rules.d_local_align(interior, d)


def test_d_search_random_against_reference() -> None:
    rng = random.Random(99)
    for _ in range(300):
        interior, d = planted(
            rng, rng.randrange(0, 45), rng.randrange(0, 420), rng.choice([b"ACGT", b"ACGTacgtN"])
        )
        assert m.d_local_align(interior, d) == rules.d_local_align(interior, d)


# --------------------------------------------------------------------------
# Identity
# --------------------------------------------------------------------------


@pytest.mark.parametrize("n", EDGE_LENGTHS)
def test_identity_at_every_edge_length(n: int) -> None:
    rng = random.Random(3000 + n)
    q = random_bytes(rng, n, b"ACGTacgt-N\xe9")
    t = bytes(c if rng.random() < 0.7 else rng.choice(b"ACGTacgt--") for c in q)
    for tstart, lo, hi in (
        (1, 1, n),
        (1, 1, 1),
        (5, 9, n // 2 + 9),
        (1, 33, 65),
        (-3, 0, 2**31 - 1),
    ):
        assert m.aln_identity(q, t, tstart, lo, hi) == rules.aln_identity(q, t, tstart, lo, hi)


def test_identity_folds_case_and_counts_only_germline_columns() -> None:
    # Every pair of bytes from a small set, in one long alignment: the vector
    # count sees each pair at many positions of a 32-column block.
    pairs = [(a, b) for a in b"Aa-Nz{`@" for b in b"Aa-Nz{`@"]
    q = bytes(a for a, _ in pairs) * 3
    t = bytes(b for _, b in pairs) * 3
    assert m.aln_identity(q, t, 1, 1, len(t)) == rules.aln_identity(q, t, 1, 1, len(t))
    assert m.aln_identity(q[7:], t[7:], 1, 3, 150) == rules.aln_identity(q[7:], t[7:], 1, 3, 150)


# --------------------------------------------------------------------------
# Both kernel sets, compared directly
# --------------------------------------------------------------------------

_BOTH_PATHS_SCRIPT = r"""
import hashlib, json, random, sys
import _markup as m
rng = random.Random(int(sys.argv[1]))
out = []
for _ in range(400):
    n = rng.choice([rng.randrange(0, 80), rng.randrange(0, 1500)])
    alphabet = rng.choice([b"ACGT", b"ACGTacgtN-", bytes(range(256))])
    s = bytes(rng.choices(alphabet, k=n))
    t = bytearray(s)
    for _ in range(rng.randrange(3)):
        if t:
            t[rng.randrange(n)] = rng.randrange(256)
    t = bytes(t)
    d = bytes(rng.choices(alphabet, k=rng.randrange(0, 140)))
    out.append([m.translate(s, rng.randrange(-1, 4)), m.detect_coding_frame(s),
                m.reverse_complement(s), m.back_translate(s.decode("latin-1")),
                m.common_prefix(s, t), m.common_suffix(s, t),
                list(m.d_local_align(s[:300], d)), list(m.d_local_align(d, s[:60])),
                m.aln_identity(s, t, 1, rng.randrange(0, 40), rng.randrange(0, 2000)),
                m.segment_cigars(s, t, 1, 1, n, n // 2, n // 2 + 3, n - 2)])
print(hashlib.sha256(json.dumps(out).encode()).hexdigest())
"""


def test_plain_and_vector_kernels_give_the_same_answers() -> None:
    # Without MARKUP_SCALAR the vector kernels run where the processor has them (on
    # any other one, both runs take the plain kernels and agree trivially).
    digests = [out.strip() for out in on_both_kernel_sets(_BOTH_PATHS_SCRIPT, "20240612")]
    assert len(digests[0]) == 64
    assert digests[0] == digests[1]
