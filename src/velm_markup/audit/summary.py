"""The per-field counts of a run, as a table and as JSON."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .fields import FIELDS, OUTCOMES


def _fields_of(tally: Mapping[str, int]) -> dict[str, dict[str, Any]]:
    out: dict[str, dict[str, Any]] = {}
    for key, n in tally.items():
        field, _, what = key.partition("\t")
        entry = out.setdefault(
            field, dict.fromkeys(OUTCOMES, 0) | {"conventions": {}, "contradictions": {}}
        )
        if what.startswith("convention:"):
            entry["conventions"][what[11:]] = entry["conventions"].get(what[11:], 0) + n
        elif what.startswith("contradict:"):
            entry["contradictions"][what[11:]] = entry["contradictions"].get(what[11:], 0) + n
        else:
            entry[what] += n
    order = {f: i for i, f in enumerate(FIELDS)}
    return dict(sorted(out.items(), key=lambda kv: order.get(kv[0], len(order))))


def summary_json(tally: Mapping[str, int]) -> dict[str, Any]:
    """Per field: the count of each outcome, and of each convention and contradiction kind."""
    return {"fields": _fields_of(tally)}


def summary_table(tally: Mapping[str, int]) -> str:
    """A line per field: agree / convention / contradict / not derivable / filled; the kinds."""
    fields = _fields_of(tally)
    width = max([len("field")] + [len(f) for f in fields])
    names = ("agree", "convention", "contradict", "not derivable", "filled")
    lines = [f"{'field':<{width}}  " + " ".join(names) + "  details"]
    for field, e in fields.items():
        counts = " ".join(f"{e[o]:>{len(n)}}" for o, n in zip(OUTCOMES, names, strict=True))
        details = [f"{k} {n}" for k, n in sorted(e["conventions"].items())]
        details += [f"{k} {n}" for k, n in sorted(e["contradictions"].items())]
        lines.append(f"{field:<{width}}  {counts}  {'; '.join(details)}".rstrip())
    return "\n".join(lines)
