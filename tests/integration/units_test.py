#!/usr/bin/python3
"""The packaged systemd units against the programs they start.

Each program runs under its own unit's system call filter, emulated without systemd: the
SystemCallFilter= lines are expanded with `systemd-analyze syscall-filter` and applied in order
(the first list decides allow or deny, later ones add or take away), SystemCallErrorNumber= gives
the action for a denied call (killing the process when unset, as systemd does), and the filter is
loaded with libseccomp just before exec. RestrictAddressFamilies= allows socket() only for the
listed families (the others fail with the unit's SystemCallErrorNumber=, where systemd gives
EAFNOSUPPORT), and PrivateNetwork=yes runs the program in a network namespace of its own (noted
and left out where this machine allows none). Through start-up and one proxied request, neither
may die and the agent must run with the batch scheduling it asks for. Control runs show that the
emulation bites: the agent under a filter that denies its scheduling call by killing dies of
SIGSYS, and told to listen on TCP under its unit it cannot. The agent unit's ExecReload= lines,
run in order as systemd runs them (the first that fails ends the reload and fails it), refuse a
rules file that does not load, leaving the agent its rules, and bring a good one into use. Then
a reload (SIGHUP) of the proxy runs its check and its new process under the same filter, and the
new process serves.
`systemd-analyze verify` checks both units and the proxy's socket unit, with ExecStart pointed at
the built programs.

usage: units_test.py --proxy BIN --agent BIN --units DIR
       units_test.py --exec UNIT [--deny-kill CALL] -- PROGRAM ARGS...   (the filtered exec)
"""

import argparse
import ctypes
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import seccomp

LIMIT = 20  # seconds any wait in this test may take
PR_SET_CHILD_SUBREAPER = 36


def unit_settings(path):
    """The [Service] settings of a unit file, as (key, value) pairs in order."""
    out, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                out.append((key.strip(), value.strip()))
    return out


_groups = {}


def expand(name):
    """The system calls a filter entry names: a group (recursively) or one call."""
    if not name.startswith("@"):
        return {name}
    if name not in _groups:
        text = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                              capture_output=True, text=True).stdout
        calls = set()
        for line in text.splitlines()[1:]:
            entry = line.strip()
            if entry and not entry.startswith("#"):
                calls |= expand(entry)
        _groups[name] = calls
    return _groups[name]


def unit_filter(path):
    """(allowed calls, action for the others) as systemd would build them from the unit."""
    allowed, mode = set(), None
    action = seccomp.KILL_PROCESS
    for key, value in unit_settings(path):
        if key == "SystemCallErrorNumber" and value:
            action = seccomp.ERRNO(getattr(errno, value) if not value.isdigit() else int(value))
        if key != "SystemCallFilter" or not value:
            continue
        invert = value.startswith("~")
        names = set()
        for entry in value.lstrip("~").split():
            names |= expand(entry)
        if mode is None:
            if invert:
                raise SystemExit(f"{path}: a deny-list filter is not emulated here")
            mode = "allow"
        if invert:
            allowed -= names
        else:
            allowed |= names
    return allowed, action


def unit_families(path):
    """The address families RestrictAddressFamilies= allows, or None when the unit sets none."""
    families = None
    for key, value in unit_settings(path):
        if key != "RestrictAddressFamilies":
            continue
        if value.startswith("~"):
            raise SystemExit(f"{path}: a deny-list of address families is not emulated here")
        families = None if not value else (families or set()) | {
            getattr(socket, name) for name in value.split()}
    return families


NETNS_NOTE = "units_test: PrivateNetwork= not emulated: "


