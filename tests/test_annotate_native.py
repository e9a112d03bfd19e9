"""The annotate job's compiled fast path against its Python path: same bytes, same rejections.

The corpus is built from the sample queries by edits that keep a record valid
(windows of the alignment, substitutions made in both the sequence and the
query row, lower case) and by edits that break it (shifted positions, foreign
letters, unknown scaffolds, field counts, typed columns that do not parse).
"""

from __future__ import annotations

import random

import pytest

import _markup
from velm_markup.annotate import AnnotateJob, example_reference, shipped
from velm_markup.inputs import Chunk, TableReader
from velm_markup.outputs import ChunkForm
from velm_markup.pipeline import render

EXTRA = ["duplicate_count", "v_score", "cell_id", "complete_vdj"]  # integer, number, text, boolean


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
        c["tstart"], r.choice(["0", "-3", "1.0", "", "x", "4294967296", "٣"])
    ),
    lambda f, c, r: f.__setitem__(c["scaffold"], "other"),
    lambda f, c, r: f.__setitem__(c["rev_comp"], r.choice(["", "t", "TRUE"])),
    lambda f, c, r: f.__setitem__(c["qaln"], f[c["qaln"]][:-1]),
    lambda f, c, r: f.__setitem__(c["sequence_id"], "id\u00e9\r"),
    lambda f, c, r: f.__setitem__(c["sequence"], f[c["sequence"]] + "\u00e9"),
    lambda f, c, r: f.__setitem__(c["qaln"], "-" * len(f[c["qaln"]])),
    lambda f, c, r: f.append("surplus"),
]
GOOD = [
    ["", "12", "-3", "+4"],
    ["", "1.5", "1e3", ".5", "-2."],
    ["c1", "", "\u00e9"],
    ["", "T", "false"],
]
BAD = ["x", "inf", "nan", " 7", "1_0", "1.5", "TRUE1"]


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
            lines.append(rng.choice(["", "   ", "\t" * (len(f) - 1)]))
    return header + EXTRA, lines


def run(
    header: list[str], lines: list[str], native: bool
) -> tuple[str, list[tuple[int, str, str]]]:
    job = AnnotateJob(example_reference(), native=native)
    job.bind("corpus", header)
    done = render(job, Chunk(2, lines), ChunkForm())
    return done.payload.decode(), done.failures


def test_fast_path_writes_the_same_rows_and_rejections_as_the_python_path(corpus):
    header, lines = corpus
    fast, fast_failures = run(header, lines, native=True)
    slow, slow_failures = run(header, lines, native=False)
    assert fast == slow
    assert fast_failures == slow_failures
    # The corpus exercises both: many rows, and rejections of several kinds.
    assert (
        fast.count("\n") > 1500 and len({why.split(":")[0][:20] for _, _, why in slow_failures}) > 6
    )


def test_fast_path_declines_no_record_that_the_python_path_annotates(corpus):
    header, lines = corpus
    job = AnnotateJob(example_reference(), native=False)
    job.bind("corpus", header)
    annotated = [
        ln
        for i, ln in enumerate(lines)
        if not job.process(Chunk(i + 2, [ln])).failures and ln.strip()
    ]
    fast = AnnotateJob(example_reference())
    fast.bind("corpus", header)
    fast.process(Chunk(2, []))  # builds the compiled annotator
    assert fast._annotator is not None
    assert None not in fast._annotator.rows(annotated)


@pytest.mark.parametrize(
    "config_change",
    [
        dict(ncomputed=3),
        dict(nfields=2),
        dict(through=[99]),
        dict(checks=[(99, "integer")]),
    ],
)
def test_a_configuration_outside_the_row_is_refused(config_change):
    job = AnnotateJob(example_reference())
    job.bind("q", sample()[0])
    from velm_markup import _rows

    with pytest.raises(ValueError, match="Annotator: "):
        _rows.Annotator({**job.native_config(), **config_change})
