"""The plan of a run, and resuming an interrupted one from it."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import hashlib
import json
import pickle
import posixpath
from collections.abc import Mapping, Sequence
from typing import Any

from ..pipeline import Job
from .files import PLAN, _source_files, _url, _version
from .layout import Outputs
from .partitions import Partition
from .staging import _staging_areas
from .worker import PartResult


class CannotResume(Exception):
    """--resume asked for something that cannot be resumed (a usage error)."""


def fingerprint(job: Job | Mapping[str, Job], out: Outputs) -> str:
    """What must not change between a run and its resumption: the job and its settings, and
    where the parts go."""
    places = [(k, _url(p.fs, p.path)) for k, p in out.places().items()]
    state = (pickle.dumps(job, protocol=5), out.format, places, out.report_columns)
    return hashlib.sha256(pickle.dumps(state, protocol=5)).hexdigest()


def _plan(
    job: Job | Mapping[str, Job],
    out: Outputs,
    inputs: Sequence[str],
    parts: Sequence[Partition],
    blocksize: int | None = None,
) -> dict[str, Any]:
    seen: dict[str, dict[str, Any]] = {}
    for p in parts:
        if p.source not in seen:
            seen[p.source] = {"source": p.source, **_version(p.fs, p.path)}
    return {
        "run": out.run,
        "inputs": list(inputs),
        "fingerprint": fingerprint(job, out),
        "blocksize": blocksize,
        "files": list(seen.values()),
        "parts": [
            {k: getattr(p, k) for k in ("source", "gzip", "offset", "length", "first_line", "kind")}
            | {"header": list(p.header)}
            for p in parts
        ],
    }


def _resumable(
    job: Job | Mapping[str, Job], out: Outputs, inputs: Sequence[str], blocksize: int | None
) -> tuple[str, list[Partition], dict[str, PartResult]]:
    """The interrupted run to resume: (its id, its partitions, the results of those done).

    Raises CannotResume when there is none, or when its inputs, job or blocksize (when
    given) differ from the interrupted run's.
    """
    plan = _interrupted(out, inputs)
    if plan["fingerprint"] != fingerprint(job, out):
        raise CannotResume(
            "the job's settings or outputs differ from the interrupted run's; run without --resume"
        )
    if blocksize is not None and blocksize != plan.get("blocksize"):
        was = f"{plan['blocksize']}-byte blocks" if plan.get("blocksize") else "other blocks"
        raise CannotResume(
            f"the interrupted run cut its inputs into {was}, not {blocksize}-byte ones: "
            "run --resume without --blocksize, or without --resume"
        )
    files = _unchanged(plan, inputs)
    parts = [
        Partition(
            i,
            p["source"],
            *files[p["source"]],
            p["gzip"],
            p["offset"],
            p["length"],
            tuple(p["header"]),
            p["first_line"],
            p.get("kind", "table"),
        )  # fmt: skip
        for i, p in enumerate(plan["parts"])
    ]
    resumed = dataclasses.replace(out, run=plan["run"])
    return plan["run"], parts, _done_records(resumed, parts)


def _interrupted(out: Outputs, inputs: Sequence[str]) -> dict[str, Any]:
    """The plan of the one interrupted run of these inputs into this output."""
    target = _url(out.directory.fs, out.directory.path)
    place = out.directory
    plans = []
    for area in _staging_areas(place):
        path = posixpath.join(area, PLAN)
        try:
            plans.append(json.loads(place.call(functools.partial(place.fs.cat_file, path), path)))
        except (OSError, ValueError):
            continue  # a run interrupted before its plan was written: nothing to resume there
    plans = [p for p in plans if p.get("inputs") == list(inputs)]
    if not plans:
        raise CannotResume(
            f"no interrupted run of these inputs into {target}; run without --resume"
        )
    if len(plans) > 1:
        raise CannotResume(f"several interrupted runs into {target}; run without --resume")
    plan: dict[str, Any] = plans[0]
    return plan


def _unchanged(plan: dict[str, Any], inputs: Sequence[str]) -> dict[str, tuple[Any, str]]:
    """The inputs' files, (filesystem, path) by name, once checked unchanged since the plan."""
    files = {name: (fs, path) for name, fs, path in _source_files(inputs)}
    for f in plan["files"]:
        if f["source"] not in files or _version(*files[f["source"]]) != {
            "size": f["size"],
            "version": f["version"],
        }:
            raise CannotResume(
                f"{f['source']} has changed since the interrupted run; run without --resume"
            )
    if set(files) != {f["source"] for f in plan["files"]}:
        raise CannotResume("the inputs' globs match other files now; run without --resume")
    return files


def _done_records(out: Outputs, parts: Sequence[Partition]) -> dict[str, PartResult]:
    """The results of the run's partitions whose done record is there, by part name."""
    place = out.directory
    pattern = out.done("*")
    done: dict[str, PartResult] = {}
    by_name = {p.name: p for p in parts}
    for path in place.call(lambda: place.fs.glob(pattern), f"{pattern}: listing"):
        name = posixpath.basename(str(path)).removesuffix(".json")
        if name in by_name:
            with contextlib.suppress(OSError, ValueError, TypeError):
                text = place.call(functools.partial(place.fs.cat_file, path), str(path))
                done[name] = PartResult(**json.loads(text))
    return done
