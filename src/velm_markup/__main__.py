"""`python -m velm_markup`: the same as the `velm-markup` command."""

from velm_markup import command

command()
