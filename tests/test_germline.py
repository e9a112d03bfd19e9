"""Germline sets: headers, locus and segment from names, IMGT regions, ties, errors."""

from __future__ import annotations

import gzip
import json
import re
import tempfile
from pathlib import Path
from typing import Any

import pytest

from testkit import germline_sets
from testkit.germline_sets import write_germline
from velm_markup.germline import Germline, Group, j_motif, load_germline, locus_segment, parse_name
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
        # letters are checked before any change of case: no SS, no S
        (">IGHV1-1*01\nACGßT\n", "not a DNA sequence"),
        (">IGHV1-1*01\nACGſT\n", "not a DNA sequence"),
        ("", "empty file"),
        ("ACGT\n", "before the first"),
        ('{"GermlineSet": {"allele_descriptions": 5}}', "not a list"),
        ('{"allele_descriptions": [{"label": 5, "coding_sequence": "ACG"}]}', "no label"),
        ('{"allele_descriptions": [7]}', "not an object"),
        ("[" * 100000 + "]" * 100000, "nested too deeply"),
        ('{"allele_descriptions": [{"label": "IGHV1-1*01", "coding_sequence": "AC', "not JSON"),
        ("{}", "no germline set"),
        ("IGHJ1*01 0 JH x\n", "not an auxiliary J line|before the first"),
    ],
)
def test_unreadable_sets(tmp_path: Path, text: str, reason: str) -> None:
    path = tmp_path / "g.fasta"
    path.write_text(text)
    with pytest.raises(InputError, match=reason):
        load_germline([str(path)])


# --- sets as published -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def published(tmp_path_factory: pytest.TempPathFactory) -> dict[tuple[str, str, str], Path]:
    """Directories of the published sets, by (receptor, species, form)."""
    from testkit.published_sets import write_published

    root = tmp_path_factory.mktemp("published")
    out = {}
    for key in [
        (r, s, f)
        for r, s in (("bcr", "human"), ("tcr", "human"), ("bcr", "c57bl6"))
        for f in ("imgt_gapped", "ungapped")
    ]:
        out[key] = write_published(root / "_".join(key), *key)["V"].parent
    return out


def _load(directory: Path) -> Germline:
    return load_germline([str(p) for p in sorted(directory.glob("*.fasta"))])


@pytest.mark.parametrize(
    ("receptor", "species"), [("bcr", "human"), ("tcr", "human"), ("bcr", "c57bl6")]
)
def test_published_sets_ungapped_cys_is_the_gapped_one(
    published: dict[tuple[str, str, str], Path], receptor: str, species: str
) -> None:
    """Every V of the gapped download whose gaps give a Cys (TGT/TGC at IMGT codon 104)
    gets the same Cys from the ungapped download, light chains included (their Cys sits
    21-38 bases from the end). The alleles whose gaps put codon 104 a base or two off the
    Cys are re-anchored on it; their first base keeps the frame the gaps give it."""
    gapped = _load(published[receptor, species, "imgt_gapped"])
    plain = _load(published[receptor, species, "ungapped"])
    compared = 0
    for g in gapped.by_segment["V"]:
        if g.cys is None or g.sequence[g.cys : g.cys + 3] not in ("TGT", "TGC"):
            continue
        assert g.gapped is not None and g.gapped[309:312] in ("TGT", "TGC"), g.names
        for n in g.names:
            u = plain.by_name[n]
            assert (u.cys, u.anchor_from) == (g.cys, "rule"), n
            if g.anchor_from == "gaps":
                assert u.phase == g.phase, n
            compared += 1
    assert compared >= 190
    moved = {n for g in gapped.by_segment["V"] if g.anchor_from == "re-anchored" for n in g.names}
    assert moved == RE_ANCHORED[receptor, species]
    assert all(n in gapped.describe() for n in moved)


