#!/usr/bin/env python3
"""The layer check: passes on the project's tree, and refuses upward includes in a small tree."""

import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True,
                          timeout=60)


def tree(files):
    root = pathlib.Path(tempfile.mkdtemp())
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def main():
    failures = []
    project = run(CHECK.parents[1])
    if project.returncode != 0:
        failures.append("the project's own tree: " + project.stderr)

    # (file, include, refused)
    cases = [
        ("src/web/http/a.cpp", "proxy/settings.h", True),
        ("src/base/a.h", "log/logger.h", True),
        ("src/log/a.cpp", "web/server/server.h", True),
        ("src/protocol/a.cpp", "log/logger.h", True),
        ("tools/agent/a.cpp", "web/server/server.h", True),
        ("tools/agent/a.cpp", "proxy/client/client.h", True),
        # The server and the backend client share only web/http.
        ("src/web/server/a.cpp", "web/client/transport.h", True),
        ("src/web/client/a.h", "web/server/connection.h", True),
        ("src/web/http/a.cpp", "web/server/server.h", True),
        ("src/web/http/a.cpp", "log/logger.h", True),
        ("src/web/server/a.cpp", "web/http/headers.h", False),
        ("src/web/client/a.cpp", "web/http/url.h", False),
        ("src/proxy/client/a.cpp", "web/client/transport.h", False),
        ("src/web/server/a.cpp", "log/logger_formatter.h", False),
        ("tools/agent/a.cpp", "protocol/agent_request.h", False),
        ("src/base/a.cpp", "base/quote.h", False),
    ]
    for name, include, refused in cases:
        result = run(tree({name: f'#include <string>\n#include "{include}"\n'}))
        if (result.returncode != 0) != refused:
            failures.append(f"{name} including {include}: exit {result.returncode}, "
                            f"wanted {'a refusal' if refused else 'a pass'}")
        elif refused and f"{name}:2:" not in result.stderr:
            failures.append(f"{name} including {include}: the line is not named: {result.stderr}")

    # A file directly in src/web/ belongs to none of the three libraries.
    flat = run(tree({"src/web/a.cpp": "#include <string>\n"}))
    if flat.returncode == 0 or "not a known layer" not in flat.stderr:
        failures.append(f"src/web/a.cpp: exit {flat.returncode}, wanted a refusal: {flat.stderr}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
