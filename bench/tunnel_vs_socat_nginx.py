#!/usr/bin/env python3
"""Measures a port published through the tunnel (installation B's tunnel client, A's tunnel
server, template speeds 0) beside direct loopback and two chained socat forwarders: iperf3
with one and with eight streams in one run. Then memory: the growth of A's and B's resident
memory per visitor connection with N visitors held open after one exchange each, beside
nginx's stream proxy holding as many.

Usage: bench/tunnel_vs_socat_nginx.py [--seconds S] [--visitors N] [--binary PATH]
Builds build/bench (Release) first, unless --binary names the service to measure; needs
iperf3, socat and nginx (scripts/deps.sh --bench)."""

import argparse
import asyncio
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import REPO, build_bench, free_port, wait_port

TOKEN = "qorvemb"


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children_rss(pid):
    """The process's RSS plus its children's (nginx's workers)."""
    total = rss_kib(pid)
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as f:
                total += sum(rss_kib(int(c)) for c in f.read().split())
        except FileNotFoundError:
            pass
    return total


def thread_cpu(pid):
    """CPU seconds of each of the process's threads."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (int(fields[11]) + int(fields[12])) / tick
        except FileNotFoundError:
            pass
    return out


def busiest_thread(pids, before):
    """The most CPU seconds any one thread of `pids` used since `before`."""
    most = 0.0
    for pid in pids:
        for tid, cpu in thread_cpu(pid).items():
            most = max(most, cpu - before[pid].get(tid, 0.0))
    return most


def iperf(port, seconds, streams):
    for _ in range(10):  # the server may still be closing the previous test
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds),
                              "-P", str(streams), "-J"], capture_output=True, text=True)
        result = json.loads(out.stdout or "{}")
        if "busy" not in result.get("error", ""):
            break
        time.sleep(1)
    if out.returncode != 0 or "error" in result:
        sys.exit(f"iperf3 -P{streams} to {port}: {result.get('error', out.stderr)}")
    return result["end"]["sum_received"]["bits_per_second"] / 1e9


ECHO = """
import asyncio, sys
async def handle(reader, writer):
    while data := await reader.read(4096):
        writer.write(data)
        await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(main())
"""


async def hold_visitors(port, count):
    """count connections, one exchange each, kept open; answers them."""
    conns = []
    for i in range(0, count, 200):
        async def one():
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(b"ping")
            await w.drain()
            got = await asyncio.wait_for(r.readexactly(4), 30)
            assert got == b"ping"
            return r, w
        conns += await asyncio.gather(*(one() for _ in range(min(200, count - i))))
    return conns


async def memory_growth(port, pids, count):
    """KiB per connection of the processes' RSS, from before to with count held open."""
    await hold_visitors(port, 10)  # first use: buffers and tables that every later one shares
    await asyncio.sleep(0.5)
    before = sum(children_rss(p) for p in pids)
    conns = await hold_visitors(port, count)
    await asyncio.sleep(1)
    after = sum(children_rss(p) for p in pids)
    for _, w in conns:
        w.close()
    return (after - before) / count


def nginx_stream(port, target, workdir):
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w", encoding="ascii") as f:
        # Two workers sharing the port: each holds half the visitors and their upstreams, so
        # 10,000 fit where the hard descriptor limit is 20,000 per process.
        f.write(f"""daemon off; worker_processes 2; pid {workdir}/nginx.pid; error_log {workdir}/error.log;
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[0]};
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
events {{ worker_connections 30000; }}
stream {{ server {{ listen 127.0.0.1:{port} reuseport; proxy_pass 127.0.0.1:{target}; }} }}
""")
    return subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def setup_pair():
    from relaypair import API, RelayPair
    from qvfixture import wait_for
    pair = RelayPair(log_level=os.environ.get("BENCH_LOG", "error"))
    a, b = pair.a, pair.b
    tunnel_port = free_port()
    a.must(API + "/update-tunnel-server", listenPort=str(tunnel_port))
    row = next(r for r in a.json(API + "/tunnel-server")["data"] if r["Token"] == TOKEN)
    a.must(API + "/update-tunnel-template", token=TOKEN, remark=TOKEN, uploadSpeed="0",
           downloadSpeed="0", mappingNum="0", totalConnectNum="65535", validTime="0",
           totalSize=f"{row['TotalSize']}{row['TotalSizeUnit']}", portScope="10000-60000")

    def reported():
        return any(r["Name"] == pair.a_name and r["TunnelServerPort"] == tunnel_port
                   for r in b.servers()["data"] or [])

    wait_for(reported, 30, "A's tunnel port at the data centre")
    b.must("/select-server", name=pair.a_name)
    b.must(API + "/update-tunnel-client", token=TOKEN)
    wait_for(lambda: b.json(API + "/tunnel-client")["clientTunnel"]["TunnelTips"] == "连接服务端成功",
             30, "B connected")
    return pair


