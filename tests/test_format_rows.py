"""Tests for ``_markup.format_rows``: AIRR records rendered as TSV data rows."""

import collections
import gc
import math
import random
import sys
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import _markup
from testkit import rules
from testkit.hostile import (
    Boom,
    Clearing,
    EqRaises,
    HashRaises,
    LoudBase,
    Missing,
    NoLen,
    PlainStrSub,
    PlainSub,
    RaisingRecord,
    Record,
    Seq,
    Shouting,
    Shown,
    StrRaises,
    Tagged,
    TextRaises,
)

format_rows = _markup.format_rows


# ---------------------------------------------------------------------------
# Rendering of values and records
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "records, columns, expected",
    [
        pytest.param([{"a": "x", "b": "y"}], ["a", "b"], "x\ty\n", id="two-fields"),
        pytest.param([{"a": "1", "b": "2"}], ["b", "a"], "2\t1\n", id="column-order-wins"),
        pytest.param([{"a": "x"}], ["a", "a"], "x\tx\n", id="repeated-column"),
        pytest.param([{"a": "x"}, {"a": "y"}, {"a": "z"}], ["a"], "x\ny\nz\n", id="three-rows"),
        pytest.param([{}], ["a"], "\n", id="single-empty-field"),
        pytest.param(
            [{"a": None, "b": "", "d": "q"}],
            ["a", "b", "c", "d"],
            "\t\t\tq\n",
            id="none-empty-missing-alike",
        ),
        pytest.param(
            [{"a": 0, "b": False, "c": 1.5, "d": b"x"}],
            ["a", "b", "c", "d"],
            "0\tFalse\t1.5\tb'x'\n",
            id="falsy-float-bytes",
        ),
        pytest.param(
            [{"a": True, "b": -7, "c": 10**30, "d": 1e20, "e": -0.0}],
            ["a", "b", "c", "d", "e"],
            "True\t-7\t1000000000000000000000000000000\t1e+20\t-0.0\n",
            id="more-numbers",
        ),
        pytest.param(
            [{"a": float("nan"), "b": float("-inf")}], ["a", "b"], "nan\t-inf\n", id="nan-inf"
        ),
        pytest.param(
            [{"a": ["x", 1], "b": ("y",), "c": {"k": None}}],
            ["a", "b", "c"],
            "['x', 1]\t('y',)\t{'k': None}\n",
            id="containers-via-str",
        ),
        pytest.param(
            [{"a": "p\tq", "b": "r\ns"}], ["a", "b"], "p\tq\tr\ns\n", id="tab-and-lf-unescaped"
        ),
        pytest.param([{"a": "\r\n\x00\"'\\"}], ["a"], "\r\n\x00\"'\\\n", id="no-quoting"),
        pytest.param(
            [{"a": "é", "b": "日本語", "c": "🧬", "d": "Ωß"}],
            ["a", "b", "c", "d"],
            "é\t日本語\t🧬\tΩß\n",
            id="non-ascii",
        ),
        pytest.param([{"a": Shown("ä\t"), "b": Shown("")}], ["a", "b"], "ä\t\t\n", id="custom-str"),
        pytest.param(
            [{1: "one", None: "none", (1, 2): "pair"}],
            [1, None, (1, 2)],
            "one\tnone\tpair\n",
            id="non-str-keys",
        ),
        pytest.param(
            [{"\ud800": "ok"}], ["\ud800", "\udfff"], "ok\t\n", id="surrogate-keys-used-unchanged"
        ),
    ],
)
def test_dict_records(
    records: list[Any], columns: list[str | int | tuple[int, int] | None], expected: str
) -> None:
    assert format_rows(records, columns) == expected