def private_network():
    """A network namespace of its own for this process, as PrivateNetwork=yes gives."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        print(NETNS_NOTE + os.strerror(ctypes.get_errno()), file=sys.stderr, flush=True)


def filtered_exec(unit, deny_kill, argv):
    if ("PrivateNetwork", "yes") in unit_settings(unit):
        private_network()
    allowed, action = unit_filter(unit)
    if deny_kill:
        allowed.discard(deny_kill)
        action = seccomp.KILL_PROCESS
    families = unit_families(unit)
    if families is not None:
        allowed.discard("socket")
    f = seccomp.SyscallFilter(defaction=action)
    for call in sorted(allowed):
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError, OSError):
            pass  # not a call of this architecture
    for family in sorted(families or ()):
        f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
    f.load()
    os.execv(argv[0], argv)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend(listener):
    """Answers every request on every connection with a fixed 200."""
    def serve(conn):
        with conn:
            buf = b""
            conn.settimeout(LIMIT)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                    while b"\r\n\r\n" in buf:
                        _, buf = buf.split(b"\r\n\r\n", 1)
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbackend")
            except OSError:
                return
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def wait_for(check, what):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def sched_policy(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[38])  # field 41 of stat, counted after the command name


def start(tmp, unit, argv, name, deny_kill=None, env=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--exec", unit]
    if deny_kill:
        cmd += ["--deny-kill", deny_kill]
    log = open(os.path.join(tmp, name + ".log"), "wb")
    # LeakSanitizer cannot run under a unit's filter (it stops the process's threads with ptrace):
    # in an instrumented build a program that exits by itself would end in its fatal error.
    env = dict(os.environ if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    return subprocess.Popen(cmd + ["--"] + argv, stdout=log, stderr=subprocess.STDOUT, env=env)


def log_of(tmp, name):
    with open(os.path.join(tmp, name + ".log"), errors="replace") as f:
        return f.read()


def get(port, target):
    """The whole answer of the proxy on 127.0.0.1:port to a GET of `target`."""
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as c:
        c.sendall(f"GET {target} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace")


def reload_proxy(tmp, proxy, port, failures):
    """SIGHUP under the filter: the check and the new process (both children of the filtered
    proxy, so filtered too) run, the old process drains and exits 0, the new one serves. Gives the
    new process's id, or None."""
    proxy.send_signal(signal.SIGHUP)
    found = []

    def reloaded():
        m = re.search(r"INFO reloaded .*pid=(\d+)", log_of(tmp, "proxy"))
        if m:
            found.append(int(m.group(1)))
        return bool(m) or "reload refused" in log_of(tmp, "proxy") or proxy.poll() is not None
    wait_for(reloaded, "the reload")
    if not found:
        failures.append("no reload under the filter: " + log_of(tmp, "proxy"))
        return None
    try:
        status = proxy.wait(LIMIT)
    except subprocess.TimeoutExpired:
        status = None
    if status != 0:
        failures.append(f"the reloaded proxy ended with {status}, not 0")
    answer = get(port, "/page")
    if not (answer.startswith("HTTP/1.1 200") and answer.endswith("backend")):
        failures.append("request after the reload: " + answer[:200])
    return found[0]


