#!/usr/bin/python3
"""Start-up benchmark for bin/quillet.

Starts the built executable from a throw-away folder with its own
config.yaml (empty database, no SMTP, a free loopback port), and prints
  - the time from process start to the first answered HTTP request, and
  - the resident memory (VmRSS) of the process once it has sat idle.
Each run ends the process with SIGTERM. Not a test: it only prints figures.
With --breakdown it also prints what the last run's resident memory is made
of: each mapped library, the heap, malloc's thread arenas, thread stacks.

Usage: bench/startup/run.py [--binary bin/quillet] [--runs 5] [--idle 2.0] [--breakdown]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CONFIG = """server:
  host: 127.0.0.1
  port: {port}
  session_secret: "{secret}"
database:
  path: data/quillet.db
  auto_migrate: true
smtp:
  host: ""
  port: 0
  username: ""
  password: ""
imap_defaults:
  host: imap.example.com
  port: 993
  tls: true
  batch_size: 10
  poll_interval_minutes: 5
ai:
  model: deepseek-chat
  max_tokens: 100
  temperature: 0.3
  prompt_file: prompts/classify.txt
  api_key: ""
  base_url: http://127.0.0.1:9
worker:
  steady_state_batch_size: 10
  steady_state_interval_minutes: 5
  catch_up_batch_size: 50
  catch_up_cooldown_seconds: 2
folders:
  important: Important
  ecommerce: eCommerce
  notifications: Notifications
  finance: Finance
  social: Social
  spam: Spam
  other: Other
logging:
  level: info
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answered(port):
    """True once GET /login gets any HTTP status line back."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def memory_kib(pid):
    """VmRSS, and of it the anonymous part, and the proportional set size
    (shared library pages divided among the processes that map them)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                fields[key] = int(rest.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                fields["Pss"] = int(line.split()[1])
    return fields


def breakdown_kib(pid):
    """Resident KiB by what is mapped: each file (its code, read-only data
    and relocated data together), [heap], malloc's per-thread arenas (64 MiB
    aligned anonymous regions), thread stacks (the 8 MiB anonymous regions
    behind a guard page), the main stack and other anonymous memory; each
    with its anonymous (private, written) part. And the thread count."""
    rows = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                start, end = (int(x, 16) for x in parts[0].split("-"))
                path = parts[5] if len(parts) > 5 else ""
                if path.startswith("/"):
                    name = os.path.basename(path)
                elif path:
                    name = path
                elif start % (64 << 20) == 0:
                    name = "malloc thread arenas"
                elif end - start == 8 << 20:
                    name = "thread stacks"
                else:
                    name = "other anonymous"
                rows.setdefault(name, [0, 0])
            elif parts[0] == "Rss:":
                rows[name][0] += int(parts[1])
            elif parts[0] == "Anonymous:":
                rows[name][1] += int(parts[1])
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    return rows, threads


def place_binary(binary, bindir):
    # The executable finds config.yaml beside its own resolved path, so it
    # must live in the throw-away folder: a hard link where possible.
    target = os.path.join(bindir, "quillet")
    try:
        os.link(binary, target)
    except OSError:
        shutil.copy2(binary, target)
    return target


def one_run(binary, idle, breakdown=False):
    work = tempfile.mkdtemp(prefix="quillet-startup-")
    try:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        os.makedirs(os.path.join(work, "data"))
        for name in ("web", "prompts"):
            os.symlink(os.path.join(REPO, name), os.path.join(work, name))
        port = free_port()
        config = os.path.join(bindir, "config.yaml")
        with open(config, "w") as f:
            f.write(CONFIG.format(port=port, secret="b" * 48))
        os.chmod(config, 0o600)  # the service refuses a config others can read
        os.chmod(os.path.join(bindir, "config.yaml"), 0o600)
        exe = place_binary(binary, bindir)
        log = open(os.path.join(work, "quillet.log"), "w")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        start = time.monotonic()
        proc = subprocess.Popen([exe], cwd=work, stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            deadline = start + 30
            while not answered(port):
                if proc.poll() is not None or time.monotonic() > deadline:
                    log.flush()
                    with open(log.name) as f:
                        sys.exit(f"quillet did not answer; its log:\n{f.read()}")
                time.sleep(0.002)
            first = time.monotonic() - start
            time.sleep(idle)
            rss = memory_kib(proc.pid)
            if breakdown:
                rss["breakdown"] = breakdown_kib(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
        return first, rss
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(REPO, "bin", "quillet"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=float, default=2.0, help="seconds idle before reading VmRSS")
    ap.add_argument("--breakdown", action="store_true", help="print what the last run's VmRSS is made of")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no executable at {binary}: build it first (scripts/run or cmake --build)")
    with open(binary, "rb") as f:
        sanitized = b"libasan.so" in f.read()

    times, rss = [], []
    for i in range(args.runs):
        t, r = one_run(binary, args.idle, args.breakdown and i == args.runs - 1)
        times.append(t)
        rss.append(r)
    print(f"binary: {binary} ({'ASan/UBSan debug build: figures are inflated' if sanitized else 'no sanitizers'})")
    print(f"runs: {args.runs}")
    print(f"start to first answered request: median {statistics.median(times) * 1000:.1f} ms, "
          f"min {min(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms")
    def mib(key):
        values = [r.get(key, -1) for r in rss]
        return statistics.median(values) / 1024, max(values) / 1024
    med, top = mib("VmRSS")
    print(f"idle resident memory (VmRSS after {args.idle:g} s): median {med:.1f} MiB, max {top:.1f} MiB")
    print(f"  of it anonymous (heap, stacks, relocated data) {mib('RssAnon')[0]:.1f} MiB, "
          f"file-backed (shared library pages) {mib('RssFile')[0]:.1f} MiB; PSS {mib('Pss')[0]:.1f} MiB")
    if args.breakdown:
        rows, threads = rss[-1]["breakdown"]
        total = sum(r[0] for r in rows.values())
        print(f"last run's resident memory by mapping ({total} KiB, {threads} threads), KiB resident / of it anonymous:")
        for name, (res, anon) in sorted(rows.items(), key=lambda kv: -kv[1][0]):
            if res > 0:
                print(f"  {res:6d} {anon:6d}  {name}")


if __name__ == "__main__":
    main()
