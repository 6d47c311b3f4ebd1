"""The charts of bench/compare's results: one PNG per table, beside the page, drawn from the data
file (RESULTS.json -> RESULTS-small.png, RESULTS-c1.png, ...). Each shows, per peer, the median
requests/s (the bar) with the lowest and highest round (the whisker), and the CPU time a request
cost, split into the proxy, its agent and the backend."""

import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

CPU_PARTS = [("proxy_us", "proxy", "#3b6fb6"), ("agent_us", "agent", "#e0a030"),
             ("backend_us", "backend", "#9a9a9a")]


def chart_path(data_path, scenario):
    data_path = Path(data_path)
    return data_path.with_name(f"{data_path.stem}-{scenario}.png")


def draw_section(section, header, out):
    peers = [p for p in section["peers"] if p.get("rps") is not None]
    if not peers:
        return False
    labels = [p["label"] for p in peers]
    rows = range(len(peers))
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 0.55 * len(peers) + 2.2), sharey=True)

    rps = [p["rps"] for p in peers]
    low = [p["rps"] - (p.get("rps_min") or p["rps"]) for p in peers]
    high = [(p.get("rps_max") or p["rps"]) - p["rps"] for p in peers]
    left.barh(rows, rps, xerr=[low, high], color="#3b6fb6", capsize=3)
    for y, value in zip(rows, rps):
        left.text(value, y, f" {value:,.0f}", va="center", ha="left", fontsize=8)
    left.set_xlabel("requests/s (median; whiskers: lowest and highest round)")
    left.set_xlim(0, max(p.get("rps_max") or p["rps"] for p in peers) * 1.25)
    # Few ticks, in thousands: six-digit rates side by side run into each other.
    left.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(5))
    left.xaxis.set_major_formatter(
        matplotlib.ticker.FuncFormatter(lambda v, _: f"{v / 1000:g}k" if v else "0"))
    left.set_yticks(list(rows), labels)
    left.invert_yaxis()

    start = [0.0] * len(peers)
    for key, name, colour in CPU_PARTS:
        values = [p.get(key) or 0.0 for p in peers]
        if any(values):
            right.barh(rows, values, left=start, color=colour, label=name)
            start = [a + b for a, b in zip(start, values)]
    for y, total in zip(rows, start):
        right.text(total, y, f" {total:.1f}", va="center", ha="left", fontsize=8)
    right.set_xlabel("CPU time per request, us (median)")
    right.set_xlim(0, max(start) * 1.2 if max(start) else 1)
    right.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=3, fontsize=8, frameon=False)
    for axis in (left, right):
        axis.grid(axis="x", alpha=0.3)

    date = header.get("date", "").split(" (")[0]
    fig.suptitle(f"{section['title']}: {section.get('setup') or ''}", fontsize=11)
    fig.text(0.5, 0.005, f"{section['detail']}\n{header.get('CPU', '')}; {date}; commit "
             f"{header.get('commit', '').strip('`')}", ha="center", va="bottom", fontsize=7,
             color="#555555")
    fig.tight_layout(rect=(0, 0.06, 1, 0.95))
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return True


def draw_file(data_path):
    """Draws every table of the data file; returns {scenario key: PNG path} of those drawn."""
    record = json.loads(Path(data_path).read_text())
    drawn = {}
    for section in record["sections"]:
        out = chart_path(data_path, section["key"])
        if draw_section(section, record.get("header", {}), out):
            drawn[section["key"]] = str(out)
    return drawn
