"""The results page of bench/compare (--results FILE): the run's tables as Markdown, headed by
what a reader needs to place them: the machine, the command, the date, the commit, the versions
of the peers and of wrk, and the workers and CPUs each peer ran with. Beside it, the same figures
as JSON (FILE with .json), which bench/chart draws."""

import json
import os
import platform
import re
import resource
import subprocess
import time
from pathlib import Path

BENCH_README = Path(__file__).resolve().parent.parent / "README.md"


def first_match(pattern, text, default="unknown"):
    m = re.search(pattern, text, re.M)
    return m.group(1).strip() if m else default


def read(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return ""


def output_of(argv):
    """stdout and stderr of a short command together (nginx -v writes to stderr, wrk -v exits
    with 1); empty when it cannot run."""
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return p.stdout + p.stderr


def cpu_text():
    info = read("/proc/cpuinfo")
    count = len(re.findall(r"^processor\s*:", info, re.M))
    usable = len(os.sched_getaffinity(0))
    model = first_match(r"^model name\s*:\s*(.+)$", info)
    text = f"{model}, {count} processors in /proc/cpuinfo"
    if usable != count:
        text += f", {usable} usable by the run"
    quota = cpu_quota()
    return text + (f", CPU quota {quota:g} CPUs (cgroup)" if quota else "")


def cpu_quota():
    """The cgroup's CPU quota in CPUs (v2 cpu.max or v1 cfs), or None when there is none."""
    fields = read("/sys/fs/cgroup/cpu.max").split()
    if len(fields) == 2 and fields[0] != "max":
        return int(fields[0]) / int(fields[1])
    quota = read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").strip()
    period = read("/sys/fs/cgroup/cpu/cpu.cfs_period_us").strip()
    if quota.lstrip("-").isdigit() and int(quota) > 0 and period.isdigit() and int(period) > 0:
        return int(quota) / int(period)
    return None


def memory_text():
    kib = first_match(r"^MemTotal:\s+(\d+) kB", read("/proc/meminfo"), None)
    return f"{int(kib) / (1 << 20):.1f} GiB" if kib else "unknown"


def debian_text():
    version = read("/etc/debian_version").strip() or "unknown"
    name = first_match(r'^PRETTY_NAME="?([^"\n]*)"?$', read("/etc/os-release"), "")
    return f"{version} ({name})" if name else version


def commit_text(repo, page_path=None):
    """The commit the run measured, "dirty" when the tree has changes; the page this run
    rewrites does not count as one."""
    head = output_of(["git", "-C", str(repo), "rev-parse", "--short", "HEAD"]).strip()
    if not re.fullmatch(r"[0-9a-f]{4,40}", head):
        return "unknown (not a git work tree)"
    status = output_of(["git", "-C", str(repo), "status", "--porcelain"]).splitlines()
    page = None
    if page_path is not None:
        try:
            page = str(Path(page_path).resolve().relative_to(Path(repo).resolve()))
        except ValueError:
            page = None
    changes = [line for line in status if line.strip() and line[3:] != page]
    return f"`{head}` dirty (the tree has changes)" if changes else f"`{head}`"


def versions():
    return [
        ("nginx", first_match(r"nginx version: nginx/(\S+)", output_of(["/usr/sbin/nginx", "-v"]))),
        ("HAProxy", first_match(r"HAProxy version (\S+)", output_of(["/usr/sbin/haproxy", "-v"]))),
        ("wrk", first_match(r"^wrk (\S+)", output_of(["wrk", "-v"]))),
    ]


def cell(text):
    return str(text).replace("|", "\\|")


class Page:
    """Read at the start of the run (date, commit, load), written at its end."""

    def __init__(self, command, repo, page_path=None):
        self.command = command
        self.started = time.time()
        self.commit = commit_text(repo, page_path)
        self.load_start = os.getloadavg()
        self.busy = None  # what made the machine busy on purpose, if anything
        self.workers = None  # the worker counts asked for
        self.cpus = None  # the CPU sets
        self.setup = []  # (None, or the scenario whose peers were started anew, lines seen)

    def header(self, binaries):
        return ["| | |", "|---|---|"] + [f"| {k} | {cell(v)} |"
                                         for k, v in self.header_rows(binaries)]

    def header_rows(self, binaries):
        load_end = os.getloadavg()
        seconds = time.time() - self.started
        took = f"{seconds / 60:.0f} min" if seconds >= 120 else f"{seconds:.0f} s"
        rows = [
            ("date", f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime(self.started))} UTC "
                     f"(the run took {took})"),
            ("command", f"`{self.command}`"),
            ("commit", self.commit),
            ("CPU", cpu_text()),
            ("memory", memory_text()),
            ("kernel", f"{platform.system()} {platform.release()}"),
            ("Debian", debian_text()),
            ("open-file limit", "soft {}, hard {}".format(*(
                "unlimited" if v == resource.RLIM_INFINITY else v
                for v in resource.getrlimit(resource.RLIMIT_NOFILE)))),
            *versions(),
            ("tarnwell", f"`{binaries[0]}`, `{binaries[1]}`"),
            *([("workers", self.workers)] if self.workers else []),
            *([("CPUs", self.cpus)] if self.cpus else []),
            ("load average", " ".join(f"{x:.2f}" for x in self.load_start) + " at the start, " +
                             " ".join(f"{x:.2f}" for x in load_end) + " at the end"),
            *([("busy machine", self.busy)] if self.busy else []),
        ]
        return rows

    def render(self, path, sections, notes, binaries, charts=None):
        readme = os.path.relpath(BENCH_README, Path(path).resolve().parent)
        out = [
            "# Load benchmark results",
            "",
            f"Written by `bench/compare --results`; regenerate it with the command below. What "
            f"each scenario runs and what the columns mean: [bench/README.md]({readme}). The "
            "machine is shared: compare rows of one table (the ratio columns), not these figures "
            "with another run's.",
            "",
            *self.header(binaries),
        ]
        for scenario, lines in self.setup:
            title = "Set-up" + (f" of the {scenario} peers" if scenario else "")
            out += ["", f"## {title}", "", "Counted in the running processes (nginx: its workers; "
                    "HAProxy: its threads; tarnwell: `proxy.threads` in effect, `tarnwell-proxy "
                    "-check`; tarnwell-agent: the threads it logs) and read from each thread's "
                    "`Cpus_allowed_list`:", ""] + [f"- {cell(line)}" for line in lines]
        base = Path(path).resolve().parent
        for section in sections:
            out += ["", f"## {section.title}", "", cell(section.detail), ""]
            chart = (charts or {}).get(section.key)
            if chart:
                out += [f"![{section.title}: requests/s and CPU per request]"
                        f"({os.path.relpath(Path(chart).resolve(), base)})", ""]
            titles = [t for t, _ in section.columns]
            out.append("| " + " | ".join(titles) + " |")
            out.append("|" + "|".join(":---" if i == 0 else "---:" for i in range(len(titles)))
                       + "|")
            failures = []
            for cells, failed in section.rows:
                out.append("| " + " | ".join(cell(c) for c in cells) + " |")
                failures += [f"failed run, {cells[0]}: {f}" for f in failed]
            lines = failures + section.lines
            if lines:
                out += [""] + [f"- {cell(line)}" for line in lines]
        if notes:
            out += ["", "## Not run", ""] + [f"- {cell(n)}" for n in notes]
        return "\n".join(out) + "\n"

    def write(self, path, sections, notes, binaries, charts=None):
        """Replaces the file whole: a reader never sees half a page."""
        replace(path, self.render(path, sections, notes, binaries, charts))

    def write_data(self, path, sections, notes, binaries):
        """The page's figures as numbers: the circumstances, and per table the medians of every
        peer (the keys of bench/compare's runs; null where a figure does not apply)."""
        record = {
            "header": dict(self.header_rows(binaries)),
            "setup": [{"scenario": scenario, "lines": lines} for scenario, lines in self.setup],
            "sections": [{"key": s.key, "title": s.title, "detail": s.detail, "setup": s.setup,
                          "peers": s.data} for s in sections],
            "not_run": list(notes),
        }
        replace(path, json.dumps(record, indent=1) + "\n")


def data_path(page_path):
    """The data file beside a page: RESULTS.md -> RESULTS.json."""
    return str(Path(page_path).with_suffix(".json"))


def replace(path, text):
    tmp = Path(f"{path}.tmp")
    tmp.write_text(text)
    os.replace(tmp, path)
