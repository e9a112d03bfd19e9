"""velm-markup: annotation of antibody and T-cell receptor sequences as AIRR rearrangements.

The command line is `velm-markup` (`python -m velm_markup`); the work is done by
the compiled module `_markup`.
"""

from __future__ import annotations

from _markup import __version__

__all__ = ["__version__", "command"]


def command() -> None:
    """The `velm-markup` command. The command line module loads in here, so that a Ctrl-C
    while it loads ends the command as any interrupt does, without a traceback."""
    import sys

    try:
        from .cli import main

        status = main()
    except KeyboardInterrupt:
        print("velm-markup: interrupted; no output was kept", file=sys.stderr)
        status = 130  # the status of an interrupt (cli.INTERRUPTED), which may not be loaded
    sys.exit(status)
