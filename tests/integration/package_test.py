#!/usr/bin/python3
"""The Debian package, built as the README says, as an administrator gets it.

The tree is configured in WORK with debug information (RelWithDebInfo) and `--target package`
builds tarnwell-proxy_<version>_<arch>.deb and its -dbgsym package. Then:
- lintian reports no error and no warning on either;
- the version is the newest one of packaging/changelog, and the shipped changelog and manual
  pages are their sources compressed without name or time stamp;
- the programs are stripped, and the debug package holds each one's debug information under its
  build ID; the packaging step refuses programs without debug information (a Release build);
- the installed rules file has no active rule, and with the "#" in front of its rule lines
  removed it is the example rules file, rule for rule;
- every program the units run (ExecStart=, ExecReload=, ...) is in the package or in a package it
  depends on;
- the maintainer scripts, run against recording stand-ins for deb-systemd-helper,
  deb-systemd-invoke and systemctl, enable and start nothing on a first installation, keep what
  was enabled and try-restart the services on an upgrade, stop the units on removal and forget
  them on purge.

usage: package_test.py --source DIR --work DIR [--jobs N]
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD_LIMIT = 840  # seconds for configuring and building the package from scratch, in all
LIMIT = 120  # seconds for any other command
UNITS = ["tarnwell-agent.service", "tarnwell-proxy.service", "tarnwell-proxy.socket"]
SERVICES = ["tarnwell-agent.service", "tarnwell-proxy.service"]


def run(cmd, limit=LIMIT, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=limit, **kw)


def output(cmd):
    done = run(cmd)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: {done.stderr}")
    return done.stdout.strip()


def build(source, work, jobs):
    tree = os.path.join(work, "build")
    # A package left from an earlier build must not pass for this one.
    for name in os.listdir(tree) if os.path.isdir(tree) else []:
        if name.endswith(".deb"):
            os.remove(os.path.join(tree, name))
    deadline = time.monotonic() + BUILD_LIMIT
    for cmd in (["cmake", "-S", source, "-B", tree, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTARNWELL_TESTS=OFF",
                 "-DTARNWELL_BENCH=OFF"],
                ["cmake", "--build", tree, "-j", str(jobs), "--target", "package"]):
        done = run(cmd, limit=max(1, deadline - time.monotonic()))
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(cmd)}:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return tree


def elf(path):
    """(section names, build ID) of an ELF file."""
    text = output(["readelf", "--section-headers", "--notes", "--wide", path])
    sections = set(re.findall(r"\]\s+(\.\S+)", text))
    build_id = re.search(r"Build ID: ([0-9a-f]+)", text)
    return sections, build_id.group(1) if build_id else None


def check_gzip(path, source, failures):
    """The file is `source` compressed with gzip -n: no file name, no time stamp."""
    with open(path, "rb") as f:
        head = f.read(10)
    if head[3] & 0x08 or head[4:8] != b"\0\0\0\0":
        failures.append(f"{path}: compressed with its name or time stamp (gzip without -n)")
    with gzip.open(path) as f, open(source, "rb") as s:
        if f.read() != s.read():
            failures.append(f"{path} is not {source}")


def check_contents(source, main, dbgsym, version, tmp, failures):
    root, debug = os.path.join(tmp, "main"), os.path.join(tmp, "dbgsym")
    output(["dpkg-deb", "-x", main, root])
    output(["dpkg-deb", "-x", dbgsym, debug])
    for deb, field, want in ((main, "Version", version), (dbgsym, "Version", version),
                             (dbgsym, "Depends", f"tarnwell-proxy (= {version})")):
        got = output(["dpkg-deb", "-f", deb, field])
        if got != want:
            failures.append(f"{os.path.basename(deb)}: {field} is {got!r}, not {want!r}")

    doc = os.path.join(root, "usr/share/doc/tarnwell-proxy")
    monitoring = ["monitoring/tarnwell-alerts.yml", "monitoring/tarnwell-alerts.test.yml",
                  "monitoring/tarnwell-dashboard.json"]
    for path in ["copyright"] + monitoring + [f"../../../lib/systemd/system/{u}" for u in UNITS]:
        if not os.path.isfile(os.path.join(doc, path)):
            failures.append(f"not in the package: {os.path.normpath(os.path.join(doc, path))}")
    check_gzip(os.path.join(doc, "changelog.Debian.gz"),
               os.path.join(source, "packaging/changelog"), failures)
    for page in ("tarnwell-proxy.8", "tarnwell-agent.8"):
        check_gzip(os.path.join(root, "usr/share/man/man8", page + ".gz"),
                   os.path.join(source, "docs/man", page), failures)

    ids = output(["dpkg-deb", "-f", dbgsym, "Build-Ids"]).split()
    programs = sorted(os.listdir(os.path.join(root, "usr/bin")))
    if programs != ["tarnwell-agent", "tarnwell-proxy"]:
        failures.append(f"programs in the package: {programs}")
    for name in programs:
        sections, build_id = elf(os.path.join(root, "usr/bin", name))
        left = sections & {".symtab", ".debug_info", ".debug_line", ".comment"}
        if left:
            failures.append(f"{name} is not stripped: it has {sorted(left)}")
        if build_id is None or build_id not in ids:
            failures.append(f"{name}: build ID {build_id} is not among the Build-Ids {ids}")
            continue
        debug_file = os.path.join(debug, "usr/lib/debug/.build-id", build_id[:2],
                                  build_id[2:] + ".debug")
        if not os.path.isfile(debug_file):
            failures.append(f"{name}: no {debug_file} in the debug package")
        elif not {".debug_info", ".symtab"} <= elf(debug_file)[0]:
            failures.append(f"{name}: {debug_file} holds no debug information")
    if os.readlink(os.path.join(debug, "usr/share/doc/tarnwell-proxy-dbgsym")) != "tarnwell-proxy":
        failures.append("the debug package's documentation is not the main package's")

    check_rules(source, root, failures)
    check_unit_programs(main, root, failures)

    # The packaging step, given a program without debug information, refuses it.
    stage = os.path.join(tmp, "stage")
    os.makedirs(os.path.join(stage, "usr/bin"))
    shutil.copy(os.path.join(root, "usr/bin/tarnwell-agent"), os.path.join(stage, "usr/bin"))
    refused = run(["cmake", f"-DCPACK_TEMPORARY_INSTALL_DIRECTORY={stage}",
                   "-DCPACK_PACKAGING_INSTALL_PREFIX=/usr", f"-DCPACK_TOPLEVEL_DIRECTORY={tmp}",
                   "-DCPACK_PACKAGE_NAME=tarnwell-proxy", "-DCPACK_PACKAGE_VERSION=0",
                   "-DCPACK_DEBIAN_PACKAGE_RELEASE=1", "-P",
                   os.path.join(source, "packaging/split-debug-info.cmake")])
    if refused.returncode == 0 or "has no debug information" not in refused.stderr:
        failures.append("a stripped program was packaged: " + refused.stdout + refused.stderr)


def check_rules(source, root, failures):
    agent = os.path.join(root, "usr/bin/tarnwell-agent")
    installed = os.path.join(root, "etc/tarnwell/rules.yaml")
    example = os.path.join(source, "tools/agent/rules.example.yaml")

    def check(path):
        done = run([agent, "--check", "--rules", path])
        return done.returncode, done.stdout.strip() + done.stderr.strip()

    got = check(installed)
    if got != (0, "ok: 0 rules"):
        failures.append(f"the installed rules file: --check gives {got}, not (0, 'ok: 0 rules')")

    def rules_part(path, uncomment):
        with open(path) as f:
            lines = f.read().splitlines()
        if "rules:" not in lines:
            return []
        part = lines[lines.index("rules:"):]
        return [line[1:] if uncomment and line.startswith("#") else line for line in part]
    if rules_part(installed, True) != rules_part(example, False):
        failures.append("the installed rules file, uncommented, is not the example rules")
    want = check(example)
    if want[0] != 0 or want[1] == "ok: 0 rules":
        failures.append(f"the example rules file: --check gives {want}")


def check_unit_programs(main, root, failures):
    depends = output(["dpkg-deb", "-f", main, "Depends"])
    packages = {re.split(r"[\s(]", alt.strip())[0] for dep in depends.split(",")
                for alt in dep.split("|")}
    for unit in UNITS:
        with open(os.path.join(root, "usr/lib/systemd/system", unit)) as f:
            for line in f:
                m = re.match(r"(Exec[A-Za-z]+)=[-@:+!]*(\S+)", line.strip())
                if not m:
                    continue
                key, program = m.groups()
                if os.path.isfile(os.path.join(root, program.lstrip("/"))):
                    continue
                # A diverted path (/bin/sh) is listed with its diversion lines first.
                owner = run(["dpkg", "-S", program])
                names = [line.split(":")[0] for line in owner.stdout.splitlines()
                         if not line.startswith("diversion ")] if owner.returncode == 0 else []
                name = names[0] if names else None
                # An essential package is on every system: it is never a dependency.
                essential = name is not None and run(
                    ["dpkg-query", "-W", "-f=${Essential}", name]).stdout.strip() == "yes"
                if name not in packages and not essential:
                    failures.append(f"{unit}: {key} runs {program} (from {name or 'no package'}),"
                                    f" which is not among the Depends: {depends}")


# Answers as deb-systemd-helper does: was-enabled is true for a unit it has no record of, so that
# the enable snippet enables new installations.
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
case "$1 $2" in
  "debian-installed "*) [ "$INSTALLED" = yes ] ;;
  "--quiet was-enabled") [ "$INSTALLED" = no ] || [ "$ENABLED" = yes ] ;;
esac
"""