@pytest.mark.parametrize(
    "records, columns, expected",
    [
        pytest.param([("x", "y", "z")], [2, 0], "z\tx\n", id="tuple-int-keys"),
        pytest.param([("x", "y")], [-1, 5, 0], "y\t\tx\n", id="tuple-negative-and-out-of-range"),
        pytest.param([("x", "y")], ["a", "b"], "\t\n", id="tuple-str-keys"),
        pytest.param([["x", "y"]], ["a", "b"], "\t\n", id="list-str-keys"),
        pytest.param([["x", "y"]], [1], "y\n", id="list-int-key"),
        pytest.param([None], ["a", "b", "c"], "\t\t\n", id="none-record"),
        pytest.param([5, 2.5, object()], ["a", 0], "\t\n\t\n\t\n", id="no-item-access"),
        pytest.param(["ab"], [1, 0, "x"], "b\ta\t\n", id="str-record"),
        pytest.param([Record({"a": "x", 3: 4})], ["a", 3, "b"], "x\t4\t\n", id="user-mapping"),
        pytest.param(
            [{"a": "d"}, ("t",), None, Record({"a": "r"})],
            ["a", 0],
            "d\t\n\tt\n\t\nr\t\n",
            id="mixed-batch",
        ),
        # records may be any sequence, read by index
        pytest.param(({"a": "x"}, {"a": "y"}), ["a"], "x\ny\n", id="tuple-of-records"),
        pytest.param("ab", [0], "a\nb\n", id="str-as-records"),
        pytest.param(range(3), ["a"], "\n\n\n", id="range-as-records"),
        pytest.param(b"ab", [0], "\n\n", id="bytes-as-records"),
        pytest.param(Seq([{"a": "x"}, ("t",)]), ["a", 0], "x\t\n\tt\n", id="user-sequence"),
        # columns may be any sequence, each item one key
        pytest.param([{"a": 1, "b": 2, "ab": 3}], "ba", "2\t1\n", id="str-as-columns"),
        pytest.param([{97: "x", 98: "y", "a": "no"}], b"ab", "x\ty\n", id="bytes-as-columns"),
        pytest.param([("x", "y", "z")], range(1, 3), "y\tz\n", id="range-as-columns"),
        pytest.param([{"a": "x"}], ("a", "b"), "x\t\n", id="tuple-as-columns"),
    ],
)
def test_records_and_columns_of_other_types(records: Any, columns: Any, expected: str) -> None:
    assert format_rows(records, columns) == expected


def test_str_values_use_exact_type_only() -> None:
    # A str subclass is converted with str(), so its own __str__ is honoured.
    records = [{"a": Tagged("v"), "b": PlainStrSub("w"), "c": "plain"}]
    assert format_rows(records, ["a", "b", "c"]) == "tagged:v\tw\tplain\n"


# ---------------------------------------------------------------------------
# Lookup modes
# ---------------------------------------------------------------------------


def test_dict_subclass_missing_is_consulted() -> None:
    record = Missing(a="x")
    assert format_rows([record], ["a", "b"]) == "x\tdflt\n"
    assert record == {"a": "x"}


def test_defaultdict_inserts_and_renders_default() -> None:
    record: dict[str, Any] = collections.defaultdict(int, a="x")
    assert format_rows([record], ["a", "b", "c"]) == "x\t0\t0\n"
    assert record == {"a": "x", "b": 0, "c": 0}


def test_defaultdict_none_default_renders_empty() -> None:
    record: dict[str, Any] = collections.defaultdict(lambda: None)
    assert format_rows([record], ["k"]) == "\n"
    assert record == {"k": None}


def test_dict_subclass_uses_its_own_getitem() -> None:
    # Same data, exact dict versus subclass with an overridden __getitem__.
    assert format_rows([{"a": "low"}, Shouting(a="low")], ["a", "z"]) == "low\t\nLOW\t\n"


def test_ordered_dict_record() -> None:
    record = collections.OrderedDict([("b", 2), ("a", 1)])
    assert format_rows([record], ["a", "b", "c"]) == "1\t2\t\n"


RECORD_FACTORIES = [
    pytest.param(dict, id="dict"),
    pytest.param(PlainSub, id="dict-subclass"),
    pytest.param(Missing, id="dict-subclass-missing"),
    pytest.param(lambda d: collections.defaultdict(str, d), id="defaultdict"),
    pytest.param(collections.OrderedDict, id="ordered-dict"),
]


@pytest.mark.parametrize("make_record", RECORD_FACTORIES)
@pytest.mark.parametrize(
    "bad_key",
    [
        pytest.param(["a"], id="list"),
        pytest.param({"a": 1}, id="dict"),
        pytest.param(HashRaises(), id="hash-raises"),
    ],
)
def test_unusable_key_gives_empty_field(
    make_record: Callable[..., Any],
    bad_key: list[str] | HashRaises | dict[str, int],
) -> None:
    records = [make_record({"a": "x", "b": "y"}), make_record({"b": "z"})]
    columns = ["a", bad_key, "b"]
    out = format_rows(records, columns)
    first, second = out.split("\n")[:2]
    assert first == "x\t\ty"
    # __missing__ / default factories answer the missing "a", never the bad key
    assert second.split("\t")[1:] == ["", "z"]
    # a following call is unaffected by the discarded failure
    assert format_rows([{"a": "ok"}], ["a"]) == "ok\n"


