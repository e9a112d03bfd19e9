"""The annotate job's compiled row against the plain reference (testkit/annotate.py):
same bytes, same rejects with the same words; and the typed boundary of `_rows`.

Two corpora: the sample queries edited in ways that keep a record valid or break
it, and generated scaffolds, region layouts and queries (hypothesis).
"""

from __future__ import annotations

import dataclasses
import random
import sys
from collections.abc import Callable
from typing import TypedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _markup
from testkit.annotate import COLUMNS as REFERENCE_COLUMNS
from testkit.annotate import REGION_NAMES, ReferenceJob
from testkit.kernels import on_both_kernel_sets, processor_kernels
from velm_markup import _rows
from velm_markup.annotate import (
    COLUMNS,
    AnnotateJob,
    Reference,
    Region,
    Scaffold,
    example_reference,
    native_scaffold,
    shipped,
)
from velm_markup.inputs import Chunk, TableReader

EXTRA = ["duplicate_count", "v_score", "cell_id", "j_frameshift"]  # integer, number, text, boolean


def both(
    ref: Reference, header: list[str], lines: list[str], scaffold: Scaffold | None = None
) -> tuple[tuple[str | None, list[tuple[int, str, str]]], ...]:
    """(text, failures) of the package's job and of the reference, on the same chunk."""
    out = []
    for job in (AnnotateJob(ref), ReferenceJob(ref)):
        job.bind("corpus", header)
        done = job.process(Chunk(2, lines), scaffold)
        out.append((done.text, done.failures))
    return tuple(out)


def sample() -> tuple[list[str], list[list[str]]]:
    with TableReader(shipped("queries.tsv")) as reader:
        return reader.header, [ln.split("\t") for c in reader.chunks(100) for ln in c.lines]


def window(f: list[str], col: dict[str, int], rng: random.Random) -> None:
    """A random stretch of the alignment's columns, with the start positions moved to match."""
    qaln, taln = f[col["qaln"]], f[col["taln"]]
    a = rng.randrange(len(qaln))
    b = rng.randrange(a + 1, len(qaln) + 1)
    f[col["qstart"]] = str(int(f[col["qstart"]]) + len(qaln[:a].replace("-", "")))
    f[col["tstart"]] = str(int(f[col["tstart"]]) + len(taln[:a].replace("-", "")))
    f[col["qaln"]], f[col["taln"]] = qaln[a:b], taln[a:b]


def substitute(f: list[str], col: dict[str, int], rng: random.Random) -> None:
    """Substitutions made in the sequence and the query row alike; sometimes lower case."""
    rc = f[col["rev_comp"]] == "T"
    seq = list(_markup.reverse_complement(f[col["sequence"]]) if rc else f[col["sequence"]])
    q = list(f[col["qaln"]])
    qstart = int(f[col["qstart"]])
    for c in rng.sample(range(len(q)), min(len(q), rng.randint(1, 12))):
        if q[c] == "-":
            continue
        at = qstart - 1 + c - f[col["qaln"]].count("-", 0, c)
        q[c] = seq[at] = rng.choice("ACGTNacgtRY*")
    text = "".join(seq)
    f[col["sequence"]] = _markup.reverse_complement(text) if rc else text
    f[col["qaln"]] = "".join(q)


BREAKS = [
    lambda f, c, r: f.__setitem__(c["qstart"], str(int(f[c["qstart"]]) + r.choice([-1, 1, 1000]))),
    lambda f, c, r: f.__setitem__(
        c["tstart"], r.choice(["0", "-3", "1.0", "", "x", "4294967296", "٣", "0" * 30 + "7"])
    ),
    lambda f, c, r: f.__setitem__(c["qstart"], "9" * 5000),
    lambda f, c, r: f.__setitem__(c["scaffold"], "other"),
    lambda f, c, r: f.__setitem__(c["rev_comp"], r.choice(["", "t", "TRUE"])),
    lambda f, c, r: f.__setitem__(c["qaln"], f[c["qaln"]][:-1]),
    lambda f, c, r: f.__setitem__(c["sequence_id"], "id\u00e9\r"),
    lambda f, c, r: f.__setitem__(c["sequence"], f[c["sequence"]] + "\u00e9"),
    lambda f, c, r: f.__setitem__(c["qaln"], "-" * len(f[c["qaln"]])),
    lambda f, c, r: f.__setitem__(c["sequence_id"], "bad\ud800"),
    lambda f, c, r: f.append("surplus"),
]
GOOD = [
    ["", "12", "-3", "+4"],
    ["", "1.5", "1e3", ".5", "-2."],
    ["c1", "", "\u00e9"],
    ["", "T", "false"],
]
BAD = ["x", "inf", "nan", " 7", "1_0", "1.5", "TRUE1", "\u0663"]


