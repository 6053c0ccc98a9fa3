"""The SciPy peer for bench/curvax/run.sh: scipy.optimize.least_squares with method='lm' and its
defaults (finite-difference Jacobian), y = a*exp(-b*x)+c from (1, 0.1, 0) to the x,y lines of
FILE. Prints the best of five timings, in seconds, of the fit alone."""
import sys
import time

import numpy as np
from scipy.optimize import least_squares

data = np.loadtxt(sys.argv[1], delimiter=",")
x, y = data[:, 0], data[:, 1]


def residuals(b):
    return b[0] * np.exp(-b[1] * x) + b[2] - y


best = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    fit = least_squares(residuals, [1.0, 0.1, 0.0], method="lm")
    best = min(best, time.perf_counter() - t0)
print(f"scipy: {fit.x} status {fit.status}", file=sys.stderr)
print(f"{best:.6f}")