@pytest.mark.parametrize(
    "make_record", [pytest.param(dict, id="dict"), pytest.param(PlainSub, id="dict-subclass")]
)
def test_key_whose_comparison_raises_gives_empty_field(
    make_record: Callable[..., Any],
) -> None:
    records = [make_record({"a": "x", "b": "y"})]
    assert format_rows(records, [EqRaises(), "b"]) == "\ty\n"


@pytest.mark.parametrize(
    "exc",
    [
        pytest.param(KeyError("k"), id="KeyError"),
        pytest.param(IndexError("i"), id="IndexError"),
        pytest.param(TypeError("t"), id="TypeError"),
        pytest.param(ZeroDivisionError(), id="ZeroDivisionError"),
        pytest.param(Boom("b"), id="custom"),
        pytest.param(LoudBase("base"), id="BaseException-subclass"),
    ],
)
def test_discarded_lookup_failure_leaves_no_exception(exc: BaseException) -> None:
    # Failed lookups come before and after fields whose text needs Python code
    # (a custom __str__), and the failing lookup is also the very last cell: an
    # exception left set would surface as an error or a SystemError here.
    records = [
        RaisingRecord(exc),
        {"a": Shown("s1"), "b": "x"},
        RaisingRecord(exc),
        Record({"a": Shown("s2")}),
        RaisingRecord(exc),
    ]
    expected = "\t\ns1\tx\n\t\ns2\t\n\t\n"
    assert format_rows(records, ["a", "b"]) == expected
    assert format_rows(records, ["a", "b"]) == expected
    assert format_rows([{"a": Shown("after")}], ["a"]) == "after\n"


# ---------------------------------------------------------------------------
# Empty inputs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "records",
    [
        pytest.param([], id="list"),
        pytest.param((), id="tuple"),
        pytest.param("", id="str"),
        pytest.param(range(0), id="range"),
        pytest.param(Seq([], fail_at=0, exc=Boom()), id="user-sequence"),
    ],
)
@pytest.mark.parametrize(
    "columns",
    [
        pytest.param([], id="no-columns"),
        pytest.param(["a", "b"], id="two-columns"),
        pytest.param("abc", id="str-columns"),
        pytest.param(Seq(["a"], length=5, fail_at=0, exc=Boom()), id="unreadable-columns"),
    ],
)
def test_empty_records_give_empty_string(
    records: str | Seq | range | tuple[()], columns: list[str] | str | Seq
) -> None:
    assert format_rows(records, columns) == ""


def test_empty_records_read_no_column_key() -> None:
    log: list[Any] = []
    columns = Seq(["a", "b"], name="columns", log=log)
    assert format_rows(Seq([], name="records", log=log), columns) == ""
    assert log == [("records", "len"), ("columns", "len")]


@pytest.mark.parametrize(
    "columns, exc_type",
    [
        pytest.param(Seq(["a"], len_exc=Boom("len")), Boom, id="len-raises"),
        pytest.param(NoLen(), TypeError, id="no-len"),
    ],
)
def test_empty_records_still_take_len_of_columns(
    columns: NoLen | Seq, exc_type: type[BaseException]
) -> None:
    with pytest.raises(exc_type):
        format_rows([], columns)


@pytest.mark.parametrize(
    "records, expected",
    [
        pytest.param([{"a": 1}], "\n", id="one"),
        pytest.param([{"a": 1}, None, ("x",), 7], "\n\n\n\n", id="mixed"),
        pytest.param([{}] * 100, "\n" * 100, id="many"),
    ],
)
def test_empty_columns_give_one_lf_per_record(
    records: list[dict[str, int] | tuple[str] | int | None], expected: str
) -> None:
    assert format_rows(records, []) == expected
    assert format_rows(records, "") == expected


# ---------------------------------------------------------------------------
# Reading order and lying / failing sequences
# ---------------------------------------------------------------------------


