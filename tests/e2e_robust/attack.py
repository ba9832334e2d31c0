#!/usr/bin/env python3
"""Hostile traffic against a started gateway, one case per run.

    attack.py CASE HOST PORT

Prints one line saying what the gateway answered; exits 1 only when an
answer the gateway must give (a status for a request over a limit) is wrong.
Every loop is bounded in count and time.
"""
import os
import random
import resource
import socket
import ssl
import struct
import sys
import threading
import time

AGENT = (b"User-Agent: Open AnyConnect VPN Agent v9.12\r\n"
         b"X-Aggregate-Auth: 1\r\nX-Transcend-Version: 1\r\n")


def tls(host, port, timeout=20):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host, port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="vpn.test")


def send_all_then_read(s, chunks):
    """Sends until the gateway stops taking bytes, then reads what it answered."""
    sent = 0
    try:
        for c in chunks:
            s.sendall(c)
            sent += len(c)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
        pass
    got = b""
    try:
        while len(got) < 65536:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except (ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
        pass
    s.close()
    return sent, got


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def expect_status(what, answer, want):
    got = status_of(answer)
    print(f"{what}: answered {got}")
    if got != want:
        print(f"{what}: expected {want}, got {answer[:200]!r}")
        sys.exit(1)


def long_line(host, port, plain=False):
    s = socket.create_connection((host, port), timeout=20) if plain else tls(host, port)
    req = b"GET / HTTP/1.1\r\nHost: vpn\r\nX-A: " + b"a" * 70000 + b"\r\n\r\n"
    _, answer = send_all_then_read(s, [req])
    expect_status("header line of 70000 bytes", answer, 431)


def header_block(host, port):
    s = tls(host, port)
    line = b"X-Filler: " + b"b" * 50 + b"\r\n"
    block = line * (65536 // len(line))
    chunks = [b"GET / HTTP/1.1\r\nHost: vpn\r\n"] + [block] * (10_000_000 // len(block))
    sent, answer = send_all_then_read(s, chunks)
    # The gateway stops reading at its limit; the answer may be lost to the
    # reset that closing with unread bytes causes.
    print(f"10 MB header block: gateway took {sent} bytes, answered {status_of(answer)}")
    if status_of(answer) not in (None, 431):
        sys.exit(1)


def big_body(host, port):
    s = tls(host, port)
    size = 10_000_000
    head = (b"POST / HTTP/1.1\r\nHost: vpn\r\n" + AGENT +
            b"Content-Type: application/x-www-form-urlencoded\r\n" +
            f"Content-Length: {size}\r\n\r\n".encode())
    _, answer = send_all_then_read(s, [head] + [b"<" * 65536] * (size // 65536))
    expect_status("body of 10 MB", answer, 413)


def random_after_tls(host, port):
    rnd = random.Random(16)
    for i in range(20):
        s = tls(host, port)
        data = bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 20000)))
        if i % 2:
            data = b"POST / HTTP/1.1\r\n" + data  # garbage inside a request head
        send_all_then_read(s, [data])
    print("random bytes after the TLS handshake: 20 connections")


def dtls_datagrams(host, port):
    rnd = random.Random(17)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for i in range(3000):
        body = bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 1400)))
        kind = i % 4
        if kind == 0:
            d = body  # no record header at all
        else:
            # A DTLS 1.2 record header: handshake (a client hello's first
            # byte for some), change-cipher-spec, or application data of epoch 1.
            ctype = (22, 20, 23)[kind - 1]
            epoch = 0 if ctype != 23 else 1
            if ctype == 22 and rnd.random() < 0.5:
                body = b"\x01" + body
            d = struct.pack("!BHH6sH", ctype, 0xFEFD, epoch, os.urandom(6), len(body)) + body
        try:
            u.sendto(d, (host, port))
            sent += 1
        except OSError:
            pass
        if i % 200 == 199:
            time.sleep(0.05)  # let the gateway keep up rather than lose them to the socket buffer
    u.close()
    print(f"random datagrams at the DTLS port: {sent}")


