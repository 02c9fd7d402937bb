#!/usr/bin/python3
"""What a user would otherwise run on a log: pandas reads it, matplotlib plots two channels into a PNG.

Usage: reference_plot.py LOG.csv OUT.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

log = pd.read_csv(sys.argv[1], encoding="utf-8-sig")
figure, axes = plt.subplots(figsize=(14, 9))
axes.plot(log.index, log.iloc[:, 4], label=log.columns[4])
axes.plot(log.index, log.iloc[:, 6], label=log.columns[6])
axes.legend()
figure.savefig(sys.argv[2])
