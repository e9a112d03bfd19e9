"""The read simulator's truth, checked against the germline alleles it names."""

from __future__ import annotations

import gzip
from collections import Counter
from pathlib import Path
from typing import Any

import pytest

from testkit import germline_sets, simulate

LOCI = ("IGH", "IGK", "TRB", "TRA")


@pytest.fixture(scope="module")
def alleles() -> dict[str, germline_sets.Allele]:
    return {a.name: a for a in germline_sets.alleles("human", LOCI)}


@pytest.fixture(scope="module")
def sim(alleles: dict[str, germline_sets.Allele]) -> simulate.Simulator:
    return simulate.Simulator(alleles.values())


def _first(call: str) -> str:
    return call.split(",")[0]


def _cys(v: germline_sets.Allele) -> int:
    assert v.gapped is not None
    return len(v.gapped[: simulate.CYS_GAPPED].replace(".", ""))


def _w(j: germline_sets.Allele) -> int:
    w = simulate._j_motif(j)
    assert w is not None
    return w


@pytest.mark.parametrize("flank", [0, 30])
def test_unmutated_read_is_its_germline_pieces(
    alleles: dict[str, germline_sets.Allele], sim: simulate.Simulator, flank: int
) -> None:
    reads = sim.reads(400, seed=3, reverse_fraction=0.0, flank5=flank, flank3=flank)
    assert {r.locus for r in reads} == set(LOCI)
    for r in reads:
        v, j = alleles[_first(r.v_call)], alleles[_first(r.j_call)]
        cys, w = _cys(v), _w(j)
        # V from its first base through the Cys codon, J from its W/F codon to its end,
        # each at most `flank` bases from its end of the read.
        v_at = r.sequence.find(v.seq[: cys + 3])
        j_at = r.sequence.rfind(j.seq[w:])
        assert 0 <= v_at <= flank and len(r.sequence) - flank <= j_at + len(j.seq) - w
        assert r.junction == r.sequence[v_at + cys : j_at + 3]
        assert r.junction.startswith(v.seq[cys : cys + 3])
        assert r.junction.endswith(j.seq[w : w + 3])
        if r.d_call:
            d = alleles[_first(r.d_call)].seq
            keep = min(len(d), 8)
            assert any(d[i : i + keep] in r.junction for i in range(len(d) - keep + 1))
        else:
            assert r.locus in ("IGK", "TRA")
        protein = simulate.translate(r.sequence[v_at + cys % 3 : j_at + len(j.seq) - w])
        assert r.productive == (len(r.junction) % 3 == 0 and "*" not in protein)
        if r.productive:
            assert r.junction_aa[0] == "C" and r.junction_aa[-1] in "WF"
    # Both kinds occur, so the check above compares something.
    assert {r.productive for r in reads} == {True, False}


@pytest.mark.parametrize("rate", [0.02, 0.1, 0.2])
def test_mutation_rate_is_observed_in_v(
    alleles: dict[str, germline_sets.Allele], sim: simulate.Simulator, rate: float
) -> None:
    diff = total = 0
    for r in sim.reads(300, seed=5, mutation_rate=rate, reverse_fraction=0.0):
        v = alleles[_first(r.v_call)]
        n = _cys(v)
        diff += sum(a != b for a, b in zip(r.sequence[:n], v.seq[:n], strict=True))
        total += n
    # Selection against stop codons drops a few percent of the substitutions.
    assert 0.85 * rate < diff / total < 1.1 * rate


def test_reverse_reads_flip_and_keep_their_truth(sim: simulate.Simulator) -> None:
    kw: dict[str, Any] = dict(
        mutation_rate=0.05, indel_rate=0.2, partial5_fraction=0.2, partial3_fraction=0.1
    )
    fwd = sim.reads(200, seed=11, reverse_fraction=0.0, **kw)
    rev = sim.reads(200, seed=11, reverse_fraction=1.0, **kw)
    for f, r in zip(fwd, rev, strict=True):
        assert (f.rev_comp, r.rev_comp) == (False, True)
        assert r.sequence == simulate.revcomp(f.sequence)
        assert (r.v_call, r.j_call, r.junction, r.productive) == (
            f.v_call,
            f.j_call,
            f.junction,
            f.productive,
        )


def test_same_seed_same_reads_other_seed_other_reads(sim: simulate.Simulator) -> None:
    a, b, c = (sim.reads(50, seed=s, mutation_rate=0.05) for s in (7, 7, 8))
    assert a == b
    assert [r.sequence for r in a] != [r.sequence for r in c]


