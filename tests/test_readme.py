"""The README and the docs are run and followed, so they cannot drift from the code:
their examples hold, their links lead somewhere, the front page's function table is
the module's, and its test command installs everything the tests import."""

from __future__ import annotations

import ast
import doctest
import re
import sys
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement

import _markup

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]


def name(page: Path) -> str:
    return str(page.relative_to(ROOT))


@pytest.mark.parametrize("page", [README, ROOT / "docs" / "api.md"], ids=name)
def test_examples_hold(page: Path) -> None:
    blocks = re.findall(r"```python\n(.*?)```", page.read_text(encoding="utf-8"), re.S)
    examples = [b for b in blocks if ">>>" in b]
    assert examples, f"{name(page)} has no examples to run"
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for i, block in enumerate(examples):
        runner.run(parser.get_doctest(block, {}, f"{name(page)}[{i}]", str(page), 0))
    result = runner.summarize(verbose=False)
    assert result.attempted > 0 and result.failed == 0


def anchors(page: Path) -> set[str]:
    """The anchors a Markdown renderer gives the page's headings."""
    heads = re.findall(r"^#+ (.*)$", page.read_text(encoding="utf-8"), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in heads}


@pytest.mark.parametrize("page", PAGES, ids=name)
def test_links_lead_somewhere(page: Path) -> None:
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        assert dest.exists(), f"{name(page)}: {target} leads nowhere"
        if anchor:
            assert anchor in anchors(dest), f"{name(page)}: no heading for {target}"


def test_function_table_is_the_modules() -> None:
    rows = re.findall(r"^\| \[`(\w+)`\]\(([^)]+)\) \|", README.read_text(encoding="utf-8"), re.M)
    public = {n for n in dir(_markup) if not n.startswith("_") and callable(getattr(_markup, n))}
    assert sorted(n for n, _ in rows) == sorted(public)
    assert {link.partition("#")[0] for _, link in rows} == {"docs/api.md"}


def test_second_command_installs_the_tests_needs() -> None:
    first = re.search(r"```bash\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert first is not None
    assert first.group(1).splitlines()[1] == 'pip install ".[test]" && python -m pytest'
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    installed = closure([*project["dependencies"], *project["optional-dependencies"]["test"]])
    imported: set[str] = set()
    for source in [
        *ROOT.glob("tests/*.py"),
        *ROOT.glob("testkit/*.py"),
        ROOT / "fuzz/differential.py",
    ]:
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                imported |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
                imported.add(node.module.split(".")[0])
    own = {"_markup", "velm_markup", "testkit", "differential", "__future__"}
    own |= {p.stem for p in ROOT.glob("tests/*.py")}  # one test module may import another
    providers = metadata.packages_distributions()
    for module in sorted(imported - own - set(sys.stdlib_module_names)):
        dists = {canonical(d) for d in providers.get(module, [])}
        assert dists & installed, f"the tests import {module}, which .[test] does not install"


def canonical(dist: str) -> str:
    return re.sub(r"[-_.]+", "-", dist).lower()


def closure(requirements: list[str]) -> set[str]:
    """Distributions the requirements install on this interpreter, with what those
    require in turn."""
    seen: set[tuple[str, str]] = set()
    todo = [Requirement(r) for r in requirements]
    while todo:
        req = todo.pop()
        dist = canonical(req.name)
        new = {(dist, e) for e in {"", *req.extras}} - seen
        if not new:
            continue
        seen |= new
        for sub in map(Requirement, metadata.requires(dist) or []):
            if sub.marker is None or any(sub.marker.evaluate({"extra": e}) for _, e in new):
                todo.append(sub)
    return {dist for dist, _ in seen}
