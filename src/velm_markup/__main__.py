"""`python -m velm_markup`: the same as the `velm-markup` command."""

from velm_markup.cli import run_main

run_main()