def test_reading_order() -> None:
    log: list[Any] = []
    records = Seq([{"a": 1}, {"b": 2}, {"a": 3}], name="records", log=log)
    columns = Seq(["a", "b"], name="columns", log=log)
    assert format_rows(records, columns) == "1\t\n\t2\n3\t\n"
    # both lengths first, column keys once per call, each record once, in order
    assert log == [
        ("records", "len"),
        ("columns", "len"),
        ("columns", 0),
        ("columns", 1),
        ("records", 0),
        ("records", 1),
        ("records", 2),
    ]


def test_records_len_taken_before_columns_len() -> None:
    records = Seq([], len_exc=Boom("records"))
    columns = Seq([], len_exc=Boom("columns"))
    with pytest.raises(Boom, match="records"):
        format_rows(records, columns)


@pytest.mark.parametrize("which", ["records", "columns"])
@pytest.mark.parametrize(
    "make_bad, exc_type",
    [
        pytest.param(lambda: Seq([{"a": 1}], len_exc=Boom("len")), Boom, id="len-raises"),
        pytest.param(lambda: Seq([{"a": 1}], length=-1), ValueError, id="len-negative"),
        pytest.param(NoLen, TypeError, id="no-len"),
        pytest.param(lambda: Seq([{"a": 1}], length=3), IndexError, id="length-lies"),
        pytest.param(
            lambda: Seq([{"a": 1}, {"a": 2}], fail_at=1, exc=Boom("item")), Boom, id="item-raises"
        ),
    ],
)
def test_failing_sequence_propagates(
    which: str,
    make_bad: Callable[..., Any] | type[NoLen],
    exc_type: type[BaseException],
) -> None:
    bad = make_bad()
    good_records = [{"a": "x"}, {"a": "y"}]
    args = (bad, ["a"]) if which == "records" else (good_records, bad)
    with pytest.raises(exc_type):
        format_rows(*args)
    # nothing lingers from the failed call
    assert format_rows(good_records, ["a"]) == "x\ny\n"


def test_item_exception_propagates_unchanged() -> None:
    exc = Boom("exact object")
    with pytest.raises(Boom) as info:
        format_rows(Seq([{"a": 1}, {"a": 2}], fail_at=1, exc=exc), ["a"])
    assert info.value is exc


def test_column_keys_fail_before_any_record_is_read() -> None:
    log: list[Any] = []
    records = Seq([{"a": 1}], name="records", log=log)
    columns = Seq(["a", "b"], name="columns", log=log, fail_at=1, exc=Boom())
    with pytest.raises(Boom):
        format_rows(records, columns)
    assert ("records", 0) not in log


@pytest.mark.parametrize(
    "records, columns, expected",
    [
        pytest.param(
            Seq([{"a": 1}, {"a": 2}, {"a": 3}], length=2),
            ["a"],
            "1\n2\n",
            id="records-report-fewer",
        ),
        pytest.param(
            [{"a": 1, "b": 2}], Seq(["a", "b"], length=1), "1\n", id="columns-report-fewer"
        ),
    ],
)
def test_reported_length_bounds_reading(
    records: Seq | list[dict[str, int]], columns: list[str] | Seq, expected: str
) -> None:
    assert format_rows(records, columns) == expected


# ---------------------------------------------------------------------------
# Failures while producing text
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, exc_type",
    [
        pytest.param(StrRaises(), Boom, id="str-raises"),
        pytest.param(TextRaises("x"), Boom, id="str-subclass-str-raises"),
        pytest.param(Shown(42), TypeError, id="str-returns-non-str"),
        pytest.param("lone\ud800", UnicodeEncodeError, id="surrogate-str"),
        pytest.param(PlainStrSub("lone\udfff"), UnicodeEncodeError, id="surrogate-str-subclass"),
        pytest.param(Shown("bad\udc80"), UnicodeEncodeError, id="surrogate-from-str"),
    ],
)
@pytest.mark.parametrize("holder", ["dict", "dict-subclass", "tuple"])
def test_text_failure_fails_whole_call(
    value: object,
    exc_type: type[Exception],
    holder: str,
) -> None:
    # The bad value sits in the middle of the batch, after rows that rendered.
    bad: Any
    good: Any
    columns: list[Any]
    if holder == "dict":
        bad, columns = {"a": "x", "b": value}, ["a", "b"]
        good = {"a": "ok", "b": "ok"}
    elif holder == "dict-subclass":
        bad, columns = PlainSub(a="x", b=value), ["a", "b"]
        good = {"a": "ok", "b": "ok"}
    else:
        bad, columns = ("x", value), [0, 1]
        good = ("ok", "ok")
    with pytest.raises(exc_type):
        format_rows([good, good, bad, good], columns)
    assert format_rows([good], columns) == "ok\tok\n"


