#!/usr/bin/python3
"""Websocket relay throughput of tarnwell-proxy: small messages per second, client to backend.

Starts the proxy (given by --proxy) under a temporary HOME, with an agent that answers "null" to
every line and a backend of its own, then opens N tunnels at once and sends M small binary
messages down each. Both peers work on raw sockets with pre-built frames (the client writes its
frames in bulk, the backend counts bytes, every relayed message being one frame of a known size),
so that they cost little next to the proxy and the figure is the proxy's.

Reports, per tunnel count: messages per second through the proxy, and the proxy's CPU time per
message (user + system, from /proc).

  bench/websocket_throughput.py --proxy build/tarnwell-proxy [--tunnels 1,64] [--messages N]
"""

import argparse
import asyncio
import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TIMEOUT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def masked_frame(payload, key=b"\x11\x22\x33\x44"):
    assert len(payload) < 126
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x82, 0x80 | len(payload)]) + key + masked


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Backend:
    """Accepts websocket handshakes and counts the bytes of the frames that follow."""

    def __init__(self, expected_bytes):
        self.expected = expected_bytes
        self.done = {}  # connection number -> time its last byte arrived
        self.all_done = asyncio.Event()
        self.tunnels = 0
        self.count = 0

    async def handle(self, reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        number = self.count
        self.count += 1
        got = 0
        while got < self.expected:
            data = await reader.read(1 << 20)
            if not data:
                return
            got += len(data)
        self.done[number] = time.monotonic()
        if len(self.done) == self.tunnels:
            self.all_done.set()


async def agent(reader, writer):
    while await reader.readline():
        writer.write(b"null\n")
        await writer.drain()


async def open_tunnel(port, number):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    writer.write(f"GET /bench/{number} HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\n"
                 "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError(f"tunnel {number} refused: {head[:200]!r}")
    return reader, writer


async def run(proxy_port, proxy_pid, backend, tunnels, messages, payload):
    backend.tunnels = tunnels
    backend.done.clear()
    backend.all_done.clear()
    backend.count = 0
    conns = [await open_tunnel(proxy_port, i) for i in range(tunnels)]
    blob = masked_frame(payload) * messages
    cpu_before = cpu_seconds(proxy_pid)
    started = time.monotonic()
    for _, writer in conns:
        writer.write(blob)
    await asyncio.wait_for(asyncio.gather(*(w.drain() for _, w in conns)), TIMEOUT)
    await asyncio.wait_for(backend.all_done.wait(), TIMEOUT)
    elapsed = max(backend.done.values()) - started
    cpu = cpu_seconds(proxy_pid) - cpu_before
    for _, writer in conns:
        writer.close()
    total = tunnels * messages
    return total / elapsed, cpu / total * 1e6, elapsed


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--proxy", required=True, help="path of the tarnwell-proxy executable")
    parser.add_argument("--tunnels", default="1,64", help="comma-separated tunnel counts")
    parser.add_argument("--messages", type=int, default=0,
                        help="messages per run, split across the tunnels (default 200000)")
    parser.add_argument("--size", type=int, default=64, help="payload bytes per message (< 126)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per tunnel count; best kept")
    args = parser.parse_args()
    total = args.messages or 200_000
    payload = bytes(range(args.size % 256)) if args.size < 256 else b"x" * args.size
    payload = (payload * (args.size // max(len(payload), 1) + 1))[: args.size]
    frame_size = len(masked_frame(payload))

    with tempfile.TemporaryDirectory() as home:
        agent_path = os.path.join(home, "agent.sock")
        agent_server = await asyncio.start_unix_server(agent, agent_path)
        backend = Backend(0)
        backend_server = await asyncio.start_server(backend.handle, "127.0.0.1", 0)
        backend_port = backend_server.sockets[0].getsockname()[1]
        proxy_port = free_port()
        os.makedirs(os.path.join(home, ".tarnwell"))
        with open(os.path.join(home, ".tarnwell", "proxy.yaml"), "w") as f:
            f.write(f"agent:\n  connect: {agent_path}\n  pool_initial_connections: 4\n"
                    f"forward:\n  host: 127.0.0.1\n  port: {backend_port}\n"
                    f"proxy:\n  port: {proxy_port}\n")
        env = dict(os.environ, HOME=home)
        proxy = subprocess.Popen([args.proxy], env=env, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(home, "stderr.txt"), "w"))
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", proxy_port), timeout=1).close()
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            else:
                sys.exit("the proxy did not start: " + open(os.path.join(home, "stderr.txt")).read())
            print(f"{args.size}-byte messages, {total} per run, best of {args.repeat} runs")
            for tunnels in (int(t) for t in args.tunnels.split(",")):
                per_tunnel = total // tunnels
                backend.expected = per_tunnel * frame_size
                best = None
                for _ in range(args.repeat):
                    result = await run(proxy_port, proxy.pid, backend, tunnels, per_tunnel, payload)
                    if best is None or result[0] > best[0]:
                        best = result
                rate, cpu_us, elapsed = best
                print(f"{tunnels:3d} tunnel(s): {rate:10.0f} messages/s  "
                      f"({elapsed:.2f} s; proxy CPU {cpu_us:.2f} us/message)")
        finally:
            proxy.kill()
            proxy.wait()
            agent_server.close()
            backend_server.close()


if __name__ == "__main__":
    asyncio.run(main())
