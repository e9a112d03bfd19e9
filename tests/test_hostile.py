"""Hostile arguments for every function, each run where a crash would show.

Every case is an expression over the module `m`; the cases of one function run
in one child interpreter that announces each case before running it, so a
crash (a signal, a sanitizer abort) names the case that caused it. Each case
must end in its documented result (a literal, or what the reference of the
rules, testkit/rules.py, gives for the same call) or in one of the named Python
exceptions.
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import _markup
from testkit import rules

ROOT = Path(__file__).resolve().parent.parent

MAX = 2**31 - 1
MIN = -(2**31)
MB = 2**20

# The child imports the hostile objects as the reference does here, from testkit.
PRELUDE = textwrap.dedent(
    f"""
    import sys
    if {str(ROOT)!r} not in sys.path:
        sys.path.insert(0, {str(ROOT)!r})
    from testkit.hostile import (
        Boom, Clearing, EqRaises, HashRaises, IndexHuge, IndexRaises, IterRaises,
        RaisingRecord, Seq, StrRaises, TextRaises, gen_raising)
    MAX, MIN, MB = 2**31 - 1, -(2**31), 2**20
    """
)


@dataclass
class Case:
    id: str
    expr: str
    value: object = None  # the documented result, when `expected` is "value"
    expected: str = "value"  # "value", "reference" or "raises"
    raises: tuple[str, ...] = ()
    match: str = ""  # the exception's message must begin with this
    extra: dict[str, Any] = field(default_factory=dict)


def V(id: str, expr: str, value: Any) -> Case:
    return Case(id, expr, value=value)


def O(id: str, expr: str) -> Case:  # noqa: E743 - O for the reference's outcome, like V for value and R for raises
    return Case(id, expr, expected="reference")


def R(id: str, expr: str, *names: str, match: str = "") -> Case:
    return Case(id, expr, expected="raises", raises=names, match=match)


STRING_KIND_REFUSED = [
    ("surrogate", "'AC\\ud800'"),
    ("none", "None"),
    ("int", "5"),
    ("object_str_raises", "StrRaises()"),
    ("memoryview", "memoryview(b'AC')"),
    ("list_of_chars", "['A', 'C']"),
]
INT_KIND_REFUSED = [
    ("above_max", str(MAX + 1)),
    ("below_min", str(MIN - 1)),
    ("float", "1.0"),
    ("none", "None"),
    ("index_huge", "IndexHuge()"),
    ("str", "'1'"),
]


def refused_strings(call_template: str, tag: str = "string") -> list[Case]:
    return [
        R(f"{tag}_refused_{name}", call_template.format(x=x), "TypeError")
        for name, x in STRING_KIND_REFUSED
    ]


def refused_ints(call_template: str, tag: str = "int") -> list[Case]:
    cases = [
        R(f"{tag}_refused_{name}", call_template.format(x=x), "TypeError")
        for name, x in INT_KIND_REFUSED
    ]
    # The binding may refuse the object or pass on the error its __index__ raised.
    cases.append(
        R(f"{tag}_index_raises", call_template.format(x="IndexRaises()"), "TypeError", "Boom")
    )
    return cases


CASES: dict[str, list[Case]] = {
    "common_prefix": [
        V("empty", "m.common_prefix('', '')", 0),
        V("megabyte_equal", "m.common_prefix('A' * MB, b'A' * MB)", MB),
        V("megabyte_last_differs", "m.common_prefix('A' * MB, 'A' * (MB - 1) + 'C')", MB - 1),
        V("megabyte_vs_empty", "m.common_prefix(bytearray(MB), b'')", 0),
        V("nul_bytes", "m.common_prefix(b'\\0' * 10, b'\\0' * 5 + b'x')", 5),
        V("non_utf8", "m.common_prefix(b'\\xff\\xfe\\x80', b'\\xff\\xfe\\x81')", 2),
        V("str_subclass_raising_methods", "m.common_prefix(TextRaises('AC'), 'AG')", 1),
        *refused_strings("m.common_prefix({x}, 'A')"),
        *refused_strings("m.common_prefix('A', {x})", "second"),
    ],
    "common_suffix": [
        V("empty", "m.common_suffix(b'', 'A')", 0),
        V("megabyte_equal", "m.common_suffix(bytearray(b'T' * MB), 'T' * MB)", MB),
        V("megabyte_first_differs", "m.common_suffix('C' + 'A' * (MB - 1), 'A' * MB)", MB - 1),
        V("nul_bytes", "m.common_suffix(b'x\\0\\0', b'\\0\\0')", 2),
        V("non_utf8", "m.common_suffix(b'\\x80\\xff', b'\\x81\\xff')", 1),
        V("str_subclass_raising_methods", "m.common_suffix(TextRaises('CA'), 'GA')", 1),
        *refused_strings("m.common_suffix({x}, 'A')"),
    ],
    "translate": [
        V("empty", "m.translate('')", ""),
        V("megabyte", "m.translate('ATG' * (MB // 3))", "M" * (MB // 3)),
        V("megabyte_frame_max", "m.translate('A' * MB, MAX)", ""),
        V("megabyte_frame_min", "m.translate('ATG' * (MB // 3), MIN)", "M" * (MB // 3)),
        V("frame_last_codon", "m.translate('ATGTAA', 3)", "*"),
        V("frame_past_last_codon", "m.translate('ATGTAA', 4)", ""),
        V("nul_and_non_utf8", "m.translate(b'\\0\\0\\0ATG\\xff\\xfe\\xfdtaa')", "XMX*"),
        V("bool_frame", "m.translate('AATGA', True)", "M"),
        O("megabyte_every_byte", "m.translate(bytes(range(256)) * 4096, 1)"),
        *refused_strings("m.translate({x})"),
        *refused_ints("m.translate('ATG', {x})"),
    ],
    "detect_coding_frame": [
        V("empty", "m.detect_coding_frame(b'')", 0),
        V("megabyte_stops_in_frame_0", "m.detect_coding_frame('TAA' * (MB // 3))", 1),
        V("megabyte_nul", "m.detect_coding_frame(bytes(MB))", 0),
        V("non_utf8", "m.detect_coding_frame(b'\\xffTAA')", 0),
        O("megabyte_every_byte", "m.detect_coding_frame(bytes(range(256)) * 4096)"),
        *refused_strings("m.detect_coding_frame({x})"),
    ],
    "reverse_complement": [
        V("empty", "m.reverse_complement('')", ""),
        V("megabyte", "m.reverse_complement('AACG' * (MB // 4))", "CGTT" * (MB // 4)),
        V("nul_and_non_utf8", "m.reverse_complement(b'a\\0\\xff\\xc3\\xa9')", "NNNNT"),
        O("megabyte_every_byte", "m.reverse_complement(bytearray(range(256)) * 4096)"),
        *refused_strings("m.reverse_complement({x})"),
    ],
    "back_translate": [
        V("empty", "m.back_translate('', b'\\xff')", ""),
        V("megabyte", "m.back_translate('M' * MB)", "ATG" * MB),
        V("megabyte_unknown", "m.back_translate('XmX', '-' * MB)", "-" * (3 * MB)),
        V("megabyte_empty_unknown", "m.back_translate(b'*' * MB, '')", ""),
        V("unknown_not_used", "m.back_translate('M', b'\\xff')", "ATG"),
        R("unknown_not_utf8", "m.back_translate('MX', b'\\xff')", "UnicodeDecodeError"),
        V("unknown_nul", "m.back_translate('X', b'\\0')", "\0"),
        V("non_utf8_residues", "m.back_translate(b'\\xff\\x80W')", "NNNNNNTGG"),
        *refused_strings("m.back_translate({x})"),
        *refused_strings("m.back_translate('M', {x})", "unknown"),
    ],
    "project_region": [
        V("empty_extremes", "m.project_region('', '', MIN, MIN, MIN, MAX)", (-1, -1)),
        V("megabyte", "m.project_region('A' * MB, b'A' * MB, 0, 0, 0, MAX)", (0, MB - 1)),
        V("megabyte_gaps", "m.project_region('-' * MB, '-' * MB, 0, 0, MIN, MAX)", (-1, -1)),
        V("query_offset_max", "m.project_region('AAAA', 'AAAA', 0, MAX, MIN, MAX)", (MAX, MAX + 3)),
        V("target_offset_max", "m.project_region('AAAA', 'AAAA', MAX, 0, MAX, MAX)", (0, 0)),
        V("target_offset_min", "m.project_region('AAAA', 'AAAA', MIN, 5, MIN, MIN + 1)", (5, 6)),
        V("query_offset_min", "m.project_region('AA', 'AA', 0, MIN, 0, 1)", (MIN + 1, MIN + 1)),
        V(
            "ref_end_max_runs_to_end",
            "m.project_region('A-A' * 1000, 'AAA' * 1000, 0, 0, 5, MAX)",
            (3, 1999),
        ),
        V("nul_and_non_utf8", "m.project_region(b'\\0\\xff', b'\\xfe\\0', 0, 0, 0, 1)", (0, 1)),
        V("different_lengths", "m.project_region('A' * MB, 'A', 0, 0, 0, MAX)", (0, 0)),
        O(
            "megabyte_mixed",
            "m.project_region(b'AC-G' * (MB // 4), b'A-CG' * (MB // 4), 7, -9, 100, 900000)",
        ),
        *refused_strings("m.project_region({x}, 'A', 0, 0, 0, 0)"),
        *refused_ints("m.project_region('A', 'A', 0, 0, 0, {x})"),
    ],
    "transfer_regions": [
        V("empty", "m.transfer_regions('', '', MIN, MIN, [], [])", []),
        V(
            "million_regions",
            "m.transfer_regions('A', 'A', 1, 1, [1] * 10**6, [1] * 10**6)",
            [(1, 1)] * 10**6,
        ),
        V(
            "megabyte_rows",
            "m.transfer_regions('A' * MB, 'A' * MB, 1, 1, [1, MB], [MAX, MB])",
            [(1, MB), (MB, MB)],
        ),
        V(
            "query_start_max",
            "m.transfer_regions('AAAA', 'AAAA', MAX, 1, [1], [MAX])",
            [(MAX, MAX + 3)],
        ),
        V("target_start_max", "m.transfer_regions('AA', 'AA', 1, MAX, [MAX], [MAX])", [(1, 1)]),
        V("all_at_min", "m.transfer_regions('AA', 'AA', MIN, MIN, [MIN], [MAX])", [(-1, -1)]),
        V(
            "region_bounds_min",
            "m.transfer_regions('AA', 'AA', 1, MIN, [MIN, MIN], [MIN, MIN + 1])",
            [(1, 1), (1, 2)],
        ),
        V(
            "nul_and_non_utf8",
            "m.transfer_regions(b'\\0\\xff', b'\\xff\\0', 1, 1, [1], [2])",
            [(1, 2)],
        ),
        R(
            "ends_short",
            "m.transfer_regions('A', 'A', 1, 1, [1, 2], [1])",
            "ValueError",
            match="transfer_regions: ",
        ),
        V(
            "length_overstated",
            "m.transfer_regions('AAA', 'AAA', 1, 1, Seq([1, 2], length=10**6), [3, 3])",
            [(1, 3), (2, 3)],
        ),
        V(
            "length_understated",
            "m.transfer_regions('AAA', 'AAA', 1, 1, Seq([1, 2], length=0), [3, 3])",
            [(1, 3), (2, 3)],
        ),
        R(
            "length_beyond_memory",
            "m.transfer_regions('A', 'A', 1, 1, Seq([1], length=sys.maxsize), [1])",
            "ValueError",
            "MemoryError",
        ),
        R(
            "length_negative",
            "m.transfer_regions('A', 'A', 1, 1, Seq([1], length=-1), [1])",
            "ValueError",
        ),
        R("len_raises", "m.transfer_regions('A', 'A', 1, 1, Seq([1], len_exc=Boom), [1])", "Boom"),
        R(
            "getitem_raises",
            "m.transfer_regions('A', 'A', 1, 1, [1], Seq([1], fail_at=0, exc=Boom))",
            "Boom",
        ),
        R("iter_raises", "m.transfer_regions('A', 'A', 1, 1, IterRaises([1]), [1])", "Boom"),
        R(
            "generator_raises",
            "m.transfer_regions('A', 'A', 1, 1, gen_raising([1], Boom('gen')), [1])",
            "Boom",
        ),
        R(
            "element_index_raises",
            "m.transfer_regions('A', 'A', 1, 1, [1, IndexRaises()], [1, 1])",
            "TypeError",
            "Boom",
        ),
        R(
            "element_out_of_range",
            f"m.transfer_regions('A', 'A', 1, 1, [1, {MAX + 1}], [1, 1])",
            "TypeError",
        ),
        O(
            "megabyte_mixed",
            "m.transfer_regions(b'AC-G' * (MB // 4), b'A-CG' * (MB // 4), -3, 8, "
            "[1, 3000, 50, 999999, MIN], [2, 900000, 40, MAX, MIN + 5])",
        ),
        *refused_strings("m.transfer_regions('A', {x}, 1, 1, [1], [1])"),
        *refused_ints("m.transfer_regions('A', 'A', {x}, 1, [1], [1])"),
    ],
    "aln_identity": [
        V("empty", "m.aln_identity('', '', MIN, MIN, MAX)", -1.0),
        V("megabyte", "m.aln_identity('a' * MB, 'A' * MB, MIN, MIN, MAX)", 1.0),
        V("megabyte_query_gaps", "m.aln_identity('-' * MB, 'A' * MB, 0, 0, MAX)", 0.0),
        V("tstart_max", "m.aln_identity('AAAC', 'AAAA', MAX, MAX, MAX)", 1.0),
        V("tstart_max_past_limit", "m.aln_identity('AAAC', 'AAAA', MAX, MIN, MAX)", 1.0),
        V("tstart_min", "m.aln_identity('CA', 'AA', MIN, MIN, MIN)", 0.0),
        V("nul", "m.aln_identity(b'\\0\\0', b'\\0\\0', 1, 1, 2)", 1.0),
        V("non_ascii_not_folded", "m.aln_identity(b'\\xe9', b'\\xc9', 1, 1, 1)", 0.0),
        O(
            "megabyte_mixed",
            "m.aln_identity(b'AC-g' * (MB // 4), b'A-cG' * (MB // 4), -5, 10, 700000)",
        ),
        *refused_strings("m.aln_identity({x}, 'A', 1, 1, 1)"),
        *refused_ints("m.aln_identity('A', 'A', 1, {x}, 1)"),
    ],
    "segment_cigars": [
        V("empty", "m.segment_cigars('', '', MIN, MIN, MIN, MAX, MAX, MAX)", {}),
        V(
            "megabyte",
            "m.segment_cigars('A' * MB, 'A' * MB, 1, 1, MAX, MAX, 0, 0)",
            {"v_cigar": f"{MB}M{MAX - MB}S"},
        ),
        V("megabyte_gaps", "m.segment_cigars('-' * MB, '-' * MB, 1, 1, 1, 5, 6, 9)", {}),
        V(
            "qstart_max",
            "m.segment_cigars('A', 'A', MAX, 1, MIN, 5, 0, 0)",
            {"v_cigar": f"{MAX - 1}S1M"},
        ),
        V("tstart_min", "m.segment_cigars('A', 'A', 1, MIN, 1, MIN, 0, 0)", {"v_cigar": "1M"}),
        V(
            "j_and_c_past_max",
            "m.segment_cigars('AC', 'AG', 1, MAX, 2, 0, MAX, MAX)",
            {"c_cigar": "1S1M", "j_cigar": "1M1S"},
        ),
        V(
            "mutations_at_max",
            "m.segment_cigars('AC', 'GG', 1, MAX - 1, 2, MAX, 0, 0)",
            {"v_cigar": f"{MAX - 2}N2M", "v_mutations": f"G{MAX - 1}A,G{MAX}C"},
        ),
        V(
            "j_germline_beyond_32_bits",
            "m.segment_cigars('C', 'G', 1, MAX, 1, 0, MIN, MAX)",
            {"j_cigar": f"{2**32 - 1}N1M", "j_mutations": f"G{2**32}C"},
        ),
        V(
            "non_utf8",
            "m.segment_cigars(b'\\xff\\xfe', b'\\xff\\x80', 1, 1, 2, 10, 0, 0)",
            {"v_cigar": "2M"},
        ),
        V("nul", "m.segment_cigars(b'\\0A', b'A\\0', 1, 1, 2, 10, 0, 0)", {"v_cigar": "2M"}),
        O(
            "megabyte_mixed",
            "m.segment_cigars(b'AC-gT' * (MB // 5), b'A-cGA' * (MB // 5), 3, 2, "
            "900000, 300000, 300100, 600000)",
        ),
        *refused_strings("m.segment_cigars('A', {x}, 1, 1, 1, 1, 0, 0)"),
        *refused_ints("m.segment_cigars('A', 'A', 1, 1, 1, 1, 0, {x})"),
    ],
    "d_local_align": [
        V("empty", "m.d_local_align('', '')", (0, -1, -1, -1, -1)),
        V("megabyte_interior", "m.d_local_align('A' * MB, 'a')", (1, 0, 0, 0, 0)),
        V("megabyte_interior_no_match", "m.d_local_align('A' * MB, 'C')", (0, -1, -1, -1, -1)),
        V("megabyte_d", "m.d_local_align('A', 'A' * MB)", (1, 0, 0, MB - 1, MB - 1)),
        V("long_both", "m.d_local_align('A' * 4096, 'A' * 4096)", (4096, 0, 4095, 0, 4095)),
        V("nul", "m.d_local_align(b'\\0', b'\\0')", (1, 0, 0, 0, 0)),
        V("non_ascii_not_folded", "m.d_local_align(b'\\xe9', b'\\xc9')", (0, -1, -1, -1, -1)),
        O("long_mixed", "m.d_local_align(b'ACGTTGCA' * 64, b'TTGCAAC')"),
        *refused_strings("m.d_local_align('A', {x})"),
    ],
    "merge_alignment": [
        R(
            "no_reads",
            "m.merge_alignment([], [], [], [], [], '')",
            "ValueError",
            match="merge_alignment: no reads",
        ),
        V(
            "hundred_thousand_reads",
            "m.merge_alignment(['A'] * 10**5, ['A'] * 10**5, [1] * 10**5, "
            "list(range(1, 10**5 + 1)), "
            "list(range(10**5)), 'A' * 10**5)",
            ("A" * 10**5, "A" * 10**5, 1, 10**5, 1, 10**5),
        ),
        V(
            "megabyte_read",
            "m.merge_alignment(['A' * MB], ['A' * MB], [1], [1], [0], 'A' * MB)",
            ("A" * MB, "A" * MB, 1, MB, 1, MB),
        ),
        V(
            "tstart_max",
            "m.merge_alignment(['A'], ['A'], [1], [MAX], [0], 'A')",
            ("A", "A", 1, 1, MAX, MAX),
        ),
        V(
            "tstart_min",
            "m.merge_alignment(['A'], ['A'], [1], [MIN], [0], 'A')",
            ("A", "A", 1, 1, MIN, MIN),
        ),
        R(
            "window_end_past_max",
            "m.merge_alignment(['AA'], ['AA'], [1], [MAX], [0], 'AA')",
            "ValueError",
            match="merge_alignment: ",
        ),
        R(
            "window_end_below_min",
            "m.merge_alignment([''], [''], [1], [MIN], [0], 'A')",
            "ValueError",
            match="merge_alignment: ",
        ),
        R(
            "widest_window_uncovered",
            "m.merge_alignment(['A', 'A'], ['A', 'A'], [1, 1], [MIN, MAX], [0, 0], 'A')",
            "ValueError",
            match="merge_alignment: uncovered scaffold column (coverage gap)",
        ),
        R(
            "offset_max",
            "m.merge_alignment(['A'], ['A'], [MAX], [1], [MAX], 'A')",
            "ValueError",
            match="merge_alignment: read offset outside contig",
        ),
        R(
            "offset_min",
            "m.merge_alignment(['A'], ['A'], [MIN], [1], [MIN], 'A')",
            "ValueError",
            match="merge_alignment: read offset outside contig",
        ),
        V(
            "offset_cancels_qstart",
            "m.merge_alignment(['A'], ['A'], [MIN + 2], [1], [MAX], 'A')",
            ("A", "A", 1, 1, 1, 1),
        ),
        V(
            "nul_contig",
            "m.merge_alignment(['AA'], ['AA'], [1], [1], [0], b'\\0\\0')",
            ("\0\0", "AA", 1, 2, 1, 2),
        ),
        V(
            "nul_target",
            "m.merge_alignment([b'\\0'], [b'\\0'], [1], [1], [0], 'C')",
            ("C", "\0", 1, 1, 1, 1),
        ),
        R(
            "non_utf8_contig",
            "m.merge_alignment(['A'], ['A'], [1], [1], [0], b'\\xff')",
            "UnicodeDecodeError",
        ),
        R(
            "short_offsets",
            "m.merge_alignment(['A', 'A'], ['A', 'A'], [1, 1], [1, 2], [0], 'AA')",
            "ValueError",
            match="merge_alignment: offsets has fewer entries than qalns",
        ),
        R(
            "length_beyond_memory",
            "m.merge_alignment(Seq(['A'], length=sys.maxsize), ['A'], [1], [1], [0], 'A')",
            "ValueError",
            "MemoryError",
        ),
        V(
            "length_overstated",
            "m.merge_alignment(Seq(['A'], length=10**5), ['A'], [1], [1], [0], 'A')",
            ("A", "A", 1, 1, 1, 1),
        ),
        R(
            "len_raises",
            "m.merge_alignment(Seq(['A'], len_exc=Boom), ['A'], [1], [1], [0], 'A')",
            "Boom",
        ),
        R(
            "generator_raises",
            "m.merge_alignment(['A'], gen_raising(['A'], Boom('gen')), [1], [1], [0], 'A')",
            "Boom",
        ),
        R(
            "element_str_raises",
            "m.merge_alignment([StrRaises()], ['A'], [1], [1], [0], 'A')",
            "TypeError",
        ),
        R(
            "element_surrogate",
            "m.merge_alignment(['\\ud800'], ['A'], [1], [1], [0], 'A')",
            "TypeError",
        ),
        V(
            "element_text_subclass",
            "m.merge_alignment([TextRaises('A')], ['A'], [1], [1], [0], 'C')",
            ("C", "A", 1, 1, 1, 1),
        ),
        O(
            "many_overlapping_reads",
            "m.merge_alignment(['AC-GT', 'A-CGT'] * 500, ['ACG-T', 'AAC-T'] * 500, [1, 2] * 500, "
            "list(range(1, 3001, 3)), [0, 1] * 500, 'ACGT' * 500)",
        ),
        *refused_strings("m.merge_alignment(['A'], ['A'], [1], [1], [0], {x})"),
        *refused_ints("m.merge_alignment(['A'], ['A'], [{x}], [1], [0], 'A')"),
    ],
    "format_rows": [
        V("empty_records_any_columns", "m.format_rows([], Seq([], length=10**9))", ""),
        O(
            "hundred_thousand_records",
            "m.format_rows([{'a': str(i), 'b': i, 'c': None} for i in range(10**5)], "
            "['a', 'b', 'c', 'd'])",
        ),
        V("million_empty_rows", "m.format_rows([None] * 10**6, [])", "\n" * 10**6),
        V(
            "megabyte_value",
            "m.format_rows([{'a': 'x' * MB}], ['a', 'a'])",
            "x" * MB + "\t" + "x" * MB + "\n",
        ),
        V("nul_value", "m.format_rows([{'a': '\\0'}], ['a'])", "\0\n"),
        R(
            "records_length_overstated",
            "m.format_rows(Seq([{}], length=10**6), ['a'])",
            "IndexError",
        ),
        R(
            "columns_length_overstated",
            "m.format_rows([{}], Seq(['a'], length=10**6))",
            "IndexError",
        ),
        # The buffer reserved up front cannot be had: out of memory, before any record.
        R(
            "records_length_beyond_memory",
            "m.format_rows(Seq([{}], length=sys.maxsize), ['a'])",
            "MemoryError",
            "IndexError",
        ),
        R(
            "columns_length_beyond_memory",
            "m.format_rows([{}], Seq(['a'], length=sys.maxsize))",
            "MemoryError",
            "ValueError",
            "IndexError",
        ),
        R("records_length_negative", "m.format_rows(Seq([], length=-1), [])", "ValueError"),
        R("records_length_not_int", "m.format_rows(Seq([], length='3'), [])", "TypeError"),
        R(
            "records_length_above_maxsize",
            "m.format_rows(Seq([], length=2**64), [])",
            "OverflowError",
        ),
        R("records_len_raises", "m.format_rows(Seq([{}], len_exc=Boom), ['a'])", "Boom"),
        R("columns_len_raises_with_no_records", "m.format_rows([], Seq([], len_exc=Boom))", "Boom"),
        R("records_getitem_raises", "m.format_rows(Seq([{}], fail_at=0, exc=Boom), ['a'])", "Boom"),
        R("columns_getitem_raises", "m.format_rows([{}], Seq(['a'], fail_at=0, exc=Boom))", "Boom"),
        R("value_str_raises", "m.format_rows([{'a': 1, 'b': StrRaises()}], ['a', 'b'])", "Boom"),
        R("value_surrogate", "m.format_rows([{'a': '\\ud800'}], ['a'])", "UnicodeEncodeError"),
        R(
            "value_text_subclass_str_raises",
            "m.format_rows([{'a': TextRaises('x')}], ['a'])",
            "Boom",
        ),
        V(
            "key_hash_raises",
            "m.format_rows([{'a': 1}, {'a': 2}], [HashRaises(), 'a'])",
            "\t1\n\t2\n",
        ),
        V("key_eq_raises", "m.format_rows([{'a': 1}], [EqRaises(), 'a'])", "\t1\n"),
        V(
            "key_unhashable",
            "m.format_rows([{'a': 1}, type('D', (dict,), {})(a=2)], [['a'], 'a'])",
            "\t1\n\t2\n",
        ),
        V(
            "record_getitem_raises",
            "m.format_rows([RaisingRecord(Boom('record')), None, 5], ['a', 0])",
            "\t\n\t\n\t\n",
        ),
        V(
            "value_clears_records",
            "(lambda r: (r.append({'a': Clearing(r), 'b': 'kept'}), "
            "m.format_rows(r, ['a', 'b']))[1])([])",
            "cleared\tkept\n",
        ),
        R(
            "value_clears_later_records",
            "(lambda r: (r.extend([{'a': Clearing(r)}, {'a': 'x'}]), "
            "m.format_rows(r, ['a']))[1])([])",
            "IndexError",
        ),
        V(
            "value_clears_its_record",
            "(lambda d: (d.update(a=Clearing(d), b='gone'), "
            "m.format_rows([d], ['a', 'b']))[1])({})",
            "cleared\t\n",
        ),
        V(
            "value_clears_columns",
            "(lambda c: m.format_rows([{'a': Clearing(c), 'b': 'kept'}], c))(['a', 'b'])",
            "cleared\tkept\n",
        ),
        R("records_dict", "m.format_rows({0: {}}, ['a'])", "TypeError"),
        R("records_none", "m.format_rows(None, ['a'])", "TypeError"),
        R("columns_set", "m.format_rows([{}], {'a'})", "TypeError"),
        R("columns_generator", "m.format_rows([{}], (c for c in 'a'))", "TypeError"),
    ],
}


def _digest(value: Any) -> str:
    text = repr(value)
    if len(text) <= 300:
        return text
    return f"sha256:{hashlib.sha256(text.encode('utf-8', 'surrogatepass')).hexdigest()}/{len(text)}"


CHILD = PRELUDE + textwrap.dedent(
    """
    import hashlib, json, resource
    import _markup as m

    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file behind

    def _digest(value):
        text = repr(value)
        if len(text) <= 300:
            return text
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
        return f"sha256:{digest}/{len(text)}"

    for case_id, expr in json.loads(sys.stdin.read()):
        print("BEGIN", case_id, flush=True)
        try:
            out = ["ok", _digest(eval(expr))]
        except BaseException as exc:
            out = ["raise", type(exc).__name__, str(exc)[:300]]
        print("END", json.dumps([case_id, out]), flush=True)
    print("FILE", m.__file__, flush=True)
    """
)


def run_child(
    cases: list[Case],
) -> tuple[subprocess.CompletedProcess[str], dict[str, list[str]], list[str], str | None]:
    proc = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps([[c.id, c.expr] for c in cases]),
        capture_output=True,
        text=True,
        timeout=600,
    )
    outcomes: dict[str, list[str]] = {}
    began: list[str] = []
    module_file: str | None = None
    for line in proc.stdout.splitlines():
        if line.startswith("BEGIN "):
            began.append(line[6:])
        elif line.startswith("END "):
            case_id, out = json.loads(line[4:])
            outcomes[case_id] = out
        elif line.startswith("FILE "):
            module_file = line[5:]
    crashed = [c for c in began if c not in outcomes]
    return proc, outcomes, crashed, module_file


def expected_outcome(case: Case) -> list[str]:
    if case.expected == "value":
        return ["ok", _digest(case.value)]
    ns: dict[str, Any] = {}
    exec(PRELUDE, ns)  # noqa: S102 - the same hostile objects for the reference
    ns["m"] = rules
    return ["ok", _digest(eval(case.expr, ns))]  # noqa: S307


def problems(cases: list[Case]) -> list[str]:
    proc, outcomes, crashed, _ = run_child(cases)
    found = []
    if proc.returncode != 0 or crashed:
        where = crashed[0] if crashed else "after the last case"
        found.append(
            f"child died (exit {proc.returncode}) in case {where!r}:\n{proc.stderr[-4000:]}"
        )
    for case in cases:
        got = outcomes.get(case.id)
        if got is None:
            continue
        if case.expected == "raises":
            if got[0] != "raise" or got[1] not in case.raises or not got[2].startswith(case.match):
                found.append(
                    f"{case.id}: expected {'/'.join(case.raises)} {case.match!r}, got {got}"
                )
        else:
            want = expected_outcome(case)
            if got != want:
                found.append(f"{case.id}: expected {want}, got {got}")
    return found


def test_case_ids_are_unique() -> None:
    for function, cases in CASES.items():
        ids = [c.id for c in cases]
        assert len(ids) == len(set(ids)), function


def test_every_function_has_hostile_cases() -> None:
    assert set(CASES) == {name for name in dir(_markup) if not name.startswith("_")}


@pytest.mark.parametrize("function", sorted(CASES))
def test_hostile_arguments(function: str) -> None:
    cases = CASES[function]
    assert all(f"m.{function}(" in c.expr for c in cases)
    found = problems(cases)
    assert not found, "\n".join(found)


def test_a_crash_is_attributed_to_its_case() -> None:
    cases = [
        V("before", "m.common_prefix('A', 'A')", 1),
        V("crash", "__import__('os').abort()", None),
        V("after", "m.common_prefix('A', 'A')", 1),
    ]
    proc, outcomes, crashed, _ = run_child(cases)
    assert proc.returncode != 0
    assert crashed == ["crash"]
    assert list(outcomes) == ["before"]


def test_child_runs_the_module_under_test() -> None:
    _, _, _, module_file = run_child([])
    assert module_file == _markup.__file__
    expect_dir = os.environ.get("MARKUP_EXPECT_MODULE_DIR")
    if expect_dir:  # set by .ci/sanitize: the suite must test the sanitized build
        assert os.path.dirname(os.path.realpath(module_file)) == os.path.realpath(expect_dir)
