#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Load benchmark of torvane-server on loopback (run by hand, not a test).

Starts build/release/torvane-server (or --server BIN) on a fresh SQLite file
in a temporary directory (--backend postgres: on a throw-away PostgreSQL
cluster started the way the tests start theirs; --database URL: on that
database instead), then: CLIENTS processes submit SUBMISSIONS
real-size reports in total (after timing SQLite alone committing single-row
transactions on the same disk), then read READS pages of the API (single reports
and list pages); prints submissions/s, reads/s and p50/p99 latencies; then
fills the database to LIST_ROWS reports and prints the p99 of the list query;
then views PAGES HTML pages (report, compare, host history, browse with
filters and sorts) and prints their server time per page type, taken from
the server's own request log, with the client's p99 beside it.
Between the reads and the fill, the same stored reports' bytes are served by
nginx from files (unless --no-nginx), with the same clients and the same
targets, and /healthz by the server: the server's rate for a stored report
against nginx's is printed as a ratio taken in one run; then the browse
page alone with CLIENTS clients. nginx logs each
request to a file, as the server logs each to its standard error.
Each phase starts its clock once every client has connected and had one
untimed request (/healthz) answered, so that 16 processes starting on a
small machine are not counted as the server's time.
Bounded in count and time (--max-seconds per phase); loopback only.

