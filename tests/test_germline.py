"""Germline sets: headers, locus and segment from names, IMGT regions, ties, errors."""

from __future__ import annotations

from pathlib import Path

import pytest

from testkit.germline_sets import write_germline
from velm_markup.germline import load_germline, locus_segment, parse_name
from velm_markup.inputs import InputError


@pytest.fixture(scope="module")
def igh(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return write_germline(tmp_path_factory.mktemp("igh"), "human", ("IGH",))


@pytest.mark.parametrize(
    ("title", "name", "locus_seg"),
    [
        ("M99641|IGHV1-18*01|Homo", "IGHV1-18*01", ("IGH", "V")),
        ("IGKJ1*01", "IGKJ1*01", ("IGK", "J")),
        ("TRBD2*01 some words", "TRBD2*01", ("TRB", "D")),
        ("X|TRAV14/DV4*01|Homo", "TRAV14/DV4*01", ("TRA", "V")),
        ("IGHG1*01", "IGHG1*01", ("IGH", "C")),
        ("IGKC*01", "IGKC*01", ("IGK", "C")),
        ("TRBC2*01", "TRBC2*01", ("TRB", "C")),
        ("HLA-A*01", "HLA-A*01", None),
    ],
)
def test_names(title: str, name: str, locus_seg: tuple[str, str] | None) -> None:
    assert parse_name(title) == name
    assert locus_segment(name) == locus_seg


def test_real_set_layout_and_ties(igh: dict[str, Path]) -> None:
    g = load_germline([str(p) for p in igh.values()])
    v = g.by_name["IGHV3-23*01"]
    assert v.names[:2] == ["IGHV3-23*01", "IGHV3-23D*01"]
    assert v.regions == [
        ("fwr1", 1, 75),
        ("cdr1", 76, 99),
        ("fwr2", 100, 150),
        ("cdr2", 151, 174),
        ("fwr3", 175, 288),
    ]
    assert v.cys is not None and v.sequence[v.cys : v.cys + 3] in ("TGT", "TGC")
    for j in g.by_segment["J"]:
        assert j.motif is not None, j.names
        assert j.sequence[j.motif : j.motif + 3] in ("TGG", "TTT", "TTC")
    # Bare names and ungapped V load the same alleles; the summary names the ungapped V
    bare = write_germline(igh["V"].parent / "bare", "human", ("IGH",), imgt_headers=False)
    ungapped = write_germline(igh["V"].parent / "plain", "human", ("IGH",), gapped=False)
    assert {n for gr in load_germline([str(bare["V"])]).groups for n in gr.names} == {
        n for gr in g.by_segment["V"] for n in gr.names
    }
    plain = load_germline([str(ungapped["V"])])
    assert plain.by_name["IGHV3-23*01"].cys == v.cys
    assert plain.by_name["IGHV3-23*01"].regions == []
    assert "without IMGT gaps" in plain.describe() and "without" not in g.describe()


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        (">HLA-A*01\nACGT\n", "says no locus"),
        (">IGHV1-1*01\nACGXT\n", "not a DNA sequence"),
        ("", "empty file"),
        ("ACGT\n", "before the first"),
    ],
)
def test_unreadable_sets(tmp_path: Path, text: str, reason: str) -> None:
    path = tmp_path / "g.fasta"
    path.write_text(text)
    with pytest.raises(InputError, match=reason):
        load_germline([str(path)])
