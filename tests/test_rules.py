"""The reference of the rules (testkit/rules.py) on the worked examples of the
function documentation and of the README.

The tests, the fuzzers, the hostile-input table, the thread checks and the
benchmark take expected results from the reference; a slip in it would hide
the same slip in the module.
"""

from __future__ import annotations

import doctest
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from testkit import rules as o

README = Path(__file__).resolve().parent.parent / "README.md"

ROWS = ("AC-GTTA", "ACGG-TA")
SEG = ("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20)

EXAMPLES = [
    (o.translate, ("",), ""),
    (o.translate, ("A",), ""),
    (o.translate, ("AT",), ""),
    (o.translate, ("ATGGCCTAA",), "MA*"),
    (o.translate, ("ATGGCCTAA", 1), "WP"),
    (o.translate, ("ATGGCCTAA", 2), "GL"),
    (o.translate, ("ATGGCCTAA", 3), "A*"),
    (o.translate, ("ATGA",), "M"),
    (o.translate, ("ATGA", 1), "*"),
    (o.translate, ("atg",), "M"),
    # Genetic code table positions: AAA at 0, ATG at 14, TGG at 58, TTT at 63, and the stops.
    (o.translate, ("AAAATGTGGTTT",), "KMWF"),
    (o.translate, ("TAATAGTGA",), "***"),
    (o.translate, ("ATGGC", 3), ""),
    (o.translate, ("ATGGC", 2**31 - 1), ""),
    (o.translate, ("AT-GCC",), "XA"),
    (o.translate, ("atgNNNtaa", -4), "MX*"),
    (o.translate, ("AUG",), "X"),
    (o.translate, ("ACGTA", 3), ""),
    (o.detect_coding_frame, ("",), 0),
    (o.detect_coding_frame, ("A",), 0),
    (o.detect_coding_frame, ("TA",), 0),
    (o.detect_coding_frame, ("TAA",), 1),
    (o.detect_coding_frame, ("TAAGTAA",), 2),
    (o.detect_coding_frame, ("TAAATAAATAA",), 0),
    (o.detect_coding_frame, ("TAATAAATAAATAA",), 1),
    (o.detect_coding_frame, ("taaTAA",), 1),
    (o.detect_coding_frame, ("UAAUAA",), 0),
    (o.detect_coding_frame, ("NNNNNN",), 0),
    (o.reverse_complement, ("",), ""),
    (o.reverse_complement, ("ATGGCCTAA",), "TTAGGCCAT"),
    (o.reverse_complement, ("ACGTN",), "NACGT"),
    (o.reverse_complement, ("acgtn",), "NACGT"),
    (o.reverse_complement, ("RYKM",), "NNNN"),
    (o.reverse_complement, ("AC-GU",), "NCNGT"),
    (o.reverse_complement, ("é",), "NN"),
    (o.back_translate, ("MA",), "ATGGCC"),
    (o.back_translate, ("", "---"), ""),
    (o.back_translate, ("", ""), ""),
    (
        o.back_translate,
        ("ARNDCQEGHILKMFPSTWYV",),
        "GCCAGGAACGACTGCCAGGAGGGCCACATCCTGAAGATGTTCCCCAGCACCTGGTACGTG",
    ),
    (o.back_translate, ("M*",), "ATGNNN"),
    (o.back_translate, ("ma",), "NNNNNN"),
    (o.back_translate, ("MXK", "---"), "ATG---AAG"),
    (o.back_translate, ("MXK", ""), "ATGAAG"),
    (o.back_translate, ("é",), "NNNNNN"),
    (o.common_prefix, ("", "ACGT"), 0),
    (o.common_suffix, ("ACGT", ""), 0),
    (o.common_prefix, ("ACGT", "ACGT"), 4),
    (o.common_suffix, ("ACGT", "ACGT"), 4),
    (o.common_prefix, ("AC", "AC"), 2),
    (o.common_suffix, ("AC", "AC"), 2),
    (o.common_prefix, ("ACG", "ACGTT"), 3),
    (o.common_suffix, ("GTT", "ACGTT"), 3),
    (o.common_prefix, ("ACGT", "acgt"), 0),
    (o.common_suffix, ("ACGT", "acgt"), 0),
    (o.common_prefix, ("é", "è"), 1),
    (o.common_prefix, ("AC", b"AG"), 1),
    (o.common_suffix, ("aé", "bé"), 2),
    (o.common_suffix, ("é", "e"), 0),
    (o.project_region, (*ROWS, 0, 0, 1, 4), (1, 4)),
    (o.project_region, (*ROWS, 0, 0, 2, 2), (-1, -1)),
    (o.project_region, (*ROWS, 0, 0, 2, 3), (2, 2)),
    (o.project_region, (*ROWS, 0, 0, 3, 5), (2, 5)),
    (o.project_region, (*ROWS, 0, 0, 10, 20), (-1, -1)),
    (o.project_region, (*ROWS, 0, 0, 4, 1), (-1, -1)),
    (o.project_region, ("", "", 0, 0, 0, 5), (-1, -1)),
    (o.project_region, (*ROWS, 100, 50, 101, 104), (51, 54)),
    (o.project_region, ("AAAA", "AAAA", 0, -3, 0, 1), (-2, -2)),
    (
        o.transfer_regions,
        (*ROWS, 1, 1, [2, 3, 4, 5, 11, 5], [5, 3, 6, 4, 20, 7]),
        [(2, 5), (-1, -1), (3, 6), (-1, -1), (-1, -1), (5, 6)],
    ),
    (o.transfer_regions, (*ROWS, 51, 101, [102], [105]), [(52, 55)]),
    (o.transfer_regions, (*ROWS, 1, 1, [], []), []),
    # Extra ends are ignored.
    (o.transfer_regions, (*ROWS, 1, 1, [2], [5, 99]), [(2, 5)]),
    (o.transfer_regions, ("AA", "AA", 0, 1, [1], [1]), [(-1, -1)]),
    (o.aln_identity, ("ac-gTTA", "ACGG-TA", 1, 1, 7), 5 / 6),
    (o.aln_identity, ("ac-gTTA", "ACGG-TA", 1, 3, 3), 0.0),
    (o.aln_identity, ("ac-gTTA", "ACGG-TA", 1, 2, 5), 0.75),
    (o.aln_identity, ("ac-gTTA", "ACGG-TA", 1, 8, 9), -1.0),
    (
        o.segment_cigars,
        (*SEG, 6, 9, 12),
        {
            "c_cigar": "11S2M7S",
            "j_cigar": "8S1M1D2M9S",
            "j_mutations": "T4C",
            "v_cigar": "1S2N2M1I2M14S",
            "v_mutations": "C4T,T6A",
        },
    ),
    (
        o.segment_cigars,
        (*SEG, 0, 9, 12),
        {"c_cigar": "11S2M7S", "j_cigar": "8S1M1D2M9S", "j_mutations": "T4C"},
    ),
    (
        o.segment_cigars,
        (*SEG, 6, 0, 12),
        {"c_cigar": "11S2M7S", "v_cigar": "1S2N2M1I2M14S", "v_mutations": "C4T,T6A"},
    ),
    (o.segment_cigars, (*SEG, 6, 9, 0), {"v_cigar": "1S2N2M1I2M14S", "v_mutations": "C4T,T6A"}),
    (
        o.segment_cigars,
        (*SEG, 10, 9, 12),
        {
            "c_cigar": "11S2M7S",
            "j_cigar": "9S2N2M9S",
            "j_mutations": "T4C",
            "v_cigar": "1S2N2M1I5M1D11S",
            "v_mutations": "C4T,T6A,G7C",
        },
    ),
    # An all-gap column adds no operation letter.
    (o.segment_cigars, ("A-C", "A-C", 1, 1, 2, 5, 0, 0), {"v_cigar": "2M"}),
    (o.d_local_align, ("ACGT", "CG"), (2, 1, 2, 0, 1)),
    (o.d_local_align, ("AC", "ACAC"), (2, 0, 1, 2, 3)),
    (o.d_local_align, ("ACA", "AGA"), (1, 0, 0, 2, 2)),
    (o.d_local_align, ("ACAA", "AGAA"), (2, 2, 3, 2, 3)),
    (o.d_local_align, ("acgt", "CGT"), (3, 1, 3, 0, 2)),
    (o.d_local_align, ("AAA", "TTT"), (0, -1, -1, -1, -1)),
    (
        o.merge_alignment,
        (["ACGTGA", "TGATGT"], ["ACGT-A", "T-ACGT"], [1, 2], [101, 104], [2, 4], "TTACGTGACGT"),
        ("ACGTGACGT", "ACGT-ACGT", 3, 11, 101, 108),
    ),
    (o.merge_alignment, ([""], [""], [1], [50], [0], ""), ("", "", -1, -1, 50, 49)),
    (o.merge_alignment, (["CAG"], ["-AG"], [1], [1], [0], "CAG"), ("CAG", "-AG", 2, 3, 1, 2)),
    # A deletion column that claims its entry takes the pending insertion run.
    (o.merge_alignment, (["AC-G"], ["A-TG"], [1], [1], [0], "ACG"), ("AC-G", "A-TG", 1, 3, 1, 3)),
    (o.merge_alignment, (["AA"], ["AA"], [1], [1], [0], "\0\0"), ("\0\0", "AA", 1, 2, 1, 2)),
    (
        o.format_rows,
        ([{"a": 0, "b": False, "c": 1.5, "d": b"x"}, None], ["a", "b", "c", "d"]),
        "0\tFalse\t1.5\tb'x'\n\t\t\t\n",
    ),
    (o.format_rows, ([("p", "q")], [1, 0, 2]), "q\tp\t\n"),
    (o.format_rows, ([{"a": "x"}], "ab"), "x\t\n"),
]

FAILURES = [
    (o.merge_alignment, ([], [], [], [], [], ""), "merge_alignment: no reads"),
    (
        o.merge_alignment,
        (["A"], [], [1], [1], [0], "A"),
        "merge_alignment: talns has fewer entries than qalns",
    ),
    (
        o.merge_alignment,
        (["A", "A"], ["A", "A"], [1, 1], [1, 3], [0, 0], "A"),
        "merge_alignment: uncovered scaffold column (coverage gap)",
    ),
    (
        o.merge_alignment,
        (["AA"], ["AA"], [1], [1], [0], "A"),
        "merge_alignment: read offset outside contig",
    ),
    (o.merge_alignment, (["AA"], ["AA"], [1], [2**31 - 1], [0], "AA"), "merge_alignment: "),
    (o.transfer_regions, ("A", "A", 1, 1, [1], []), "transfer_regions: "),
]


@pytest.mark.parametrize(
    ("fn", "args", "expected"),
    EXAMPLES,
    ids=[f"{e[0].__name__}-{i}" for i, e in enumerate(EXAMPLES)],
)
def test_documented_example(fn: Callable[..., Any], args: Any, expected: Any) -> None:
    assert repr(fn(*args)) == repr(expected)


@pytest.mark.parametrize(
    ("fn", "args", "message"),
    FAILURES,
    ids=[f"{e[0].__name__}-{i}" for i, e in enumerate(FAILURES)],
)
def test_documented_failure(
    fn: Callable[..., Any],
    args: Any
    | tuple[list[Any], list[Any], list[Any], list[Any], list[Any], str]
    | tuple[list[str], list[str], list[int], list[int], list[int], str]
    | tuple[list[str], list[Any], list[int], list[int], list[int], str],
    message: str,
) -> None:
    with pytest.raises(ValueError) as err:
        fn(*args)
    assert str(err.value).startswith(message)


def test_readme_examples_hold_for_the_reference() -> None:
    # The README's examples, run with `m` bound to the reference instead of the module.
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    examples = [b.replace(">>> import _markup as m\n", "") for b in blocks if ">>> m." in b]
    assert examples, "the README has no examples of the functions"
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for i, block in enumerate(examples):
        runner.run(parser.get_doctest(block, {"m": o}, f"README[{i}]", str(README), 0))
    result = runner.summarize(verbose=False)
    assert result.attempted > 0 and result.failed == 0


def test_every_function_has_a_worked_example() -> None:
    covered = {fn.__name__ for fn, _, _ in EXAMPLES}
    assert covered == set(o.FUNCTIONS)
