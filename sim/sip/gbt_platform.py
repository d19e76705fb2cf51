#!/usr/bin/env python3
"""The GB/T 28181 platform of the simulated camera, for sim/sip/peer.sh gbt.

Listens at 127.0.0.2:5060 (shared with the camera's own port 5060 on all
addresses), registers the camera with a digest challenge, answers its
keep-alives and alarms, asks the catalog and the device information, calls
the first channel the catalog lists and hands the MPEG program stream to
ffplay, checking that its RTP carries the SSRC the call offered.
"""
import hashlib
import os
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

PLATFORM, PORT, RTP_PORT = "127.0.0.2", 5060, 40000
PLATFORM_ID = "34020000002000000001"
HOLD_SECONDS = 150    # two calls held this long (--two-calls): longer than a pushed stream's liveness
REALM = "3402000000"
SSRC = "0100000001"   # y= of the call: live (0), then the platform's domain and stream number


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse(data):
    head, _, body = data.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return lines[0], headers, body


def digest_fields(value):
    fields = {}
    for part in value[len("Digest"):].split(","):
        name, _, v = part.strip().partition("=")
        fields[name] = v.strip('"')
    return fields


class Platform:
    def __init__(self, root, two_calls=False):
        db = sqlite3.connect(os.path.join(root, "usr/local/orvix/vuzedi.db"), timeout=10)
        self.device, self.password = db.execute("select UserID, Password from SIP").fetchone()
        db.close()
        self.root = root
        self.camera = ("127.0.0.1", PORT)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((PLATFORM, PORT))
        self.nonce = secrets.token_hex(8)
        self.registered = False
        self.sn = 0
        self.invite = None
        self.calls = 0
        self.channels = []
        self.callee = None
        # Two calls to one channel, 5 s apart, held without RTCP.
        self.two_calls = two_calls
        self.invites = {}
        self.ended = []

    def send(self, text):
        self.sock.sendto(text.encode(), self.camera)

    def respond(self, headers, status, extra=""):
        self.send(f"SIP/2.0 {status}\r\nVia: {headers.get('via', '')}\r\nFrom: {headers.get('from', '')}\r\n"
                  f"To: {headers.get('to', '')};tag=pf\r\nCall-ID: {headers.get('call-id', '')}\r\n"
                  f"CSeq: {headers.get('cseq', '')}\r\n{extra}Content-Length: 0\r\n\r\n")

    def request(self, method, call_id, body, content_type, cseq=1, callee=None):
        callee = callee or self.device
        self.send(f"{method} sip:{callee}@127.0.0.1:{PORT} SIP/2.0\r\n"
                  f"Via: SIP/2.0/UDP {PLATFORM}:{PORT};branch=z9hG4bK{secrets.token_hex(6)}\r\n"
                  f"From: <sip:{PLATFORM_ID}@{PLATFORM}>;tag=pf{call_id}\r\nTo: <sip:{callee}@127.0.0.1>\r\n"
                  f"Call-ID: {call_id}@{PLATFORM}\r\nCSeq: {cseq} {method}\r\n"
                  f"Contact: <sip:{PLATFORM_ID}@{PLATFORM}:{PORT}>\r\nMax-Forwards: 70\r\n"
                  f"Content-Type: {content_type}\r\nContent-Length: {len(body.encode())}\r\n\r\n{body}")

    def query(self, cmd_type):
        self.sn += 1
        body = (f"<?xml version=\"1.0\"?>\r\n<Query>\r\n<CmdType>{cmd_type}</CmdType>\r\n<SN>{self.sn}</SN>\r\n"
                f"<DeviceID>{self.device}</DeviceID>\r\n</Query>\r\n")
        self.request("MESSAGE", f"q{self.sn}", body, "Application/MANSCDP+xml")

    def call(self):
        self.calls += 1
        sdp = (f"v=0\r\no={PLATFORM_ID} 0 0 IN IP4 {PLATFORM}\r\ns=Play\r\nc=IN IP4 {PLATFORM}\r\nt=0 0\r\n"
               f"m=video {RTP_PORT} RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
               f"a=rtpmap:98 H264/90000\r\ny={SSRC}\r\n")
        self.request("INVITE", f"play{self.calls}", sdp, "application/sdp", callee=self.callee)
        print("platform: calling %s (PS on RTP to %s:%d, y=%s)" % (self.callee, PLATFORM, RTP_PORT, SSRC), flush=True)

    def on_catalog(self, body):
        """Takes the channels of one catalog answer; calls the first once all have come."""
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            return
        if root.findtext("CmdType") != "Catalog":
            return
        for item in root.iter("Item"):
            channel = item.findtext("DeviceID")
            self.channels.append(channel)
            print(f"platform: the catalog lists channel {channel} \"{item.findtext('Name')}\", "
                  f"status {item.findtext('Status')}", flush=True)
        total = int(root.findtext("SumNum") or 0)
        if len(self.channels) < total or self.callee:
            return
        if self.channels:
            self.callee = self.channels[0]
        else:
            self.callee = self.device
            print("platform: the catalog lists no channel; calling the device itself", flush=True)
        threading.Timer(1.0, self.call).start()
        if self.two_calls:
            threading.Timer(6.0, self.call).start()
            threading.Timer(6.0 + HOLD_SECONDS, self.report).start()

    def report(self):
        """After both calls were held for HOLD_SECONDS: which the camera ended."""
        if self.ended:
            print(f"platform: FAILED: the camera ended {', '.join(self.ended)} while both calls were held "
                  "(keep-alives answered, no RTCP)", flush=True)
        else:
            print(f"platform: both calls held for {HOLD_SECONDS} s without RTCP; the camera ended neither",
                  flush=True)

    def on_register(self, headers):
        auth = headers.get("authorization", "")
        if not auth:
            self.respond(headers, "401 Unauthorized",
                         f'WWW-Authenticate: Digest realm="{REALM}", nonce="{self.nonce}", algorithm=MD5\r\n')
            return
        f = digest_fields(auth)
        ha1 = md5(f"{f.get('username')}:{REALM}:{self.password}")
        ha2 = md5(f"REGISTER:{f.get('uri')}")
        if f.get("qop"):
            expected = md5(f"{ha1}:{self.nonce}:{f.get('nc')}:{f.get('cnonce')}:{f.get('qop')}:{ha2}")
        else:
            expected = md5(f"{ha1}:{self.nonce}:{ha2}")
        if f.get("username") != self.device or f.get("response") != expected:
            print("platform: registration refused (wrong device ID or password)", flush=True)
            self.respond(headers, "403 Forbidden")
            return
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000")
        self.respond(headers, "200 OK", f"Date: {now}\r\nExpires: 3600\r\n")
        if not self.registered:
            self.registered = True
            print(f"platform: camera {self.device} registered", flush=True)
            self.query("Catalog")
            self.query("DeviceInfo")

    def run(self):
        print(f"platform: {PLATFORM}:{PORT}, waiting for device {self.device} (Ctrl-C ends)", flush=True)
        while True:
            data, _ = self.sock.recvfrom(65536)
            start, headers, body = parse(data.decode("utf-8", "replace"))
            if start.startswith("REGISTER "):
                self.on_register(headers)
            elif start.startswith("MESSAGE "):
                self.respond(headers, "200 OK")
                print("platform: the camera says:\n" + body.strip(), flush=True)
                self.on_catalog(body)
            elif start.startswith("BYE "):
                self.respond(headers, "200 OK")
                self.ended.append(headers.get("call-id", ""))
                print(f"platform: the camera hung up {headers.get('call-id', '')}", flush=True)
            elif start.startswith("SIP/2.0 200") and headers.get("cseq", "").endswith("INVITE"):
                self.invite = headers
                self.invites[headers.get("call-id")] = headers
                self.send(f"ACK sip:{self.callee}@127.0.0.1:{PORT} SIP/2.0\r\n"
                          f"Via: SIP/2.0/UDP {PLATFORM}:{PORT};branch=z9hG4bK{secrets.token_hex(6)}\r\n"
                          f"From: {headers.get('from')}\r\nTo: {headers.get('to')}\r\n"
                          f"Call-ID: {headers.get('call-id')}\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                          f"Content-Length: 0\r\n\r\n")
                print("platform: the camera answered:\n" + body.strip(), flush=True)
            elif start.startswith("SIP/2.0 ") and not start.startswith("SIP/2.0 1"):
                if not start.startswith("SIP/2.0 200"):
                    print(f"platform: {start} to {headers.get('cseq', '')}", flush=True)
                    # A camera whose stream has not started yet is called again.
                    if headers.get("cseq", "").endswith("INVITE") and self.calls < 10:
                        threading.Timer(3.0, self.call).start()
            elif not start.startswith("SIP/2.0 "):
                self.respond(headers, "405 Method Not Allowed")

    def hang_up(self):
        for h in self.invites.values():
            self.send(f"BYE sip:{self.callee}@127.0.0.1:{PORT} SIP/2.0\r\n"
                      f"Via: SIP/2.0/UDP {PLATFORM}:{PORT};branch=z9hG4bK{secrets.token_hex(6)}\r\n"
                      f"From: {h.get('from')}\r\nTo: {h.get('to')}\r\nCall-ID: {h.get('call-id')}\r\n"
                      f"CSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n")


def receive_media(root):
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind((PLATFORM, RTP_PORT))
    if shutil.which("ffplay") and os.environ.get("DISPLAY"):
        player = subprocess.Popen(["ffplay", "-loglevel", "error", "-f", "mpeg", "-i", "-"], stdin=subprocess.PIPE)
        out = player.stdin
        print("platform: the program stream goes to ffplay", flush=True)
    else:
        path = os.path.join(root, "tmp/gbt_call.ps")
        out = open(path, "wb")
        print(f"platform: no display for ffplay; the program stream goes to {path} "
              f"(ffprobe -f mpeg {path})", flush=True)
    ssrc_said = False
    while True:
        packet = rtp.recv(65536)
        if len(packet) < 12 or packet[0] >> 6 != 2:
            continue
        if not ssrc_said:
            ssrc_said = True
            ssrc = int.from_bytes(packet[8:12], "big")
            verdict = "the offer's" if ssrc == int(SSRC) else "not the offer's"
            print(f"platform: the call's RTP carries SSRC {ssrc}, {verdict} (y={SSRC})", flush=True)
        start = 12 + 4 * (packet[0] & 0x0F)
        if packet[0] & 0x10 and len(packet) >= start + 4:
            start += 4 + 4 * int.from_bytes(packet[start + 2:start + 4], "big")
        try:
            out.write(packet[start:])
            out.flush()
        except (BrokenPipeError, ValueError):
            return


def main():
    args = [a for a in sys.argv[1:] if a != "--two-calls"]
    platform = Platform(args[0] if args else "simroot", "--two-calls" in sys.argv[1:])
    threading.Thread(target=receive_media, args=(platform.root,), daemon=True).start()
    try:
        platform.run()
    except KeyboardInterrupt:
        platform.hang_up()


if __name__ == "__main__":
    main()
