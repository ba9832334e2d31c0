#!/usr/bin/env python3
"""A tunnel client that sends DPD requests and does not read the answers,
driven by its caller one step per line on standard input.

    dpd_flood.py HOST PORT USER PASSWORD MEGABYTES [FILLERS]

Opens the flooding tunnel, then FILLERS idle tunnels of the same account (one
login each, a DPD request every 10 s, never read), prints "ready" and then
acts on each line it reads:
  flood  sends up to MEGABYTES of DPD requests and reads nothing; stops once
         all are sent or the gateway has taken nothing for 3 s; prints
         "took N of M request bytes (all|stalled)"
  read   reads the answers while it sends the rest; prints "answers N of M"
         and exits 1 unless every request has its answer within 240 s
  slow K sends K KiB of requests, then reads the answers as they come and
         sends one more request every 5 s, as a client on a slow link does;
         prints "answers N of M in S s" and exits 1 unless every request has
         its answer within 240 s
  close  closes every tunnel and ends
Every wait is bounded.
"""
import re
import select
import socket
import ssl
import sys
import threading
import time

HOST, PORT, USER, PASSWORD = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
TOTAL = int(sys.argv[5]) * 1024 * 1024
FILLERS = int(sys.argv[6]) if len(sys.argv) > 6 else 0
UA = "OpenConnect-e2e-backpressure"
DPD = b"STF\x01\x00\x00\x03\x00"
ANSWER = b"STF\x01\x00\x00\x04\x00"
CHUNK = DPD * 2048  # 16 KiB of requests, one TLS record
STALL = 3.0


def die(why):
    print("FAIL:", why, flush=True)
    sys.exit(1)