# What each maintainer script does, as seen by the stand-ins: (what happens, script, arguments,
# "yes" when the units were installed before, "yes" when they were enabled, the units that get
# enabled, the units recorded for a later purge, the deb-systemd-invoke calls, the units purged).
SCRIPT_CASES = [
    ("first installation", "postinst", ["configure"], "no", "no",
     [], UNITS, [], []),
    ("upgrade of enabled units", "postinst", ["configure", "0.0.9-1"], "yes", "yes",
     UNITS, UNITS, ["try-restart " + " ".join(SERVICES)], []),
    ("upgrade of units never enabled", "postinst", ["configure", "0.0.9-1"], "yes", "no",
     [], UNITS, ["try-restart " + " ".join(SERVICES)], []),
    ("removal", "prerm", ["remove"], "yes", "yes",
     [], [], ["stop tarnwell-proxy.socket tarnwell-proxy.service tarnwell-agent.service"], []),
    ("before an upgrade", "prerm", ["upgrade", "0.1.0-2"], "yes", "yes",
     [], [], [], []),
    ("after the removal", "postrm", ["remove"], "yes", "yes",
     [], [], [], []),
    ("purge", "postrm", ["purge"], "yes", "yes",
     [], [], [], UNITS),
]


def units_of(calls, prefix):
    """The units of the calls that begin with `prefix`, in call order."""
    return [u for c in calls if c.startswith(prefix + " ") for u in c[len(prefix) + 1:].split()]