@pytest.fixture(scope="module")
def corpus() -> tuple[list[str], list[str]]:
    header, records = sample()
    col = {c: i for i, c in enumerate(header)}
    rng = random.Random(20261216)
    lines = []
    for k in range(3000):
        f = list(rng.choice(records)) + [
            rng.choice(BAD if rng.random() < 0.03 else good) for good in GOOD
        ]
        f[0] = f"r{k}"
        if rng.random() < 0.6:
            window(f, col, rng)
        if rng.random() < 0.6:
            substitute(f, col, rng)
        if rng.random() < 0.2:
            rng.choice(BREAKS)(f, col, rng)
        lines.append("\t".join(f))
        if rng.random() < 0.01:
            lines.append(rng.choice(["", "   ", "\t" * (len(f) - 1), "\u00a0", "\x1c\r"]))
    return header + EXTRA, lines


def test_the_row_writes_the_same_rows_and_rejects_as_the_reference(
    corpus: tuple[list[str], list[str]],
) -> None:
    header, lines = corpus
    (text, failures), (want_text, want_failures) = both(example_reference(), header, lines)
    assert text == want_text
    assert failures == want_failures
    # The corpus exercises both: many rows, and rejects of many kinds.
    assert text is not None and text.count("\n") > 1500
    assert len({why.split(" ")[0] for _, _, why in failures}) > 8


def test_the_reasons_keep_their_words() -> None:
    header, records = sample()
    good = "\t".join(records[0])

    def edit(**changes: str) -> str:
        f = list(records[0])
        for k, v in changes.items():
            f[header.index(k)] = v
        return "\t".join(f)

    job = AnnotateJob(example_reference())
    job.bind("q", [*header, "duplicate_count"])
    lines = [
        edit(qstart="0" * 40 + "12"),
        edit(qstart="9" * 5000) + "\t1",
        edit(qstart="00") + "\t1",
        good + "\t+4",
        good + "\t\u0663",
        edit(sequence_id="s\ud800") + "\t1",
        "\u00a0",
    ]
    got = [(line, why) for line, _, why in job.process(Chunk(1, lines)).failures]
    assert got == [
        (1, "8 fields, the header has 9"),
        (2, f"qstart {'9' * 5000} is out of range"),
        (3, "qstart 0 is out of range"),
        (5, "duplicate_count is not an integer: '\u0663'"),
        (6, "the line is not valid UTF-8 text"),
        (7, "1 fields, the header has 9"),
    ]


# --- generated scaffolds, layouts and queries ---------------------------------

BASES = "ACGT"


@st.composite
def scaffolds(draw: st.DrawFn) -> Scaffold:
    n = draw(st.integers(12, 90))
    seq = "".join(draw(st.lists(st.sampled_from(BASES), min_size=n, max_size=n)))
    v_end = draw(st.integers(1, n - 3))
    j_start = draw(st.integers(v_end + 1, n - 1))
    j_end = draw(st.integers(j_start, n))
    names = st.sampled_from([*REGION_NAMES, "junction", "other", "locus", "cdr3_aa"])
    regions = []
    for _ in range(draw(st.integers(0, 6))):
        start = draw(st.integers(1, n + 2))
        regions.append(Region(draw(names), start, draw(st.integers(start, n + 3))))
    return Scaffold("s", "IGH", "V1", "J1", "C1", v_end, j_start, j_end, seq, tuple(regions))


