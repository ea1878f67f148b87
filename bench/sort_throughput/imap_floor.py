#!/usr/bin/python3
"""The bare protocol floor of sorting one INBOX: the IMAP commands the worker
sends, and nothing else (no classification, no database).

Usage: imap_floor.py --port N --user U --password P --cafile ca.pem
                     [--batch 50] [--users-file users.txt --threads N] [--model-ms 0]

Once per account: LIST, CREATE of the seven category folders. Per batch:
EXAMINE INBOX, UID SEARCH UID start:4294967295, UID FETCH of the batch's
UIDs (ENVELOPE INTERNALDATE FLAGS BODY.PEEK[]), then SELECT INBOX before its
first move. Per message: UID MOVE into a category folder (round robin): the
worker's session knows INBOX is open read-write and the folders exist.
With --model-ms each message first waits that long, as a client that asks
the model about one message after another would.
Prints one JSON line: {"messages": n, "seconds": s}.
"""
import argparse
import json
import ssl
import sys
import threading
import time
import imaplib

LABELS = ["Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"]


def sort_account(port, user, password, cafile, batch, model_ms=0):
    ctx = ssl.create_default_context(cafile=cafile)
    c = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
    c.login(user, password)
    _, listed = c.list('""', "*")
    have = {line.decode().rsplit(" ", 1)[-1].strip('"') for line in listed if line}
    for label in LABELS:
        if label not in have:
            c.create(label)
    start = 1
    moved = 0
    while True:
        c.select("INBOX", readonly=True)
        _, data = c.uid("SEARCH", "UID %d:4294967295" % start)
        uids = [int(u) for u in data[0].split()]
        if not uids:
            break
        uids = uids[:batch]
        c.uid("FETCH", ",".join(map(str, uids)), "(ENVELOPE INTERNALDATE FLAGS BODY.PEEK[])")
        c.select("INBOX")
        for uid in uids:
            if model_ms:
                time.sleep(model_ms / 1000)
            c.uid("MOVE", str(uid), LABELS[moved % len(LABELS)])
            moved += 1
        start = max(uids) + 1
    c.logout()
    return moved


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--users-file", help="lines of 'user password', sorted in parallel")
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--batch", type=int, default=50)
    ap.add_argument("--model-ms", type=int, default=0, help="the model's answer time, waited before each move")
    args = ap.parse_args()

    accounts = []
    if args.users_file:
        with open(args.users_file) as f:
            accounts = [tuple(line.split()) for line in f if line.strip()]
    else:
        accounts = [(args.user, args.password)]

    totals = []
    lock = threading.Lock()

    def run(user, password):
        n = sort_account(args.port, user, password, args.cafile, args.batch, args.model_ms)
        with lock:
            totals.append(n)

    began = time.monotonic()
    threads = [threading.Thread(target=run, args=a) for a in accounts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - began
    print(json.dumps({"messages": sum(totals), "seconds": seconds}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