def check_scripts(main, tmp, failures):
    control = os.path.join(tmp, "control")
    output(["dpkg-deb", "-e", main, control])
    bin_dir, running = os.path.join(tmp, "stand-ins"), os.path.join(tmp, "run-systemd-system")
    os.makedirs(bin_dir)
    os.makedirs(running)
    for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    for what, script, args, installed, enabled, enable, record, invoke, purge in SCRIPT_CASES:
        # The script as shipped, on a machine where systemd runs.
        with open(os.path.join(control, script)) as f:
            text = f.read().replace("/run/systemd/system", running)
        copy = os.path.join(tmp, script)
        with open(copy, "w") as f:
            f.write(text)
        calls_file = os.path.join(tmp, "calls")
        open(calls_file, "w").close()
        env = {"PATH": bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin", "CALLS": calls_file,
               "INSTALLED": installed, "ENABLED": enabled}
        done = run(["/bin/sh", copy] + args, env=env)
        with open(calls_file) as f:
            calls = f.read().splitlines()
        got = (units_of(calls, "deb-systemd-helper enable"),
               units_of(calls, "deb-systemd-helper update-state"),
               [c.split(" ", 1)[1] for c in calls if c.startswith("deb-systemd-invoke ")],
               units_of(calls, "deb-systemd-helper purge"))
        if done.returncode != 0 or got != (enable, record, invoke, purge):
            failures.append(f"{what}: {script} {' '.join(args)} exited {done.returncode} "
                            f"{done.stderr.strip()!r}, enabled, recorded, invoked, purged "
                            f"{got}, not {(enable, record, invoke, purge)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--jobs", type=int, default=2)
    a = p.parse_args()
    source, work = os.path.abspath(a.source), os.path.abspath(a.work)
    failures = []
    tree = build(source, work, a.jobs)
    version = output(["dpkg-parsechangelog", "-l", os.path.join(source, "packaging/changelog"),
                      "-S", "Version"])
    arch = output(["dpkg", "--print-architecture"])
    main_deb = os.path.join(tree, f"tarnwell-proxy_{version}_{arch}.deb")
    dbgsym = os.path.join(tree, f"tarnwell-proxy-dbgsym_{version}_{arch}.deb")
    for deb in (main_deb, dbgsym):
        if not os.path.isfile(deb):
            raise SystemExit(f"not built: {deb} (the changelog says {version})")

    lint = run(["lintian", "--fail-on", "error,warning", main_deb, dbgsym])
    tags = [line for line in lint.stdout.splitlines() if re.match(r"[EW]: ", line)]
    if lint.returncode != 0 or tags:
        failures.append(f"lintian (exit {lint.returncode}):\n{lint.stdout}{lint.stderr}")

    with tempfile.TemporaryDirectory() as tmp:
        check_contents(source, main_deb, dbgsym, version, tmp, failures)
        check_scripts(main_deb, tmp, failures)

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