@pytest.mark.parametrize(
    "partial, has_junction",
    [("3", False), ("5", True)],
)
def test_partial_reads(
    alleles: dict[str, germline_sets.Allele],
    sim: simulate.Simulator,
    partial: str,
    has_junction: bool,
) -> None:
    reads = sim.reads(
        300, seed=13, reverse_fraction=0.0, partial5_fraction=0.5, partial3_fraction=0.5
    )
    picked = [r for r in reads if r.partial == partial]
    assert len(picked) > 50
    for r in picked:
        v = alleles[_first(r.v_call)]
        cys = _cys(v)
        assert bool(r.junction) == has_junction == bool(r.j_call)
        if partial == "3":
            # Ends inside V, before the Cys codon: never productive.
            assert v.seq.startswith(r.sequence) and len(r.sequence) < cys
            assert not r.productive
        else:
            # Starts inside V and still holds the junction.
            at = r.sequence.find(r.junction)
            assert 0 < at < cys and v.seq[:cys].endswith(r.sequence[:at])


@pytest.mark.parametrize(
    "twins",
    [("IGHV3-23*01", "IGHV3-23D*01"), ("IGHV1-69*01", "IGHV1-69D*01")],
)
def test_identical_alleles_are_both_in_the_truth(
    alleles: dict[str, germline_sets.Allele], twins: tuple[str, str]
) -> None:
    js = [a for a in alleles.values() if a.locus == "IGH" and a.segment in "DJ"]
    sim = simulate.Simulator([alleles[twins[0]], alleles[twins[1]], *js])
    for r in sim.reads(20, seed=17, mutation_rate=0.1, partial5_fraction=0.3):
        assert set(twins) <= set(r.v_call.split(","))


def test_codon_indels_keep_the_junction(
    alleles: dict[str, germline_sets.Allele], sim: simulate.Simulator
) -> None:
    reads = sim.reads(300, seed=19, indel_rate=1.0, reverse_fraction=0.0)
    assert {r.indel for r in reads} == {"ins3", "del3"}
    for r in reads:
        v, j = alleles[_first(r.v_call)], alleles[_first(r.j_call)]
        shift = 3 if r.indel == "ins3" else -3
        assert r.sequence.endswith(j.seq[_w(j) :])
        # The indel lies inside V, after its first 30 nt: the junction moves with it.
        assert r.sequence.startswith(v.seq[:30])
        assert r.sequence.find(r.junction) == _cys(v) + shift
        assert r.junction.startswith(v.seq[_cys(v) : _cys(v) + 3])


def test_error_indels_shift_the_frame_not_the_junction(
    alleles: dict[str, germline_sets.Allele], sim: simulate.Simulator
) -> None:
    reads = sim.reads(200, seed=29, error_indel_rate=1.0, reverse_fraction=0.0)
    assert sum(r.frameshift for r in reads) > 150
    for r in reads:
        v, j = alleles[_first(r.v_call)], alleles[_first(r.j_call)]
        assert r.junction.startswith(v.seq[_cys(v) : _cys(v) + 3])
        assert r.junction.endswith(j.seq[_w(j) : _w(j) + 3])
        assert not (r.frameshift and r.productive)


def test_written_files_read_back(tmp_path: Path, sim: simulate.Simulator) -> None:
    reads = sim.reads(30, seed=23, mutation_rate=0.05, partial3_fraction=0.2)
    simulate.write_reads(reads, tmp_path / "r.fasta.gz", tmp_path / "truth.tsv")
    with gzip.open(tmp_path / "r.fasta.gz", "rt") as fh:
        lines = fh.read().splitlines()
    assert lines[0::2] == [f">{r.sequence_id}" for r in reads]
    assert lines[1::2] == [r.sequence for r in reads]
    truth = simulate.read_truth(tmp_path / "truth.tsv")
    for r in reads:
        row = truth[r.sequence_id]
        assert (row["v_call"], row["junction"], row["productive"]) == (
            r.v_call,
            r.junction,
            "T" if r.productive else "F",
        )


@pytest.mark.parametrize(
    "species, loci",
    [("human", ("IGH",)), ("human", germline_sets.ALL_HUMAN_LOCI), ("mouse", ("IGH", "TRB"))],
)
def test_germline_files_are_imgt_shaped(
    tmp_path: Path, species: str, loci: tuple[str, ...]
) -> None:
    paths = germline_sets.write_germline(tmp_path, species, loci)
    assert set(paths) == {"V", "D", "J"}
    names, seqs = [], []
    for line in paths["V"].read_text().splitlines():
        if line.startswith(">"):
            names.append(line[1:].split("|")[1])
            seqs.append("")
        else:
            seqs[-1] += line
    assert {n[:3] for n in names} == set(loci)
    # Second Cys codon at gapped nt 310-312 in (nearly) every full-length V.
    full = [s for s in seqs if len(s) >= 312]
    cys = sum(s[309:312] in ("TGT", "TGC") for s in full)
    assert cys / len(full) > 0.95


