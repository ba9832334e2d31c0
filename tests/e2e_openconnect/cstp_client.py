#!/usr/bin/env python3
"""The e2e test's own CSTP client, for what openconnect does not show: the
tunnel answer's head as sent, frames merged or split across writes, bytes
sent right behind the CONNECT head, oversize frames, DPD answers, spoofed
sources, and the cookie after a disconnect frame.

    cstp_client.py HOST PORT head USER PASSWORD   -> checks the tunnel head
    cstp_client.py HOST PORT frames USER PASSWORD -> checks the framing
    cstp_client.py HOST PORT timeouts USER PASSWORD -> the read deadline and idle timeout
    cstp_client.py HOST PORT own USER PASSWORD    -> the own client's tunnel route
Prints one line per failed check and exits 1 on any."""
import re
import socket
import ssl
import struct
import sys
import time

HOST, PORT, MODE, USER, PASSWORD = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
UA = "OpenConnect-e2e-client"
FAILED = []


def check(ok, what):
    if not ok:
        FAILED.append(what)
        print("FAIL:", what)


def tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection((HOST, PORT), timeout=5))


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    fields = [tuple(line.split(": ", 1)) for line in lines[1:] if line]
    return status, fields, rest


def login():
    body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\">"
            f"<auth><username>{USER}</username><password>{PASSWORD}</password></auth></config-auth>").encode()
    s = tls()
    s.sendall(f"POST / HTTP/1.1\r\nHost: {HOST}\r\nUser-Agent: {UA}\r\nX-Aggregate-Auth: 1\r\n"
              f"X-Transcend-Version: 1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
    status, fields, rest = read_head(s)
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    s.close()
    m = re.search(rb"<session-token>([^<]+)</session-token>", rest)
    if status != 200 or not m:
        print("FAIL: login of", USER, status, rest[:200])
        sys.exit(1)
    return m.group(1).decode()


def connect(cookie, behind=b"", path="/CSCOSSLC/tunnel", extra=""):
    s = tls()
    s.sendall(f"CONNECT {path} HTTP/1.1\r\nHost: {HOST}\r\nUser-Agent: {UA}\r\n"
              f"Cookie: webvpn={cookie}\r\nX-CSTP-MTU: 1300\r\nX-CSTP-Base-MTU: 1500\r\n{extra}\r\n".encode()
              + behind)
    status, fields, rest = read_head(s)
    return s, status, fields, rest


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def echo(src, dst, seq, size=32):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x7E57, seq) + bytes(size)
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + icmp


def frame(payload, ftype=0):
    return b"STF\x01" + struct.pack("!H", len(payload)) + bytes([ftype, 0]) + payload


class Frames:
    def __init__(self, sock, rest):
        self.sock, self.buf = sock, rest

    def collect(self, seconds):
        """Frames received within `seconds`: (type, payload) pairs."""
        out, end = [], time.time() + seconds
        while time.time() < end:
            self.sock.settimeout(max(0.05, end - time.time()))
            try:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            except (socket.timeout, ssl.SSLWantReadError):
                pass
            while len(self.buf) >= 8 and len(self.buf) >= 8 + struct.unpack("!H", self.buf[4:6])[0]:
                n = struct.unpack("!H", self.buf[4:6])[0]
                out.append((self.buf[6], bytes(self.buf[:8 + n])))
                self.buf = self.buf[8 + n:]
        return out


def replies(frames):
    """Sequence numbers of ICMP echo replies among data frames."""
    seqs = []
    for ftype, raw in frames:
        pkt = raw[8:]
        if ftype == 0 and len(pkt) >= 28 and pkt[9] == 1 and pkt[20] == 0:
            seqs.append(struct.unpack("!H", pkt[26:28])[0])
    return seqs


def head_mode():
    cookie = login()
    s, status, fields, _ = connect(cookie)
    s.close()
    names = [n for n, _ in fields]
    check(status == 200, f"tunnel answer status {status}")
    check(names == sorted(names, key=lambda n: n.encode()), f"header lines not in byte order: {names}")
    for absent in ("Content-Length", "Transfer-Encoding", "Content-Type"):
        check(absent not in names, f"{absent} in the tunnel answer")
    values = {}
    for n, v in fields:
        values.setdefault(n, []).append(v)
    expect = {
        "X-CSTP-DNS": ["203.0.113.53", "203.0.113.54"],
        "X-CSTP-Split-Include": ["203.0.113.0/255.255.255.0"],
        "X-CSTP-Split-Exclude": ["203.0.113.128/255.255.255.128"],
        "X-CSTP-MTU": ["1300"], "X-DTLS-MTU": ["1300"], "X-CSTP-Base-MTU": ["1500"],
        "X-CSTP-DPD": ["30"], "X-CSTP-Keepalive": ["20"], "X-DTLS-Port": ["8560"],
        "X-CSTP-Netmask": ["255.255.255.0"], "Server": ["tarnvale-vpn 0.0.1"],
        "X-DTLS12-CipherSuite": ["ECDHE-RSA-AES128-GCM-SHA256"],
    }
    for n, v in expect.items():
        check(values.get(n) == v, f"{n}: expected {v}, got {values.get(n)}")
    check(re.fullmatch(r"[0-9a-f]{64}", values.get("X-DTLS-Session-ID", [""])[0]) is not None,
          "X-DTLS-Session-ID is not 64 hex characters")
    xml = values.get("X-CSTP-Post-Auth-XML", [""])[0]
    check("<dynamic-split-include-domains><![CDATA[intra.example.com]]></dynamic-split-include-domains>" in xml
          and xml.startswith("<?xml"), f"post-auth XML: {xml}")
    check("X-Xss-Protection" in names and "X-Aggregate-Auth" in names, "security headers missing")