def test_str_exception_propagates_unchanged() -> None:
    exc = Boom("exact")
    with pytest.raises(Boom) as info:
        format_rows([{"a": StrRaises(exc)}], ["a"])
    assert info.value is exc


# ---------------------------------------------------------------------------
# Binding: accepted and refused arguments
# ---------------------------------------------------------------------------


def _generator() -> Iterator[dict[str, int]]:
    yield {"a": 1}


REFUSED = [
    pytest.param(lambda: {"a": 1}, id="dict"),
    pytest.param(dict, id="empty-dict"),
    pytest.param(PlainSub, id="dict-subclass"),
    pytest.param(lambda: {1, 2}, id="set"),
    pytest.param(frozenset, id="frozenset"),
    pytest.param(_generator, id="generator"),
    pytest.param(lambda: iter([{"a": 1}]), id="iterator"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: 3, id="int"),
]


@pytest.mark.parametrize("make_bad", REFUSED)
def test_refused_records(
    make_bad: Callable[..., Any],
) -> None:
    log: list[Any] = []
    columns = Seq(["a"], name="columns", log=log)
    with pytest.raises(TypeError, match=r"^format_rows\(\): incompatible function arguments"):
        format_rows(make_bad(), columns)
    assert log == []  # refused before the native function runs


@pytest.mark.parametrize("make_bad", REFUSED)
def test_refused_columns(
    make_bad: Callable[..., Any],
) -> None:
    log: list[Any] = []
    records = Seq([{"a": 1}], name="records", log=log)
    with pytest.raises(TypeError, match=r"^format_rows\(\): incompatible function arguments"):
        format_rows(records, make_bad())
    assert log == []


@pytest.mark.parametrize(
    "args, kwargs, tail",
    [
        pytest.param((None, ["a"]), {}, "\nInvoked with: None, ['a']", id="positional"),
        pytest.param(
            (),
            {"records": None, "columns": ["a"]},
            "\nInvoked with: kwargs: records=None, columns=['a']",
            id="keywords",
        ),
        pytest.param(
            ([],), {"columns": {1: 2}}, "\nInvoked with: []; kwargs: columns={1: 2}", id="mixed"
        ),
    ],
)
def test_refusal_message(
    args: tuple[list[Any]] | tuple[()] | tuple[None, list[str]],
    kwargs: dict[str, list[str] | dict[int, int] | None],
    tail: str,
) -> None:
    with pytest.raises(TypeError) as info:
        format_rows(*args, **kwargs)
    message = str(info.value)
    assert message.startswith(
        "format_rows(): incompatible function arguments. "
        "The following argument types are supported:\n"
    )
    assert message.endswith(tail)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(([],), {}, id="missing-columns"),
        pytest.param((), {"columns": []}, id="missing-records"),
        pytest.param(([], [], []), {}, id="too-many"),
        pytest.param(([],), {"records": [], "columns": []}, id="given-twice"),
        pytest.param(([], []), {"rows": []}, id="unknown-keyword"),
    ],
)
def test_binding_failures(
    args: tuple[list[Any], list[Any]]
    | tuple[list[Any], list[Any], list[Any]]
    | tuple[()]
    | tuple[list[Any]],
    kwargs: dict[str, list[Any]],
) -> None:
    with pytest.raises(TypeError):
        format_rows(*args, **kwargs)


def test_keyword_arguments_and_docstring() -> None:
    assert format_rows(columns=["b", "a"], records=[{"a": 1, "b": 2}]) == "2\t1\n"
    assert format_rows([{"a": 1}], columns=["a"]) == "1\n"
    assert format_rows.__name__ == "format_rows"
    assert (
        (format_rows.__doc__ or "")
        .rstrip()
        .endswith(
            "Format AIRR records as TSV rows (one trailing newline per row). "
            "A None value and a missing key both render as an empty field."
        )
    )


