"""Test support shared by tests/, fuzz/ and bench/: the plain-Python reference
of the module's rules (`rules`) and the hostile test objects (`hostile`).

Not installed: its callers put the repository root on sys.path.
"""
