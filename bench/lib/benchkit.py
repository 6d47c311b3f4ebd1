"""Shared pieces of the load benchmarks (bench/compare, bench/idle_connections).

Processes: every program is started in a session of its own, so that a Ctrl-C in the terminal
reaches only the benchmark script, which then stops them in order; a process that does not stop
within a few seconds is killed together with its process group (nginx workers included).

Configuration templates live in bench/conf/ and use @NAME@ placeholders, because nginx and
HAProxy give '$' a meaning of their own.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent.parent
REPO_DIR = BENCH_DIR.parent
CONF_DIR = BENCH_DIR / "conf"
CLK_TCK = os.sysconf("SC_CLK_TCK")
NGINX = "/usr/sbin/nginx"
HAPROXY = "/usr/sbin/haproxy"
SMALL_BODY = "0123456789abcdef" * 4  # 64 bytes
NR_OPEN = 1048576
WORKER_CONNECTIONS = 4096  # each nginx worker's, unless a run needs more
BIG_SIZE = 64 * 1024


class BenchError(Exception):
    """A failure that ends the benchmark with a message instead of a trace."""


class Deadline(BaseException):
    """Raised by SIGALRM when the benchmark overruns its time bound."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_ports(count):
    """Distinct free loopback ports: all are held open together so that none is handed out twice."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def render(template, dest, **values):
    text = (CONF_DIR / template).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise BenchError(f"{template}: no value for {', '.join(sorted(set(left)))}")
    Path(dest).write_text(text)
    return dest


class Processes:
    """The processes a benchmark started; stop_all() ends every one of them, by pid."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.started = []  # (name, Popen)

    def start(self, name, argv, env=None, stdout=None, cpus=None):
        """cpus: a list of CPU numbers the program (and every process and thread it makes) is
        confined to, or None for all. taskset executes the program in its own place, so the pid
        is the program's."""
        err = open(self.workdir / f"{name}.stderr", "wb")
        out = stdout if stdout is not None else err
        p = subprocess.Popen(pinned(argv, cpus), env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=err, start_new_session=True, cwd=self.workdir)
        err.close()
        self.started.append((name, p))
        return p

    def stderr_of(self, name, limit=2000):
        try:
            return (self.workdir / f"{name}.stderr").read_text(errors="replace")[-limit:]
        except OSError:
            return ""

    def check_alive(self, name, p):
        if exited(p):
            raise BenchError(f"{name} exited:\n{self.stderr_of(name)}")

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        if p.returncode is None:
            # Until it is reaped, the leader (alive or a zombie) keeps its pid, and so the id of the
            # group it leads, ours: the group kill reaches its own children (nginx workers) and
            # nothing else.
            if not exited(p):
                try:
                    p.send_signal(sig)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + grace
            while not exited(p) and time.monotonic() < end:
                time.sleep(0.05)
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass

    def run(self, name, argv, timeout, cpus=None):
        """Runs a client program (wrk) to its end; returns (status, stdout, stderr)."""
        p = subprocess.Popen(pinned(argv, cpus), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             cwd=self.workdir)
        self.started.append((name, p))
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(p, signal.SIGKILL, grace=2.0)
            out, err = "", f"{name} did not finish within {timeout:.0f} s"
        finally:
            self.stop(p)
            self.started.remove((name, p))
        return p.returncode, out, err

    def stop_all(self):
        for _, p in reversed(self.started):
            self.stop(p)
        self.started.clear()


def pinned(argv, cpus):
    return ["taskset", "-c", format_cpu_list(cpus), *argv] if cpus else list(argv)


# --- CPU sets -------------------------------------------------------------------------------------


def parse_cpu_list(text):
    """A CPU list as taskset and /proc write it ("0-3,8,10-11") -> the sorted CPU numbers."""
    cpus = set()
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", part)
        if not m:
            raise ValueError(f"{text!r} is not a CPU list (like 0-3,8)")
        first, last = int(m.group(1)), int(m.group(2) if m.group(2) is not None else m.group(1))
        if last < first:
            raise ValueError(f"{text!r}: the range {part.strip()} runs backwards")
        cpus.update(range(first, last + 1))
    return sorted(cpus)