# ---------------------------------------------------------------------------
# Ownership: references held for the call and released on every exit
# ---------------------------------------------------------------------------


def _fresh(text: str) -> str:
    # A str object that is not shared with any literal or interned string.
    return "".join(list(text))


def test_reference_counts_unchanged_after_many_calls() -> None:
    key_a, key_b, key_c = _fresh("col_a"), _fresh("col_b"), _fresh("col_c")
    big_key = 10**20 + 7
    val_str, val_float = _fresh("value-é"), float("1.25")
    val_obj, val_bytes, val_big = Shown(_fresh("shown")), bytes([120, 121]), 10**30 + 1
    val_sub, val_tuple_item = Tagged(_fresh("sub")), _fresh("tuple-item")

    rec_dict = {key_a: val_str, key_b: val_float, big_key: val_big}
    rec_sub = PlainSub({key_a: val_obj, key_c: val_bytes})
    rec_tuple = (val_tuple_item, val_sub)
    rec_user = Record({key_b: val_sub})
    rec_raising = RaisingRecord(KeyError("nope"))
    records = [rec_dict, rec_sub, rec_tuple, rec_user, rec_raising, None]
    columns = [key_a, key_b, key_c, big_key, 0, 1, ["unhashable"]]

    bad_str = {key_a: StrRaises()}
    bad_enc = {key_a: _fresh("x") + "\ud800"}
    failing_batches = [
        (records + [bad_str], columns),
        (records + [bad_enc], columns),
        (Seq(records + [rec_dict], length=len(records) + 3), columns),
        (Seq(records, fail_at=4, exc=Boom), columns),
        (records, Seq(columns, fail_at=5, exc=Boom)),
        (records, Seq(columns, length=len(columns) + 1)),
    ]

    tracked = {
        "key_a": key_a,
        "key_b": key_b,
        "key_c": key_c,
        "big_key": big_key,
        "val_str": val_str,
        "val_float": val_float,
        "val_obj": val_obj,
        "val_bytes": val_bytes,
        "val_big": val_big,
        "val_sub": val_sub,
        "val_tuple_item": val_tuple_item,
        "rec_dict": rec_dict,
        "rec_sub": rec_sub,
        "rec_tuple": rec_tuple,
        "rec_user": rec_user,
        "rec_raising": rec_raising,
        "records": records,
        "columns": columns,
        "bad_str": bad_str,
        "bad_enc": bad_enc,
    }
    expected = rules.format_rows(records, columns)

    def counts() -> dict[str, int]:
        return {name: sys.getrefcount(obj) for name, obj in tracked.items()}

    # warm up once so lazily created caches do not show as a change
    assert format_rows(records, columns) == expected
    before = counts()
    for _ in range(200):
        assert format_rows(records, columns) == expected
        for batch_records, batch_columns in failing_batches:
            try:
                format_rows(batch_records, batch_columns)
            except (Boom, UnicodeEncodeError, IndexError):
                pass
            else:
                raise AssertionError("failing batch did not raise")
    del batch_records, batch_columns  # the loop names hold references too
    gc.collect()
    assert counts() == before


def test_values_released_after_call() -> None:
    value = Shown("gone")
    ref = weakref.ref(value)
    record = PlainSub(a=value)
    assert format_rows([record, {"a": value}], ["a"]) == "gone\ngone\n"
    del value, record
    gc.collect()
    assert ref() is None


def test_column_keys_survive_columns_being_emptied() -> None:
    # The first value's __str__ empties the caller's columns list; the keys
    # were read up front and are owned by the call.
    columns = [_fresh("k1"), _fresh("k2")]
    records = [{"k1": Clearing(columns, "c"), "k2": "b"}, {"k1": "x", "k2": "y"}]
    assert format_rows(records, columns) == "c\tb\nx\ty\n"
    assert columns == []


def test_record_survives_being_dropped_from_records() -> None:
    # The first value's __str__ replaces the record in the list, dropping the
    # list's reference to it; the rest of that record is still read from it.
    class Dropping:
        def __str__(self) -> str:
            records[0] = {"a": "new", "b": "new"}
            records.append({"a": "late", "b": "late"})
            return "first"

    for make in (dict, PlainSub):
        records = [make(a=Dropping(), b=_fresh("second")), {"a": "x", "b": "y"}]
        # the appended record is not rendered: the length was taken up front
        assert format_rows(records, ["a", "b"]) == "first\tsecond\nx\ty\n"


