"""Binding layer of `_markup`: registration, argument conversion, errors.

The conversion rules are tested once, mostly through `project_region` and
`transfer_regions`; `translate` and `back_translate` are used for defaults, since
they are the only functions that have any.
"""

import importlib
import importlib.metadata
import sys
import types
from collections.abc import Callable, Iterator
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest

import _markup

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

# Registration order of the module table.
FUNCTION_NAMES = [
    "format_rows",
    "common_prefix",
    "common_suffix",
    "project_region",
    "transfer_regions",
    "translate",
    "detect_coding_frame",
    "reverse_complement",
    "back_translate",
    "segment_cigars",
    "aln_identity",
    "d_local_align",
    "merge_alignment",
]

DOCSTRINGS = {
    "format_rows": (
        "Format AIRR records as TSV rows (one trailing newline per row). A None value and a "
        "missing key both render as an empty field."
    ),
    "common_prefix": "Length of the common prefix of two strings.",
    "common_suffix": "Length of the common suffix of two strings.",
    "project_region": (
        "Project a single 0-based inclusive reference interval onto 0-based inclusive query "
        "coordinates. Returns (-1,-1) if no overlap."
    ),
    "transfer_regions": (
        "Project multiple 1-based closed reference (target) intervals onto 1-based closed "
        "query coordinates in a single alignment walk. Returns one (q_start, q_end) per "
        "region; (-1,-1) where uncovered."
    ),
    "translate": (
        "Translate a nucleotide string from `frame` (0/1/2). Non-ACGT codons -> 'X', stops -> "
        "'*', trailing partial codon dropped."
    ),
    "detect_coding_frame": "Return the reading frame (0/1/2) with the fewest stop codons.",
    "reverse_complement": "Reverse-complement a nucleotide string (non-ACGT -> 'N').",
    "back_translate": (
        "Mock back-translation using the most-frequent human (Kazusa) codon per amino acid; "
        "unknown residues -> `unknown` (default 'NNN')."
    ),
    "segment_cigars": (
        "Per-segment AIRR CIGARs {v_cigar, j_cigar, c_cigar} for the segments with a body. "
        "Boundaries are 1-based scaffold positions; 0 means the segment is absent."
    ),
    "aln_identity": (
        "Fractional identity over germline positions in target range [t_lo, t_hi]; -1.0 when "
        "no germline position is covered."
    ),
    "d_local_align": (
        "Gapless local alignment (match=+1, mismatch=-1) of a short D germline against a query "
        "interior. Returns (score, i_start, i_end, d_start, d_end) with 0-based inclusive "
        "offsets of the best segment in `interior` and in the D germline; (0,-1,-1,-1,-1) if "
        "none."
    ),
    "merge_alignment": (
        "Stitch a contig's scaffold alignment from its reads' alignments (the alternative to "
        "re-aligning the contig). Per-read qaln/taln, 1-based read qstart and scaffold tstart, "
        "0-based contig offset, plus the contig string. Returns (qaln, taln, qstart, qend, "
        "tstart, tend). First read wins a column; a coverage gap or out-of-range offset "
        "throws."
    ),
}

PARAMS = {
    "project_region": ["qaln", "taln", "ref_aln_offset", "qry_aln_offset", "ref_start", "ref_end"],
    "transfer_regions": ["qaln", "taln", "q_start", "t_start", "region_starts", "region_ends"],
    "translate": ["nt", "frame"],
    "back_translate": ["aa", "unknown"],
}

# Worked-example rows of Parts 3.1 and 3.2.
QALN = "AC-GTTA"
TALN = "ACGG-TA"
PR_ARGS = (QALN, TALN, 0, 0, 3, 5)  # -> (2, 5)
PR_RESULT = (2, 5)
TR_ARGS = (QALN, TALN, 1, 1, [2], [5])  # -> [(2, 5)]
TR_RESULT = [(2, 5)]