def end_orphan(pid):
    """Ends a process that came to this one when its parent ended."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def location(answer):
    m = re.search(r"^Location: (\S*)", answer, re.M)
    return m.group(1) if m else None


def reload_commands(unit, program, rules, pid):
    """The unit's ExecReload= command lines, with the built program, the rules file and the main
    process id put in as systemd substitutes Environment= variables and $MAINPID."""
    env = {}
    for key, value in unit_settings(unit):
        if key == "Environment":
            for pair in value.split():
                name, _, val = pair.partition("=")
                env[name] = val
    env["MAINPID"] = str(pid)
    commands = []
    for key, value in unit_settings(unit):
        if key != "ExecReload":
            continue
        words = value.replace("/usr/bin/tarnwell-agent", program).split()
        out = []
        for w in words:
            for name, val in env.items():
                w = w.replace("${" + name + "}", val)
                if w == "$" + name:
                    w = val
            out.append(w)
        out = [rules if w == "/etc/tarnwell/rules.yaml" else w for w in out]
        commands.append(out)
    return commands


def reload(tmp, unit, commands, name):
    """Runs the commands one after another under the unit's filter, as systemd runs ExecReload=:
    gives the exit status of the first that fails (0 when none fails) and the output of all."""
    text = ""
    for i, argv in enumerate(commands):
        p = start(tmp, unit, argv, f"{name}-{i}")
        try:
            p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        text += log_of(tmp, f"{name}-{i}")
        if p.returncode != 0:
            return p.returncode, text
    return 0, text


def run(args):
    # A process the proxy starts on a reload comes to this one when the proxy ends.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)
    failures = []
    agent_unit = os.path.join(args.units, "tarnwell-agent.service")
    proxy_unit = os.path.join(args.units, "tarnwell-proxy.service")
    with tempfile.TemporaryDirectory() as tmp:
        rules = os.path.join(tmp, "rules.yaml")
        with open(rules, "w") as f:
            f.write("rules:\n  - path: /old\n    status: 301\n    to: /new\n")

        # Control: a filter that kills on the agent's scheduling call kills it.
        sock = os.path.join(tmp, "control.sock")
        control = start(tmp, agent_unit, [args.agent, "--rules", rules, "--listen", sock],
                        "control", deny_kill="sched_setscheduler")
        try:
            control.wait(LIMIT)
        except subprocess.TimeoutExpired:
            control.kill()
            control.wait()
        if control.returncode != -signal.SIGSYS:
            failures.append(f"control: agent ended with {control.returncode}, not SIGSYS")

        # Control: under its unit the agent has no IP sockets, so it cannot listen on TCP.
        tcp = start(tmp, agent_unit,
                    [args.agent, "--rules", rules, "--listen", f"127.0.0.1:{free_port()}"], "tcp")
        try:
            tcp.wait(LIMIT)
        except subprocess.TimeoutExpired:
            tcp.kill()
            tcp.wait()
        if tcp.returncode != 1 or "cannot listen on 127.0.0.1:" not in log_of(tmp, "tcp"):
            failures.append(f"agent on TCP under its unit: ended with {tcp.returncode}: "
                            + log_of(tmp, "tcp"))

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        threading.Thread(target=backend, args=(listener,), daemon=True).start()
        sock = os.path.join(tmp, "agent.sock")
        agent = start(tmp, agent_unit, [args.agent, "--rules", rules, "--listen", sock], "agent")
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".tarnwell"))
        port = free_port()
        with open(os.path.join(home, ".tarnwell", "proxy.yaml"), "w") as f:
            f.write(f"agent:\n  connect: {sock}\nforward:\n  port: {listener.getsockname()[1]}\n"
                    f"proxy:\n  port: {port}\n  threads: 1\n")
        proxy = None
        successor = None
        try:
            wait_for(lambda: os.path.exists(sock) or agent.poll() is not None, "the agent")
            proxy = start(tmp, proxy_unit, [args.proxy], "proxy", env=dict(os.environ, HOME=home))

            def listening():
                if proxy.poll() is not None:
                    return True
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_for(listening, "the proxy")
            answers = [get(port, target) for target in ("/page", "/old")]
            if not (answers[0].startswith("HTTP/1.1 200") and answers[0].endswith("backend")):
                failures.append("forwarded request: " + answers[0][:200])
            if not re.match(r"HTTP/1.1 30[1278]", answers[1]) or location(answers[1]) != "/new":
                failures.append("redirected request: " + answers[1][:200])

            # Reloads: a file that does not load fails at the check and never reaches the
            # agent; one that loads is in use once the agent says so.
            for what, text, status, want in (
                    ("a broken file", "rules:\n  - path: /old\n    status: 305\n    to: /x\n", 1,
                     "/new"),
                    ("a good file", "rules:\n  - path: /old\n    status: 301\n    to: /newer\n",
                     0, "/newer")):
                with open(rules, "w") as f:
                    f.write(text)
                commands = reload_commands(agent_unit, args.agent, rules, agent.pid)
                got, out = reload(tmp, agent_unit, commands, "reload")
                if got != status:
                    failures.append(f"reload of {what}: status {got}, not {status}: {out}")
                if status == 0:
                    wait_for(lambda: "rules reloaded" in log_of(tmp, "agent")
                             or agent.poll() is not None, "the agent's reload")
                elif "unknown status 305" not in out:
                    failures.append(f"reload of {what}: the check did not say why: {out}")
                if status != 0 and "reloaded" in log_of(tmp, "agent"):
                    failures.append(f"reload of {what} reached the agent: {log_of(tmp, 'agent')}")
                answer = get(port, "/old")
                if location(answer) != want:
                    failures.append(f"after the reload of {what}: {answer[:200]}")
            if NETNS_NOTE in log_of(tmp, "agent"):
                print("note:", log_of(tmp, "agent").split(NETNS_NOTE)[1].splitlines()[0])
            for name, p in (("agent", agent), ("proxy", proxy)):
                if p.poll() is not None:
                    failures.append(f"{name} ended with {p.returncode}: {log_of(tmp, name)}")
            if agent.poll() is None and sched_policy(agent.pid) != os.SCHED_BATCH:
                failures.append("the agent does not run with batch scheduling")
            if proxy.poll() is None:
                successor = reload_proxy(tmp, proxy, port, failures)
        finally:
            for p in (proxy, agent):
                if p is not None and p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(LIMIT)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            if successor:
                end_orphan(successor)
            listener.close()

        # The units, as systemd would load them, with ExecStart at the built programs.
        for unit, program, built in ((agent_unit, "/usr/bin/tarnwell-agent", args.agent),
                                     (proxy_unit, "/usr/bin/tarnwell-proxy", args.proxy)):
            copy = os.path.join(tmp, os.path.basename(unit))
            with open(unit) as src, open(copy, "w") as dst:
                dst.write(src.read().replace(program, built))
        socket_unit = os.path.join(tmp, "tarnwell-proxy.socket")
        shutil.copy(os.path.join(args.units, "tarnwell-proxy.socket"), socket_unit)
        units = [os.path.join(tmp, "tarnwell-agent.service"),
                 os.path.join(tmp, "tarnwell-proxy.service"), socket_unit]
        verify = subprocess.run(["systemd-analyze", "verify", "--man=no"] + units,
                                capture_output=True, text=True, cwd=tmp)
        if verify.returncode != 0 or verify.stdout.strip() or verify.stderr.strip():
            failures.append("systemd-analyze verify: " + verify.stdout + verify.stderr)

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--exec":
        p = argparse.ArgumentParser()
        p.add_argument("--exec", dest="unit", required=True)
        p.add_argument("--deny-kill")
        p.add_argument("argv", nargs="+")
        a = p.parse_args()
        filtered_exec(a.unit, a.deny_kill, a.argv)
    p = argparse.ArgumentParser()
    p.add_argument("--proxy", required=True)
    p.add_argument("--agent", required=True)
    p.add_argument("--units", required=True)
    a = p.parse_args()
    a.proxy, a.agent, a.units = map(os.path.abspath, (a.proxy, a.agent, a.units))
    sys.exit(run(a))


if __name__ == "__main__":
    main()
