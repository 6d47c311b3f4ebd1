#!/usr/bin/python3
"""A websocket backend on raw sockets, for frames that no websocket library sends.

Listens on 127.0.0.1 (a free port) and reports what happens as one JSON object per line on
standard output, starting with {"event": "listening", "port": N}. What it does depends on the
request path:

  /echo...                 echoes every text and binary frame (a message may be fragmented),
                           answers pings, and answers a close with the same code
  /hostile?send=HEX...     waits for the first data frame, then writes the bytes HEX as they are
                           and reads on without answering anything, close frames included
  /bighead...              accepts with a header field of 70,000 bytes in its answer

Every connection ends with {"event": "closed", "path": ..., "code": C, "reason": R, "seconds": S,
"frames": F}: C and R from the first close frame that came (null when none did), S the time from
the hostile write (or the handshake) to the connection's end, F the payloads of the data frames
that came before that close, as text. The process ends by itself after --lifetime
seconds.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import struct
import time
import urllib.parse

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def emit(**event):
    print(json.dumps(event), flush=True)


async def read_frame(reader):
    """One frame from the proxy (a client, so masked): (fin, opcode, payload)."""
    b0, b1 = await reader.readexactly(2)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
    data = await reader.readexactly(length)
    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return bool(b0 & 0x80), b0 & 0x0F, payload


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 1 << 16:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    return head + payload


async def handle(reader, writer):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {k.strip().lower(): v.strip() for k, v in
               (line.split(":", 1) for line in lines[1:] if ":" in line)}
    accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID).digest())
    extra = b"X-Big: " + b"v" * 70000 + b"\r\n" if path.startswith("/bighead") else b""
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\n" + extra + b"Sec-WebSocket-Accept: " + accept +
                 b"\r\n\r\n")
    await writer.drain()
    emit(event="open", path=path)
    hostile = path.startswith("/hostile")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    started = time.monotonic()
    code = reason = None
    frames = []
    try:
        while True:
            fin, opcode, payload = await asyncio.wait_for(read_frame(reader), 20)
            if opcode == 0x8 and code is None:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                reason = payload[2:].decode("utf-8", "replace")
            if opcode in (0x0, 0x1, 0x2) and code is None:
                frames.append(payload.decode("utf-8", "replace"))
            if hostile:
                if opcode in (0x0, 0x1, 0x2) and "send" in query:
                    writer.write(bytes.fromhex(query.pop("send")[0]))
                    await writer.drain()
                    started = time.monotonic()
                    emit(event="sent", path=path)
                continue
            if opcode in (0x0, 0x1, 0x2):
                writer.write(frame(opcode, payload, fin))
            elif opcode == 0x9:
                writer.write(frame(0xA, payload))
            elif opcode == 0x8:
                writer.write(frame(0x8, payload[:2]))
                await writer.drain()
                break
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError):
        pass
    writer.close()
    emit(event="closed", path=path, code=code, reason=reason,
         seconds=round(time.monotonic() - started, 3), frames=frames)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    emit(event="listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    asyncio.run(main())