def context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def login():
    body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\">"
            f"<auth><username>{USER}</username><password>{PASSWORD}</password></auth></config-auth>").encode()
    s = context().wrap_socket(socket.create_connection((HOST, PORT), timeout=20), server_hostname="vpn.test")
    s.sendall(f"POST / HTTP/1.1\r\nHost: {HOST}\r\nUser-Agent: {UA}\r\nX-Aggregate-Auth: 1\r\n"
              f"X-Transcend-Version: 1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
    answer = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    s.close()
    m = re.search(rb"<session-token>([^<]+)</session-token>", answer)
    if not m:
        die(f"login of {USER}: {answer[:200]!r}")
    return m.group(1).decode()


def connect_request(cookie):
    return (f"CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: {HOST}\r\nUser-Agent: {UA}\r\n"
            f"Cookie: webvpn={cookie}\r\nX-CSTP-MTU: 1300\r\nX-CSTP-Base-MTU: 1500\r\n\r\n").encode()


def filler():
    s = context().wrap_socket(socket.create_connection((HOST, PORT), timeout=20), server_hostname="vpn.test")
    s.sendall(connect_request(login()))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            die("an idle tunnel was refused")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        die(f"an idle tunnel was refused: {head[:100]!r}")
    return s


class Flood:
    """The flooding tunnel: TLS in memory over a socket of its own, so that
    what is sent and what is read are each the caller's choice."""

    def __init__(self):
        cookie = login()
        self.sock = socket.create_connection((HOST, PORT), timeout=20)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context().wrap_bio(self.inc, self.out, server_hostname="vpn.test")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.out.read())
                self.receive()
        self.tls.write(connect_request(cookie))
        self.sock.sendall(self.out.read())
        head = b""
        while b"\r\n\r\n" not in head:
            self.receive()
            head += self.plain()
        if not head.startswith(b"HTTP/1.1 200"):
            die(f"tunnel refused: {head[:100]!r}")
        self.buf = head.partition(b"\r\n\r\n")[2]
        self.sock.setblocking(False)
        self.pending = b""  # ciphertext the socket has not taken yet
        self.offered = 0    # request bytes handed to TLS
        self.total = TOTAL  # request bytes to send
        self.answers = 0

    def receive(self):
        data = self.sock.recv(1 << 20)
        if not data:
            die("the gateway closed the tunnel")
        self.inc.write(data)

    def plain(self):
        got = b""
        while True:
            try:
                p = self.tls.read(4096)
            except ssl.SSLWantReadError:
                return got
            if not p:
                die("the gateway closed the TLS connection")
            got += p

    def count(self):
        while True:
            try:
                p = self.tls.read(4096)
            except ssl.SSLWantReadError:
                break
            if not p:
                die("the gateway closed the TLS connection")
            if p == ANSWER and not self.buf:
                self.answers += 1
                continue
            self.buf += p
            while len(self.buf) >= 8 and len(self.buf) >= 8 + int.from_bytes(self.buf[4:6], "big"):
                n = int.from_bytes(self.buf[4:6], "big")
                self.answers += self.buf[6] == 4
                self.buf = self.buf[8 + n:]

    def sent(self):
        return self.offered - (len(CHUNK) if self.pending else 0)

    def step(self, reading, wait):
        """Hands on the next record if the last one went out, waits up to
        `wait` for the socket; True when it took bytes."""
        if not self.pending and self.offered < self.total:
            n = min(len(CHUNK), self.total - self.offered)
            self.tls.write(CHUNK[:n])
            self.offered += n
            self.pending = self.out.read()
        r, w, _ = select.select([self.sock] if reading else [], [self.sock] if self.pending else [], [], wait)
        if r:
            self.receive()
            self.count()
        took = False
        if w:
            try:
                k = self.sock.send(self.pending)
            except BlockingIOError:
                k = 0
            self.pending = self.pending[k:]
            took = k > 0
        return took

    def flood(self):
        last = time.monotonic()
        while self.pending or self.offered < self.total:
            if self.step(False, 0.5):
                last = time.monotonic()
            elif time.monotonic() - last > STALL:
                return "stalled"
        return "all"

    def read_all(self):
        want = self.total // len(DPD)
        end = time.monotonic() + 240
        while self.answers < want or self.pending or self.offered < self.total:
            if time.monotonic() > end:
                die(f"answers {self.answers} of {want} after 240 s, {self.sent()} of {self.total} request bytes sent")
            self.step(True, 1.0)
        return want

    def slow(self, kib):
        self.total = kib * 1024
        start = time.monotonic()
        later = start + 5
        while self.pending or self.offered < self.total:
            if time.monotonic() > start + 60:
                die(f"the gateway took only {self.sent()} of {self.total} request bytes")
            self.step(True, 0.5)
        while self.answers < self.total // len(DPD):
            now = time.monotonic()
            if now > start + 240:
                die(f"answers {self.answers} of {self.total // len(DPD)} after 240 s")
            if now >= later:
                self.tls.write(DPD)
                self.pending += self.out.read()
                self.offered += len(DPD)
                self.total += len(DPD)
                later += 5
            self.step(True, 0.5)
        return time.monotonic() - start


def keep_alive(tunnels, stop):
    while not stop.wait(10):
        for s in tunnels:
            try:
                s.sendall(DPD)
            except OSError:
                pass


flood = Flood()
idle = [filler() for _ in range(FILLERS)]
stop = threading.Event()
threading.Thread(target=keep_alive, args=(idle, stop), daemon=True).start()
print(f"ready: 1 flooding tunnel, {len(idle)} idle", flush=True)
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "flood":
        how = flood.flood()
        print(f"took {flood.sent()} of {flood.total} request bytes ({how})", flush=True)
    elif cmd == "read":
        want = flood.read_all()
        print(f"answers {flood.answers} of {want}", flush=True)
    elif cmd.startswith("slow "):
        took = flood.slow(int(cmd.split()[1]))
        print(f"answers {flood.answers} of {flood.total // len(DPD)} in {took:.0f} s", flush=True)
    elif cmd == "close":
        break
stop.set()
flood.sock.close()
for s in idle:
    s.close()
