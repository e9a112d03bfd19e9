"""velm-markup: annotation of antibody and T-cell receptor sequences as AIRR rearrangements.

The command line is `velm-markup` (`python -m velm_markup`); the work is done by
the compiled module `_markup`.
"""

from __future__ import annotations

from _markup import __version__

__all__ = ["__version__"]
