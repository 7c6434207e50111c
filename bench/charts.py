#!/usr/bin/env python3
"""Draws the charts of docs/benchmarks.md from the figures recorded there.

The figures are the tables the bench scripts' output was written into; each chart is made from
the table whose header row is given below, one bar per tool and row, with the row's goal (where
the table has one) marked. Run it after changing a table:

    python3 bench/charts.py            # rewrites docs/charts/*.svg
    python3 bench/charts.py --check    # fails when a chart differs from what the tables give

Only the Python standard library is used; the output depends on nothing but the tables.
"""

import argparse
import re
import sys
from pathlib import Path
from xml.sax.saxutils import escape

REPO = Path(__file__).resolve().parents[1]
FIGURES = REPO / "docs" / "benchmarks.md"
OUT = REPO / "docs" / "charts"

COLOURS = ["#2b6cb0", "#9fb8d9", "#c9c9c9", "#e0913a", "#6aa84f", "#a64d79"]

# name: (header row of the table, the columns that name the row, the tools drawn, the goal column,
#        what the numbers are, title)
CHARTS = {
    "install-check": (
        "| workload | cores, cache | zelkor | previous | start | bsdtar -x | 7z x | xargs -P15 md5sum | goal |",
        ["workload", "cores, cache"],
        ["zelkor", "previous", "start", "bsdtar -x", "7z x", "xargs -P15 md5sum"],
        "goal",
        "time as a ratio to unzip -q + md5sum (install) and md5sum -c (check); shorter is faster",
        "Install and check",
    ),
    "remove": (
        "| workload | cores, sync | zelkor | before | dpkg -r | rm -rf, seconds | goal |",
        ["workload", "cores, sync"],
        ["zelkor", "before", "dpkg -r"],
        "goal",
        "time as a ratio to rm -rf; shorter is faster",
        "Remove",
    ),
    "update": (
        "| cores | zelkor update | before | dpkg upgrade | goal |",
        ["cores"],
        ["zelkor update", "before", "dpkg upgrade"],
        "goal",
        "time as a ratio to a fresh install of the new version; shorter is faster",
        "Update (cores)",
    ),
    "json-load": (
        "| cores | | load s | load / json.load | save s | peak MiB | peak / file |",
        ["cores", ""],
        ["load s", "save s"],
        None,
        "seconds for a 1,000,000-entry installed.json; shorter is faster",
        "Loading and saving installed.json (cores, program)",
    ),
}


def number(cell: str):
    """The first number of a cell ("0.49 (0.22 s)", "≤ 0.15"), or None."""
    m = re.search(r"\d+(?:\.\d+)?", cell)
    return float(m.group()) if m else None


def table_after(text: str, header: str) -> list:
    """The rows (dicts by column name) of the table whose header row is `header`."""
    lines = text.splitlines()
    try:
        at = next(i for i, l in enumerate(lines) if l.strip() == header)
    except StopIteration:
        sys.exit(f"charts: no table with the header {header!r} in {FIGURES}")
    names = [c.strip() for c in header.strip().strip("|").split("|")]
    rows = []
    for line in lines[at + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows.append(dict(zip(names, cells)))
    return rows


def svg(title: str, unit: str, rows: list, series: list, goals: list) -> str:
    """A horizontal grouped bar chart: per row one bar per series that has a value."""
    bar, gap, left, right, top = 9, 10, 190, 60, 58
    width = 760
    present = [s for s in series if any(r[1].get(s) is not None for r in rows)]
    heights = [max(1, sum(1 for s in present if r[1].get(s) is not None)) * bar + gap for r in rows]
    height = top + sum(heights) + 40
    peak = max([v for _, vals in rows for v in vals.values() if v is not None] +
               [g for g in goals if g is not None])
    scale = (width - left - right) / (peak * 1.05)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
        f'<text x="10" y="18" font-size="14" font-weight="bold">{escape(title)}</text>',
        f'<text x="10" y="34" fill="#555555">{escape(unit)}</text>',
    ]
    x = 10
    for i, s in enumerate(present):
        out.append(f'<rect x="{x}" y="42" width="10" height="10" fill="{COLOURS[series.index(s)]}"/>')
        out.append(f'<text x="{x + 14}" y="51">{escape(s)}</text>')
        x += 24 + 7 * len(s)
    if any(g is not None for g in goals):
        out.append(f'<line x1="{x}" y1="40" x2="{x}" y2="54" stroke="#cc0000" stroke-width="2" stroke-opacity="0.7"/>')
        out.append(f'<text x="{x + 6}" y="51">goal</text>')
    y = top + 4
    for (label, vals), h, goal in zip(rows, heights, goals):
        out.append(f'<text x="{left - 6}" y="{y + (h - gap) / 2 + 4:.1f}" text-anchor="end">'
                   f'{escape(label)}</text>')
        yy = y
        for s in present:
            v = vals.get(s)
            if v is None:
                continue
            w = max(v * scale, 1)
            out.append(f'<rect x="{left}" y="{yy}" width="{w:.1f}" height="{bar - 1}" '
                       f'fill="{COLOURS[series.index(s)]}"/>')
            out.append(f'<text x="{left + w + 3:.1f}" y="{yy + bar - 1}" font-size="9">{v:g}</text>')
            yy += bar
        if goal is not None:
            gx = left + goal * scale
            out.append(f'<line x1="{gx:.1f}" y1="{y - 2}" x2="{gx:.1f}" y2="{y + h - gap + 1}" '
                       f'stroke="#cc0000" stroke-width="2" stroke-opacity="0.7"/>')
        y += h
    out.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{y}" stroke="#333333"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def charts() -> dict:
    text = FIGURES.read_text(encoding="utf-8")
    made = {}
    for name, (header, label_cols, series, goal_col, unit, title) in CHARTS.items():
        rows, goals = [], []
        for row in table_after(text, header):
            label = ", ".join(row[c] for c in label_cols if row.get(c))
            vals = {s: number(row.get(s, "")) for s in series}
            rows.append((label, vals))
            goals.append(number(row.get(goal_col, "")) if goal_col else None)
        made[name] = svg(title, unit, rows, series, goals)
    return made


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare")
    args = parser.parse_args()
    stale = []
    for name, text in charts().items():
        path = OUT / f"{name}.svg"
        if args.check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(str(path))
            continue
        OUT.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        print(path)
    if stale:
        print("charts: out of date (run python3 bench/charts.py): " + ", ".join(stale),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