@st.composite
def queries(draw: st.DrawFn, scaf: Scaffold) -> list[str]:
    """A query line (sequence_id, sequence, rev_comp, scaffold, qstart, tstart, qaln, taln)
    aligned to a window of the scaffold with edits; sometimes broken."""
    seq = scaf.sequence
    t0 = draw(st.integers(0, len(seq) - 1))
    t1 = draw(st.integers(t0 + 1, len(seq)))
    q, t = [], []
    for c in seq[t0:t1]:
        op = draw(st.sampled_from("MMMMMXDI"))
        if op == "D":
            q.append("-")
            t.append(c)
            continue
        if op == "I":
            q.append(draw(st.sampled_from(BASES)))
            t.append("-")
        q.append(draw(st.sampled_from(BASES)) if op == "X" else c)
        t.append(c)
    qaln, taln = "".join(q), "".join(t)
    left = "".join(draw(st.lists(st.sampled_from(BASES + "n"), max_size=8)))
    right = "".join(draw(st.lists(st.sampled_from(BASES), max_size=8)))
    query = left + qaln.replace("-", "") + right
    rc = draw(st.booleans())
    f = [
        "q",
        _markup.reverse_complement(query) if rc else query,
        "T" if rc else "F",
        scaf.name,
        str(len(left) + 1),
        str(t0 + 1),
        qaln,
        taln,
    ]
    # Broken now and then: a field replaced, a residue changed, a row cut short.
    if draw(st.integers(0, 4)) == 0:
        k = draw(st.integers(1, 7))
        f[k] = draw(st.sampled_from(["", "0", "x", "T", "-", "ACGT", "99", "\u00e9", "3"]))
    return f


@settings(max_examples=300, deadline=None)
@given(data=st.data())
def test_generated_scaffolds_and_queries_match_the_reference(data: st.DataObject) -> None:
    scaf = data.draw(scaffolds())
    d_genes = tuple(
        (f"D{i}", "".join(data.draw(st.lists(st.sampled_from(BASES), min_size=1, max_size=20))))
        for i in range(data.draw(st.integers(0, 3)))
    )
    ref = Reference({scaf.name: scaf}, d_genes)
    header = ["sequence_id", "sequence", "rev_comp", "scaffold", "qstart", "tstart", "qaln", "taln"]
    lines = ["\t".join(data.draw(queries(scaf))) for _ in range(data.draw(st.integers(1, 4)))]
    got, want = both(ref, header, lines)
    assert got == want
    # The same scaffold handed over with the lines, whatever their scaffold field says.
    renamed = [ln.replace("\ts\t", "\tunknown\t", 1) for ln in lines]
    got, want = both(Reference({}, d_genes), header, renamed, scaffold=scaf)
    assert got == want


def test_a_scaffold_built_at_run_time_annotates_like_the_loaded_one() -> None:
    ref = example_reference()
    header, records = sample()
    lines = ["\t".join(r) for r in records]
    job = AnnotateJob(ref)
    job.bind("q", header)
    loaded = job.process(Chunk(2, lines))
    (scaf,) = ref.scaffolds.values()
    built = Scaffold(
        "read-7", scaf.locus, *(scaf.v_call, scaf.j_call, scaf.c_call),
        *(scaf.v_end, scaf.j_start, scaf.j_end), scaf.sequence, scaf.regions,
    )  # fmt: skip
    fresh = AnnotateJob(Reference({}, ref.d_genes))
    fresh.bind("q", header)
    assert fresh.process(Chunk(2, lines), native_scaffold(built)) == loaded
    assert fresh.process(Chunk(2, lines), built) == loaded


# --- the typed boundary --------------------------------------------------------


def test_the_columns_are_the_references() -> None:
    assert COLUMNS == REFERENCE_COLUMNS == _rows.COLUMNS


LAYOUT = _rows.RegionLayout([_rows.Region("fwr1", 1, 5)])


# Fields' keyword arguments, typed by name so that unpacking them into it type-checks.
class _Indexes(TypedDict):
    sequence_id: int
    sequence: int
    rev_comp: int
    scaffold: int
    qstart: int
    tstart: int
    qaln: int
    taln: int
    count: int


class _Lists(TypedDict):
    through: list[int]
    integers: list[int]
    numbers: list[int]
    booleans: list[int]