def format_cpu_list(cpus):
    """The shortest CPU list text of the numbers: [0, 1, 2, 3, 8] -> "0-3,8"."""
    parts, run = [], []
    for cpu in sorted(set(cpus)):
        if run and cpu == run[-1] + 1:
            run.append(cpu)
            continue
        if run:
            parts.append(str(run[0]) if len(run) == 1 else f"{run[0]}-{run[-1]}")
        run = [cpu]
    if run:
        parts.append(str(run[0]) if len(run) == 1 else f"{run[0]}-{run[-1]}")
    return ",".join(parts)


def plan_cpus(peer_text, load_text, usable):
    """The CPU sets of a run: (the peers' and their agents', the backend's and wrk's), each a list
    or None for "not pinned". usable: the CPUs this process may run on. Without load_text the
    backend and wrk get the usable CPUs the peers do not: they then never take a peer's CPU.
    Raises ValueError with the reason when the machine cannot give the sets."""
    usable = sorted(usable)
    if peer_text is None:
        if load_text is not None:
            raise ValueError("--load-cpus needs --cpus")
        return None, None
    sets = {"--cpus": parse_cpu_list(peer_text)}
    if load_text is not None:
        sets["--load-cpus"] = parse_cpu_list(load_text)
    for option, cpus in sets.items():
        missing = [c for c in cpus if c not in usable]
        if missing:
            raise ValueError(
                f"{option} {format_cpu_list(cpus)} names CPU(s) {format_cpu_list(missing)}, which "
                f"this machine does not give the run: it may use {len(usable)} CPU(s), "
                f"{format_cpu_list(usable)}")
    peers = sets["--cpus"]
    load = sets.get("--load-cpus") or [c for c in usable if c not in peers]
    if not load:
        raise ValueError(
            f"--cpus {format_cpu_list(peers)} takes every CPU the run may use "
            f"({format_cpu_list(usable)}), and leaves none to the backend and wrk: name fewer, or "
            "give --load-cpus (which may overlap --cpus)")
    return peers, load


