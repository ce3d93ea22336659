#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Snapshot of everything torvane and torvane-server put out for fixed input
(run by hand, not a test): for a change that must alter no output, take one
snapshot before it and one after, and compare the two directories with
`diff -r`.

Starts torvane-server (--server BIN) on a fresh SQLite file, submits a fixed
set of varied reports (hosts with histories and a regression, ties, missing
figures, GPU and AI present, skipped or unavailable, warnings, hostile text
with CR and LF), plus --real REPORT.json when given (a real run's -json
output), then stores every page, API reply, CSV, asset and error page with its
status and headers. Slugs are replaced by their submission number and the
server's receiving times are masked, so two snapshots differ only where the
output differs. With --render BIN (a program that reads a report on standard
input and prints its text report and its JSON), each submitted report's text
report and JSON are stored too.

Usage: output_snapshot.py --server BIN [--render BIN] [--real FILE] --out DIR
"""
import argparse
import copy
import http.client
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

FIGURES = [
    ("cpu", "single_core_fp_gflops"), ("cpu", "all_core_fp_gflops"), ("cpu", "all_core_int_gops"),
    ("memory", "copy_mib_s"), ("memory", "triad_mib_s"), ("memory", "pointer_chase_ns"),
    ("disk", "sequential_write_mib_s"), ("disk", "sequential_read_mib_s"), ("disk", "random_read_us"),
    ("disk", "sync_write_us"),
]
SORTS = [k for _, k in FIGURES] + [
    "gpu_device_copy_gb_s", "gpu_upload_gb_s", "gpu_download_gb_s", "ai_fp32_tflops", "ai_tf32_tflops",
    "ai_fp16_tflops", "ai_bf16_tflops", "ai_int8_tops"]

BASE = {
    "name": "torvane", "version": "2026.09.07-2", "generated_at": "2025-01-01T00:00:00Z",
    "duration_seconds": 61.5,
    "platform": {"hostname": "box", "os": "linux", "arch": "amd64",
                 "distribution": "Debian GNU/Linux 12 (bookworm)", "model": "Example Board",
                 "chip": "Test CPU 9000", "logical_cores": 16, "perf_cores": 8, "eff_cores": 8,
                 "physical_cores": 8, "memory_bytes": 34359738368, "kernel": "6.1.0-18-amd64",
                 "gpus": ["Example GPU"], "working_directory": "/data"},
    "cpu": {"single_core_fp_gflops": 54.07, "all_core_fp_gflops": 347.4, "all_core_int_gops": 135.4,
            "workers": 16, "kernel": "avx2_fma_fp32", "integer_kernel": "avx2_int32", "duration_seconds": 3.4,
            "notes": "a note"},
    "memory": {"copy_mib_s": 17943.6, "triad_mib_s": 17077.0, "pointer_chase_ns": 95.7,
               "buffer_bytes": 268435456, "workers": 16, "method": "stream_copy_triad_pointer_chase",
               "duration_seconds": 40.1},
    "disk": {"path": "/data", "file_size_bytes": 536870912, "sequential_write_mib_s": 1647.9,
             "sequential_read_mib_s": 2293.0, "random_read_us": 88.1, "sync_write_us": 958.4,
             "cache_bypass": "O_DIRECT", "direct_io": True, "duration_seconds": 2.2},
    "io": {"source": "sysfs", "model": "Example Board", "storage_bus": "NVMe", "pcie_max": "PCIe 4.0 x4 (7.9 GB/s)",
           "interfaces": [{"name": "NVMe", "count": 1, "detail": "Samsung SSD 980 PRO 1TB"},
                          {"name": "Ethernet eth0", "count": 2, "gbps_max": 0.1},
                          {"name": "Wi-Fi", "count": 1, "gbps_max": 2.4, "detail": "wlp2s0"}],
           "notes": ["one note"]},
}
GPU = {"available": True, "backend": "vulkan", "device": "Example GPU", "device_type": "discrete",
       "api_version": "1.3.280", "approx_gflops": 20000, "device_copy_gb_s": 400.5, "upload_gb_s": 25.25,
       "download_gb_s": 24.125, "duration_seconds": 3, "notes": "gpu note"}
AI = {"available": True, "backend": "cuda", "device": "Example GPU", "compute_capability": "8.9",
      "cuda_version": "12.4", "memory_total_bytes": 12884901888, "gemm_n": 8192,
      "gemm": [{"precision": "fp32", "tflops": 25.5, "iterations": 10},
               {"precision": "tf32", "tflops": 50.25, "iterations": 10},
               {"precision": "fp16", "tflops": 110.0, "iterations": 20},
               {"precision": "bf16", "tflops": 109.0, "iterations": 20},
               {"precision": "int8", "tflops": 220.0, "iterations": 20}],
      "d2d_gb_s": 400.0, "h2d_gb_s": 25.0, "d2h_gb_s": 24.0, "duration_seconds": 12.5}
CONDITIONS = {"load_average": 0.25, "governors": ["performance"], "transparent_hugepages": "madvise",
              "disk": {"elapsed_seconds": 2.2, "other_io_bytes": 1048576, "own_io_bytes": 536870912},
              "compute": {"elapsed_seconds": 43.5, "other_load_percent": 12.5, "steal_percent": 1.5}}
HOSTILE = "<script>alert(1)</script> & AT&T \"q\" 'a' \r\nline2 =SUM(A1) \u00e9\u2192"


def reports(real):
    rng = random.Random(20)
    out = []
    chips = ["AMD Ryzen 9 7950X", "Intel(R) Core(TM) i7-12700K", "AMD EPYC 7763", "Test CPU 9000"]
    dists = ["Debian GNU/Linux 12 (bookworm)", "Ubuntu 24.04.1 LTS", "Fedora Linux 41"]
    t0 = 1735689600  # 2025-01-01
    for i in range(36):
        r = copy.deepcopy(BASE)
        host = "node-%d" % (i % 6)
        r["platform"]["hostname"] = host
        r["platform"]["chip"] = chips[i % 6 % 4]
        r["platform"]["distribution"] = dists[i % 3]
        r["generated_at"] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t0 + i * 86400 + rng.randrange(3000))) + \
            (".%dZ" % rng.randrange(1, 10))
        for sec, key in FIGURES:
            r[sec][key] = round(BASE[sec][key] * rng.uniform(0.9, 1.1), 3)
        if i % 7 == 3:
            r["memory"]["triad_mib_s"] = 0  # not measured
        if i % 9 == 4:
            r["disk"]["sync_write_us"] = 0
        kind = i % 3
        if kind == 1:
            r["gpu"] = {"available": False, "backend": "vulkan", "duration_seconds": 0.5,
                        "notes": "no Vulkan loader"}
            r["ai"] = {"available": False, "notes": "no accelerator"}
        elif kind == 2:
            r["gpu"] = copy.deepcopy(GPU)
            r["gpu"]["device_copy_gb_s"] = round(400 * rng.uniform(0.8, 1.2), 2)
            r["ai"] = copy.deepcopy(AI)
            if i % 4 == 0:
                r["ai"]["backend"] = "vulkan-coopmat"
                r["ai"]["gemm"] = r["ai"]["gemm"][2:3]
        if i % 5 == 0:
            r["warnings"] = ["disk benchmark: direct I/O refused; page cache dropped instead",
                             "x" * 200]
            r["conditions"] = CONDITIONS
        # node-0 slows down in its last runs: a regression on its page and
        # in the fleet panel.
        if host == "node-0" and i >= 24:
            r["cpu"]["single_core_fp_gflops"] = 30.0
            r["memory"]["pointer_chase_ns"] = 200.0
        out.append(r)
    # Ties: three reports with the same figures on one chip.
    for k in range(3):
        r = copy.deepcopy(BASE)
        r["platform"]["hostname"] = "tie-%d" % k
        r["platform"]["chip"] = "Tie Chip"
        r["generated_at"] = "2025-03-0%dT10:00:00Z" % (k + 1)
        out.append(r)
    # Hostile text in every free-text field that a page or the CSV shows.
    r = copy.deepcopy(BASE)
    for sec, key in [("platform", "hostname"), ("platform", "chip"), ("platform", "model"),
                     ("platform", "distribution"), ("platform", "kernel"), ("platform", "working_directory"),
                     ("cpu", "kernel"), ("cpu", "notes"), ("memory", "method"), ("disk", "path"),
                     ("io", "model"), ("io", "pcie_max")]:
        r[sec][key] = HOSTILE
    r["platform"]["gpus"] = [HOSTILE]
    r["gpu"] = copy.deepcopy(GPU)
    r["gpu"]["device"] = HOSTILE
    r["ai"] = copy.deepcopy(AI)
    r["ai"]["device"] = HOSTILE
    r["warnings"] = [HOSTILE, "& no semicolon after this ampersand"]
    r["io"]["interfaces"][0]["detail"] = HOSTILE
    r["generated_at"] = "2025-04-01T00:00:00Z"
    out.append(r)
    # Nothing measured but the platform.
    r = copy.deepcopy(BASE)
    r["platform"]["hostname"] = "empty"
    for sec, key in FIGURES:
        r[sec][key] = 0
    r["generated_at"] = "2025-04-02T00:00:00Z"
    out.append(r)
    if real:
        out.append(real)
    return out


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    hdrs = [(k, v) for k, v in r.getheaders() if k.lower() not in ("date",)]
    c.close()
    return r.status, hdrs, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--render")
    ap.add_argument("--real")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    real = json.load(open(a.real)) if a.real else None
    reps = reports(real)
    os.makedirs(a.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="torvane-snapshot-")
    srv = subprocess.Popen([a.server, "--listen", "127.0.0.1:0", "--database", tmp + "/s.db", "--rate-limit", "0",
                            "--public-url", "http://example.test"], stderr=subprocess.PIPE, text=True)
    try:
        line = srv.stderr.readline()
        port = int(line.split("http://127.0.0.1:")[1].split(",")[0])
        started = time.time_ns()
        slugs = []
        for i, r in enumerate(reps):
            body = json.dumps(r).encode()
            st, _, data = request(port, "POST", "/api/submit", body, {"Content-Type": "application/json"})
            if st != 201:
                sys.exit("submission %d: %d %s" % (i, st, data[:200]))
            slugs.append(json.loads(data)["slug"])
            if a.render:
                p = subprocess.run([a.render], input=body, capture_output=True)
                open(os.path.join(a.out, "client-%02d.txt" % i), "wb").write(
                    p.stdout + p.stderr + b"\nexit %d\n" % p.returncode)
        ended = time.time_ns()
        hosts = sorted({r["platform"]["hostname"] for r in reps})
        chips = sorted({r["platform"]["chip"] for r in reps})
        paths = ["/", "/?page=2", "/?page=9", "/?gpu=yes", "/?gpu=no", "/?warnings=yes", "/?warnings=no",
                 "/?distribution=Ubuntu+24.04.1+LTS", "/?sort=nope", "/?page=0", "/?page=x"]
        paths += ["/?sort=" + s for s in SORTS]
        paths += ["/?chip=" + urllib.parse.quote(c) for c in chips]
        paths += ["/?host=" + urllib.parse.quote(h) + "&sort=triad_mib_s" for h in hosts[:3]]
        paths += ["/r/" + s for s in slugs] + ["/r/nothere"]
        paths += ["/host/" + urllib.parse.quote(h, safe="") for h in hosts] + ["/host/nobody"]
        paths += ["/compare?r=" + ",".join(slugs[i] for i in group)
                  for group in [(0, 1), (0, 2, 5), (36, 37, 38), (39, 40), (2, len(slugs) - 1), (0, 0)]]
        paths += ["/compare", "/compare?r=" + slugs[0], "/compare?r=nothere," + slugs[0]]
        paths += ["/api/reports", "/api/reports?limit=5", "/api/reports?host=node-0", "/api/reports?chip=Tie+Chip",
                  "/api/reports?limit=0", "/api/reports?since=2025-02-01T00:00:00Z", "/api/reports.csv",
                  "/api/reports.csv?host=node-1", "/api/reports/nothere", "/healthz", "/static/torvane.css",
                  "/static/icon.svg", "/favicon.ico", "/nowhere"]
        paths += ["/api/reports/" + s for s in slugs]
        # A second list page through the cursor of the first.
        st, _, data = request(port, "GET", "/api/reports?limit=5")
        nxt = json.loads(data).get("next_cursor") if st == 200 else None
        if nxt:
            paths.append("/api/reports?limit=5&cursor=" + nxt)
        paths += ["/api/hosts/node-0/history", "/api/hosts/node-1/history?limit=3", "/api/hosts/nobody/history"]

        def mask(text):
            for i in sorted(range(len(slugs)), key=lambda k: -len(slugs[k])):
                text = text.replace(slugs[i], "SLUG%02d" % i)

            def ns(m):
                v = int(m.group(0))
                return "RECEIVED_NS" if started - 60e9 <= v <= ended + 60e9 else m.group(0)
            text = re.sub(r"\b\d{19}\b", ns, text)
            # A list cursor carries a receiving time.
            text = re.sub(r"\b[0-9a-f]{32}\b", "CURSOR", text)
            day = time.strftime("%Y-%m-%d", time.gmtime(started / 1e9))
            text = re.sub(day + r"[T ][0-9:.]+(Z| UTC)", "RECEIVED_TIME", text)
            return text

        for n, p in enumerate(paths):
            st, hdrs, data = request(port, "GET", p)
            text = "GET %s\n%d\n%s\n\n%s" % (p, st, "\n".join("%s: %s" % h for h in hdrs),
                                              data.decode("utf-8", "backslashreplace"))
            open(os.path.join(a.out, "server-%03d.txt" % n), "w").write(mask(text))
        print("%d reports, %d server replies in %s" % (len(reps), len(paths), a.out))
    finally:
        srv.terminate()
        srv.wait(timeout=30)


if __name__ == "__main__":
    main()