FIELDS = _Indexes(
    sequence_id=0, sequence=1, rev_comp=2, scaffold=3, qstart=4, tstart=5, qaln=6, taln=7, count=8
)
LISTS = _Lists(through=[], integers=[], numbers=[], booleans=[])


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda: _rows.RegionLayout([_rows.Region("cdr1", 0, 5)]), "start 0 and end 5"),
        (lambda: _rows.RegionLayout([_rows.Region("cdr1", 6, 5)]), "start 6 and end 5"),
        (
            lambda: _rows.Scaffold("s", "IGH", "v", "j", "c", 10, 10, 12, "A" * 20, LAYOUT),
            "have 10, 10, 12, 20",
        ),
        (
            lambda: _rows.Scaffold("s", "IGH", "v", "j", "c", 5, 10, 21, "A" * 20, LAYOUT),
            "have 5, 10, 21, 20",
        ),
        (
            lambda: _rows.Scaffold("s", "IGH", "v", "j", "c", 5, 10, 12, "A\u00e9" * 10, LAYOUT),
            "need ASCII",
        ),
        (lambda: _rows.Fields(**(FIELDS | {"count": 7}), **LISTS), "field index is out of range"),
        (lambda: _rows.Fields(**FIELDS, **(LISTS | {"numbers": [8]})), "out of range"),
        (
            lambda: _rows.Config(
                fields=_rows.Fields(**FIELDS, **LISTS),
                scaffolds=[native_scaffold(s) for s in example_reference().scaffolds.values()] * 2,
                d_genes=[],
                d_min_score=8,
            ),
            "given twice",
        ),
    ],
)
def test_a_configuration_that_cannot_work_is_refused(
    build: Callable[[], object], message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize("name", ["locus", "sequence_id", "cdr3_aa", "v_call", "junction_aa"])
def test_a_region_named_after_another_column_fills_no_column(name: str) -> None:
    ref = example_reference()
    (scaf,) = ref.scaffolds.values()
    header, records = sample()
    lines = ["\t".join(r) for r in records]
    plain, named = AnnotateJob(ref), AnnotateJob(ref)
    for job in (plain, named):
        job.bind("q", header)
    extra = dataclasses.replace(scaf, regions=(*scaf.regions, Region(name, 1, 30)))
    assert named.process(Chunk(2, lines), extra) == plain.process(Chunk(2, lines))


# --- what the reads path asks of the row ------------------------------------------


def test_each_line_against_its_own_scaffold(corpus: tuple[list[str], list[str]]) -> None:
    # The reads path hands every line its own scaffold: a chunk annotated that way gives
    # what each line gives alone against its scaffold, rejects at the same indexes.
    header, lines = corpus
    ref = example_reference()
    (scaf,) = ref.scaffolds.values()
    other = dataclasses.replace(scaf, name="other", v_call="V2", regions=scaf.regions[:2])
    natives = [native_scaffold(s) for s in (scaf, other)]
    job = AnnotateJob(Reference({}, ref.d_genes))
    job.bind("corpus", header)
    lines = lines[:400]
    chosen = [natives[i % 3 == 0] for i in range(len(lines))]
    done = job.process(Chunk(2, lines), scaffolds=chosen)
    text, failures = [], []
    for i, (line, s) in enumerate(zip(lines, chosen, strict=True)):
        alone = job.process(Chunk(2 + i, [line]), s)
        text.append(alone.text or "")
        failures += alone.failures
    assert (done.text, done.failures) == ("".join(text), failures)
    assert "\tV2\t" in "".join(text) and failures


@pytest.mark.parametrize(
    ("scaffolds", "error", "message"),
    [
        (lambda s: [s], ValueError, "1 scaffolds for 2 lines"),
        (lambda s: [s, None], TypeError, "list of Scaffold"),
        (lambda s: (s, s), TypeError, "list of Scaffold"),
        (lambda s: [s, "demo"], TypeError, "list of Scaffold"),
    ],
)
def test_scaffolds_that_do_not_fit_the_lines_are_refused(
    scaffolds: Callable[[_rows.Scaffold], object], error: type[Exception], message: str
) -> None:
    header, records = sample()
    job = AnnotateJob(example_reference())
    job.bind("q", header)
    (scaf,) = example_reference().scaffolds.values()
    given = scaffolds(native_scaffold(scaf))
    with pytest.raises(error, match=message):
        job.config().rows(["\t".join(r) for r in records[:2]], scaffolds=given)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="not both"):
        job.config().rows(
            ["\t".join(records[0])], native_scaffold(scaf), scaffolds=[native_scaffold(scaf)]
        )


