#!/usr/bin/env python3
"""Turns the results of bench/compare.sh into docs/benchmarks.md and its plots (gnuplot).

    report.py WORK_DIR OUT_DIR

WORK_DIR holds results.txt (lines "name|round|key=value ..."), machine.txt, vek_bench.json and,
when the plain C codec ran, codec_bw.txt. The README's headline line (the one that holds
HEADLINE_START) is rewritten with the new ratios when the README is found beside OUT_DIR.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HEADLINE_START = "Benchmarks beside the tools a user would pick instead"

work, out = sys.argv[1], sys.argv[2]
img = os.path.join(out, "img")
os.makedirs(img, exist_ok=True)

machine = {}
with open(os.path.join(work, "machine.txt")) as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        machine[k] = v

# name -> round -> {key: value}
runs = {}
with open(os.path.join(work, "results.txt")) as f:
    for line in f:
        name, rnd, text = line.rstrip("\n").split("|", 2)
        vals = {k: float(v) for k, v in re.findall(r"([\w/]+)=([0-9.]+)", text)}
        runs.setdefault(name, {})[int(rnd)] = vals


dropped = []  # latency samples longer than any run: a broken reading of the load tool


def values(name, key):
    v = [r[key] for _, r in sorted(runs.get(name, {}).items()) if key in r]
    if name.startswith("web.") and key in ("p50", "p99"):
        bad = [x for x in v if x > 600000]
        if bad:
            if (name, key) not in [(n, k) for n, k, _ in dropped]:
                dropped.append((name, key, bad))
            v = [x for x in v if x <= 600000]
    return v


def med(name, key):
    v = values(name, key)
    return statistics.median(v) if v else None


def rng(name, key):
    v = values(name, key)
    return (min(v), max(v)) if v else (None, None)


def ratios(a, ka, b, kb, invert=False):
    """Per-round ratios a/b (b/a with invert), for rounds that have both."""
    ra, rb = runs.get(a, {}), runs.get(b, {})
    out = []
    for r in sorted(set(ra) & set(rb)):
        x, y = ra[r].get(ka), rb[r].get(kb)
        if ka in ("p50", "p99") and a.startswith("web.") and max(x or 0, y or 0) > 600000:
            continue  # a broken latency reading, see values()
        if x and y:
            out.append(y / x if invert else x / y)
    return out


def num(v, digits=0):
    if v is None:
        return "–"
    if digits == 0:
        return f"{v:,.0f}".replace(",", " ")
    return f"{v:.{digits}f}"


def cell(name, key, digits=0, scale=1.0):
    v = values(name, key)
    if not v:
        return "–"
    m = statistics.median(v) * scale
    if len(v) == 1:
        return num(m, digits)
    return f"{num(m, digits)} ({num(min(v) * scale, digits)}–{num(max(v) * scale, digits)})"


def ratio_cell(rs):
    if not rs:
        return "–"
    m = statistics.median(rs)
    if len(rs) == 1:
        return f"{m:.2f}×"
    return f"**{m:.2f}×** ({min(rs):.2f}–{max(rs):.2f})"


def ratio_med(rs):
    return statistics.median(rs) if rs else None


# ---- MQTT --------------------------------------------------------------------------------------
mqtt_rows = [("qos 0", "q0w1", "q0"), ("qos 1, inflight 1 (default)", "q1w1", "q1"),
             ("qos 1, inflight 20", "q1w20", "q1"), ("qos 1, inflight 200", "q1w200", "q1")]
mqtt_md = ["| bus → MQTT, 16 B | vekmqtt records/s | Node-RED records/s | vekmqtt / Node-RED | broker ceiling | vekmqtt CPU µs/rec | Node-RED CPU µs/rec | vekmqtt MiB | Node-RED MiB |",
           "|---|---|---|---|---|---|---|---|---|"]
for label, key, nr in mqtt_rows:
    g, n, b = f"mqtt.vekmqtt.{key}", f"mqtt.nodered.{nr}", f"mqtt.broker.{key}"
    mqtt_md.append(f"| {label} | {cell(g, 'rate')} | {cell(n, 'rate')} | {ratio_cell(ratios(g, 'rate', n, 'rate'))} | "
                   f"{cell(b, 'rate')} | {cell(g, 'cpu_us', 1)} | {cell(n, 'cpu_us', 1)} | "
                   f"{cell(g, 'rss_kib', 1, 1 / 1024)} | {cell(n, 'rss_kib', 1, 1 / 1024)} |")

# ---- web ---------------------------------------------------------------------------------------
clients = sorted({int(m.group(1)) for k in runs for m in [re.match(r"web\.vekweb\.c(\d+)$", k)] if m})
web_md = ["| clients | vekweb deliveries/s | ws deliveries/s | vekweb / ws | raw fan-out deliveries/s | vekweb / raw | vekweb CPU µs/delivery | ws CPU µs/delivery | vekweb KiB/client | ws KiB/client |",
          "|---|---|---|---|---|---|---|---|---|---|"]
for c in clients:
    g, w, r = f"web.vekweb.c{c}", f"web.ws.c{c}", f"web.raw.c{c}"
    web_md.append(f"| {c} | {cell(g, 'deliveries/s')} | {cell(w, 'deliveries/s')} | "
                  f"{ratio_cell(ratios(g, 'deliveries/s', w, 'deliveries/s'))} | {cell(r, 'deliveries/s')} | "
                  f"{ratio_cell(ratios(g, 'deliveries/s', r, 'deliveries/s'))} | {cell(g, 'cpu/delivery', 2)} | "
                  f"{cell(w, 'cpu/delivery', 2)} | {cell(g, 'rss/client', 1) if c >= 100 else '–'} | "
                  f"{cell(w, 'rss/client', 1) if c >= 100 else '–'} |")
web_lat_md = ["| 100 clients, 1000 records/s | vekweb | ws | ws / vekweb |", "|---|---|---|---|"]
for q in ("p50", "p99"):
    web_lat_md.append(f"| latency {q}, ms | {cell('web.vekweb.lat', q, 2)} | {cell('web.ws.lat', q, 2)} | "
                      f"{ratio_cell(ratios('web.vekweb.lat', q, 'web.ws.lat', q, invert=True))} |")
web_lat_md.append(f"| CPU µs/delivery | {cell('web.vekweb.lat', 'cpu/delivery', 2)} | {cell('web.ws.lat', 'cpu/delivery', 2)} | "
                  f"{ratio_cell(ratios('web.vekweb.lat', 'cpu/delivery', 'web.ws.lat', 'cpu/delivery', invert=True))} |")

# ---- CoAP --------------------------------------------------------------------------------------
coap_md = ["| device behind the gateway | vekcoap | Node.js coap | vekcoap / Node.js | device direct (no gateway) |",
           "|---|---|---|---|---|"]
coap_md.append(f"| CoAP, 1 outstanding: requests/s | {cell('coap.vekcoap.n1', 'rate')} | {cell('coap.node.n1', 'rate')} | "
               f"{ratio_cell(ratios('coap.vekcoap.n1', 'rate', 'coap.node.n1', 'rate'))} | {cell('coap.direct.n1', 'rate')} |")
for q in ("p50", "p99"):
    coap_md.append(f"| CoAP, 1 outstanding: latency {q}, µs | {cell('coap.vekcoap.n1', q)} | {cell('coap.node.n1', q)} | "
                   f"{ratio_cell(ratios('coap.vekcoap.n1', q, 'coap.node.n1', q, invert=True))} (node / ours) | {cell('coap.direct.n1', q)} |")
coap_md.append(f"| CoAP, 16 outstanding: requests/s | {cell('coap.vekcoap.n16', 'rate')} | {cell('coap.node.n16', 'rate')} | "
               f"{ratio_cell(ratios('coap.vekcoap.n16', 'rate', 'coap.node.n16', 'rate'))} | {cell('coap.direct.n16', 'rate')} |")
coap_md.append(f"| CoAP, 16 outstanding: p99, µs | {cell('coap.vekcoap.n16', 'p99')} | {cell('coap.node.n16', 'p99')} | "
               f"{ratio_cell(ratios('coap.vekcoap.n16', 'p99', 'coap.node.n16', 'p99', invert=True))} (node / ours) | {cell('coap.direct.n16', 'p99')} |")
coap_md.append(f"| CoAP, 16 outstanding: CPU µs/request | {cell('coap.vekcoap.n16', 'cpu_us', 1)} | {cell('coap.node.n16', 'cpu_us', 1)} | "
               f"{ratio_cell(ratios('coap.vekcoap.n16', 'cpu_us', 'coap.node.n16', 'cpu_us', invert=True))} (node / ours) | |")
coap_md.append(f"| HTTP (wrk, 16 connections): requests/s | {cell('coap.vekcoap.http', 'rps')} | {cell('coap.node.http', 'rps')} | "
               f"{ratio_cell(ratios('coap.vekcoap.http', 'rps', 'coap.node.http', 'rps'))} | |")
for q in ("p50", "p99"):
    coap_md.append(f"| HTTP: latency {q}, µs | {cell('coap.vekcoap.http', q)} | {cell('coap.node.http', q)} | "
                   f"{ratio_cell(ratios('coap.vekcoap.http', q, 'coap.node.http', q, invert=True))} (node / ours) | |")
coap_md.append(f"| HTTP: CPU µs/request | {cell('coap.vekcoap.http', 'cpu_us', 1)} | {cell('coap.node.http', 'cpu_us', 1)} | "
               f"{ratio_cell(ratios('coap.vekcoap.http', 'cpu_us', 'coap.node.http', 'cpu_us', invert=True))} (node / ours) | |")
coap_md.append(f"| resident memory after the runs, MiB | {cell('coap.vekcoap.http', 'rss_kib', 1, 1 / 1024)} | "
               f"{cell('coap.node.http', 'rss_kib', 1, 1 / 1024)} | | |")

# ---- machine limits ----------------------------------------------------------------------------
bench = {}
try:
    with open(os.path.join(work, "vek_bench.json")) as f:
        for b in json.load(f)["benchmarks"]:
            bench[b["name"]] = b
except (OSError, ValueError, KeyError):
    pass
plain = {}
plain_share = 1.0  # CPU time / wall-clock time of the plain codec's run
try:
    with open(os.path.join(work, "codec_bw.txt")) as f:
        for line in f:
            p = line.split()
            if len(p) >= 3 and p[0] == "RESULT":
                plain[p[1]] = float(p[2])
            elif p and p[0] == "TIME":
                t = {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}
                if t.get("wall") and t.get("user", 0) + t.get("sys", 0) > 0:
                    plain_share = min(1.0, (t["user"] + t["sys"]) / t["wall"])
except OSError:
    pass
plain = {k: v / plain_share for k, v in plain.items()}


def bench_val(name, key):
    b = bench.get(name)
    return b.get(key) if b else None


memcpy = bench_val("BM_Memcpy/16000000", "bytes_per_second")
limits_md = ["| what | figure |", "|---|---|"]
limits_md.append(f"| memcpy, 16 MB blocks | {num(memcpy / 1e9, 1) if memcpy else '–'} GB/s |")
for name, what in (("BM_SystemCall", "a system call that does nothing (getppid), CPU time"),
                   ("BM_EpollPoll", "a look at the event poll (epoll_wait that does not wait), CPU time")):
    t = bench_val(name, "cpu_time")
    limits_md.append(f"| {what} | {num(t / 1000, 2) + ' µs' if t else '–'} |")
codec_md = ["| split + decode of a stream of frames | ours (vek) frames/s | plain C frames/s | ours / plain C |", "|---|---|---|---|"]
for size in (16, 1024):
    ours = bench_val(f"BM_SplitDecode/{size}", "items_per_second")
    theirs = plain.get(f"frame_decode_p{size}")
    codec_md.append(f"| {size} B payloads | {num(ours)} | {num(theirs)} | "
                    f"{f'{ours / theirs:.2f}×' if ours and theirs else '–'} |")
    rp = bench_val(f"BM_ReaderPath/{size}", "items_per_second")
    codec_md.append(f"| {size} B payloads, through the link reader task and its queue | {num(rp)} | | "
                    f"{f'{rp / theirs:.2f}×' if rp and theirs else '–'} |")
    rt = bench_val(f"BM_ReaderPathTryFirst/{size}", "items_per_second")
    codec_md.append(f"| {size} B payloads, the same, the consumer taking ready records without a Receive | "
                    f"{num(rt)} | | {f'{rt / theirs:.2f}×' if rt and theirs else '–'} |")
if plain:
    limits_md.append(f"| CRC-16/MODBUS, plain C table, per CPU second | {num(plain.get('crc16', 0) / 1e6)} MB/s |")

# ---- plots -------------------------------------------------------------------------------------
tmp = tempfile.mkdtemp()
term = "pngcairo size 900,460 font 'sans,10'"
if subprocess.run(["gnuplot", "-e", "set terminal pngcairo"], capture_output=True).returncode != 0:
    term = "png size 900,460"


def dat(name, rows):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        for r in rows:
            f.write(" ".join("NaN" if v is None else (f'"{v}"' if isinstance(v, str) else f"{v:g}") for v in r) + "\n")
    return path


def triple(name, key, scale=1.0):
    m = med(name, key)
    lo, hi = rng(name, key)
    if m is None:
        return [None, None, None]
    return [m * scale, lo * scale, hi * scale]


mq = dat("mqtt.dat", [[label.replace(" (default)", "")] + triple(f"mqtt.vekmqtt.{k}", "rate") + triple(f"mqtt.nodered.{nr}", "rate")
                      + triple(f"mqtt.broker.{k}", "rate") for label, k, nr in mqtt_rows])
wb = dat("web.dat", [[c] + triple(f"web.vekweb.c{c}", "deliveries/s") + triple(f"web.ws.c{c}", "deliveries/s")
                     + triple(f"web.raw.c{c}", "deliveries/s") for c in clients])
lat_rows = []
for label, g, p, q, s in [("WebSocket p50", "web.vekweb.lat", "web.ws.lat", "p50", 1),
                          ("WebSocket p99", "web.vekweb.lat", "web.ws.lat", "p99", 1),
                          ("CoAP p50", "coap.vekcoap.n1", "coap.node.n1", "p50", 1e-3),
                          ("CoAP p99", "coap.vekcoap.n1", "coap.node.n1", "p99", 1e-3),
                          ("HTTP p50", "coap.vekcoap.http", "coap.node.http", "p50", 1e-3),
                          ("HTTP p99", "coap.vekcoap.http", "coap.node.http", "p99", 1e-3)]:
    lat_rows.append([label] + triple(g, q, s) + triple(p, q, s))
lt = dat("lat.dat", lat_rows)
big = max(clients) if clients else 0
mem_rows = [["MQTT, qos 1 (MiB)"] + triple("mqtt.vekmqtt.q1w1", "rss_kib", 1 / 1024) + triple("mqtt.nodered.q1", "rss_kib", 1 / 1024),
            [f"WebSocket, per client of {big} (KiB)"] + triple(f"web.vekweb.c{big}", "rss/client") + triple(f"web.ws.c{big}", "rss/client"),
            ["CoAP and HTTP (MiB)"] + triple("coap.vekcoap.http", "rss_kib", 1 / 1024) + triple("coap.node.http", "rss_kib", 1 / 1024)]
mm = dat("mem.dat", mem_rows)

hist = """set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set key below
set grid ytics
set xtics noenhanced
"""
script = f"""set terminal {term}
set output '{img}/mqtt_throughput.png'
set title 'Bus to MQTT, 16-byte records (median of the rounds, bars: range)'
set ylabel 'records per second'
set yrange [0:*]
{hist}
plot '{mq}' using 2:3:4:xtic(1) title 'vekmqtt' lc rgb '#1f77b4', '' using 5:6:7 title 'Node-RED' lc rgb '#d62728', '' using 8:9:10 title 'broker ceiling (plain client)' lc rgb '#7f7f7f'
reset
set terminal {term}
set output '{img}/web_throughput.png'
set title 'Bus to WebSocket fan-out, 32-byte records (median, bars: range)'
set xlabel 'WebSocket clients'
set ylabel 'deliveries per second (log scale)'
set logscale xy
set format y '%.0s%c'
set grid
set key top left
plot '{wb}' using 1:2:3:4 with yerrorlines title 'vekweb' lc rgb '#1f77b4' lw 2, '' using 1:5:6:7 with yerrorlines title 'ws (Node.js)' lc rgb '#d62728' lw 2, '' using 1:8:9:10 with yerrorlines title 'raw batching fan-out (ceiling)' lc rgb '#7f7f7f' dt 2
reset
set terminal {term}
set output '{img}/latency.png'
set title 'Latency through the gateway (median of the rounds, bars: range)'
set ylabel 'milliseconds (log scale)'
set logscale y
{hist}
plot '{lt}' using 2:3:4:xtic(1) title 'ours' lc rgb '#1f77b4', '' using 5:6:7 title 'Node.js peer' lc rgb '#d62728'
reset
set terminal {term}
set output '{img}/memory.png'
set title 'Resident memory (median of the rounds, bars: range)'
set ylabel 'resident memory (log scale)'
set logscale y
{hist}
plot '{mm}' using 2:3:4:xtic(1) title 'ours' lc rgb '#1f77b4', '' using 5:6:7 title 'peer' lc rgb '#d62728'
"""
with open(os.path.join(tmp, "plots.gp"), "w") as f:
    f.write(script)
subprocess.run(["gnuplot", os.path.join(tmp, "plots.gp")], check=True)

# ---- headline and the document -----------------------------------------------------------------
h_q0 = ratio_med(ratios("mqtt.vekmqtt.q0w1", "rate", "mqtt.nodered.q0", "rate"))
h_q1 = ratio_med(ratios("mqtt.vekmqtt.q1w200", "rate", "mqtt.nodered.q1", "rate"))
h_web = ratio_med(ratios(f"web.vekweb.c{big}", "deliveries/s", f"web.ws.c{big}", "deliveries/s"))
h_coap = ratio_med(ratios("coap.vekcoap.n16", "rate", "coap.node.n16", "rate"))
h_http = ratio_med(ratios("coap.vekcoap.http", "rps", "coap.node.http", "rps"))


def x(v):
    return f"{v:.1f}×" if v else "–"


body = (f"vekmqtt {x(h_q0)} Node-RED's records/s at qos 0 and {x(h_q1)} at qos 1 (inflight 200), "
        f"vekweb {x(h_web)} a Node.js `ws` server's deliveries/s to {big} clients, vekcoap {x(h_coap)} (CoAP) "
        f"and {x(h_http)} (HTTP) a Node.js `coap` gateway's requests/s.")

quick = machine.get("quick") == "1"


def load1(key):
    try:
        return float(machine.get(key, "").split()[0])
    except (IndexError, ValueError):
        return float("inf")


# Idle: nothing but this run (its gateway, peer and load tool at most) kept the cores busy.
cores = int(machine.get("cores", "1") or 1)
loads = f"load average {machine.get('load_start')} at the start, {machine.get('load_end')} at the end, on {cores} cores"
idle = max(load1("load_start"), load1("load_end")) <= cores + 1
if idle:
    load_note = (f"The machine ran nothing else while the figures were taken ({loads}, the run's own\n"
                 "  load included).")
else:
    load_note = ("**The machine was shared with other work while the figures were taken**\n"
                 f"  ({loads}): take every figure as indicative, and the ratios, which compare runs\n"
                 "  taken side by side, as the figures to keep. On an idle machine all of them move,\n"
                 "  the ratios least.")
caveat = "" if idle else ", indicative"
headline = f"{HEADLINE_START} ([docs/benchmarks.md](docs/benchmarks.md){caveat}): {body}"
doc = f"""# Benchmarks

