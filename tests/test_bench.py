"""The benchmark (bench/run.py) must time the same work in every implementation it
compares, and its generated queries must be ones the annotate job writes, or its
figures would measure something else."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from testkit import rules

HARNESS = Path(__file__).resolve().parent.parent / "bench" / "run.py"


def load() -> ModuleType:
    spec = importlib.util.spec_from_file_location("bench_run", HARNESS)
    assert spec is not None and spec.loader is not None
    mod = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = mod  # dataclasses look their module up by name
    spec.loader.exec_module(mod)
    return mod


bench = load()
CASES = bench.cases(quick=True)


def test_every_function_is_timed() -> None:
    assert {c.func for c in CASES} == set(rules.FUNCTIONS)


@pytest.mark.parametrize("case", CASES, ids=[f"{c.func}-{c.workload}" for c in CASES])
def test_every_implementation_gives_the_reference_answer(case: Any) -> None:
    # bench.check stops the run on any difference; each alternative is checked too.
    got = bench.check(case)
    assert got == case.answers(rules.FUNCTIONS[case.func])


def test_timed_statement_makes_exactly_the_calls() -> None:
    seen: list[tuple[Any, ...]] = []
    calls = [("ACG", 0), ("", 2), ("TTTA", 1)]
    bench.statement(lambda *a: seen.append(a), calls).timeit(1)
    assert seen == calls


@pytest.mark.parametrize(
    "alternative,args",
    [
        # the idiom keeps case: it stands in for the module on upper-case input only
        (bench.rc_translate_idiom, ("ACGTNAAC",)),
        (bench.rc_translate_idiom, ("",)),
        (bench.commonprefix_len, ("ACGTA", "ACGAA")),
        (bench.commonprefix_len, ("", "A")),
        (bench.commonsuffix_len, ("TTACG", "AACG")),
        (bench.commonsuffix_len, ("ACG", "ACG")),
    ],
)
def test_alternatives_on_edge_inputs(alternative: Any, args: tuple[Any, ...]) -> None:
    name = {
        bench.rc_translate_idiom: "reverse_complement",
        bench.commonprefix_len: "common_prefix",
        bench.commonsuffix_len: "common_suffix",
    }[alternative]
    assert alternative(*args) == rules.FUNCTIONS[name](*args)


@pytest.mark.command
def test_generated_queries_are_all_written(tmp_path: Path) -> None:
    src = tmp_path / "queries.tsv"
    bench.generate_queries(src, 60)
    run = subprocess.run(
        [sys.executable, "-m", "velm_markup", "annotate", str(src), *bench.reference_args()]
        + ["-o", str(tmp_path / "out.tsv")],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr
    lines = (tmp_path / "out.tsv").read_text().splitlines()
    assert len(lines) == 61
