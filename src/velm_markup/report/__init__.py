"""The run report: statistics of the rows a run writes (stats), gathered in the workers
(job), checked (checks), and drawn as one self-contained HTML page (html)."""

from __future__ import annotations

from .job import Counted
from .stats import Layout, LocusStats, RunStats

__all__ = ["Counted", "Layout", "LocusStats", "RunStats"]
