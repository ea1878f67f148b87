#!/usr/bin/python3
"""A plain IMAP client doing the work of one IDLE-started run, as the floor
of the idle latency: one session idles on INBOX (EXAMINE); on EXISTS it
ends IDLE and a second session does what a worker run sends: LOGIN, LIST,
LSUB, EXAMINE INBOX, UID SEARCH UID n:*, UID FETCH (ENVELOPE INTERNALDATE
FLAGS BODY.PEEK[]), SELECT INBOX, UID MOVE to the target folder, LOGOUT.
Then it idles again. Prints "ready" once idling; runs until killed.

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
        self.f = self.s.makefile("rb")
        self.n = 0
        self.line()  # greeting

    def line(self):
        data = self.f.readline()
        if not data:
            raise EOFError("connection closed")
        # A literal: read its bytes and the rest of the line.
        m = re.search(rb"\{(\d+)\}\r\n$", data)
        while m:
            data += self.f.read(int(m.group(1)))
            more = self.f.readline()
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
    while True:
        idle.n += 1
        tag = "i%d" % idle.n
        idle.send("%s IDLE" % tag)
        if not idle.line().startswith(b"+"):
            raise RuntimeError("no IDLE")
        print("ready", flush=True)
        grew = False
        while not grew:
            m = re.match(rb"\* (\d+) (EXISTS|EXPUNGE)", idle.line())
            if m and m.group(2) == b"EXISTS":
                grew = int(m.group(1)) > exists
                if grew:
                    print("exists %d" % time.monotonic_ns(), flush=True)
                exists = int(m.group(1))
            elif m:
                exists -= 1
        idle.send("DONE")
        while True:
            l = idle.line()
            m = re.match(rb"\* (\d+) (EXISTS|EXPUNGE)", l)
            if m:
                exists = int(m.group(1)) if m.group(2) == b"EXISTS" else exists - 1
            if l.startswith(tag.encode() + b" "):
                break
        start = run_once(args.port, ctx, args.user, args.password, args.folder, start)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
