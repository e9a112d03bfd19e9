"""The stub package _markup-stubs against the built module.

mypy's stubtest only sees names here (pybind11 functions carry no text
signature), so parameter names, their order, defaults and result types are
checked against the module itself: by calling it by keyword with the stub's
names, against the signature line at the head of each function's docstring,
and against the results of real calls.
"""

from __future__ import annotations

import ast
import re
import runpy
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import Any

import pytest

import _markup

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "_markup-stubs" / "__init__.pyi"

PUBLIC = sorted(n for n in vars(_markup) if not n.startswith("_") and callable(getattr(_markup, n)))

# Positional arguments for one call of each function, chosen so that a stub
# that swaps two parameters of one kind calls the function differently.
SAMPLES: dict[str, tuple[Any, ...]] = {
    "format_rows": ([{"a": 1, "b": None, "c": "x"}], ["c", "a", "b"]),
    "common_prefix": ("ACGTT", "ACGA"),
    "common_suffix": ("TTACG", "AACG"),
    "project_region": ("AC-GTTA", "ACGG-TA", 100, 50, 101, 104),
    "transfer_regions": ("AC-GTTA", "ACGG-TA", 51, 101, [102, 103], [105, 106]),
    "translate": ("ATGGCCTAA", 1),
    "detect_coding_frame": ("TAAGTAA",),
    "reverse_complement": ("ACGTN",),
    "back_translate": ("MXK", "---"),
    "segment_cigars": ("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20, 6, 9, 12),
    "aln_identity": ("ac-gTTA", "ACGG-TA", 1, 2, 5),
    "d_local_align": ("ACAA", "AGAA"),
    "merge_alignment": (["AC-G"], ["A-TG"], [2], [5], [0], "TACG"),
}


def _stub_functions(source: str) -> dict[str, ast.FunctionDef]:
    tree = ast.parse(source)
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


STUB_FUNCS = _stub_functions(STUB.read_text())


NO_DEFAULT = object()


def _params(fn: ast.FunctionDef) -> list[tuple[str, object]]:
    """(name, default) per parameter; defaults evaluated as literals, NO_DEFAULT if none."""
    a = fn.args
    assert not (a.posonlyargs or a.kwonlyargs or a.vararg or a.kwarg), fn.name
    pad = [NO_DEFAULT] * (len(a.args) - len(a.defaults))
    return [
        (arg.arg, d if d is NO_DEFAULT else ast.literal_eval(d))  # type: ignore[arg-type]
        for arg, d in zip(a.args, pad + list(a.defaults), strict=False)
    ]


def _doc_signature(name: str) -> ast.FunctionDef:
    """The binding library's generated signature line, parsed as a def."""
    line = getattr(_markup, name).__doc__.splitlines()[0]
    assert line.startswith(name + "("), line
    node = ast.parse(f"def {line}: ...").body[0]
    assert isinstance(node, ast.FunctionDef)
    return node


def _conforms(value: object, ann: ast.expr) -> bool:
    """Whether a result fits a stub annotation (the few forms the stub uses)."""
    if isinstance(ann, ast.Name):
        return type(value) is {"int": int, "str": str, "float": float}[ann.id]
    assert isinstance(ann, ast.Subscript) and isinstance(ann.value, ast.Name), ast.unparse(ann)
    args = ann.slice.elts if isinstance(ann.slice, ast.Tuple) else [ann.slice]
    kind = ann.value.id
    if kind == "tuple":
        return (
            type(value) is tuple
            and len(value) == len(args)
            and all(_conforms(v, a) for v, a in zip(value, args, strict=False))
        )
    if kind == "list":
        return type(value) is list and all(_conforms(v, args[0]) for v in value)
    if kind == "dict":
        return type(value) is dict and all(
            _conforms(k, args[0]) and _conforms(v, args[1]) for k, v in value.items()
        )
    raise AssertionError(f"unexpected annotation {ast.unparse(ann)}")


def test_stub_covers_exactly_the_public_functions() -> None:
    assert sorted(STUB_FUNCS) == PUBLIC
    assert sorted(SAMPLES) == PUBLIC


@pytest.mark.parametrize("name", PUBLIC)
def test_stub_docstring_begins_with_the_module_docstring(name: str) -> None:
    # help() shows the module's text; the stub may only add to it, never say otherwise.
    own = getattr(_markup, name).__doc__.split("\n\n", 1)[1]
    stub = ast.get_docstring(STUB_FUNCS[name]) or ""
    assert " ".join(stub.split()).startswith(" ".join(own.split())), name
    assert len(stub.split()) > len(own.split()), f"{name}: the stub adds nothing"


def test_installed_stub_is_the_repository_stub() -> None:
    # stubtest and mypy read the installed copy; a stale install would test old types.
    dirs = {sysconfig.get_paths()[k] for k in ("purelib", "platlib")}
    (installed,) = {p for d in dirs for p in Path(d).glob("_markup-stubs/__init__.pyi")}
    assert installed.read_bytes() == STUB.read_bytes(), "reinstall: pip install . --no-deps"


@pytest.mark.parametrize(
    ("module", "allow"),
    [
        ("_markup", []),
        # pybind11 classes have their own metaclass, and classes built only by the module
        # (Reject, Outcome; the hit and completion types) have no constructor to declare.
        (
            "velm_markup._rows",
            [
                "velm_markup._rows.Reason.__pybind11_native_enum__",
                "velm_markup._rows.(Reject|Outcome).__init__",
                "velm_markup._rows.(Cigar|Config|Fields|Outcome|Region|RegionLayout|Reject|Scaffold)",
            ],
        ),
        (
            "velm_markup._reads",
            [
                "velm_markup._reads.ReadReason.__pybind11_native_enum__",
                "velm_markup._reads.(BuiltScaffold|Hit|QueryRow|ReadFields|ReadHits"
                "|ReadQueries|ReadReject|ReadsOutcome|Trace|BandedTrace).__init__",
                "velm_markup._reads.(BuiltScaffold|DGroup|GermlineSet|GroupInfo|Hit"
                "|QueryRow|QueryRows|ReadAligner|ReadFields|ReadHits|ReadQueries|ReadReject"
                "|ReadsJob|ReadsOutcome|Trace|BandedTrace)",
            ],
        ),
    ],
)
def test_stubtest_passes(tmp_path: Path, module: str, allow: list[str]) -> None:
    allowlist = tmp_path / "allow.txt"
    allowlist.write_text("".join(line + "\n" for line in allow))
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", str(allowlist)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("name", PUBLIC)
def test_stub_signature_matches_the_module(name: str) -> None:
    fn = getattr(_markup, name)
    stub = STUB_FUNCS[name]
    params = _params(stub)
    doc = _doc_signature(name)

    # Names, order and defaults equal those the module was registered with.
    assert params == _params(doc)
    assert ast.unparse(stub.returns) == ast.unparse(doc.returns)  # type: ignore[arg-type]

    # Called by keyword with the stub's names, the module does what it does positionally.
    args = SAMPLES[name]
    assert len(args) == len(params)
    by_position = fn(*args)
    assert fn(**{p: v for (p, _), v in zip(params, args, strict=False)}) == by_position
    assert _conforms(by_position, stub.returns)  # type: ignore[arg-type]

    required = {p: v for (p, d), v in zip(params, args, strict=False) if d is NO_DEFAULT}
    for p, default in params:
        if default is NO_DEFAULT:
            # A parameter the stub calls required is required at run time too.
            with pytest.raises(TypeError):
                fn(**{k: v for k, v in required.items() if k != p})
        else:
            # Leaving a defaulted parameter out means passing the stub's default.
            assert fn(**required) == fn(**required, **{p: default})


GOOD = """\
from typing import assert_type

import _markup

assert_type(_markup.__version__, str)
assert_type(_markup.format_rows([{"a": 1}], ("a",)), str)
assert_type(_markup.common_prefix(b"ACG", bytearray(b"ACT")), int)
assert_type(_markup.common_suffix("ACG", b"TCG"), int)
assert_type(_markup.project_region("AC-G", "ACGG", 0, 0, 1, 2), tuple[int, int])
Pairs = list[tuple[int, int]]
assert_type(_markup.transfer_regions("AC-G", "ACGG", 1, 1, range(1, 3), (2, 4)), Pairs)
assert_type(_markup.transfer_regions("ACG", "ACG", 1, 1, (s for s in [1]), {3}), Pairs)
assert_type(_markup.translate("ATG"), str)
assert_type(_markup.translate(nt=b"ATGGCC", frame=True), str)
assert_type(_markup.detect_coding_frame(bytearray(b"TAA")), int)
assert_type(_markup.reverse_complement("ACGT"), str)
assert_type(_markup.back_translate("MK", unknown=b"---"), str)
cig = _markup.segment_cigars("ACGT", "ACGT", 1, 1, 4, 2, 3, 4)
assert_type(cig, dict[str, str])
assert_type(cig.get("v_cigar"), str | None)
assert_type(_markup.aln_identity("AC", "AC", 1, 1, 2), float)
score, i_start, i_end, d_start, d_end = _markup.d_local_align("ACGT", "CG")
assert_type(score, int)
assert_type(_markup.merge_alignment(["AC"], ("AC",), [1], range(1, 2), [0], "AC"),
            tuple[str, str, int, int, int, int])
"""

# Each line marked "# E" must draw a mypy error, and no other line may.
BAD = """\
import _markup

s: str = _markup.aln_identity("A", "A", 1, 1, 1)  # E
_markup.translate("ATG", 1.5)  # E
_markup.translate("ATG", fram=1)  # E
_markup.project_region("A", "A", 0, 0, 0)  # E
a, b, c = _markup.project_region("A", "A", 0, 0, 0, 0)  # E
_markup.transfer_regions("A", "A", 1, 1, ["1"], [2])  # E
n: int = _markup.segment_cigars("A", "A", 1, 1, 1, 1, 0, 0)["v_cigar"]  # E
_markup.reverse_complement(None)  # E
_markup.merge_alignment([1], ["A"], [1], [1], [0], "A")  # E
_markup.no_such_function()  # E
"""


def test_mypy_uses_the_stub(tmp_path: Path) -> None:
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    # The package is a real client of the module: it must check clean too, with the
    # project's own settings (strict, and no stubs for the untyped libraries it uses).
    shutil.copytree(ROOT / "src" / "velm_markup", tmp_path / "velm_markup")
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--strict",
            "--cache-dir",
            str(tmp_path / ".cache"),
            "good.py",
            "bad.py",
            "velm_markup",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    errors = re.findall(r"^([\w/]+)\.py:(\d+): error:", run.stdout, re.MULTILINE)
    expected = [
        ("bad", str(i)) for i, line in enumerate(BAD.splitlines(), 1) if line.endswith("# E")
    ]
    assert sorted(set(errors), key=lambda e: (e[0], int(e[1]))) == expected, run.stdout + run.stderr


def test_typed_snippet_runs(tmp_path: Path) -> None:
    # What the stub accepts in the snippet, the module accepts too.
    path = tmp_path / "good.py"
    path.write_text(GOOD)
    runpy.run_path(str(path))