def cpus_allowed(pid):
    """The CPUs a process (or thread) may run on, from /proc/<pid>/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return parse_cpu_list(line.split(":", 1)[1].strip())
    raise BenchError(f"no Cpus_allowed_list for pid {pid}")


def thread_ids(pid):
    return [int(t) for t in os.listdir(f"/proc/{pid}/task")]


def exited(p):
    """Whether the child has ended, without reaping it."""
    if p.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def install_signal_handlers(max_seconds):
    """SIGINT, SIGTERM and SIGHUP end the run; SIGALRM after max_seconds bounds it in time. SIGINT
    is set explicitly: a shell that starts the script in the background leaves it ignored."""

    def interrupted(signum, _frame):
        raise KeyboardInterrupt

    def overrun(_signum, _frame):
        raise Deadline

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    signal.signal(signal.SIGALRM, overrun)
    signal.alarm(max(1, int(max_seconds)))


def shield_cleanup():
    """While stopping everything, a second Ctrl-C or the alarm must not cut the cleanup short."""
    signal.alarm(0)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)


def run_guarded(main, workdir_prefix, keep=False):
    """Runs main(workdir, procs) with cleanup on every way out; returns the exit status."""
    workdir = Path(tempfile.mkdtemp(prefix=workdir_prefix))
    procs = Processes(workdir)
    status = 0
    try:
        main(workdir, procs)
    except KeyboardInterrupt:
        log("interrupted: stopping everything")
        status = 130
    except Deadline:
        log("the benchmark overran its time bound: stopping everything")
        status = 124
    except BenchError as e:
        log(f"error: {e}")
        status = 1
    finally:
        shield_cleanup()
        procs.stop_all()
        if keep:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


# --- readiness ------------------------------------------------------------------------------------


def wait_tcp(port, procs, name, p, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        procs.check_alive(name, p)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{name}: nothing listens on port {port} after {timeout:.0f} s\n"
                     f"{procs.stderr_of(name)}")


def wait_unix(path, procs, name, p, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        procs.check_alive(name, p)
        if os.path.exists(path):
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(1)
                    s.connect(path)
                return
            except OSError:
                pass
        time.sleep(0.05)
    raise BenchError(f"{name}: nothing listens on {path} after {timeout:.0f} s\n"
                     f"{procs.stderr_of(name)}")


def http_get(port, path, timeout=5.0):
    """One HTTP/1.1 request on a fresh connection; returns (status, headers text, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench.test\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/1."):
        raise BenchError(f"port {port}: not an HTTP answer to GET {path}: {data[:200]!r}")
    status = int(lines[0].split()[1])
    headers = "\r\n".join(lines[1:])
    if re.search(r"(?im)^transfer-encoding:\s*chunked", headers):
        body = dechunk(body)
    return status, headers, body


def dechunk(body):
    out = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


# --- /proc ----------------------------------------------------------------------------------------


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """utime + stime of the process (all its threads), in clock ticks."""
    f = stat_fields(pid)
    return int(f[11]) + int(f[12])


def run_queue_wait_ns(pid):
    """Time the process's threads spent runnable but waiting for a CPU, in nanoseconds (the
    second field of each thread's /proc schedstat). Unlike cpu_ticks, which the process keeps
    for its ended threads too, it counts only the threads alive at the reading; the peers'
    threads live as long as the peer."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return total


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(stat_fields(entry)[1]) == pid:
                kids.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return kids


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for pid {pid}")


def open_file_limits():
    """(soft, hard) open-file limits of this process, what every program it starts inherits; an
    unlimited value is given as the kernel's default ceiling (nr_open), which nginx can be told."""
    return tuple(NR_OPEN if v == resource.RLIM_INFINITY else v
                 for v in resource.getrlimit(resource.RLIMIT_NOFILE))


def raise_fd_limit(wanted):
    """Raises this process's soft fd limit (children inherit it); returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            return hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


# --- the executables under test -------------------------------------------------------------------


def stage_binaries(workdir, proxy, agent):
    """Copies the two executables into the work directory, so that a rebuild of build/ during the
    run changes nothing under the benchmark's feet."""
    staged = []
    for path in (proxy, agent):
        path = Path(path)
        if not path.is_file() or not os.access(path, os.X_OK):
            raise BenchError(
                f"{path} is missing; build it first:\n"
                "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && "
                "cmake --build build -j1 --target tarnwell-proxy tarnwell-agent")
        dest = Path(workdir) / "bin" / path.name
        dest.parent.mkdir(exist_ok=True)
        shutil.copy2(path, dest)
        staged.append(str(dest))
    return staged


def check_no_system_config():
    """The proxy reads /etc/tarnwell before $HOME/.tarnwell: a file there would override the
    benchmark's own configuration."""
    names = ["proxy.json", "proxy.toml", "proxy.yaml", "proxy.yml", "proxy.properties",
             "proxy.props", "proxy.prop", "proxy.hcl"]
    found = [f"/etc/tarnwell/{n}" for n in names if os.path.exists(f"/etc/tarnwell/{n}")]
    if found:
        raise BenchError(f"{found[0]} exists and would take precedence over the benchmark's "
                         "configuration; move it away for the run")


def nginx_dirs(root):
    root = Path(root)
    for sub in ("www", "tmp"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    return root


def user_line():
    # As root, nginx would run its workers as nobody, who cannot enter the private work directory.
    return "user root;" if os.geteuid() == 0 else ""


def start_nginx(procs, name, root, template, ports, worker_connections=WORKER_CONNECTIONS,
                cpus=None, **values):
    root = nginx_dirs(root)
    # worker_connections counts upstream connections as well as clients; worker_rlimit_nofile
    # states the inherited limit, so that the configuration shows what the workers may hold.
    conf = render(template, root / "nginx.conf", DIR=root, USER=user_line(),
                  WORKER_CONNECTIONS=worker_connections, FD_LIMIT=open_file_limits()[0], **values)
    if subprocess.run([NGINX, "-t", "-q", "-p", f"{root}/", "-e", str(root / "error.log"), "-c",
                       str(conf)], capture_output=True).returncode != 0:
        out = subprocess.run([NGINX, "-t", "-p", f"{root}/", "-e", str(root / "error.log"), "-c",
                              str(conf)], capture_output=True, text=True)
        raise BenchError(f"{name}: nginx refuses {conf}:\n{out.stderr}")
    p = procs.start(name, [NGINX, "-p", f"{root}/", "-e", str(root / "error.log"), "-c", str(conf),
                           "-g", "daemon off; master_process on;"], cpus=cpus)
    for port in ports:
        wait_tcp(port, procs, name, p)
    return p


def nginx_workers(master_pid, expected, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        kids = children(master_pid)
        if len(kids) >= expected or time.monotonic() > end:
            return kids
        time.sleep(0.05)


def stub_status(port):
    """nginx stub_status counters: (accepts, handled, requests)."""
    status, _, body = http_get(port, "/status")
    if status != 200:
        raise BenchError(f"stub_status on port {port} answered {status}")
    m = re.search(rb"\n\s*(\d+)\s+(\d+)\s+(\d+)", body)
    if not m:
        raise BenchError(f"unreadable stub_status: {body!r}")
    return tuple(int(x) for x in m.groups())


def start_backend(procs, workdir, port, status_port, worker_connections=WORKER_CONNECTIONS,
                  workers=1, cpus=None):
    root = nginx_dirs(Path(workdir) / "backend")
    (root / "www" / "big").write_bytes(bytes((i * 7 + 13) % 256 for i in range(BIG_SIZE)))
    p = start_nginx(procs, "backend", root, "backend.nginx.conf", [port, status_port],
                    worker_connections, cpus, PORT=port, STATUS_PORT=status_port,
                    SMALL_BODY=SMALL_BODY, WORKERS=workers)
    return p, nginx_workers(p.pid, workers)


def write_proxy_home(home, agent_connect, backend_port, port, extra=None):
    """$HOME/.tarnwell/proxy.yaml for one tarnwell-proxy; extra is a dict of flat keys."""
    home = Path(home)
    (home / ".tarnwell").mkdir(parents=True, exist_ok=True)
    lines = [
        f'agent.connect: "{agent_connect}"',
        "forward.host: 127.0.0.1",
        f'forward.port: "{backend_port}"',
        "proxy.listen: 127.0.0.1",
        f'proxy.port: "{port}"',
    ]
    for key, value in (extra or {}).items():
        lines.append(f"{key}: {value}")
    (home / ".tarnwell" / "proxy.yaml").write_text("\n".join(lines) + "\n")
    return home


def start_agent(procs, name, agent_bin, workdir, listen, threads, cpus=None):
    """threads None: the agent's own default."""
    rules = Path(workdir) / "rules.yaml"
    if not rules.exists():
        rules.write_text("rules: []\n")
    access_log = Path(workdir) / f"{name}.access.log"
    argv = [agent_bin, "--rules", str(rules), "--listen", listen, "--access-log", str(access_log)]
    if threads is not None:
        argv += ["--threads", str(threads)]
    p = procs.start(name, argv, cpus=cpus)
    if listen.startswith("/"):
        wait_unix(listen, procs, name, p)
    else:
        wait_tcp(int(listen.rsplit(":", 1)[1]), procs, name, p)
    return p, access_log


def proxy_setting(proxy_bin, home, key):
    """A key's value in the configuration in effect under HOME, as `tarnwell-proxy -check` prints
    it (defaults included)."""
    out = subprocess.run([proxy_bin, "-check"], env=dict(os.environ, HOME=str(home)),
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise BenchError(f"{proxy_bin} -check refuses the configuration in {home}:\n{out.stderr}")
    for line in out.stdout.splitlines():
        if line.startswith(f"{key}:"):
            # key: value  # where it came from
            return line.split(":", 1)[1].split("  #", 1)[0].strip().strip('"')
    raise BenchError(f"{proxy_bin} -check does not print {key}:\n{out.stdout[-2000:]}")


def start_proxy(procs, name, proxy_bin, home, port, cpus=None):
    env = dict(os.environ, HOME=str(home))
    p = procs.start(name, [proxy_bin], env=env, cpus=cpus)
    wait_tcp(port, procs, name, p)
    return p