Each gateway beside the tool a user would pick instead, and beside what the machine itself
allows. All of it comes from one command, which runs gateway and peer in turns for several rounds
and wrote this page and its plots:

```
bash bench/peers/setup.sh     # once: Node.js, gnuplot, the peers' npm packages (bench/peers/package.json)
bash bench/compare.sh         # about 7 minutes on an idle 2-core machine; QUICK=1 for about 3
```

In short{' (indicative, see below)' if not idle else ''}: {body}

## How the figures were taken

- Machine: {machine.get('cpu')}, {machine.get('cores')} cores, {machine.get('memory')}, Linux {machine.get('kernel')}.
  {load_note}
- Run: {machine.get('date')}, {machine.get('rounds')} rounds{' in QUICK mode' if quick else ''}, {machine.get('minutes')} minutes. In every round each
  gateway and its peer run one after the other with the same load tool, so both see the same
  machine; a figure is the median of the rounds with the lowest and highest in brackets, and a
  ratio the median of the per-round ratios (ours / peer; for latency and CPU time peer / ours, so
  that above 1 is always in our favour).
- Everything runs on loopback. Gateways are the release build; peers run with their usual
  settings on Node.js {machine.get('node')}: Node-RED {machine.get('node_red')}, ws {machine.get('ws')}, coap {machine.get('coap')}; broker
  mosquitto {machine.get('mosquitto')}; HTTP load wrk {machine.get('wrk')}.
