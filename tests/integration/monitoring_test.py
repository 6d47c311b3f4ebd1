#!/usr/bin/python3
"""The packaged alert rules and Grafana dashboard (packaging/monitoring/): the rules pass
`promtool check rules` and their unit tests (`promtool test rules`); every query of the dashboard
parses as PromQL (each is checked by promtool as a recording rule, with Grafana's variables given
values); and every tarnwell_* metric the rules and the dashboard name is one the proxy exposes,
so that a renamed family cannot leave an alert that never fires."""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

SUFFIXES = ("_bucket", "_sum", "_count")


def run(cmd, failures):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    sys.stdout.write(done.stdout + done.stderr)
    if done.returncode != 0:
        failures.append(f"{' '.join(cmd)}: exit status {done.returncode}")


def exposed_families(source):
    """The family names the exposition writes: the quoted tarnwell_* names of metrics_text.cpp."""
    with open(os.path.join(source, "src/proxy/metrics_text.cpp")) as f:
        return set(re.findall(r'"(tarnwell_[a-z_]+)"', f.read()))


def named_metrics(text):
    names = set()
    for name in re.findall(r"\b(tarnwell_[a-z_]+)", text):
        for suffix in SUFFIXES:
            if name.endswith(suffix):
                name = name[: -len(suffix)]
        names.add(name)
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--promtool", default="promtool")
    args = parser.parse_args()
    monitoring = os.path.join(args.source, "packaging/monitoring")
    rules = os.path.join(monitoring, "tarnwell-alerts.yml")
    failures = []

    run([args.promtool, "check", "rules", rules], failures)
    run([args.promtool, "test", "rules", os.path.join(monitoring, "tarnwell-alerts.test.yml")],
        failures)

    with open(os.path.join(monitoring, "tarnwell-dashboard.json")) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    if not exprs:
        failures.append("the dashboard has no queries")
    values = {"$__rate_interval": "5m", "$job": "tarnwell-proxy", "$instance": ".*"}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dashboard-queries.yml")
        with open(path, "w") as out:
            out.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, expr in enumerate(exprs):
                for var, value in values.items():
                    expr = expr.replace(var, value)
                if "$" in expr:
                    failures.append(f"a variable the test gives no value: {expr}")
                out.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(expr)}\n")
        run([args.promtool, "check", "rules", path], failures)

    families = exposed_families(args.source)
    with open(rules) as f:
        used = named_metrics(f.read())
    used |= named_metrics("\n".join(exprs))
    for name in sorted(used - families):
        failures.append(f"named by the rules or the dashboard but not exposed: {name}")
    print(f"{len(exprs)} dashboard queries; metrics used: {', '.join(sorted(used))}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