# Published alleles whose IMGT gaps put codon 104 one base before or after the Cys: an
# extra or a missing base in FWR2 or FWR3 (IGHV0-KAOG*00 holds one beside its S).
RE_ANCHORED = {
    ("bcr", "human"): set(),
    ("tcr", "human"): {"TRBV7-3*02", "TRBV7-3*03"},
    ("bcr", "c57bl6"): {"IGHV0-KAOG*00", "IGHV0-XN3Q*00"},
}


def _misgapped(v: Group, shift: int) -> str:
    """v's gapped sequence with `shift` bases added (or taken, when negative) in FWR2 at
    gapped position 130, its gaps left as they were: codon 104 moves off the Cys."""
    assert v.gapped is not None and v.gapped[129:131].isalpha()
    if shift > 0:
        return v.gapped[:130] + "ACG"[:shift] + v.gapped[130:]
    return v.gapped[:130] + v.gapped[130 - shift :]


# (Two bases taken would put codon 104 on this V's `TGC` of `TGTGCG`: a Cys by its letters.)
@pytest.mark.parametrize("shift", [1, 2, -1])
def test_a_misgapped_v_is_re_anchored_on_its_cys(
    igh: dict[str, Path], tmp_path: Path, shift: int
) -> None:
    """An allele whose gaps put codon 104 a base or two off its Cys: the Cys is taken
    from the ungapped rule, the last gaps before it move so that codon 104 is that Cys,
    FWR3 ends on it, and the load summary names the allele."""
    v = load_germline([str(igh["V"])]).by_name["IGHV3-23*01"]
    assert v.cys is not None
    bad = _misgapped(v, shift)
    (tmp_path / "v.fasta").write_text(f">IGHV3-99*01\n{bad}\n")
    g = load_germline([str(tmp_path / "v.fasta")])
    moved = g.by_name["IGHV3-99*01"]
    assert (moved.cys, moved.anchor_from, moved.phase) == (v.cys + shift, "re-anchored", 0)
    assert moved.gapped is not None and moved.gapped.replace(".", "") == moved.sequence
    assert v.gapped is not None and moved.gapped[309:312] == v.gapped[309:312]
    # FWR1 and CDR1 lie before the change; the regions still tile the V up to the Cys
    assert moved.cys is not None and moved.regions[:2] == v.regions[:2]
    assert moved.regions[-1][2] == moved.cys + 3
    assert all(a[2] + 1 == b[1] for a, b in zip(moved.regions[:-1], moved.regions[1:], strict=True))
    assert "re-anchored" not in g.describe() and "IGHV3-99*01" in g.describe()
    assert "Cys taken a base or two from IMGT codon 104" in g.describe()


@pytest.mark.parametrize(
    "gapped",
    [
        "CAGGTG" + "." * 304 + "TGTGCGAGA",  # codon 104 on a gap: nothing to move
        "." * 3 + "A" * 303 + "TTTACGAGA",  # no Cys near codon 104
        "A" * 306 + "AATGTGAGA...",  # a Cys a base off, no gap before it to move
    ],
)
def test_a_v_without_a_cys_near_codon_104_keeps_its_gaps(tmp_path: Path, gapped: str) -> None:
    (tmp_path / "v.fasta").write_text(f">IGHV3-98*01\n{gapped}\n")
    g = load_germline([str(tmp_path / "v.fasta")]).by_name["IGHV3-98*01"]
    assert g.gapped == gapped and g.anchor_from != "re-anchored"


def test_published_sets_igd_and_iupac(published: dict[tuple[str, str, str], Path]) -> None:
    human = _load(published["bcr", "human", "imgt_gapped"])
    igd = human.by_name["IGHD*01"]
    assert igd.segment == "C" and len(igd.sequence) > 900
    assert all(re.match(r"IGHD\d", n) for g in human.by_segment["D"] for n in g.names)
    mouse = _load(published["bcr", "c57bl6", "imgt_gapped"])  # one V holds an S
    (odd,) = [g for g in mouse.groups if g.ambiguous]
    assert set(odd.sequence) <= set("ACGTN") and "IUPAC letters read as N" in mouse.describe()