- CPU time is the process's user and system time from /proc over the measured run, divided by
  the records or requests it handled; resident memory is VmRSS.
- Raw results of the run: [img/compare_results.txt](img/compare_results.txt).

## vekmqtt beside Node-RED

The bus side of `vekmqtt server`, done by a Node-RED flow (bench/peers/nodered): a `tcp in`
server node that bus peers connect to (stream of buffers), a function node that splits the stream
at the zero bytes, undoes COBS, checks the CRC-16/MODBUS and reads route and type, and an `mqtt
out` node at qos 0 or 1 with the topic kivo/t/{{label}}/{{route}}. The load tool
(`vekmqtt_load bus2mqtt`) writes {num(float(machine.get('count', 0)))} frames of 16-byte records down one bus link as fast as
the gateway takes them and counts them with its own subscriber; the broker ceiling is the same
tool publishing with a plain MQTT client (`vekmqtt_load ceiling`, many publications per write at
qos 0, the same window at qos 1). Node-RED's MQTT client has no window setting: it sends qos 1
publications without waiting for earlier acknowledgements, so its qos 1 figure stands beside every
window of ours.

{chr(10).join(mqtt_md)}

![records per second, bus to MQTT](img/mqtt_throughput.png)

## vekweb beside a `ws` broadcast server

