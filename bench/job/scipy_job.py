"""The SciPy peer of the whole job (bench/job/run.sh): pandas read_csv of FILE (header X,Y),
scipy.optimize.curve_fit(method="lm") of y = a*exp(-b*x)+c from (1, 0.1, 0), and the standard
errors from its covariance. Prints the seconds of the read and of the fit with its standard
errors (the interpreter's start and imports left out)."""
import sys
import time

import numpy as np
import pandas as pd
from scipy.optimize import curve_fit


def model(x, a, b, c):
    return a * np.exp(-b * x) + c


t0 = time.perf_counter()
d = pd.read_csv(sys.argv[1])
t1 = time.perf_counter()
p, cov = curve_fit(model, d["X"].to_numpy(), d["Y"].to_numpy(), p0=[1.0, 0.1, 0.0], method="lm")
se = np.sqrt(np.diag(cov))
t2 = time.perf_counter()
print(f"scipy: {p} se {se}", file=sys.stderr)
print(f"{t1 - t0:.6f} {t2 - t1:.6f}")
