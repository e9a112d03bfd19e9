"""Clonal grouping of AIRR rearrangements: the `velm-markup clones` command."""

from .command import add_parser

__all__ = ["add_parser"]