def publish(pair, name, target):
    from relaypair import API
    from qvfixture import wait_for
    port = free_port()
    while not 10000 <= port <= 60000:  # the template's port scope
        port = free_port()
    pair.b.must(API + "/add-tunnel-mapping", name=name, targetIP="127.0.0.1",
                targetPort=str(target), mappingPort=str(port), protocol="tcp")

    def listening():
        rows = pair.b.json(API + "/tunnel-client")["data"]["tunnelMappingPort"] or []
        return any(m["name"] == name and m["status"].startswith("映射成功") for m in rows)

    wait_for(listening, 30, f"{name} published")
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--visitors", type=int, default=10000)
    ap.add_argument("--binary", help="a qvhub-service to measure instead of the bench build's")
    args = ap.parse_args()
    for tool in ("iperf3", "socat", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps.sh --bench")
    binary = args.binary or os.path.join(build_bench("qvhub-service"), "src", "service",
                                         "qvhub-service")
    os.environ["QVHUB_SERVICE_BIN"] = binary
    sys.path.insert(0, os.path.join(REPO, "tests", "system"))
    # Inherited by every process started here: 10,000 visitors take two descriptors each in
    # each relay.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    procs = []
    pair = setup_pair()
    workdir = tempfile.mkdtemp(prefix="qvhub-bench-tunnel-")
    try:
        target = free_port()
        procs.append(subprocess.Popen(["iperf3", "-s", "-p", str(target)], stdout=subprocess.DEVNULL))
        wait_port(target)
        tunnel = publish(pair, "iperf", target)
        hop2 = free_port()
        hop1 = free_port()
        for listen, to in ((hop2, target), (hop1, hop2)):
            procs.append(subprocess.Popen(["socat", f"TCP-LISTEN:{listen},bind=127.0.0.1,fork,reuseaddr",
                                           f"TCP:127.0.0.1:{to}"]))
            wait_port(listen)
        print(f"iperf3, {args.seconds} s each, Gbit/s")
        # What the busiest thread of A and B could carry with a core of its own: the bound
        # on a quiet machine, less swayed by other load than the rate itself.
        print(f"{'streams':>8} {'direct':>8} {'socat x2':>9} {'tunnel':>8} {'tunnel/direct':>14}"
              f" {'Gbit per busiest thread CPU-s':>30}")
        pids = [pair.a.home.proc.pid, pair.b.home.proc.pid]
        for streams in (1, 8):
            direct = iperf(target, args.seconds, streams)
            socat = iperf(hop1, args.seconds, streams)
            before = {p: thread_cpu(p) for p in pids}
            through = iperf(tunnel, args.seconds, streams)
            per_cpu = through * args.seconds / max(busiest_thread(pids, before), 1e-9)
            print(f"{streams:>8} {direct:>8.2f} {socat:>9.2f} {through:>8.2f} {through / direct:>14.2f}"
                  f" {per_cpu:>30.2f}", flush=True)

        echo_port = free_port()
        nginx_port = free_port()

        procs.append(subprocess.Popen([sys.executable, "-c", ECHO, str(echo_port)]))
        wait_port(echo_port)

        async def memory():
            visitor_port = publish(pair, "echo", echo_port)
            tunnel_kib = await memory_growth(visitor_port, [pair.a.home.proc.pid, pair.b.home.proc.pid],
                                             args.visitors)
            print(f"tunnel (A + B): {tunnel_kib:.2f} KiB per visitor connection", flush=True)
            await asyncio.sleep(2)  # the echo server's ends of those close too
            nginx = nginx_stream(nginx_port, echo_port, workdir)
            procs.append(nginx)
            for _ in range(100):
                try:
                    _, w = await asyncio.open_connection("127.0.0.1", nginx_port)
                    w.close()
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            try:
                nginx_kib = await memory_growth(nginx_port, [nginx.pid], args.visitors)
            except (asyncio.TimeoutError, OSError) as e:
                with open(os.path.join(workdir, "error.log"), encoding="utf-8", errors="replace") as f:
                    sys.exit(f"nginx stream: {e!r}; {f.read()[-2000:]}")
            return tunnel_kib, nginx_kib

        tunnel_kib, nginx_kib = asyncio.run(memory())
        print(f"memory per visitor connection ({args.visitors} held open), KiB")
        print(f"  tunnel (A + B): {tunnel_kib:.2f}   nginx stream: {nginx_kib:.2f}   "
              f"ratio: {tunnel_kib / nginx_kib if nginx_kib > 0 else float('inf'):.2f}")
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        pair.remove()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
