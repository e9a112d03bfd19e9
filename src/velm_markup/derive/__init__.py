"""Columns derived from a finished AIRR row: mutation counts and the alignment's parts."""
