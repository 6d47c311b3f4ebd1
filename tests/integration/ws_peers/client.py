#!/usr/bin/python3
"""A websocket client for the proxy's integration tests.

  client.py SCENARIO URL [options]

Reports results as one JSON object per line on standard output. Every scenario is bounded by
--timeout seconds (exit status 3 when it runs out); a handshake refusal exits with status 2.

  echo        sends a text, a binary and a fragmented text message and reports the echoes
  ping        sends a ping and reports the pong, then checks that the connection still relays
  wait-close  waits for the server to close and reports the code and reason
  hold        relays one message, reports "open", keeps the tunnel for --hold seconds, closes
  upgraded    reports the handshake answer's headers and the subprotocol, then closes
  big         sends one binary message of --mib MiB in 64 KiB fragments and reports the answer
"""

import argparse
import asyncio
import hashlib
import json
import sys
import time

import websockets


def emit(**event):
    print(json.dumps(event), flush=True)


def connect(args):
    headers = [tuple(h.split(":", 1)) for h in args.header]
    headers = [(k.strip(), v.strip()) for k, v in headers]
    return websockets.connect(args.url, extra_headers=headers, subprotocols=args.subprotocol or None,
                              max_size=None, ping_interval=None, open_timeout=10, close_timeout=5)


async def echo(args):
    async with connect(args) as ws:
        await ws.send("hello")
        text = await ws.recv()
        await ws.send(b"\x00\x01\xfe\xff")
        binary = await ws.recv()
        await ws.send(["frag-1 ", "frag-2 ", "frag-3"])
        fragmented = await ws.recv()
        emit(event="echo", text=text, text_type=type(text).__name__, binary=binary.hex(),
             binary_type=type(binary).__name__, fragmented=fragmented)
    emit(event="closed", code=ws.close_code, reason=ws.close_reason)


async def ping(args):
    async with connect(args) as ws:
        waiter = await ws.ping(b"probe")
        await asyncio.wait_for(waiter, 5)
        emit(event="pong")
        await ws.send("after-ping")
        emit(event="echo", text=await ws.recv())


async def wait_close(args):
    async with connect(args) as ws:
        if args.send:
            await ws.send(args.send)
        try:
            while True:
                await ws.recv()
        except websockets.ConnectionClosed:
            pass
    emit(event="closed", code=ws.close_code, reason=ws.close_reason)


async def hold(args):
    async with connect(args) as ws:
        await ws.send("x")
        await ws.recv()
        emit(event="open")
        await asyncio.sleep(args.hold)
    emit(event="closed", code=ws.close_code, reason=ws.close_reason)


async def upgraded(args):
    async with connect(args) as ws:
        emit(event="upgraded", headers=[list(kv) for kv in ws.response_headers.raw_items()],
             subprotocol=ws.subprotocol)


async def big(args):
    # Small fragments keep the event loop's send buffer small; large ones make it copy the unsent
    # rest of a fragment over and over as the proxy reads.
    chunk_size = 1 << 16
    digest = hashlib.sha256()

    async def fragments():
        for i in range(args.mib * ((1 << 20) // chunk_size)):
            chunk = hashlib.sha256(i.to_bytes(8, "big")).digest() * (chunk_size // 32)
            digest.update(chunk)
            yield chunk

    async with connect(args) as ws:
        started = time.monotonic()
        await ws.send(fragments())
        answer = json.loads(await ws.recv())
        emit(event="digest", answer=answer, size=args.mib << 20, sha256=digest.hexdigest(),
             seconds=time.monotonic() - started)


SCENARIOS = {"echo": echo, "ping": ping, "wait-close": wait_close, "hold": hold,
             "upgraded": upgraded, "big": big}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("url")
    parser.add_argument("--header", action="append", default=[], help="Name: value")
    parser.add_argument("--subprotocol", action="append", default=[])
    parser.add_argument("--send", help="wait-close: a text message to send first")
    parser.add_argument("--hold", type=float, default=1.5)
    parser.add_argument("--mib", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()
    try:
        await asyncio.wait_for(SCENARIOS[args.scenario](args), args.timeout)
    except asyncio.TimeoutError:
        emit(event="timeout")
        sys.exit(3)
    except websockets.InvalidStatusCode as e:
        emit(event="refused", status=e.status_code)
        sys.exit(2)


if __name__ == "__main__":
    asyncio.run(main())