def test_value_survives_being_removed_from_its_record() -> None:
    record: dict[str, Any] = {}
    record.update(a=Clearing(record, "still here"), b="gone")
    # "b" is removed before it is looked up
    assert format_rows([record], ["a", "b"]) == "still here\t\n"


def test_records_shrinking_during_call_raise_index_error() -> None:
    records: list[dict[str, Any]] = []
    records += [{"a": Clearing(records, "s")}, {"a": "never"}]
    with pytest.raises(IndexError):
        format_rows(records, ["a"])


# ---------------------------------------------------------------------------
# Randomised comparison with the reference of the rules
# ---------------------------------------------------------------------------

AIRR_FIELDS = [
    "sequence_id",
    "sequence",
    "rev_comp",
    "productive",
    "vj_in_frame",
    "locus",
    "v_call",
    "d_call",
    "j_call",
    "c_call",
    "sequence_alignment",
    "germline_alignment",
    "junction",
    "junction_aa",
    "v_cigar",
    "d_cigar",
    "j_cigar",
    "v_score",
    "v_identity",
    "d_support",
    "j_identity",
    "cdr3_start",
    "cdr3_end",
    "duplicate_count",
    "cell_id",
    "note",
]

TEXT_PIECES = ["A", "C", "G", "T", "N", "-", "é", "ß", "Ω", "日本", "🧬", " ", "*", "_", "0"]


def _random_value(rng: random.Random, field: str) -> Any:
    roll = rng.random()
    if roll < 0.08:
        return None
    if field in ("sequence", "sequence_alignment", "germline_alignment", "junction"):
        return "".join(rng.choice("ACGTN-") for _ in range(rng.randrange(0, 400)))
    if field in ("rev_comp", "productive", "vj_in_frame"):
        return rng.random() < 0.5
    if field in ("v_score", "v_identity", "j_identity", "d_support"):
        special = [0.0, -0.0, 1.0, 1e-7, 1e22, math.inf, math.nan]
        return rng.choice(special) if roll < 0.15 else rng.uniform(-10, 500)
    if field in ("cdr3_start", "cdr3_end", "duplicate_count"):
        return rng.choice([rng.randrange(-5, 1000), 2**70 + rng.randrange(100)])
    kind = rng.random()
    if kind < 0.75:
        return "".join(rng.choice(TEXT_PIECES) for _ in range(rng.randrange(0, 25)))
    if kind < 0.82:
        return Tagged(field)
    if kind < 0.88:
        return rng.randrange(-3, 3)
    if kind < 0.93:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
    return Shown(f"annot<{rng.randrange(100)}>")  # a pipeline object with its own __str__


def _random_record(rng: random.Random) -> Any:
    data = {f: _random_value(rng, f) for f in AIRR_FIELDS if rng.random() > 0.15}
    if rng.random() < 0.1:
        data["extra_field"] = "not a column"
    kind = rng.random()
    if kind < 0.6:
        return data
    if kind < 0.68:
        return collections.OrderedDict(data)
    if kind < 0.74:
        return collections.defaultdict(lambda: "dflt", data)
    if kind < 0.79:
        return Missing(data)
    if kind < 0.84:
        return Record(data)
    if kind < 0.91:
        return tuple(_random_value(rng, "note") for _ in range(rng.randrange(4)))
    if kind < 0.95:
        return None
    return rng.choice([list(data.values()), 17, "text-record"])


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_airr_batches_match_reference(seed: int) -> None:
    rng = random.Random(seed)
    n = rng.randrange(500, 900)
    records: Any = [_random_record(rng) for _ in range(n)]
    columns: list[Any] = rng.sample(AIRR_FIELDS, rng.randrange(1, len(AIRR_FIELDS) + 1))
    columns += [0, 2, "absent_everywhere"]
    if rng.random() < 0.5:
        columns.append(rng.choice(columns))
    rng.shuffle(columns)
    if seed % 2:
        records = tuple(records)
    # defaultdict records gain keys when read, identically in both renderings
    expected = rules.format_rows(records, columns)
    got = format_rows(records, columns)
    assert got == expected
    assert got.count("\n") == n  # no generated text holds an LF