def slow_handshakes(host, port):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    conns = []
    for i in range(1000):
        s = socket.create_connection((host, port), timeout=20)
        if i % 2:
            s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a client hello, never the rest
        conns.append(s)
    print(f"connections that never finish the TLS handshake: {len(conns)} open")
    sys.stdout.flush()
    # Held open until the caller's login check is done and it closes stdin.
    sys.stdin.read()
    for s in conns:
        s.close()


def handshake_flood(host, port):
    """Connections from several source addresses (FLOOD_SOURCES, comma
    separated) that send the first 4 bytes of a TLS record header and no
    more, FLOOD_CONNECTIONS of them, held until stdin closes."""
    sources = os.environ["FLOOD_SOURCES"].split(",")
    count = int(os.environ.get("FLOOD_CONNECTIONS", "5000"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    conns = []
    deadline = time.monotonic() + 120
    for i in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(20)
        s.bind((sources[i % len(sources)], 0))
        try:
            s.connect((host, port))
            s.sendall(b"\x16\x03\x01\x02")
        except OSError:
            s.close()  # sent away by the gateway already
            continue
        conns.append(s)
    print(f"connections with 4 bytes of a record header: {len(conns)} open")
    sys.stdout.flush()
    sys.stdin.read()
    for s in conns:
        s.close()


BROWSER_GET = b"GET / HTTP/1.1\r\nHost: vpn\r\nUser-Agent: Mozilla/5.0\r\n\r\n"


def home_page_whole(host, port):
    """GET / read to its end; prints the body's length."""
    s = tls(host, port)
    s.sendall(BROWSER_GET)
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(65536)
        if not b:
            break
        got += b
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        b = s.recv(65536)
        if not b:
            break
        body += b
    s.close()
    expect_status("home page", head, 200)
    print(f"home page: {len(body)} bytes")
    if len(body) != length:
        sys.exit(1)


def slow_home_readers(host, port):
    """READERS connections from FLOOD_SOURCES (comma separated) through a
    4 KiB receive buffer: all finish their TLS handshake, then, after a line
    on stdin, each sends GET / and reads 32 bytes of the answer every two
    seconds until stdin closes."""
    sources = os.environ["FLOOD_SOURCES"].split(",")
    count = int(os.environ.get("READERS", "1000"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conns = []
    deadline = time.monotonic() + 240
    for i in range(count):
        if time.monotonic() > deadline:
            break
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(20)
        raw.bind((sources[i % len(sources)], 0))
        try:
            raw.connect((host, port))
            conns.append(ctx.wrap_socket(raw, server_hostname="vpn.test"))
        except OSError as e:
            print(f"reader {i}: {e}")
            raw.close()
    print(f"home page readers: {len(conns)} connected")
    sys.stdout.flush()
    if len(conns) < count:
        sys.exit(1)
    sys.stdin.readline()
    # All ask before any reads, as a crowd does: no connection waits idle
    # behind the others' answers.
    for i, s in enumerate(conns):
        try:
            s.sendall(BROWSER_GET)
        except OSError as e:
            print(f"reader {i}: {e}")
            sys.exit(1)
    for i, s in enumerate(conns):
        try:
            first = s.recv(32)
        except OSError as e:
            print(f"reader {i}: {e}")
            sys.exit(1)
        if status_of(first) != 200:
            print(f"reader {i}: answered {first!r}")
            sys.exit(1)
    print(f"slow readers of the home page: {len(conns)} open")
    sys.stdout.flush()
    stop = []
    threading.Thread(target=lambda: (sys.stdin.read(), stop.append(1)), daemon=True).start()
    for s in conns:
        s.settimeout(0)
    read = 0
    while not stop:
        for s in conns:
            try:
                read += len(s.recv(32))
            except OSError:
                pass  # nothing yet, or closed
        time.sleep(2)
    for s in conns:
        s.close()
    print(f"slow readers: {read} bytes read in all")


CASES = {
    "long-line": lambda h, p: long_line(h, p),
    "long-line-plain": lambda h, p: long_line(h, p, plain=True),
    "header-block": header_block,
    "big-body": big_body,
    "random-after-tls": random_after_tls,
    "dtls-datagrams": dtls_datagrams,
    "slow-handshakes": slow_handshakes,
    "handshake-flood": handshake_flood,
    "home-page-whole": home_page_whole,
    "slow-home-readers": slow_home_readers,
}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
