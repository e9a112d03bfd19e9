"""`--threshold auto`: the valley of the distance-to-nearest density.

SHazaM's `findThreshold(method="density")` estimates the density of every sequence's
distance to its nearest neighbour (in its V-J-length group, normalised by length) by
Gaussian kernel smoothing on a grid and takes the first local minimum: the valley
between the mode of clonally related sequences near 0 and the mode of unrelated ones.
The same is done here, on a 401-point grid from the smallest distance minus four
bandwidths to the largest plus four, as KernSmooth's `bkde` lays it out. The
bandwidth is Silverman's rule of thumb on the standard deviation; SHazaM picks one
by cross-validation, which the many ties of these discrete distances make unstable,
so the two may place the valley slightly apart.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

GRID = 401


@dataclass(frozen=True)
class Valley:
    threshold: float | None  # None: the density has no valley
    sequences: int  # distances the density is made of
    bandwidth: float


def bandwidth(values: np.ndarray, weights: np.ndarray) -> float:
    """Silverman's rule on the standard deviation, 0.9 sd n^(-1/5), over weighted values.

    Not on the interquartile range as the rule's robust form: most distances sit in the
    first mode, whose quartiles are a step or two of 1/L apart, and a bandwidth below
    that step puts a valley between every two of the discrete distances.
    """
    n = float(weights.sum())
    mean = float(np.average(values, weights=weights))
    sd = float(np.sqrt(np.average((values - mean) ** 2, weights=weights)))
    return float(0.9 * sd * n ** (-0.2))


def valley(values: np.ndarray, weights: np.ndarray) -> Valley:
    """The first local minimum of the weighted values' smoothed density."""
    n = int(weights.sum())
    if n < 2:
        return Valley(None, n, 0.0)
    h = bandwidth(values, weights)
    if h <= 0:
        return Valley(None, n, 0.0)
    grid = np.linspace(values.min() - 4 * h, values.max() + 4 * h, GRID)
    density = np.zeros(GRID)
    for v, w in zip(values.tolist(), weights.tolist(), strict=True):
        density += w * np.exp(-0.5 * ((grid - v) / h) ** 2)
    turns = np.flatnonzero(np.diff(np.sign(np.diff(density))) == 2)
    if not len(turns):
        return Valley(None, n, h)
    return Valley(float(grid[turns[0] + 1]), n, h)