Run it on a quiet machine (load average under about 1.5) and report the
figures with the load average it prints.
"""
import argparse
import glob
import http.client
import json
import multiprocessing as mp
import os
import pwd
import queue
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPORT = {
    "name": "torvane", "version": "2026.09.07-2", "generated_at": "2026-09-07T08:15:30.5Z",
    "duration_seconds": 61.5,
    "platform": {"hostname": "box", "os": "linux", "arch": "amd64",
                 "distribution": "Debian GNU/Linux 12 (bookworm)", "chip": "Test CPU 9000",
                 "logical_cores": 8, "physical_cores": 4, "memory_bytes": 17179869184,
                 "kernel": "6.1.0-18-amd64", "working_directory": "/data"},
    "cpu": {"single_core_fp_gflops": 54.07, "all_core_fp_gflops": 347.4, "all_core_int_gops": 135.4,
            "workers": 8, "kernel": "avx2_fma_fp32", "integer_kernel": "avx2_int32", "duration_seconds": 3.4},
    "memory": {"copy_mib_s": 17943.6, "triad_mib_s": 17077.0, "pointer_chase_ns": 95.7,
               "buffer_bytes": 268435456, "workers": 8, "method": "stream_copy_triad_pointer_chase",
               "duration_seconds": 40.1},
    "disk": {"path": "/data", "file_size_bytes": 536870912, "sequential_write_mib_s": 1647.9,
             "sequential_read_mib_s": 2293.0, "random_read_us": 88.1, "sync_write_us": 958.4,
             "cache_bypass": "O_DIRECT", "direct_io": True, "duration_seconds": 2.2},
    "io": {"source": "sysfs", "pcie_max": "PCIe 4.0 x4 (7.9 GB/s)",
           "interfaces": [{"name": "NVMe", "count": 1, "detail": "Samsung SSD 980 PRO 1TB"},
                          {"name": "Ethernet eth0", "count": 1, "gbps_max": 1}]},
    "warnings": ["io characterization: example warning"],
}


def body(i):
    r = json.loads(json.dumps(REPORT))
    r["platform"]["hostname"] = "host%04d" % (i % 1000)
    r["platform"]["chip"] = "Chip %d" % (i % 20)
    # Figures that differ from report to report, as a fleet's do.
    rnd = random.Random(i)
    r["cpu"]["single_core_fp_gflops"] = 40 + (i % 97) / 10
    r["cpu"]["all_core_fp_gflops"] = round(rnd.uniform(100, 600), 1)
    r["memory"]["triad_mib_s"] = round(rnd.uniform(10000, 60000), 1)
    r["memory"]["pointer_chase_ns"] = round(rnd.uniform(60, 200), 1)
    r["disk"]["random_read_us"] = round(rnd.uniform(20, 300), 1)
    r["disk"]["sync_write_us"] = round(rnd.uniform(50, 2000), 1)
    return json.dumps(r, separators=(",", ":")).encode()


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] * 1000 if xs else float("nan")


def start_postgres(tmp):
    """A throw-away cluster in tmp: initdb, run as nobody when we are root (as
    the server's tests do), on a private socket directory with no TCP port.
    Returns the database URL."""
    initdb = max(glob.glob("/usr/lib/postgresql/*/bin/initdb"), default=None,
                 key=lambda p: int(p.split("/")[4]))
    if not initdb:
        sys.exit("no PostgreSQL server here (/usr/lib/postgresql/*/bin/initdb): install Debian's postgresql")
    bindir = os.path.dirname(initdb)
    user = {}
    if os.geteuid() == 0:
        pw = pwd.getpwnam("nobody")
        user = {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}
        os.chown(tmp, pw.pw_uid, pw.pw_gid)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": tmp}
    subprocess.run([initdb, "-D", tmp + "/data", "-U", "torvane", "-A", "trust", "-E", "UTF8", "--locale=C",
                    "--no-instructions"], check=True, stdout=subprocess.DEVNULL, env=env, **user)
    subprocess.run([bindir + "/pg_ctl", "-D", tmp + "/data", "-l", tmp + "/postgres.log", "-w", "-o",
                    "-k %s -c listen_addresses='' -p 5432" % tmp, "start"],
                   check=True, stdout=subprocess.DEVNULL, env=env, **user)
    stop = [bindir + "/pg_ctl", "-D", tmp + "/data", "-m", "fast", "-w", "stop"]
    return "postgresql://torvane@/postgres?host=%s&port=5432" % tmp, lambda: subprocess.run(
        stop, stdout=subprocess.DEVNULL, env=env, **user)


class Connection:
    """A keep-alive HTTP/1.1 connection that does as little as it can in
    Python: 16 such clients share the server's two processors, and a heavier
    client (http.client) measured itself more than the server."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buf = b""

    def exchange(self, method, target, body=b""):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.buf = b""
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
        if method == "POST":
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)
        while b"\r\n\r\n" not in self.buf:
            self.recv()
        header, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = int(header[9:12])
        length, last = 0, False
        for line in header.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"connection" and value.strip().lower() == b"close":
                last = True  # the server ends keep-alive after a few requests
        while len(self.buf) < length:
            self.recv()
        data, self.buf = self.buf[:length], self.buf[length:]
        if last:
            self.close()
        return status, data

    def recv(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise OSError("connection closed")
        self.buf += chunk

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def worker(port, kind, count, start, deadline, out, ready):
    conn = Connection(port)
    lat, errors, slugs = [], 0, []
    # Connected and through one untimed request before the clock starts, all
    # together: a process's start-up on a busy machine is not the server's time.
    try:
        conn.exchange("GET", "/healthz")
    except OSError:
        conn.close()
    ready.wait()
    for i in range(count):
        if time.time() > deadline:
            break
        t = time.perf_counter()
        try:
            if kind == "submit":
                status, data = conn.exchange("POST", "/api/submit", prebuilt[start + i])
            elif kind == "get":
                status, data = conn.exchange("GET", "/api/reports/" + random.choice(out_slugs))
            elif kind == "health":
                status, data = conn.exchange("GET", "/healthz")
            elif kind == "page":
                status, data = conn.exchange("GET", page_target(i))
            elif kind == "browse":
                status, data = conn.exchange("GET", page_target(4 * i + 3))
            else:
                status, data = conn.exchange("GET", "/api/reports?limit=50&host=host%04d" % random.randrange(1000))
            if status not in (200, 201):
                errors += 1
                continue
            if kind == "submit" and len(slugs) < 200:
                slugs.append(json.loads(data)["slug"])
        except (OSError, ValueError, KeyError):
            errors += 1
            conn.close()
            continue
        # Only answered requests have a latency: a refusal or a dropped
        # connection is counted as an error, not timed.
        lat.append(time.perf_counter() - t)
    out.put((lat, errors, slugs))


out_slugs = []

SORTS = ["single_core_fp_gflops", "triad_mib_s", "pointer_chase_ns", "random_read_us", "sync_write_us"]


def page_target(i):
    """The i-th page view: the four page types in turn, on random reports."""
    kind = i % 4
    if kind == 0:
        return "/r/" + random.choice(out_slugs)
    if kind == 1:
        return "/compare?r=" + ",".join(random.sample(out_slugs, random.randint(2, 8)))
    if kind == 2:
        return "/host/host%04d" % random.randrange(1000)
    filters = random.choice(["", "&chip=Chip%%20%d" % random.randrange(20), "&warnings=yes", "&gpu=no"])
    return "/?sort=%s&page=%d%s" % (random.choice(SORTS), random.randint(1, 5), filters)


def sqlite_alone(tmp, seconds):
    """Single-row transactions per second that SQLite alone commits on the
    same disk, in the server's own settings (WAL, synchronous=FULL), each row
    a report's size: the rate a durable submission is measured against."""
    import sqlite3
    db = sqlite3.connect(os.path.join(tmp, "alone.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)")
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t (body) VALUES (?)", (body(n),))
        db.execute("COMMIT")
        n += 1
    el = time.perf_counter() - t0
    db.close()
    return n / el


def start_nginx(tmp, bodies):
    """nginx serving each stored body as the file www/api/reports/SLUG, on
    loopback; returns its port and a function that stops it."""
    www = os.path.join(tmp, "www")
    os.makedirs(os.path.join(www, "api", "reports"), exist_ok=True)
    for slug, data in bodies.items():
        with open(os.path.join(www, "api", "reports", slug), "wb") as f:
            f.write(data)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        nport = s.getsockname()[1]
    conf = os.path.join(tmp, "nginx.conf")
    temps = "".join("%s_temp_path %s/nginx-%s;\n" % (k, tmp, k)
                    for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("""daemon off;
%s
worker_processes auto;
pid %s/nginx.pid;
error_log %s/nginx-error.log;
events { worker_connections 4096; }
http {
  %s
  access_log %s/nginx-access.log;
  default_type application/json;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:%d;
    root %s;
  }
}
""" % ("user root;" if os.geteuid() == 0 else "", tmp, tmp, temps, tmp, nport, www))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stderr=subprocess.PIPE, text=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", nport), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None:
                sys.exit("nginx did not start: " + proc.stderr.read())
            time.sleep(0.05)

    def stop():
        proc.terminate()
        proc.wait(timeout=30)
    return nport, stop


def cpu_seconds(pid):
    """The processor time a process has used so far (user + system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_times(lines):
    """The server's own milliseconds per request, from its log lines, as
    (path, seconds) pairs: time client method "path" status bytes N.Nms."""
    out = []
    for ln in lines:
        parts = ln.rsplit(" ", 3)
        if len(parts) != 4 or not parts[3].strip().endswith("ms") or '"' not in parts[0]:
            continue
        path = parts[0].split('"', 1)[1].rsplit('"', 1)[0]
        if path == "/healthz":
            continue  # the workers' untimed first requests
        out.append((path, float(parts[3].strip()[:-2]) / 1000))
    return out


def fresh_log(log):
    """Empties the request log once the lines of the requests answered so far
    are in it: the server writes each after its reply, and a thread reads
    them, so a line can arrive just after the reply it belongs to."""
    time.sleep(1)
    del log[:]


def server_line(lines):
    xs = [t for _, t in server_times(lines)]
    return "server time p50 %.2f ms, p99 %.2f ms" % (percentile(xs, .5), percentile(xs, .99))


def page_type(path):
    if path.startswith("/r/"):
        return "report"
    if path.startswith("/compare"):
        return "compare"
    if path.startswith("/host/"):
        return "host"
    return "browse"


prebuilt = []


def phase(port, kind, total, clients, max_seconds):
    # Submissions' bodies are built before the clock starts (the workers
    # inherit them): on a small machine the load generator's own work
    # would otherwise take processor time from the server it measures.
    global prebuilt
    if kind == "submit":
        prebuilt = [body(i) for i in range(total)]
    q = mp.Queue()
    per = total // clients
    deadline = time.time() + max_seconds
    ready = mp.Barrier(clients + 1)
    procs = [mp.Process(target=worker, args=(port, kind, per, c * per, deadline, q, ready)) for c in range(clients)]
    for p in procs:
        p.start()
    try:
        ready.wait(timeout=60)
    except threading.BrokenBarrierError:
        for p in procs:
            p.terminate()
        sys.exit("%s phase: the workers did not all start within 60 s" % kind)
    t0 = time.perf_counter()
    # Every worker stops sending at the deadline and each request times out
    # after 30 s: a result missing well after that is a worker that died.
    results = []
    give_up = deadline + 60
    while len(results) < len(procs):
        try:
            results.append(q.get(timeout=1))
        except queue.Empty:
            # A worker that exits normally has put its result first.
            crashed = sum(1 for p in procs if p.exitcode not in (None, 0))
            if crashed or time.time() > give_up:
                for p in procs:
                    p.terminate()
                sys.exit("%s phase: %d of %d workers gave no result (%d crashed)"
                         % (kind, len(procs) - len(results), len(procs), crashed))
    for p in procs:
        p.join()
    elapsed = time.perf_counter() - t0
    lat = [x for r in results for x in r[0]]
    return lat, sum(r[1] for r in results), [s for r in results for s in r[2]], elapsed


def reads_and_nginx(a, port, log, tmp):
    """The API reads, then the stored report against nginx and /healthz;
    the value is how many requests failed."""
    failures = 0
    lat, err, _, el = phase(port, "get", a.reads // 2, a.clients, a.max_seconds)
    lat2, err2, _, el2 = phase(port, "list", a.reads // 2, a.clients, a.max_seconds)
    reads = len(lat) + len(lat2)
    failures += err + err2
    time.sleep(1)
    print("read: %d in %.1f s = %.0f/s, p50 %.2f ms, p99 %.2f ms, errors %d; %s"
          % (reads, el + el2, reads / (el + el2), percentile(lat + lat2, .5), percentile(lat + lat2, .99),
             err + err2, server_line(log)))
    if not a.no_nginx:
        # The same bytes the server stores, fetched from it, then served
        # from files; the same clients ask for the same targets.
        bodies = {}
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for slug in out_slugs:
            c.request("GET", "/api/reports/" + slug)
            r = c.getresponse()
            bodies[slug] = r.read()
            failures += r.status != 200
        c.close()
        nport, stop_nginx = start_nginx(tmp, bodies)
        try:
            lat, err, _, el = phase(port, "get", a.reads // 2, a.clients, a.max_seconds)
            ours = len(lat) / el
            failures += err
            nlat, nerr, _, nel = phase(nport, "get", a.reads // 2, a.clients, a.max_seconds)
            theirs = len(nlat) / nel
            failures += nerr
        finally:
            stop_nginx()
        hlat, herr, _, hel = phase(port, "health", a.reads // 2, a.clients, a.max_seconds)
        failures += herr
        print("stored report (%d clients): server %.0f/s (p99 %.2f ms), nginx from a file %.0f/s (p99 %.2f ms): "
              "ratio %.2f; errors %d and %d"
              % (a.clients, ours, percentile(lat, .99), theirs, percentile(nlat, .99), ours / theirs, err, nerr))
        print("/healthz (%d clients): %.0f/s, p99 %.2f ms, errors %d"
              % (a.clients, len(hlat) / hel, percentile(hlat, .99), herr))
        time.sleep(1)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "../../build/release/torvane-server"))
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--submissions", type=int, default=20000)
    ap.add_argument("--reads", type=int, default=50000)
    ap.add_argument("--list-rows", type=int, default=100000)
    ap.add_argument("--pages", type=int, default=4000)
    # Page views at most one per processor at a time, so that a page's server
    # time is its own work, not a wait for the other requests' share of the CPU.
    ap.add_argument("--page-clients", type=int, default=os.cpu_count())
    ap.add_argument("--keep", metavar="DIR", help="leave the database in DIR (created) for a look afterwards")
    ap.add_argument("--max-seconds", type=float, default=300)
    ap.add_argument("--backend", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--database", help="an existing database (file or postgresql:// URL) instead of a fresh one")
    ap.add_argument("--no-nginx", action="store_true", help="leave out the comparison with nginx")
    ap.add_argument("--browse-only", action="store_true",
                    help="after the submissions, only the browse page with CLIENTS clients (no reads, nginx, fill)")
    a = ap.parse_args()
    if not a.no_nginx and not a.browse_only and not shutil.which("nginx"):
        sys.exit("no nginx here: install Debian's nginx for the comparison, or pass --no-nginx")
    tmp = a.keep or tempfile.mkdtemp(prefix="torvane-load-")
    os.makedirs(tmp, exist_ok=True)
    database, stop_database = a.database or tmp + "/load.db", lambda: None
    if not a.database and a.backend == "postgres":
        database, stop_database = start_postgres(tmp)
    sqlite_backend = not database.startswith("postgres")
    print("back-end: %s" % ("sqlite" if sqlite_backend else "postgres"))
    if sqlite_backend:
        print("SQLite alone on the same disk: %.0f single-row commits/s" % sqlite_alone(tmp, 5))
    srv = subprocess.Popen([a.server, "--listen", "127.0.0.1:0", "--database", database,
                            "--rate-limit", "0", "--read-limit", "0", "--threads", str(a.clients)],
                           stderr=subprocess.PIPE, text=True)
    try:
        line = srv.stderr.readline()
        port = int(line.split("http://127.0.0.1:")[1].split(",")[0])
        # The request log: kept for the pages' server times, drained always.
        log = []
        threading.Thread(target=lambda: [log.append(ln) for ln in srv.stderr], daemon=True).start()
        print("load average at start: %.2f" % os.getloadavg()[0])
        failures = 0  # any failed request makes the run fail
        cpu0 = cpu_seconds(srv.pid)
        lat, err, slugs, el = phase(port, "submit", a.submissions, a.clients, a.max_seconds)
        failures += err
        submitted = len(lat)
        print("submit: %d in %.1f s = %.0f/s, p50 %.2f ms, p99 %.2f ms, errors %d; server processor time %.2f ms each"
              % (len(lat), el, len(lat) / el, percentile(lat, .5), percentile(lat, .99), err,
                 1000 * (cpu_seconds(srv.pid) - cpu0) / max(1, len(lat))))
        if not slugs:
            sys.exit("no submission succeeded")
        global out_slugs
        out_slugs = slugs
        fresh_log(log)
        if not a.browse_only:
            failures += reads_and_nginx(a, port, log, tmp)
        # The browse page as many clients see it, at the stored count so far
        # (the figure: under 20 ms p99 at 16 connections).
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("GET", "/")  # the report index takes in the new reports first
        r = c.getresponse()
        r.read()
        c.close()
        failures += r.status != 200
        fresh_log(log)
        lat, err, _, el = phase(port, "browse", a.pages // 4, a.clients, a.max_seconds)
        failures += err
        time.sleep(1)
        print("browse at %d reports (%d clients): %d in %.1f s, client p50 %.2f ms, p99 %.2f ms, errors %d; %s"
              % (submitted, a.clients, len(lat), el, percentile(lat, .5), percentile(lat, .99), err,
                 server_line(log)))
        if a.browse_only:
            print("load average at end: %.2f" % os.getloadavg()[0])
            if failures:
                print("FAILED: %d requests failed" % failures)
            return 1 if failures else 0
        if a.list_rows > submitted:
            _, err, _, _ = phase(port, "submit", a.list_rows - submitted, a.clients, a.max_seconds)
            failures += err
        fresh_log(log)
        lat, err, _, el = phase(port, "list", 5000, a.clients, a.max_seconds)
        failures += err
        time.sleep(1)
        print("list at %d reports (%d clients): p50 %.2f ms, p99 %.2f ms, errors %d; %s"
              % (a.list_rows, a.clients, percentile(lat, .5), percentile(lat, .99), err, server_line(log)))
        # The same query one per processor: its own time, without the wait
        # for a share of the processors that 16 clients cause.
        fresh_log(log)
        lat, err, _, el = phase(port, "list", 5000, a.page_clients, a.max_seconds)
        failures += err
        time.sleep(1)
        print("list at %d reports (%d clients): p50 %.2f ms, p99 %.2f ms, errors %d; %s"
              % (a.list_rows, a.page_clients, percentile(lat, .5), percentile(lat, .99), err, server_line(log)))
        # One view of each page type first: the report index has new reports
        # to take in since the fill.
        for target in ["/r/" + out_slugs[0], "/compare?r=%s,%s" % tuple(out_slugs[:2]), "/host/host0001", "/"]:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", target)
            r = c.getresponse()
            r.read()
            print("first %s page: %d" % (page_type(target), r.status))
            failures += r.status != 200
        fresh_log(log)
        lat, err, _, el = phase(port, "page", a.pages, a.page_clients, a.max_seconds)
        failures += err
        print("pages (%d clients): %d in %.1f s = %.0f/s, client p50 %.2f ms, p99 %.2f ms, errors %d"
              % (a.page_clients, len(lat), el, len(lat) / el, percentile(lat, .5), percentile(lat, .99), err))
        time.sleep(1)  # the last log lines
        by_type = {}
        for path, t in server_times(log):
            by_type.setdefault(page_type(path), []).append(t)
        for kind in ["report", "compare", "host", "browse"]:
            xs = by_type.get(kind, [])
            print("  %-8s server time over %d views: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                  % (kind, len(xs), percentile(xs, .5), percentile(xs, .99), max(xs, default=0) * 1000))
        print("load average at end: %.2f" % os.getloadavg()[0])
        if failures:
            print("FAILED: %d requests failed" % failures)
            return 1
        return 0
    finally:
        srv.terminate()
        srv.wait(timeout=30)
        stop_database()
        if not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