@pytest.mark.parametrize(
    ("name", "at", "codon"),
    [  # IMGT's J-PHE of J genes that lack F/W-G-X-G: F-A-R-G, C-G-S-G, F-A-E-G
        ("TRAJ16*01", 26, "TTT"),
        ("TRAJ35*01", 25, "TGC"),
        ("TRGJP1*01", 23, "TTT"),
    ],
)
def test_j_without_the_motif_anchored_by_the_locus(
    published: dict[tuple[str, str, str], Path], name: str, at: int, codon: str
) -> None:
    g = _load(published["tcr", "human", "imgt_gapped"]).by_name[name]
    assert (g.motif, g.sequence[at : at + 3], g.anchor_from) == (at, codon, "alignment")


def test_every_functional_j_is_anchored() -> None:
    """Human and mouse, every locus of the test kit's set: each functional J gets a W/F
    codon. The set calls a J functional when its translation has no stop; IMGT's
    pseudogenes (a P after the gene number, and mouse TRBJ2-6) are not."""
    pseudo = re.compile(r".*\dP\*|TRBJ2-6\*")
    for species in ("human", "mouse"):
        alleles = germline_sets.alleles(species, germline_sets.ALL_HUMAN_LOCI)
        functional = {
            a.name
            for a in alleles
            if a.segment == "J" and a.functional and not pseudo.match(a.name)
        }
        with tempfile.TemporaryDirectory() as d:
            paths = germline_sets.write_germline(d, species, germline_sets.ALL_HUMAN_LOCI)
            loaded = load_germline([str(paths["J"])])
        missing = [n for n in functional if loaded.by_name[n].motif is None]
        assert not missing, (species, missing)


def _germline_set(v: Group, j: Group) -> dict[str, Any]:
    """An AIRR Community germline set of a V (its IMGT delineation gapped, or by CDR3
    start only) and a J (its CDR3 end in the sequence field, past 10 bases of RSS)."""
    assert v.gapped is not None and j.motif is not None
    cys = v.cys or 0
    alleles: list[dict[str, Any]] = [
        {
            "label": "IGHV3-23*01",
            "sequence_type": "V",
            "functional": True,
            "coding_sequence": v.sequence,
            "v_gene_delineations": [
                {"delineation_scheme": "IMGT", "aligned_sequence": v.gapped, "cdr3_start": cys + 4}
            ],
        },
        {  # the same V without its alignment, named apart
            "label": "IGHV3-23*99",
            "sequence_type": "V",
            "functional": False,
            "coding_sequence": v.sequence + "A",
            "v_gene_delineations": [{"delineation_scheme": "IMGT", "cdr3_start": cys + 4}],
        },
        {  # a J whose motif is broken: the file's CDR3 end anchors it
            "label": "IGHJ4*99",
            "sequence_type": "J",
            "functional": True,
            "sequence": "CACTGTGGTG" + j.sequence[: j.motif + 3] + "CC" + j.sequence[j.motif + 5 :],
            "gene_start": 11,
            "gene_end": 10 + len(j.sequence),
            "j_cdr3_end": 11 + j.motif,
            "j_codon_frame": 1,
        },
    ]
    return {"GermlineSet": [{"germline_set_id": "t1", "allele_descriptions": alleles}]}


