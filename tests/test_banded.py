"""The banded local kernel against the aligner library's full-matrix traceback: the same
alignment, to the column and through every tie, whenever the full one lies in the band."""

from __future__ import annotations

import random
import re

import pytest

from testkit import readalign as reference
from testkit.germline_sets import alleles
from testkit.simulate import Simulator
from velm_markup import _reads


def columns(cigar: str) -> str:
    return "".join(op * int(n) for n, op in re.findall(r"(\d+)([MID])", cigar))


def diagonals(qbeg: int, tbeg: int, cigar: str) -> tuple[int, int]:
    """The lowest and highest diagonal (query - reference position) the alignment visits."""
    q, t = qbeg, tbeg
    seen = [q - t]
    for op in columns(cigar):
        q += op != "D"
        t += op != "I"
        seen.append(q - t)
    # the last step ends past the alignment: only the cells it holds count
    return min(seen[:-1]), max(seen[:-1])


def edited(rng: random.Random, s: str, letters: str, edits: int) -> str:
    out = list(s)
    for _ in range(edits):
        if not out:
            break
        at = rng.randrange(len(out))
        kind = rng.random()
        if kind < 0.4:
            out[at] = rng.choice(letters)
        elif kind < 0.7:
            del out[at : at + rng.randint(1, 4)]
        else:
            out[at:at] = rng.choices(letters, k=rng.randint(1, 4))
    return "".join(out)


def random_pairs(letters: str, n: int, seed: int) -> list[tuple[str, str]]:
    rng = random.Random(seed)
    pairs = []
    for _ in range(n):
        ref = "".join(rng.choices(letters, k=rng.randint(10, 80)))
        flank = "".join(rng.choices(letters, k=rng.randint(0, 12)))
        pairs.append((flank + edited(rng, ref, letters, rng.randint(0, 8)) + flank, ref))
    return pairs


def simulated_pairs(n: int) -> list[tuple[str, str]]:
    """Reads of human IGH and their true V allele: hypermutated, with indels."""
    human = alleles("human", ("IGH",))
    sim = Simulator(human)
    by_name = {a.name: a.seq for a in human}
    rng = random.Random(4)
    pairs = []
    for i in range(n):
        r = sim.read(rng, f"r{i}", mutation_rate=rng.choice([0.02, 0.1, 0.25]), indel_rate=0.01)
        pairs.append((r.sequence, by_name[r.v_call.split(",")[0]]))
    return pairs


@pytest.mark.parametrize(
    "pairs",
    [
        pytest.param(random_pairs("AC", 400, 1), id="two letters, ties everywhere"),
        pytest.param(random_pairs("ACG", 300, 2), id="three letters"),
        pytest.param(random_pairs("ACGTN", 300, 3), id="with N"),
        pytest.param(simulated_pairs(60), id="simulated IGH reads"),
    ],
)
def test_banded_equals_the_full_alignment_when_it_lies_in_the_band(
    pairs: list[tuple[str, str]],
) -> None:
    rng = random.Random(len(pairs))
    inside = 0
    for query, ref in pairs:
        score, qbeg, qend, tbeg, tend, cigar = reference.local_trace(query, ref)
        if score == 0:
            continue
        low, high = diagonals(qbeg, tbeg, cigar)
        for band in ((low, high), (low - rng.randint(0, 6), high + rng.randint(0, 6))):
            b = _reads.banded_local(query, ref, *band)
            assert (b.score, b.qbeg, b.qend, b.tbeg, b.tend, columns(b.cigar)) == (
                score,
                qbeg,
                qend,
                tbeg,
                tend,
                columns(cigar),
            ), (query, ref, band)
            inside += 1
        # a band over the whole matrix is the full alignment, and never at an edge
        whole = _reads.banded_local(query, ref, -len(ref), len(query))
        assert (whole.score, whole.qbeg, whole.tbeg, whole.at_edge) == (score, qbeg, tbeg, False)
        # any band scores at most the full alignment
        assert _reads.banded_local(query, ref, low + 1, high + 1).score <= score
    assert inside > len(pairs)  # most cases compared


@pytest.mark.parametrize(
    ("deleted", "band", "cigar", "at_edge"),
    [
        (12, (-16, 4), "100M12D88M", False),  # the band holds both diagonals
        (4, (-4, 4), "100M4D96M", True),  # the path runs on the band's lowest diagonal
        # The path beyond the band is out of its sight: the band's best is the first part,
        # clear of the edge. Why the aligner keeps a banded trace only when it covers most
        # of the allele.
        (12, (-4, 4), "100M", False),
    ],
)
def test_a_band_holds_the_alignment_or_keeps_what_it_sees(
    deleted: int, band: tuple[int, int], cigar: str, at_edge: bool
) -> None:
    rng = random.Random(9)
    ref = "".join(rng.choices("ACGT", k=200))
    query = ref[:100] + ref[100 + deleted :]
    full = reference.local_trace(query, ref)
    assert full[5] == f"100M{deleted}D{100 - deleted}M"
    b = _reads.banded_local(query, ref, *band)
    assert (b.cigar, b.at_edge, b.qbeg, b.tbeg) == (cigar, at_edge, 0, 0)
    assert b.score == (full[0] if cigar == full[5] else 200)


@pytest.mark.parametrize(
    ("query", "ref", "low", "high", "score"),
    [
        ("", "ACGT", -10, 10, 0),
        ("ACGT", "", -10, 10, 0),
        ("AAAA", "CCCC", -10, 10, 0),  # nothing aligns
        ("ACGT", "ACGT", 50, 60, 0),  # the band is off the matrix
        ("ACGT", "ACGT", 1, -1, 0),  # no diagonal at all
        ("ACGT", "ACGT", -(2**31), 2**31 - 1, 8),  # the widest band is the matrix
    ],
)
def test_banded_edge_cases(query: str, ref: str, low: int, high: int, score: int) -> None:
    b = _reads.banded_local(query, ref, low, high)
    assert b.score == score
    assert (b.cigar == "") == (score == 0)


def test_a_better_alignment_off_the_voted_diagonals_is_found_though_the_band_holds() -> None:
    # Found by fuzzing: on a low-complexity V the voted diagonals hold an alignment of
    # 62 that stays clear of the band's edge, while the best one (63, past a mismatch)
    # lies on diagonals the band leaves out; the band's trace must give way to it.
    from testkit.hits import native_hits
    from testkit.native_aligner import ReadAligner
    from velm_markup.germline import Germline, Group

    v = Group(["V0"], "IGH", "V", "GATTTTTCTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT")
    v.cys = 19
    germline = Germline([v], [])
    read = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAATTTTT"
    ours = native_hits(ReadAligner(germline), read).v
    theirs = reference.ReadAligner(germline).align(read).v
    assert ours is not None and theirs is not None
    assert (ours.score, ours.qbeg, ours.qend, ours.tbeg, ours.tend, ours.qrow, ours.trow) == (
        63,
        theirs.qbeg,
        theirs.qend,
        theirs.tbeg,
        theirs.tend,
        theirs.qrow,
        theirs.trow,
    )
    assert theirs.score == 63
