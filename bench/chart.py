"""The chart of a results file: twk beside each peer, one panel per scenario and dataset.

Each panel shows every tool's median rate over its passing runs (files per second for small
files and re-runs, MB/s for the first copy of mixed and large files), twk's bars in their own
colour, and the disk's limit measured in the same run as a dashed line where one applies.
Drawn with matplotlib from Debian's packages (run under /usr/bin/python3); without it the
chart is skipped and the reason returned.
"""

import json
import statistics

# (scenario, volume) panels in the order they are drawn.
PANELS = [("copy", "same", "first copy, same volume"), ("copy", "other", "first copy, second volume"),
          ("noop", "same", "no-op re-run")]
DISK_LINE = {"small": "small-file creation, 1 thread", "mixed": "direct sequential write",
             "large": "direct sequential write"}


def rates(results):
    """{(scenario, volume, dataset): [(tool, rate, unit)]} in the order the tools ran."""
    sizes = results.get("datasets", {})
    out = {}
    for r in results["runs"]:
        if r["status"] != "ok":
            continue
        key = (r["scenario"], r["volume"], r["dataset"])
        out.setdefault(key, {}).setdefault(r["tool"], []).append(r["wall"])
    table = {}
    for key, tools in out.items():
        scenario, _, name = key
        info = sizes.get(name)
        if not info:
            continue
        by_files = scenario != "copy" or name == "small"
        rows = []
        for tool, walls in tools.items():
            wall = statistics.median(walls)
            rows.append((tool, info["files"] / wall if by_files else info["bytes"] / 1e6 / wall,
                         "files/s" if by_files else "MB/s"))
        table[key] = rows
    return table


def draw(json_path, png_path):
    """Writes the chart; returns its path, or why it was not drawn."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "not drawn (matplotlib missing: apt-get install python3-matplotlib, run with /usr/bin/python3)"
    with open(json_path) as f:
        results = json.load(f)
    table = rates(results)
    datasets = [d for d in ("small", "mixed", "large") if any(k[2] == d for k in table)]
    panels = [p for p in PANELS if any(k[:2] == p[:2] for k in table)]
    if not datasets or not panels:
        return "not drawn (no passing runs)"
    fig, axes = plt.subplots(len(panels), len(datasets), squeeze=False,
                             figsize=(4.2 * len(datasets), 3.2 * len(panels)))
    disk = results.get("disk", {})
    for row, (scenario, volume, title) in enumerate(panels):
        for col, name in enumerate(datasets):
            ax = axes[row][col]
            rows = table.get((scenario, volume, name))
            if not rows:
                ax.axis("off")
                continue
            tools = [t for t, _, _ in rows]
            values = [v for _, v, _ in rows]
            colours = ["tab:blue" if t.startswith("twk") else "tab:gray" for t in tools]
            ax.bar(range(len(tools)), values, color=colours)
            ax.set_xticks(range(len(tools)))
            ax.set_xticklabels(tools, rotation=30, ha="right", fontsize=8)
            ax.set_ylabel(rows[0][2])
            ax.set_title("%s: %s" % (title, name), fontsize=9)
            limit = disk.get(DISK_LINE[name]) if scenario == "copy" else None
            if limit and limit[1] == rows[0][2]:
                ax.axhline(limit[0], color="tab:red", linestyle="--", linewidth=1)
                ax.text(len(tools) - 0.5, limit[0], "the disk", color="tab:red", fontsize=7,
                        ha="right", va="bottom")
    fig.suptitle("twk benchmark, %s scale, %s (median rates, higher is faster)" % (
        results.get("scale", "?"), results.get("started", "?")[:16].replace("T", " ")), fontsize=10)
    fig.tight_layout()
    fig.savefig(png_path, dpi=90)
    plt.close(fig)
    return png_path
