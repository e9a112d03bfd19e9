import pytest


def pytest_configure(config: pytest.Config) -> None:
    # Tests that cannot run under the sanitizer build (.ci/sanitize deselects them):
    # they spawn clusters or build wheels, or need huge allocations.
    config.addinivalue_line(
        "markers",
        "slow: spawns clusters, builds wheels or needs huge allocations; "
        "left out of the sanitizer run",
    )
    config.addinivalue_line(
        "markers",
        "command: runs the velm-markup command or its worker processes; left out of the "
        "sanitizer run, whose preloaded runtime those processes would inherit",
    )