def test_d_ties_list_every_d_gene_with_the_best_score(
    corpus: tuple[list[str], list[str]],
) -> None:
    # Each D gene twice, under a second name, and a gene that scores nothing: with d_ties
    # the call names every gene of the best score in the table's order; without, the
    # first alone. Every other column is the same either way.
    header, lines = corpus
    ref = example_reference()
    d_genes = (
        *ref.d_genes,
        ("NOTHING", "TTTTTTTTTTTT"),
        *((f"{name}-copy", seq) for name, seq in ref.d_genes),
    )
    rows = {}
    for ties in (False, True):
        job = AnnotateJob(Reference(ref.scaffolds, d_genes), d_ties=ties)
        job.bind("corpus", header)
        rows[ties] = [
            ln.split("\t") for ln in (job.process(Chunk(2, lines)).text or "").splitlines()
        ]
    d_call, d_score = COLUMNS.index("d_call"), COLUMNS.index("d_score")
    v_end, j_start = COLUMNS.index("v_sequence_end"), COLUMNS.index("j_sequence_start")
    called = 0
    for first, tied in zip(rows[False], rows[True], strict=True):
        assert first[:d_call] + first[d_call + 1 :] == tied[:d_call] + tied[d_call + 1 :]
        if not first[d_call]:
            assert tied[d_call] == ""
            continue
        called += 1
        seq = _markup.reverse_complement(first[1]) if first[2] == "T" else first[1]
        lo = int(first[v_end] or 0)
        hi = int(first[j_start]) - 1 if first[j_start] else len(seq)
        best = [
            n for n, s in d_genes if _markup.d_local_align(seq[lo:hi], s)[0] == int(first[d_score])
        ]
        assert tied[d_call] == ",".join(best) and first[d_call] == best[0]
        assert f"{best[0]}-copy" in best
    assert called > 100


def test_the_row_runs_on_the_kernels_it_is_told() -> None:
    # The row holds its own copy of the byte kernels: the vector ones where the processor
    # has them, the plain ones under MARKUP_SCALAR; the rows are the same bytes either way.
    script = (
        "import hashlib\n"
        "from velm_markup import _rows\n"
        "from velm_markup.annotate import AnnotateJob, example_reference, shipped\n"
        "from velm_markup.inputs import Chunk, TableReader\n"
        "with TableReader(shipped('queries.tsv')) as r:\n"
        "    header, lines = r.header, [ln for c in r.chunks(100) for ln in c.lines]\n"
        "job = AnnotateJob(example_reference(), d_ties=True)\n"
        "job.bind('q', header)\n"
        "text = job.process(Chunk(2, lines)).text or ''\n"
        "print(_rows.KERNELS, len(text), hashlib.sha256(text.encode()).hexdigest())\n"
    )
    runs = [out.split() for out in on_both_kernel_sets(script)]
    assert runs[0][0] == "scalar"
    assert runs[1][0] == processor_kernels()
    assert runs[0][1:] == runs[1][1:] and int(runs[0][1]) > 0


def test_scaffolds_handed_with_the_lines_are_let_go() -> None:
    # Every scaffold is held while the rows run without the interpreter and let go
    # after, also when the call is refused midway through the list.
    header, records = sample()
    job = AnnotateJob(example_reference())
    job.bind("q", header)
    (scaf,) = example_reference().scaffolds.values()
    native = native_scaffold(scaf)
    lines = ["\t".join(r) for r in records] * 20
    before = sys.getrefcount(native)
    for _ in range(3):
        job.config().rows(lines, scaffolds=[native] * len(lines))
        with pytest.raises(TypeError):
            job.config().rows(lines, scaffolds=[native] * (len(lines) - 1) + [None])  # type: ignore[list-item]
        with pytest.raises(ValueError):
            job.config().rows(lines, scaffolds=[native] * 3)
    assert sys.getrefcount(native) == before