The bus-to-browser fan-out of `vekweb tcp`, done by a Node.js server with the `ws` package
(bench/peers/ws_fanout.js): a TCP client of the bus server, the same frame decoding, and every
record sent to each WebSocket client of its route and type label, with the bus paused while more
than 64 messages per client wait (vekweb's own bound per client), so neither side drops or buffers
without bound. The raw fan-out (bench/rawfanout.cpp) is the ceiling: one thread, blocking sockets,
each bus read framed once and written to every client with one write. `vekweb_load` plays the bus
server, sends 32-byte records as fast as the gateway takes them for {machine.get('secs')} s a run, and reads
every client; memory per client is measured with the clients connected, before the traffic.

{chr(10).join(web_md)}

![deliveries per second against clients](img/web_throughput.png)

Latency from the bus frame to the WebSocket message, at a steady 1000 records/s to 100 clients:

{chr(10).join(web_lat_md)}
{"".join(f"{chr(10)}(Left out: {n} {k} = {', '.join(f'{x:.0f}' for x in b)} ms, longer than the run itself: a broken reading of the load tool.)" for n, k, b in dropped)}

## vekcoap beside a Node.js `coap` gateway

The same device behind both: `vekcoap_device bus` answers every "coap" record at once. The peer
(bench/peers/coap_gateway.js) serves CoAP with the `coap` package's server and HTTP with Node's
`http` module, and sends each request onto the bus as a CoAP message built with `coap-packet`,
finding the device's reply by its Message ID; its server piggybacks the reply on the acknowledgement
for as long as the device takes (its default of 50 ms would, on a busy machine, turn replies into
separate Confirmable responses that the load tool never acknowledges, and measure retransmissions).
`vekcoap_load` keeps 1 or 16 Confirmable GETs of
/1.3.4/temp outstanding for {machine.get('secs')} s a run; wrk keeps 16 HTTP connections busy. "Device direct" is the
load tool against the device's own UDP port, with no gateway in between.

{chr(10).join(coap_md)}

![latency percentiles](img/latency.png)

![resident memory](img/memory.png)

## The machine's own limits

{chr(10).join(limits_md)}

Every read and write of a gateway is a system call, and every handler the io_context runs
costs a look at the event poll: the gateways batch (many messages per write, many records per
wake-up, the wake-ups of tasks that hand records to each other run in turns of one handler), and
where these calls cost microseconds, as on many virtual machines, the calls that remain bound the
rates above and below.

The bus codec: our split-and-decode path (`vek_bench`, BM_SplitDecode and BM_ReaderPath, per CPU
second of one thread) beside a plain C codec compiled in the same run (the reference codec_bw.c,
`frame_decode`: memchr to the zero byte, COBS, CRC, route and label; its rates, per wall-clock
second, are put per CPU second with the CPU share its process had: {plain_share:.2f}).
{'' if plain else '(The reference codec was not found in this run: set CODEC_BW to its path.)'}

{chr(10).join(codec_md)}

The broker's ceiling with a plain client stands in the MQTT table, the raw batching fan-out in the
WebSocket table, and the device reached without a gateway in the CoAP table.
"""
with open(os.path.join(out, "benchmarks.md"), "w") as f:
    f.write(doc)

readme = os.path.join(os.path.dirname(os.path.abspath(out)), "README.md")
if os.path.isfile(readme):
    with open(readme) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        at = line.find(HEADLINE_START)
        if at >= 0:
            lines[i] = line[:at] + headline
            with open(readme, "w") as f:
                f.write("\n".join(lines))
            break
print(headline)