def test_airr_germline_set_json(igh: dict[str, Path], tmp_path: Path) -> None:
    fasta = load_germline([str(p) for p in igh.values()])
    v, j = fasta.by_name["IGHV3-23*01"], fasta.by_name["IGHJ4*02"]
    doc = _germline_set(v, j)
    path = tmp_path / "set.json.gz"
    path.write_bytes(gzip.compress(json.dumps(doc).encode()))
    loaded = load_germline([str(path)])
    lv, lu, lj = (loaded.by_name[n] for n in ("IGHV3-23*01", "IGHV3-23*99", "IGHJ4*99"))
    assert (lv.gapped, lv.regions, lv.cys, lv.anchor_from) == (v.gapped, v.regions, v.cys, "gaps")
    assert (lu.cys, lu.anchor_from, lu.functionality) == (v.cys, "delineation", ["P"])
    assert lj.sequence[lj.motif or 0 :][:3] == "TGG" and lj.anchor_from == "file"
    assert lj.motif == j.motif and j_motif(lj.sequence) is None


def test_auxiliary_j_file(igh: dict[str, Path], tmp_path: Path) -> None:
    """IgBLAST's auxiliary file: name, coding frame, chain, last CDR3 base (0-based)."""
    fasta = load_germline([str(p) for p in igh.values()])
    j = fasta.by_name["IGHJ4*02"]
    assert j.motif is not None
    broken = j.sequence[: j.motif + 3] + "CC" + j.sequence[j.motif + 5 :]
    (tmp_path / "j.fasta").write_text(f">IGHJ4*99\n{broken}\n>IGHJ4*98\n{broken}A\n")
    frame = j.motif % 3
    (tmp_path / "j.aux").write_text(
        "# a comment line\n"
        f"IGHJ4*99\t{frame}\tJH\t{j.motif - 1}\n"
        f"IGHJ4*98\t{frame}\tJH\t-1\n"  # unknown: left to the alignment
    )
    loaded = load_germline([str(tmp_path / "j.fasta"), str(tmp_path / "j.aux")])
    assert (loaded.by_name["IGHJ4*99"].motif, loaded.by_name["IGHJ4*99"].anchor_from) == (
        j.motif,
        "auxiliary file",
    )
    assert loaded.by_name["IGHJ4*98"].motif is None  # no other IGHJ with the motif here
    assert "IGHJ4*98" in loaded.describe()
    (tmp_path / "bad.aux").write_text("IGHJ4*99\t0\tJH\n")
    with pytest.raises(InputError, match="not an auxiliary J line|before the first"):
        load_germline([str(tmp_path / "j.fasta"), str(tmp_path / "bad.aux")])


def test_imgt_titles_functionality_partial_and_igd(tmp_path: Path) -> None:
    igd = "GCACCCACCAAGGCTCCGGATGTGTTCCCCATCATATCAGGGTGCAGACACCCAAAGGATAACAGCCCTGTGGTCCTG" * 4
    (tmp_path / "c.fasta").write_text(
        f">X1|IGHD*01|Homo sapiens|F|CH1|n|{len(igd)} nt|1| | | | |{len(igd)}+0=320| | |\n{igd}\n"
        ">X2|IGHG1*01|Homo sapiens|F|CH1|n|9 nt|1| | | | |9+0=9| | |\nGCCTCCACC\n"
    )
    (tmp_path / "v.fasta").write_text(
        ">X3|IGHV1-1*01|Homo sapiens|(F)|V-REGION|1..9|9 nt|1| | | | |9+0=9|"
        "partial in 5' and in 3'| |\n"
        "CAGGTGCAG\n>X4|IGHV1-2*01|Homo sapiens|[ORF]|V-REGION|x|9 nt|1| |\nCAGGTGCTG\n"
    )
    (tmp_path / "d.fasta").write_text(">IGHD*02\n" + igd[:300] + "\n>IGHD3-10*01\nGTATTACTATG\n")
    g = load_germline([str(tmp_path / f) for f in ("c.fasta", "v.fasta", "d.fasta")])
    assert [g.by_name[n].segment for n in ("IGHD*01", "IGHD*02", "IGHD3-10*01")] == ["C", "C", "D"]
    assert [g.by_name[n].functionality for n in ("IGHV1-1*01", "IGHV1-2*01")] == [["F"], ["ORF"]]
