"""The plan of a run, and resuming an interrupted one from it."""

from __future__ import annotations

import contextlib
import dataclasses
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
    job: Job | Mapping[str, Job], out: Outputs, inputs: Sequence[str], parts: Sequence[Partition]
) -> dict[str, Any]:
    seen: dict[str, dict[str, Any]] = {}
    for p in parts:
        if p.source not in seen:
            seen[p.source] = {"source": p.source, **_version(p.fs, p.path)}
    return {
        "run": out.run,
        "inputs": list(inputs),
        "fingerprint": fingerprint(job, out),
        "files": list(seen.values()),
        "parts": [
            {k: getattr(p, k) for k in ("source", "gzip", "offset", "length", "first_line", "kind")}
            | {"header": list(p.header)}
            for p in parts
        ],
    }


def _resumable(
    job: Job | Mapping[str, Job], out: Outputs, inputs: Sequence[str]
) -> tuple[str, list[Partition], dict[str, PartResult]]:
    """The interrupted run to resume: (its id, its partitions, the results of those done).

    Raises CannotResume when there is none, or when its inputs or job have changed since.
    """
    target = _url(out.directory.fs, out.directory.path)
    plans = []
    for area in _staging_areas(out.directory):
        try:
            plans.append(json.loads(out.directory.fs.cat_file(posixpath.join(area, PLAN))))
        except (OSError, ValueError):
            continue  # a run interrupted before its plan was written: nothing to resume there
    plans = [p for p in plans if p.get("inputs") == list(inputs)]
    if not plans:
        raise CannotResume(
            f"no interrupted run of these inputs into {target}; run without --resume"
        )
    if len(plans) > 1:
        raise CannotResume(f"several interrupted runs into {target}; run without --resume")
    plan = plans[0]
    if plan["fingerprint"] != fingerprint(job, out):
        raise CannotResume(
            "the job's settings or outputs differ from the interrupted run's; run without --resume"
        )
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
    done: dict[str, PartResult] = {}
    by_name = {p.name: p for p in parts}
    for path in resumed.directory.fs.glob(resumed.done("*")):
        name = posixpath.basename(str(path)).removesuffix(".json")
        if name in by_name:
            with contextlib.suppress(OSError, ValueError, TypeError):
                done[name] = PartResult(**json.loads(resumed.directory.fs.cat_file(path)))
    return plan["run"], parts, done