def frames_mode():
    cookie = login()
    gw = "192.0.2.1"
    # The first frame goes in the same write as the CONNECT head.
    s, status, fields, rest = connect(cookie)
    s.close()
    check(status == 200, f"tunnel answer status {status}")
    me = dict(fields).get("X-CSTP-Address", "")
    # Address known: reconnect with the frame behind the head this time.
    s, status, fields, rest = connect(cookie, frame(echo(me, gw, 1)))
    check(status == 200 and dict(fields).get("X-CSTP-Address") == me, "reconnect with the same cookie")
    f = Frames(s, rest)
    time.sleep(0.3)  # the TUN device is addressed by now
    check(replies(f.collect(1.5)) == [1], "frame sent behind the CONNECT head")

    s.sendall(frame(echo(me, gw, 2)) + frame(echo(me, gw, 3)))
    check(sorted(replies(f.collect(1.0))) == [2, 3], "two frames in one write")

    whole = frame(echo(me, gw, 4, 200))
    s.sendall(whole[:5])
    time.sleep(0.2)
    s.sendall(whole[5:100])
    time.sleep(0.2)
    s.sendall(whole[100:])
    check(replies(f.collect(1.0)) == [4], "one frame split over three writes")

    big = b"STF\x01" + struct.pack("!H", 2041) + b"\x00\x00" + bytes(2041)
    s.sendall(big + frame(echo(me, gw, 5)))
    check(replies(f.collect(1.0)) == [5], "oversize frame skipped, the next one read")

    s.sendall(frame(b"", 3))
    got = f.collect(1.0)
    check([raw for t, raw in got if t == 4] == [b"STF\x01\x00\x00\x04\x00"], f"DPD answer: {got}")

    s.sendall(frame(echo("192.0.2.99", gw, 6)) + frame(echo(me, gw, 7)))
    check(replies(f.collect(1.0)) == [7], "a spoofed source is dropped, the tunnel goes on")

    s.sendall(frame(b"", 5))
    f.collect(1.0)
    s.close()
    s2, status, _, _ = connect(cookie)
    s2.close()
    check(status == 401, f"cookie after a disconnect frame: {status}")


def closed_within(sock, seconds):
    """Seconds until the gateway closes the stream, or None."""
    start = time.time()
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.time() - start


def timeouts_mode():
    """Needs a gateway with VPN_DPD=3 and VPN_IDLE_TIMEOUT=2."""
    cookie = login()
    s, status, fields, _ = connect(cookie)
    check(status == 200 and dict(fields).get("X-CSTP-DPD") == "3", f"tunnel with DPD 3: {status} {fields}")
    took = closed_within(s, 20)
    check(took is not None and 6 <= took <= 15, f"a silent client is dropped after DPD + 5 s, took {took}")
    s.close()
    s, status, _, _ = connect(cookie)
    check(status == 200, f"the session outlives a dropped tunnel: {status}")
    time.sleep(4)  # past the idle time also on the gateway's coarse one-second clock
    s.sendall(frame(b"", 7))
    took = closed_within(s, 5)
    check(took is not None, "a keepalive after the idle time ends the tunnel")
    s.close()
    s, status, _, _ = connect(cookie)
    s.close()
    check(status == 401, f"the idle timeout removed the session: {status}")


def own_mode():
    # A session from the password login opens its tunnel on either route;
    # the answer follows the route, and a mobile own client keeps the post-auth XML.
    cookie = login()
    cases = [
        ("/api/v1/vpn/tunnel", "X-Cstp-License: mobile\r\n", "false", "true", "*", True),
        ("/CSCOSSLC/tunnel", "", "true", "false", None, True),
        ("/CSCOSSLC/tunnel", "X-Cstp-License: mobile\r\n", "true", "false", None, False),
    ]
    for path, extra, bypass, tcp_keepalive, cors, post_auth in cases:
        s, status, fields, _ = connect(cookie, path=path, extra=extra)
        s.close()
        time.sleep(0.3)  # the dropped tunnel ends before the next one opens
        values = dict(fields)
        names = [n for n, _ in fields]
        what = f"{path} {extra.strip()}"
        check(status == 200, f"{what}: status {status}")
        check(names == sorted(names, key=lambda n: n.encode()), f"{what}: header lines not in byte order")
        check(values.get("X-CSTP-Client-Bypass-Protocol") == bypass, f"{what}: bypass {values.get('X-CSTP-Client-Bypass-Protocol')}")
        check(values.get("X-CSTP-TCP-Keepalive") == tcp_keepalive, f"{what}: TCP keepalive {values.get('X-CSTP-TCP-Keepalive')}")
        check(values.get("Access-Control-Allow-Origin") == cors, f"{what}: cross-origin {values.get('Access-Control-Allow-Origin')}")
        check(("X-CSTP-Post-Auth-XML" in values) == post_auth, f"{what}: post-auth XML present {not post_auth}")


{"head": head_mode, "frames": frames_mode, "timeouts": timeouts_mode, "own": own_mode}[MODE]()
sys.exit(1 if FAILED else 0)