def test_a_locus_not_in_imgt_layout_is_written_ungapped(tmp_path: Path) -> None:
    # The source's mouse TRAV alignment is not IMGT's: no gaps rather than wrong ones.
    paths = germline_sets.write_germline(tmp_path, "mouse", ("TRA", "TRB"))
    text = paths["V"].read_text().split(">")[1:]
    trav = [r for r in text if "|TRAV" in r]
    trbv = [r for r in text if "|TRBV" in r]
    assert trav and not any("." in r.split("\n", 1)[1] for r in trav)
    assert sum("." in r.split("\n", 1)[1] for r in trbv) > len(trbv) / 2


# --- the motif model, its indels and the high-mutation regime ---------------------------


def _oriented(r: simulate.TruthRead) -> str:
    return simulate.revcomp(r.sequence) if r.rev_comp else r.sequence


@pytest.mark.parametrize("hotspots, least, most", [(True, 6.0, 100.0), (False, 0.7, 1.4)])
def test_hot_spots_mutate_more_than_cold_spots(
    alleles: dict[str, germline_sets.Allele],
    sim: simulate.Simulator,
    hotspots: bool,
    least: float,
    most: float,
) -> None:
    # WRCY/RGYW against SYC/GRS, told from the germline's context: with the motif model
    # the hot bases change many times as often (weights 4 to 0.25), uniformly about as often.
    hit: Counter[str] = Counter()
    seen: Counter[str] = Counter()
    for r in sim.reads(300, seed=31, mutation_rate=0.08, hotspots=hotspots, reverse_fraction=0):
        v = alleles[_first(r.v_call)]
        n = _cys(v)
        for i in range(2, n - 2):
            w = simulate.mutability(v.seq, i)
            kind = "hot" if w == simulate.HOT else "cold" if w == simulate.COLD else ""
            if kind:
                seen[kind] += 1
                hit[kind] += r.sequence[i] != v.seq[i]
    assert min(seen.values()) > 3000
    ratio = (hit["hot"] / seen["hot"]) / (hit["cold"] / seen["cold"])
    assert least < ratio < most


@pytest.mark.parametrize("context", ["motif", "uniform"])
def test_high_mutation_truth_is_self_consistent(sim: simulate.Simulator, context: str) -> None:
    reads = sim.reads(
        400,
        seed=37,
        mutation_rate=simulate.HIGH_MUTATION,
        hotspots=context == "motif",
        shm_indel_rate=0.02,
        error_indel_rate=0.05,
        partial5_fraction=0.2,
    )
    lo, hi = simulate.HIGH_MUTATION
    assert all(lo <= r.mutation_rate <= hi for r in reads)
    # The true V mutation follows the rate drawn for the read (binomial over ~300 bases).
    assert all(abs(r.v_mutation - r.mutation_rate) < 0.12 for r in reads)
    assert lo < sum(r.v_mutation for r in reads) / len(reads) < hi
    assert {r.productive for r in reads} == {True, False}
    lost = 0
    for r in reads:
        read = _oriented(r)
        at = read.find(r.junction)
        assert r.junction and at >= 0
        assert r.junction_aa == simulate.translate(r.junction)
        # Productive: a junction in frame, no stop codon from the V's first whole codon in
        # the junction's frame to the read's end (no flanks), no frameshift, and the
        # junction's Cys and Trp/Phe kept (every human J here has W or F there).
        protein = simulate.translate(read[at % 3 :])
        in_frame = len(r.junction) % 3 == 0
        kept = r.junction_aa[:1] == "C" and r.junction_aa[-1:] in ("W", "F")
        lost += in_frame and not kept
        assert r.productive == (in_frame and "*" not in protein and not r.frameshift and kept)
    assert lost > 0  # a mutated anchor occurs, so the rule above is tried


@pytest.mark.parametrize("rate", [0.0, 0.03])
def test_hypermutation_indels_move_the_junction_by_their_length(
    alleles: dict[str, germline_sets.Allele], sim: simulate.Simulator, rate: float
) -> None:
    reads = sim.reads(
        300, seed=41, mutation_rate=0.15, hotspots=True, shm_indel_rate=rate, reverse_fraction=0
    )
    kinds = Counter(r.indel for r in reads)
    if rate == 0:
        # The clean mode: no indel at all, the truth of an aligner's invented ones.
        assert set(kinds) == {""}
    else:
        assert {k[:3] for k in kinds} == {"", "ins", "del"}
        assert {int(k[3:]) for k in kinds if k} == {3, 6, 9}
    for r in reads:
        v = alleles[_first(r.v_call)]
        shift = int(r.indel[3:]) * (1 if r.indel.startswith("ins") else -1) if r.indel else 0
        assert r.sequence.find(r.junction) == _cys(v) + shift
