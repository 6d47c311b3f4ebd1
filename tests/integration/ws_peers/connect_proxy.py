#!/usr/bin/python3
"""A forward proxy for the proxy's integration tests: accepts CONNECT requests, reports each as
{"event": "connect", "line": ..., "headers": [[name, value], ...]} on standard output, and tunnels
every connection to 127.0.0.1:--target-port whatever host the request names. Starts by reporting
{"event": "listening", "port": N}; ends by itself after --lifetime seconds.
"""

import argparse
import asyncio
import json


def emit(**event):
    print(json.dumps(event), flush=True)


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    async def handle(reader, writer):
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        lines = head.decode("latin-1").split("\r\n")
        emit(event="connect", line=lines[0],
             headers=[line.split(": ", 1) for line in lines[1:] if line])
        target_reader, target_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(pipe(reader, target_writer), pipe(target_reader, writer))

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    emit(event="listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    asyncio.run(main())
