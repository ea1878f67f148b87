#!/usr/bin/python3
"""A plain IMAP client doing the work of one IDLE-started run, as the floor
of the idle latency: one session idles on INBOX (EXAMINE); on EXISTS it
ends IDLE and a second session does what a worker run sends: LOGIN, LIST,
LSUB, EXAMINE INBOX, UID SEARCH UID n:*, UID FETCH (ENVELOPE INTERNALDATE
FLAGS BODY.PEEK[]), SELECT INBOX, UID MOVE to the target folder, LOGOUT.
Then it idles again. Prints "ready" once idling, "exists <ns>" as new mail is
reported and, with --renew-ms, "renewed <ns>" after each renewal
(CLOCK_MONOTONIC); runs until killed.

Usage: plain_client.py --port N --user U --password P --cafile ca.pem --folder F
"""
import argparse
import re
import socket
import ssl
import sys
import time


class Conn:
    def __init__(self, port, ctx):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s = ctx.wrap_socket(raw, server_hostname="localhost")
        self.buf = b""
        self.n = 0
        self.line()  # greeting

    def fill(self, timeout=None):
        # False when nothing came within the timeout (no byte is lost).
        self.s.settimeout(timeout)
        try:
            data = self.s.recv(65536)
        except socket.timeout:
            return False
        finally:
            self.s.settimeout(None)
        if not data:
            raise EOFError("connection closed")
        self.buf += data
        return True

    def raw_line(self, timeout=None):
        while b"\r\n" not in self.buf:
            if not self.fill(timeout):
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def line(self, timeout=None):
        data = self.raw_line(timeout)
        if data is None:
            return None
        # A literal: its bytes and the rest of the line.
        m = re.search(rb"\{(\d+)\}\r\n$", data)
        while m:
            size = int(m.group(1))
            while len(self.buf) < size:
                self.fill()
            data += self.buf[:size]
            self.buf = self.buf[size:]
            more = self.raw_line()
            data += more
            m = re.search(rb"\{(\d+)\}\r\n$", more)
        return data

    def send(self, text):
        self.s.sendall(text.encode() + b"\r\n")

    def cmd(self, text):
        self.n += 1
        tag = "a%d" % self.n
        self.send("%s %s" % (tag, text))
        out = []
        while True:
            l = self.line()
            if l.startswith(tag.encode() + b" "):
                if not l.split()[1] == b"OK":
                    raise RuntimeError("%s: %r" % (text, l))
                return out
            out.append(l)


def run_once(port, ctx, user, password, folder, start):
    c = Conn(port, ctx)
    c.cmd('LOGIN "%s" "%s"' % (user, password))
    c.cmd('LIST "" "*"')
    c.cmd('LSUB "" "*"')
    c.cmd("EXAMINE INBOX")
    found = c.cmd("UID SEARCH UID %d:4294967295" % start)
    uids = []
    for l in found:
        if l.startswith(b"* SEARCH"):
            uids += [int(u) for u in l.split()[2:]]
    uids = [u for u in uids if u >= start]
    if uids:
        c.cmd("UID FETCH %s (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])" % ",".join(map(str, uids)))
        c.cmd("SELECT INBOX")
        for u in uids:
            c.cmd("UID MOVE %d %s" % (u, folder))
    c.send("z LOGOUT")
    c.s.close()
    return max(uids) + 1 if uids else start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--renew-ms", type=int, default=0, help="DONE and IDLE again after this long quiet")
    args = ap.parse_args()
    ctx = ssl.create_default_context(cafile=args.cafile)

    idle = Conn(args.port, ctx)
    idle.cmd('LOGIN "%s" "%s"' % (args.user, args.password))
    exists = 0
    for l in idle.cmd("EXAMINE INBOX"):
        m = re.match(rb"\* (\d+) EXISTS", l)
        if m:
            exists = int(m.group(1))
    start = 1
    renew = args.renew_ms / 1000.0 if args.renew_ms else None

    def count(l):
        nonlocal exists
        m = re.match(rb"\* (\d+) (EXISTS|EXPUNGE)", l)
        if not m:
            return False
        if m.group(2) == b"EXPUNGE":
            exists -= 1
            return False
        grew = int(m.group(1)) > exists
        exists = int(m.group(1))
        if grew:
            print("exists %d" % time.monotonic_ns(), flush=True)
        return grew

    def idle_start():
        idle.n += 1
        tag = "i%d" % idle.n
        idle.send("%s IDLE" % tag)
        while True:
            l = idle.line()
            if l.startswith(b"+"):
                return tag
            count(l)

    def idle_done(tag):
        grew = False
        idle.send("DONE")
        while True:
            l = idle.line()
            grew = count(l) or grew
            if l.startswith(tag.encode() + b" "):
                return grew

    tag = idle_start()
    print("ready", flush=True)
    while True:
        l = idle.line(renew)
        if l is None:
            # Renewal: DONE, then IDLE again at once.
            if idle_done(tag):
                start = run_once(args.port, ctx, args.user, args.password, args.folder, start)
            tag = idle_start()
            print("renewed %d" % time.monotonic_ns(), flush=True)
            continue
        if not count(l):
            continue
        idle_done(tag)
        start = run_once(args.port, ctx, args.user, args.password, args.folder, start)
        tag = idle_start()


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