TYPEERROR_HEAD = (
    "{}(): incompatible function arguments. The following argument types are supported:\n"
)


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class Index:
    """An object with __index__ only."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value})"


class Seq:
    """A minimal user sequence (sequence protocol only)."""

    def __init__(self, items: list[int]) -> None:
        self.items = list(items)

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, i: int) -> int:
        return self.items[i]


# ---------------------------------------------------------------------------
# Module attributes and registration


def test_module_doc() -> None:
    assert _markup.__doc__ == "velm markup-transfer hot path (C++/pybind11)"


def test_module_version() -> None:
    # One version: the distribution's, which the build passes into the module.
    assert type(_markup.__version__) is str
    assert _markup.__version__ == importlib.metadata.version("velm-markup")


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_registered(name: str) -> None:
    assert name in vars(_markup)
    fn = getattr(_markup, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__name__ == name


def test_registration_order_and_nothing_else() -> None:
    names = [k for k in vars(_markup) if not k.startswith("__")]
    assert names == FUNCTION_NAMES


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_docstring(name: str) -> None:
    doc = getattr(_markup, name).__doc__
    assert DOCSTRINGS[name] in doc
    # The generated signature line comes first, the docstring after it.
    assert doc.startswith(name + "(")
    assert doc.rstrip().endswith(DOCSTRINGS[name])


@pytest.mark.parametrize("name", sorted(PARAMS))
def test_signature_line_names_parameters_in_order(name: str) -> None:
    first_line = getattr(_markup, name).__doc__.splitlines()[0]
    pos = 0
    for param in PARAMS[name]:
        found = first_line.find(param + ":", pos)
        assert found > 0, (param, first_line)
        pos = found + len(param)


@pytest.mark.parametrize(
    "name, default_text", [("translate", "= 0"), ("back_translate", "= 'NNN'")]
)
def test_signature_line_shows_default(name: str, default_text: str) -> None:
    first_line = getattr(_markup, name).__doc__.splitlines()[0]
    assert default_text in first_line


def test_reimport_returns_same_module(monkeypatch: pytest.MonkeyPatch) -> None:
    original = sys.modules["_markup"]
    project_region = original.project_region
    monkeypatch.delitem(sys.modules, "_markup")
    again = importlib.import_module("_markup")
    assert again is original
    assert again.__version__ == original.__version__
    assert again.__doc__ == "velm markup-transfer hot path (C++/pybind11)"
    # Not registered a second time.
    assert again.project_region is project_region
    assert again.project_region(*PR_ARGS) == PR_RESULT


# ---------------------------------------------------------------------------
# Defaults (translate, back_translate)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _markup.translate("ATGGCC"),
        lambda: _markup.translate("ATGGCC", 0),
        lambda: _markup.translate(nt="ATGGCC"),
        lambda: _markup.translate(nt="ATGGCC", frame=0),
        lambda: _markup.translate(frame=0, nt="ATGGCC"),
        lambda: _markup.translate("AATGGCC", True),
        lambda: _markup.translate("AAATGGCC", Index(2)),
        lambda: _markup.translate("AATGGCC", frame=1),
    ],
)
def test_translate_frame_default_and_kinds(call: Callable[..., Any]) -> None:
    assert call() == "MA"


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _markup.back_translate("X"), "NNN"),
        (lambda: _markup.back_translate(aa="X"), "NNN"),
        (lambda: _markup.back_translate("X", "NNN"), "NNN"),
        (lambda: _markup.back_translate("X", "--"), "--"),
        (lambda: _markup.back_translate(aa="X", unknown="--"), "--"),
        (lambda: _markup.back_translate(unknown="--", aa="X"), "--"),
    ],
)
def test_back_translate_unknown_default(call: Callable[..., Any], expected: str) -> None:
    assert call() == expected


def test_translate_float_frame_refused() -> None:
    with pytest.raises(TypeError):
        _markup.translate("ATGGCC", 1.0)


# ---------------------------------------------------------------------------
# String kind


ACCEPTED_STRINGS = [
    pytest.param(lambda s: s, id="str"),
    pytest.param(lambda s: s.encode(), id="bytes"),
    pytest.param(lambda s: bytearray(s.encode()), id="bytearray"),
    pytest.param(StrSub, id="str-subclass"),
    pytest.param(lambda s: BytesSub(s.encode()), id="bytes-subclass"),
    pytest.param(lambda s: BytearraySub(s.encode()), id="bytearray-subclass"),
]

REFUSED_STRINGS = [
    pytest.param(None, id="None"),
    pytest.param(7, id="int"),
    pytest.param(1.5, id="float"),
    pytest.param(list(QALN), id="list"),
    pytest.param(memoryview(QALN.encode()), id="memoryview"),
    pytest.param("AC-G\ud800TA", id="lone-surrogate"),
]


@pytest.mark.parametrize("make", ACCEPTED_STRINGS)
@pytest.mark.parametrize("which", [0, 1])
def test_project_region_accepts_string_kind(
    make: Callable[..., Any] | type[StrSub], which: int
) -> None:
    args = list(PR_ARGS)
    args[which] = make(args[which])
    assert _markup.project_region(*args) == PR_RESULT


@pytest.mark.parametrize("make", ACCEPTED_STRINGS)
@pytest.mark.parametrize("which", [0, 1])
def test_transfer_regions_accepts_string_kind(
    make: Callable[..., Any] | type[StrSub], which: int
) -> None:
    args = list(TR_ARGS)
    args[which] = make(args[which])
    assert _markup.transfer_regions(*args) == TR_RESULT


@pytest.mark.parametrize("bad", REFUSED_STRINGS)
@pytest.mark.parametrize("which", [0, 1])
def test_project_region_refuses_string_kind(bad: Any, which: int) -> None:
    args = list(PR_ARGS)
    args[which] = bad
    with pytest.raises(TypeError):
        _markup.project_region(*args)


@pytest.mark.parametrize("bad", REFUSED_STRINGS)
@pytest.mark.parametrize("which", [0, 1])
def test_transfer_regions_refuses_string_kind(bad: Any, which: int) -> None:
    args = list(TR_ARGS)
    args[which] = bad
    with pytest.raises(TypeError):
        _markup.transfer_regions(*args)


def test_str_reaches_native_code_as_utf8_bytes() -> None:
    # "é" is two bytes in UTF-8, so the query row has three residues.
    assert _markup.project_region("\u00e9A", "AAA", 0, 0, 0, 2) == (0, 2)
    assert _markup.project_region("\u00e9A", "AAA", 0, 0, 2, 2) == (2, 2)
    assert _markup.transfer_regions("A\u00e9", "AAA", 1, 1, [1], [3]) == [(1, 3)]


# ---------------------------------------------------------------------------
# Int kind

ACCEPTED_INTS = [
    pytest.param(0, 0, id="0"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(IntSub(2), 2, id="int-subclass"),
    pytest.param(Index(2), 2, id="__index__"),
    pytest.param(INT32_MAX, INT32_MAX, id="2**31-1"),
    pytest.param(INT32_MIN, INT32_MIN, id="-2**31"),
    pytest.param(Index(INT32_MAX), INT32_MAX, id="__index__-2**31-1"),
    pytest.param(Decimal("2.9"), 2, id="Decimal-2.9"),
    pytest.param(Decimal("-2.9"), -2, id="Decimal--2.9"),
    pytest.param(Fraction(7, 2), 3, id="Fraction-7/2"),
    pytest.param(Fraction(-5, 2), -2, id="Fraction--5/2"),
    pytest.param(Decimal(INT32_MAX), INT32_MAX, id="Decimal-2**31-1"),
    # Truncation happens before the range check.
    pytest.param(Decimal("2147483647.9"), INT32_MAX, id="Decimal-just-below-2**31"),
    pytest.param(Fraction(-(2**32) - 1, 2), INT32_MIN, id="Fraction-just-above--2**31-1"),
]

REFUSED_INTS = [
    pytest.param(2**31, id="2**31"),
    pytest.param(-(2**31) - 1, id="-2**31-1"),
    pytest.param(2**64, id="2**64"),
    pytest.param(Index(2**31), id="__index__-2**31"),
    pytest.param(1.0, id="float"),
    pytest.param(FloatSub(1.0), id="float-subclass"),
    pytest.param(None, id="None"),
    pytest.param("1", id="str"),
    pytest.param([1], id="list"),
    pytest.param(Decimal(2**31), id="Decimal-2**31"),
    pytest.param(Fraction(-(2**32) - 3, 2), id="Fraction-below-range"),
]

# Where the int goes: (function, argument tuple builder).
INT_SLOTS: dict[str, Callable[[Any], Any]] = {
    "ref_aln_offset": lambda v: _markup.project_region(QALN, TALN, v, 0, 3, 5),
    "qry_aln_offset": lambda v: _markup.project_region(QALN, TALN, 0, v, 3, 5),
    "ref_start": lambda v: _markup.project_region(QALN, TALN, 0, 0, v, 5),
    "ref_end": lambda v: _markup.project_region(QALN, TALN, 0, 0, 3, v),
    "q_start": lambda v: _markup.transfer_regions(QALN, TALN, v, 1, [2], [5]),
    "t_start": lambda v: _markup.transfer_regions(QALN, TALN, 1, v, [2], [5]),
    "region_starts[i]": lambda v: _markup.transfer_regions(QALN, TALN, 1, 1, [1, v], [5, 5]),
    "region_ends[i]": lambda v: _markup.transfer_regions(QALN, TALN, 1, 1, [1, 2], [5, v]),
}


@pytest.mark.parametrize("slot", sorted(INT_SLOTS))
@pytest.mark.parametrize("value, as_int", ACCEPTED_INTS)
def test_int_kind_accepted(slot: str, value: Any, as_int: int) -> None:
    call = INT_SLOTS[slot]
    assert call(value) == call(as_int)


@pytest.mark.parametrize("slot", sorted(INT_SLOTS))
@pytest.mark.parametrize("value", REFUSED_INTS)
def test_int_kind_refused(slot: str, value: Any) -> None:
    with pytest.raises(TypeError):
        INT_SLOTS[slot](value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, (1, 4)),
        (Index(2), (2, 5)),
        (Decimal("2.9"), (2, 5)),  # truncated, not rounded
        (Fraction(7, 2), (3, 6)),
        (IntSub(5), (5, 8)),
    ],
)
def test_int_kind_value_reaches_native_code(
    value: Decimal | Index | Fraction | IntSub | bool, expected: tuple[int, int]
) -> None:
    # Query offset v: four aligned columns give (v, v + 3).
    assert _markup.project_region("ACGT", "ACGT", 0, value, 0, 3) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        # Target positions are offset, offset+1, ...; the interval is 0..0.
        (Decimal("-1.5"), (1, 1)),  # int() truncates toward zero: -1
        (Fraction(-3, 2), (1, 1)),
        (Decimal("-2.0"), (2, 2)),
    ],
)
def test_int_kind_truncates_toward_zero(
    value: Fraction | Decimal, expected: tuple[int, int]
) -> None:
    assert _markup.project_region("ACGT", "ACGT", value, 0, 0, 0) == expected


def test_first_refused_argument_stops_conversion() -> None:
    calls: list[str] = []

    class Watched(Seq):
        def __len__(self) -> int:
            calls.append("len")
            return super().__len__()

    with pytest.raises(TypeError):
        _markup.transfer_regions(QALN, TALN, 1.0, 1, Watched([2]), [5])
    assert calls == []


# ---------------------------------------------------------------------------
# List kind (transfer_regions region lists)


def _gen(items: list[int]) -> Iterator[int]:
    yield from items


ACCEPTED_LISTS = [
    pytest.param(lambda: [2], id="list"),
    pytest.param(lambda: (2,), id="tuple"),
    pytest.param(lambda: range(2, 3), id="range"),
    pytest.param(lambda: _gen([2]), id="generator"),
    pytest.param(lambda: {2: "x"}.keys(), id="dict_keys"),
    pytest.param(lambda: {"x": 2}.values(), id="dict_values"),
    pytest.param(lambda: {2}, id="set"),
    pytest.param(lambda: frozenset([2]), id="frozenset"),
    pytest.param(lambda: map(int, ["2"]), id="map"),
    pytest.param(lambda: bytearray([2]), id="bytearray"),
    pytest.param(lambda: Seq([2]), id="user-sequence"),
    pytest.param(lambda: [Index(2)], id="list-of-__index__"),
    pytest.param(lambda: [IntSub(2)], id="list-of-int-subclass"),
]

REFUSED_LISTS = [
    pytest.param(lambda: "2", id="str"),
    pytest.param(lambda: b"\x02", id="bytes"),
    pytest.param(lambda: {2: 5}, id="dict"),
    pytest.param(lambda: [2.0], id="list-with-float"),
    pytest.param(lambda: [2, 2.0], id="list-with-float-later"),
    pytest.param(lambda: [2, None], id="list-with-None"),
    pytest.param(lambda: [2**31], id="list-with-out-of-range"),
    pytest.param(lambda: iter([2]), id="plain-iterator"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: 2, id="int"),
]


@pytest.mark.parametrize("make", ACCEPTED_LISTS)
def test_region_starts_list_kind_accepted(make: Callable[..., Any]) -> None:
    assert _markup.transfer_regions(QALN, TALN, 1, 1, make(), [5]) == TR_RESULT


@pytest.mark.parametrize("make", ACCEPTED_LISTS)
def test_region_ends_list_kind_accepted(make: Callable[..., Any]) -> None:
    # Region 1..2 covers target 1 and 2 -> query 1..2.
    assert _markup.transfer_regions(QALN, TALN, 1, 1, [1], make()) == [(1, 2)]


@pytest.mark.parametrize("make", REFUSED_LISTS)
@pytest.mark.parametrize("which", [4, 5])
def test_list_kind_refused(make: Callable[..., Any], which: int) -> None:
    args = list(TR_ARGS)
    args[which] = make()
    with pytest.raises(TypeError):
        _markup.transfer_regions(*args)


def test_list_argument_is_not_modified() -> None:
    starts, ends = [2, 3], [5, 3]
    _markup.transfer_regions(QALN, TALN, 1, 1, starts, ends)
    assert starts == [2, 3] and ends == [5, 3]


# ---------------------------------------------------------------------------
# Python errors raised while a list argument is read


class BadLen(Seq):
    def __init__(self, exc: KeyError | ZeroDivisionError | LookupError) -> None:
        super().__init__([2])
        self.exc = exc

    def __len__(self) -> int:
        raise self.exc


class BadGetItem(Seq):
    def __init__(self, exc: KeyError | ZeroDivisionError | LookupError) -> None:
        super().__init__([2, 2])
        self.exc = exc

    def __getitem__(self, i: int) -> int:
        if i == 1:
            raise self.exc
        return super().__getitem__(i)


def _raising_gen(exc: KeyError | ZeroDivisionError | LookupError) -> Iterator[int]:
    yield 2
    raise exc


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(BadLen, id="__len__-raises"),
        pytest.param(BadGetItem, id="__getitem__-raises"),
        pytest.param(_raising_gen, id="generator-raises"),
    ],
)
@pytest.mark.parametrize("which", [4, 5])
@pytest.mark.parametrize("exc_type", [LookupError, ZeroDivisionError, KeyError])
def test_python_error_while_reading_list_reaches_caller(
    make: Callable[..., Any] | type[BadGetItem] | type[BadLen],
    which: int,
    exc_type: type[BaseException],
) -> None:
    exc = exc_type("raised by the argument")
    args = list(TR_ARGS)
    args[which] = make(exc)
    with pytest.raises(exc_type) as info:
        _markup.transfer_regions(*args)
    assert info.value is exc
    assert info.type is exc_type


# ---------------------------------------------------------------------------
# Binding of arguments


@pytest.mark.parametrize(
    "kwargs_split",
    [0, 1, 2, 3, 4, 5, 6],
    ids=lambda n: f"{n}-positional",
)
def test_project_region_keywords(kwargs_split: int) -> None:
    args = PR_ARGS[:kwargs_split]
    names = PARAMS["project_region"][kwargs_split:]
    kwargs = dict(zip(names, PR_ARGS[kwargs_split:], strict=True))
    assert _markup.project_region(*args, **kwargs) == PR_RESULT
    # Keyword order does not matter.
    assert _markup.project_region(*args, **dict(reversed(list(kwargs.items())))) == PR_RESULT


@pytest.mark.parametrize(
    "kwargs_split",
    [0, 1, 2, 3, 4, 5, 6],
    ids=lambda n: f"{n}-positional",
)
def test_transfer_regions_keywords(kwargs_split: int) -> None:
    args = TR_ARGS[:kwargs_split]
    names = PARAMS["transfer_regions"][kwargs_split:]
    kwargs = dict(zip(names, TR_ARGS[kwargs_split:], strict=True))
    assert _markup.transfer_regions(*args, **kwargs) == TR_RESULT
    assert _markup.transfer_regions(*args, **dict(reversed(list(kwargs.items())))) == TR_RESULT


def test_project_region_keyword_order_is_by_name() -> None:
    # ref_aln_offset and qry_aln_offset given by name land in their own parameters.
    assert _markup.project_region(
        QALN, TALN, qry_aln_offset=50, ref_aln_offset=100, ref_start=101, ref_end=104
    ) == (51, 54)


BAD_BINDINGS = [
    pytest.param(_markup.project_region, PR_ARGS[:5], {}, id="pr-missing-positional"),
    pytest.param(_markup.project_region, (), {}, id="pr-no-arguments"),
    pytest.param(_markup.project_region, PR_ARGS[:5], {"ref_stop": 5}, id="pr-unknown-keyword"),
    pytest.param(_markup.project_region, PR_ARGS, {"extra": 1}, id="pr-unknown-keyword-extra"),
    pytest.param(_markup.project_region, PR_ARGS, {"qaln": QALN}, id="pr-given-twice"),
    pytest.param(_markup.project_region, PR_ARGS + (0,), {}, id="pr-too-many-positional"),
    pytest.param(_markup.transfer_regions, TR_ARGS[:5], {}, id="tr-missing-positional"),
    pytest.param(
        _markup.transfer_regions,
        TR_ARGS[:4],
        {"region_starts": [2]},
        id="tr-missing-keyword",
    ),
    pytest.param(
        _markup.transfer_regions,
        TR_ARGS[:5],
        {"region_end": [5]},
        id="tr-unknown-keyword",
    ),
    pytest.param(_markup.transfer_regions, TR_ARGS, {"region_ends": [5]}, id="tr-given-twice"),
    pytest.param(_markup.transfer_regions, TR_ARGS + ([],), {}, id="tr-too-many-positional"),
    pytest.param(_markup.translate, (), {"frame": 0}, id="translate-missing-nt"),
    pytest.param(_markup.translate, ("ATG", 0, 0), {}, id="translate-too-many"),
    pytest.param(_markup.translate, ("ATG",), {"nt": "ATG"}, id="translate-given-twice"),
    pytest.param(_markup.back_translate, ("M", "NNN", "x"), {}, id="back-translate-too-many"),
    pytest.param(_markup.back_translate, ("M",), {"unknwon": "x"}, id="back-translate-unknown-kw"),
]


@pytest.mark.parametrize("fn, args, kwargs", BAD_BINDINGS)
def test_binding_failure_is_typeerror(
    fn: Callable[..., Any], args: Any, kwargs: dict[str, int | str | list[int]]
) -> None:
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value).startswith(TYPEERROR_HEAD.format(fn.__name__))


# ---------------------------------------------------------------------------
# TypeError message


class Reprd:
    def __repr__(self) -> str:
        return "<a reprd object>"


@pytest.mark.parametrize(
    "fn, args, kwargs, invoked",
    [
        pytest.param(
            _markup.project_region,
            ("A", b"A", 0, 0, 0, 1.0),
            {},
            "'A', b'A', 0, 0, 0, 1.0",
            id="positional",
        ),
        pytest.param(
            _markup.project_region,
            ("A", "A", 0, 0),
            {"ref_start": 0, "ref_end": 1.0},
            "'A', 'A', 0, 0; kwargs: ref_start=0, ref_end=1.0",
            id="positional-and-keywords",
        ),
        pytest.param(
            _markup.project_region,
            (),
            {"qaln": "A", "taln": None, "ref_aln_offset": 0},
            "kwargs: qaln='A', taln=None, ref_aln_offset=0",
            id="keywords-only",
        ),
        pytest.param(
            _markup.project_region,
            ("A", "A", 0, 0, 0),
            {},
            "'A', 'A', 0, 0, 0",
            id="missing-argument",
        ),
        pytest.param(
            _markup.project_region,
            (Reprd(), "A", 0, 0, 0, 0),
            {},
            "<a reprd object>, 'A', 0, 0, 0, 0",
            id="custom-repr",
        ),
        pytest.param(
            _markup.transfer_regions,
            ("AC", bytearray(b"AC"), 1, 1, [1, 2.5], (2, 2)),
            {},
            "'AC', bytearray(b'AC'), 1, 1, [1, 2.5], (2, 2)",
            id="transfer-positional",
        ),
        pytest.param(
            _markup.transfer_regions,
            ("AC", "AC", 1, 1),
            {"region_ends": [2], "region_starts": "1"},
            "'AC', 'AC', 1, 1; kwargs: region_ends=[2], region_starts='1'",
            id="transfer-keywords-in-call-order",
        ),
    ],
)
def test_typeerror_message(
    fn: Callable[..., Any],
    args: Any,
    kwargs: dict[str, str | int | float | list[int] | None],
    invoked: str,
) -> None:
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    msg = str(info.value)
    head = TYPEERROR_HEAD.format(fn.__name__)
    assert msg.startswith(head)
    assert msg.endswith("\nInvoked with: " + invoked)
    assert ("kwargs: " in msg) == bool(kwargs)
    # Between the head and "Invoked with" stands one numbered signature line.
    middle = msg[len(head) : msg.index("\nInvoked with: ")]
    lines = middle.strip("\n").splitlines()
    assert len(lines) == 1
    assert lines[0].strip().startswith("1.")
    for param in PARAMS[fn.__name__]:
        assert param in lines[0]


# ---------------------------------------------------------------------------
# Result types


def test_project_region_result_types() -> None:
    for args in [PR_ARGS, (QALN, TALN, 0, 0, 2, 2), ("", "", 0, 0, 0, 0)]:
        result = _markup.project_region(*args)
        assert type(result) is tuple
        assert len(result) == 2
        assert all(type(x) is int for x in result)


def test_transfer_regions_result_types() -> None:
    result = _markup.transfer_regions(QALN, TALN, 1, 1, [2, 3, 4], [5, 3, 6])
    assert type(result) is list
    assert result == [(2, 5), (-1, -1), (3, 6)]
    for item in result:
        assert type(item) is tuple
        assert len(item) == 2
        assert all(type(x) is int for x in item)
    empty = _markup.transfer_regions(QALN, TALN, 1, 1, [], [])
    assert type(empty) is list and empty == []


def test_results_are_new_objects() -> None:
    a = _markup.transfer_regions(QALN, TALN, 1, 1, [2], [5])
    b = _markup.transfer_regions(QALN, TALN, 1, 1, [2], [5])
    assert a == b and a is not b
    a.append(None)
    assert _markup.transfer_regions(QALN, TALN, 1, 1, [2], [5]) == TR_RESULT
