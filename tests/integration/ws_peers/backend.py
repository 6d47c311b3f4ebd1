#!/usr/bin/python3
"""A websocket backend for the proxy's integration tests.

Listens on 127.0.0.1 (a free port) and reports what happens as one JSON object per line on
standard output, starting with {"event": "listening", "port": N}. What it does depends on the
request path (the query is ignored):

  /forbidden      refuses the handshake: 403, "X-Why: test", body "forbidden\n"
  /forbidden-big  refuses the handshake: 403 with a 5000-byte body
  /close1001      closes at once with code 1001 and reason "bye"
  /drop           reads one message, then ends the TCP connection without a close frame
  /digest         answers each message with its size and SHA-256, hashed frame by frame
  anything else   echoes every message with its type

Every handshake, ping frame and connection end is reported. The process ends by itself after
--lifetime seconds.
"""

import argparse
import asyncio
import hashlib
import json
from http import HTTPStatus

import websockets
from websockets.exceptions import ProtocolError
from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol


def emit(**event):
    print(json.dumps(event), flush=True)


def route(path):
    return path.split("?", 1)[0]


class Backend(WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        emit(event="handshake", path=path, headers=[list(kv) for kv in request_headers.raw_items()])
        if route(path) == "/forbidden":
            return HTTPStatus.FORBIDDEN, [("X-Why", "test")], b"forbidden\n"
        if route(path) == "/forbidden-big":
            return HTTPStatus.FORBIDDEN, [("X-Why", "big")], b"x" * 5000
        return None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PING:
            emit(event="ping", path=self.path, data=frame.data.hex())
        return frame

    async def read_message(self):
        if route(self.path) != "/digest":
            return await super().read_message()
        # Hashes the message as its frames arrive, so that a huge one is never held whole.
        frame = await self.read_data_frame(max_size=None)
        if frame is None:
            return None
        kind = "text" if frame.opcode == Opcode.TEXT else "binary"
        digest, size, frames = hashlib.sha256(), 0, 0
        while True:
            digest.update(frame.data)
            size += len(frame.data)
            frames += 1
            if frame.fin:
                break
            frame = await self.read_data_frame(max_size=None)
            if frame is None:
                raise ProtocolError("incomplete fragmented message")
        return json.dumps({"type": kind, "size": size, "sha256": digest.hexdigest(), "frames": frames})


async def handler(ws, path):
    emit(event="open", path=path, subprotocol=ws.subprotocol)
    try:
        if route(path) == "/close1001":
            await ws.close(1001, "bye")
            got = ws.close_rcvd
            emit(event="closed", path=path, code=ws.close_code, reason=ws.close_reason,
                 got_code=got.code if got else None, got_reason=got.reason if got else None)
            return
        if route(path) == "/drop":
            await ws.recv()
            ws.transport.close()  # FIN, no close frame
            emit(event="dropped", path=path)
            return
        async for message in ws:
            kind = "text" if isinstance(message, str) else "binary"
            emit(event="message", path=path, type=kind, size=len(message))
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    emit(event="closed", path=path, code=ws.close_code, reason=ws.close_reason)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=Backend, max_size=None,
                                ping_interval=None, close_timeout=5, subprotocols=["chat.v1"],
                                extra_headers=[("X-Backend", "yes")]) as server:
        emit(event="listening", port=server.sockets[0].getsockname()[1])
        await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    asyncio.run(main())
