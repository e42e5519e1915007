#!/usr/bin/python3
"""Memory and latency of the web port under a crowd and under large inputs (run from the build
tree's parent or give --build). The server is bench_web_load serve at 30 ticks/s, every value
changing; its resident size is read from /proc before, at the peak and after each load.

1. a crowd of N stream subscribers (default 2000) connecting at once: time from connect to
   the first message (median, slowest, how many never got one within --wait s), the
   /api/status latency while they are all connected, and the server's memory before, at the
   peak and after they have left;
2. one 100 MiB POST;
3. 32 clients that each send 1 MiB of header and stop.

Every process it starts is ended on the way out."""

import argparse
import json
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

UPGRADE = (b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
           b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def status_probe(port):
    """One GET /api/status: (seconds it took, the document)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as probe:
        probe.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while True:
            data = probe.recv(65536)
            if not data:
                break
            answer += data
    return time.monotonic() - start, json.loads(answer.split(b"\r\n\r\n", 1)[1])


def first_message_arrived(data):
    """True once the bytes after the 101 head hold a whole first frame."""
    end = data.find(b"\r\n\r\n")
    if end < 0 or len(data) < end + 6:
        return False
    frame = data[end + 4:]
    length = frame[1] & 0x7f
    header = 2
    if length == 126:
        length, header = int.from_bytes(frame[2:4], "big"), 4
    elif length == 127:
        length, header = int.from_bytes(frame[2:10], "big"), 10
    return len(frame) >= header + length


def crowd(port, pid, count, wait):
    sampler_peak = resident_mib(pid)
    selector = selectors.DefaultSelector()
    started = {}
    received = {}
    arrived = {}
    sockets = []
    for _ in range(count):
        client = socket.socket()
        client.setblocking(False)
        client.connect_ex(("127.0.0.1", port))
        started[client] = time.monotonic()
        received[client] = b""
        selector.register(client, selectors.EVENT_WRITE)
        sockets.append(client)
    deadline = time.monotonic() + wait
    while len(arrived) < count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.2):
            client = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    client.send(UPGRADE)
                except OSError:
                    selector.unregister(client)
                    continue
                selector.modify(client, selectors.EVENT_READ)
                continue
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(client)
                continue
            received[client] += data
            if first_message_arrived(received[client]):
                arrived[client] = time.monotonic() - started[client]
                selector.unregister(client)
        sampler_peak = max(sampler_peak, resident_mib(pid))
    probes = []
    for _ in range(20):
        took, status = status_probe(port)
        probes.append(took * 1000)
    sampler_peak = max(sampler_peak, resident_mib(pid))
    for client in sockets:
        client.close()
    return arrived, probes, status, sampler_peak


def large_post(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
        client.sendall(b"POST /api/flightdata HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Length: 104857600\r\n\r\n")
        chunk = b"x" * 65536
        sent = 0
        try:
            while sent < 100 * 1024 * 1024:
                client.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        try:
            answer = client.recv(64).split(b"\r\n")[0].decode()
        except OSError as error:
            answer = "connection ended (%s)" % error.strerror
    return "%d MiB sent before the server stopped reading; answer: %s" % (
        sent // (1024 * 1024), answer)


def stuck_heads(port, pid):
    clients = []
    for _ in range(32):
        client = socket.create_connection(("127.0.0.1", port))
        client.setblocking(False)
        try:
            client.send(b"GET / HTTP/1.1\r\nX: " + b"a" * (1024 * 1024))
        except OSError:
            pass
        clients.append(client)
    time.sleep(0.5)
    peak = resident_mib(pid)
    ended = 0
    for client in clients:
        client.settimeout(5)
        try:
            client.recv(64)
            ended += 1
        except OSError:
            ended += 1 if client.fileno() < 0 else 0
        client.close()
    return peak, "%d of 32 answered or ended" % ended


def settle(pid, seconds=3.0):
    time.sleep(seconds)
    return resident_mib(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--wait", type=float, default=40.0)
    parser.add_argument("--max-connections", type=int, default=4096)
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * options.count + 256
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))

    load = os.path.join(options.build, "bench/web/bench_web_load")
    server = subprocess.Popen([load, "serve", "--hz", "30", "--max-connections",
                               str(options.max_connections)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              start_new_session=True)
    try:
        port = int(server.stdout.readline().split()[1])
        time.sleep(1)
        status_probe(port)
        before = settle(server.pid, 1.0)
        arrived, probes, status, peak = crowd(port, server.pid, options.count, options.wait)
        times = sorted(arrived.values())
        after = settle(server.pid)
        _, status_after = status_probe(port)
        print("crowd of %d subscribers (connection cap %d): first message median %.0f ms, "
              "slowest %.0f ms, never within %.0f s: %d" % (
                  options.count, options.max_connections,
                  1000 * statistics.median(times) if times else float("nan"),
                  1000 * times[-1] if times else float("nan"), options.wait,
                  options.count - len(times)))
        print("  /api/status with the crowd connected: median %.1f ms, slowest %.1f ms "
              "(webClients %d); after they left: webClients %d" % (
                  statistics.median(probes), max(probes), status["webClients"],
                  status_after["webClients"]))
        print("  server resident: before %.1f MiB, peak %.1f MiB, after %.1f MiB" % (
            before, peak, after))

        before = resident_mib(server.pid)
        outcome = large_post(port)
        peak = resident_mib(server.pid)
        after = settle(server.pid)
        print("one 100 MiB POST: %s; resident before %.1f, after the POST %.1f, settled %.1f MiB"
              % (outcome, before, peak, after))

        before = resident_mib(server.pid)
        peak, outcome = stuck_heads(port, server.pid)
        after = settle(server.pid)
        print("32 heads of 1 MiB that stop: %s; resident before %.1f, peak %.1f, after %.1f MiB"
              % (outcome, before, peak, after))
        return 0
    finally:
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
