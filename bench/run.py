#!/usr/bin/env python3
"""Benchmarks of our component against curl on a loopback TLS sink server.

Each comparison runs both sides in one run, alternating their order round by round, and reports
medians and the ratio, since shared machines are noisy. See bench/README.md.

usage: bench/run.py [--build DIR] [--rounds N] [oneshot] [many] [upload] [bigreply] [flush] [app]
       (default: the first three)
"""
import argparse
import ctypes
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "bench-token-0123456789abcdefghijklmnopqrstuvwxyz"
MESSAGE = "Hello"
FORM_BODY = "message=Hello%0D%0A"  # our component sends the message followed by CR LF
HEADERS = [
    "Authorization: Bearer " + TOKEN,
    "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
    "Accept-Charset: UTF-8, *;q=0.8",
    "User-Agent: KvRESTClient/1.0",
]
MiB = 1024 * 1024


# The case the one-shot goal is set for: a process outside any desktop session (cron, a service, ssh),
# where no desktop settings can name a proxy. Both sides run with these removed from the environment.
DESKTOP_SESSION_VARIABLES = ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION")


def sessionless_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_SESSION_VARIABLES}
    env.update(extra)
    return env


def build(build_dir, with_app):
    for tool in ("curl", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(tool + " is needed: bash scripts/setup-deps.sh")
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKV_BUILD_TESTS=OFF", "-DKV_BUILD_CLI=ON", "-DKV_BUILD_BENCH=ON",
         "-DKV_BUILD_APP=" + ("ON" if with_app else "OFF")],
        check=True, stdout=subprocess.DEVNULL)
    targets = ["kv_sink_server", "kv_send_once", "kv_send_many", "kv_curl_loop", "kvnotify"]
    if with_app:
        targets += ["kv_app_start", "kv_bare_window"]
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def run_measured(argv, env=None, memory=False):
    """Runs argv to its end; returns (wall seconds, peak resident KiB or None, exit status, stdout).

    The peak is taken by /usr/bin/time: a child forked from this Python process would count
    Python's own pages in its peak until it execs."""
    report_file = None
    if memory:
        report_file = "/tmp/kvbench-time.%d" % os.getpid()
        argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", report_file] + argv
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.stderr.write("%s exited %d: %s\n" % (argv[0], p.returncode, p.stderr.decode(errors="replace")))
    peak = None
    if report_file:
        with open(report_file) as f:
            peak = int(f.read().split()[-1])
        os.unlink(report_file)
    return wall, peak, p.returncode, p.stdout.decode(errors="replace")


class Sink:
    def __init__(self, build_dir):
        self.p = subprocess.Popen([os.path.join(build_dir, "bench", "kv_sink_server")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.p.stdout.readline().split()[1])
        self.ca = self.p.stdout.readline().split(" ", 1)[1].strip()
        self.origin = "https://127.0.0.1:%d" % self.port
        self.url = self.origin + "/api/notify"

    def ask(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()
        if command == "last":
            lines = []
            while True:
                line = self.p.stdout.readline().rstrip("\n")
                if line == ".":
                    return lines
                lines.append(line)
        return self.p.stdout.readline().strip()

    def stats(self):
        words = self.ask("stats").split()
        return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def curl_post(sink, extra, cacert=True):
    argv = ["curl", "-s", "-S", "-o", "/dev/null", "--fail", "--http1.1"] + (["--cacert", sink.ca] if cacert else [])
    for h in HEADERS:
        argv += ["-H", h]
    return argv + extra + [sink.url]


def alternate(rounds, sides):
    """Runs the sides round by round, swapping their order every round; returns results per side."""
    results = {name: [] for name, _ in sides}
    for r in range(rounds):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for name, run in order:
            results[name].append(run())
    return results


def median(values):
    return statistics.median(values)


def report(lines, text):
    print(text)
    lines.append(text)


def same_request(sink, ours, theirs, env=None):
    """Runs each side once and compares the request heads the sink received (order aside)."""
    heads = []
    for argv in (ours, theirs):
        sink.ask("clear")
        run_measured(argv, env=env)
        heads.append(sorted(sink.ask("last")))
    return heads[0] == heads[1], heads


def kvnotify_send(build_dir, sink, ca=True):
    """kvnotify's send as a user runs it (the token from its environment variable)."""
    return [os.path.join(build_dir, "cli", "kvnotify"), "--api-origin", sink.origin] + \
        (["--ca-file", sink.ca] if ca else []) + ["send", MESSAGE]


def bench_oneshot(build_dir, sink, rounds, out, system_store=False):
    """With system_store, both sides trust the system's store alone (see with_system_store)."""
    ours = kvnotify_send(build_dir, sink, ca=not system_store)
    env = sessionless_environment(KV_LINE_NOTIFY_TOKEN=TOKEN)
    theirs = curl_post(sink, ["-H", "Content-type: application/x-www-form-urlencoded",
                              "--data-binary", FORM_BODY], cacert=not system_store)
    same, heads = same_request(sink, ours, theirs, env)
    if not same:
        print("requests differ:\n  ours:  %s\n  curl:  %s" % (heads[0], heads[1]))
    for _ in range(3):  # warm the page cache
        run_measured(ours, env=env)
        run_measured(theirs, env=env)
    res = alternate(rounds, [("ours", lambda: run_measured(ours, env=env)[0]),
                             ("curl", lambda: run_measured(theirs, env=env)[0])])
    o, c = median(res["ours"]), median(res["curl"])
    goal = 0.75 if system_store else 1.0
    report(out, "1%s one send per process%s (%d rounds): kvnotify send %.1f ms, curl %.1f ms, ratio %.3f (goal <= %s)%s%s" % (
        "b." if system_store else ". ", ", system trust store" if system_store else ", trusting the sink's authority",
        rounds, o * 1000, c * 1000, o / c, goal, "" if o / c <= goal else "  MISSED",
        "" if same else "  (requests differ)"))


def with_system_store(sink, run):
    """Runs run() in a private mount namespace of this process, with a copy of the system's trust
    store in place that holds the sink's authority too: in its bundle file and linked by its hash, so
    that curl (which reads the bundle) and our sender (which looks roots up by hash) both trust it.
    Only this process and its children see the copy; it is unmounted afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE, MS_BIND = 0x20000, 0x4000, 1 << 18, 0x1000
    store = "/etc/ssl/certs"
    if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "needs root for a private mount namespace: %s" % os.strerror(ctypes.get_errno())
    copy = tempfile.mkdtemp(prefix="kvbench-certs.")
    try:
        subprocess.run(["cp", "-a", store + "/.", copy], check=True)
        shutil.copy(sink.ca, os.path.join(copy, "kvbench-sink-ca.pem"))
        with open(os.path.join(copy, "ca-certificates.crt"), "a") as bundle, open(sink.ca) as ca:
            bundle.write(ca.read())
        subprocess.run(["openssl", "rehash", copy], check=True, stderr=subprocess.DEVNULL)
        if libc.mount(copy.encode(), store.encode(), None, MS_BIND, None) != 0:
            return "the copy could not be mounted: %s" % os.strerror(ctypes.get_errno())
        try:
            run()
        finally:
            libc.umount2(store.encode(), 0)
    finally:
        shutil.rmtree(copy, ignore_errors=True)
    return None


def bench_many(build_dir, sink, rounds, out, count=1000):
    ours = [os.path.join(build_dir, "bench", "kv_send_many"), sink.origin, sink.ca, TOKEN, MESSAGE, str(count)]
    theirs = [os.path.join(build_dir, "bench", "kv_curl_loop"), sink.url, sink.ca, TOKEN, FORM_BODY, str(count)]
    handshakes = []

    def rate(argv, count_handshakes):
        before = sink.stats()
        _, _, code, text = run_measured(argv)
        after = sink.stats()
        if count_handshakes:
            handshakes.append(after["handshakes"] - before["handshakes"])
        if after["requests"] - before["requests"] != count:
            print("  %s: the sink got %d requests, not %d" % (argv[0], after["requests"] - before["requests"], count))
        sink.ask("clear")
        return float(re.search(r"rate ([0-9.]+)", text).group(1))

    res = alternate(rounds, [("ours", lambda: rate(ours, True)), ("curl", lambda: rate(theirs, False))])
    o, c = median(res["ours"]), median(res["curl"])
    # Our own cost per send, round by round: steadier than the ratio, which swings with the speed
    # of the loopback exchange that both sides share.
    extra = median([1e6 / a - 1e6 / b for a, b in zip(res["ours"], res["curl"])])
    report(out, "2. %d sends in one process (%d rounds): ours %.0f/s, libcurl loop %.0f/s, ratio %.3f (goal >= 0.95)%s; "
           "our cost per send beyond the loop's %.1f us; TLS handshakes per run: %s (goal 1)%s" % (
               count, rounds, o, c, o / c, "" if o / c >= 0.95 else "  MISSED", extra, sorted(set(handshakes)),
               "" if set(handshakes) == {1} else "  MISSED"))


def sparse_file(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.truncate(size)


def bench_upload(build_dir, sink, rounds, out):
    big, small = "/tmp/kvbench-1g.png", "/tmp/kvbench-16m.png"
    sparse_file(big, 1024 * MiB)
    sparse_file(small, 16 * MiB)
    send = os.path.join(build_dir, "bench", "kv_send_once")

    def ours(path):
        return [send, sink.origin, sink.ca, TOKEN, MESSAGE, path]

    def theirs(path):
        # Without "Expect:" curl would wait a second for a 100 Continue that the sink never sends;
        # our component does not ask for one either.
        return curl_post(sink, ["-H", "Expect:", "-F", "message=" + MESSAGE, "-F", "imageFile=@" + path])

    run_measured(ours(small))
    run_measured(theirs(small))
    res = alternate(rounds, [("ours", lambda: run_measured(ours(big), memory=True)),
                             ("curl", lambda: run_measured(theirs(big), memory=True)),
                             ("ours16", lambda: run_measured(ours(small), memory=True))])
    tput = lambda runs: median([1024 / r[0] for r in runs])  # MiB/s
    o, c = tput(res["ours"]), tput(res["curl"])
    rss_big = median([r[1] for r in res["ours"]]) / 1024
    rss_small = median([r[1] for r in res["ours16"]]) / 1024
    curl_rss = median([r[1] for r in res["curl"]]) / 1024
    report(out, "3. 1 GiB multipart upload (%d rounds): ours %.0f MiB/s, curl -F %.0f MiB/s, ratio %.3f (goal >= 0.8)%s" % (
        rounds, o, c, o / c, "" if o / c >= 0.8 else "  MISSED"))
    report(out, "   peak resident memory of ours: 16 MiB file %.1f MiB, 1 GiB file %.1f MiB, apart %.2f MiB "
           "(goal < 2)%s; curl -F with 1 GiB: %.1f MiB" % (
               rss_small, rss_big, rss_big - rss_small, "" if abs(rss_big - rss_small) < 2 else "  MISSED", curl_rss))


def bench_bigreply(build_dir, sink, rounds, out, size=60 * MiB):
    """A reply of size bytes (the size limit is 64 MiB) printed by kvnotify status, against curl
    printing the same; both print to /dev/null. Peak resident memory and wall time from
    /usr/bin/time -f "%M %e"."""
    env = sessionless_environment(KV_LINE_NOTIFY_TOKEN=TOKEN)
    ours = [os.path.join(build_dir, "cli", "kvnotify"), "--api-origin", sink.origin, "--ca-file", sink.ca, "status"]
    theirs = ["curl", "-s", "-S", "--fail", "--http1.1", "--cacert", sink.ca] + \
        sum([["-H", h] for h in HEADERS], []) + [sink.origin + "/api/status"]

    def run(argv):
        sink.ask("big %d" % size)
        report_file = "/tmp/kvbench-time.%d" % os.getpid()
        p = subprocess.run(["/usr/bin/time", "-q", "-f", "%M %e", "-o", report_file] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if p.returncode != 0:
            sys.stderr.write("%s exited %d: %s\n" % (argv[0], p.returncode, p.stderr.decode(errors="replace")))
        with open(report_file) as f:
            kib, seconds = f.read().split()[-2:]
        os.unlink(report_file)
        return int(kib) / 1024, float(seconds)

    run(ours)
    run(theirs)
    res = alternate(rounds, [("ours", lambda: run(ours)), ("curl", lambda: run(theirs))])
    o_m, c_m = median([r[0] for r in res["ours"]]), median([r[0] for r in res["curl"]])
    o_t, c_t = median([r[1] for r in res["ours"]]), median([r[1] for r in res["curl"]])
    bound = 2 * size / MiB + 30
    report(out, "5. a %d MiB reply printed (%d rounds): kvnotify status %.0f MiB %.2f s, curl %.0f MiB %.2f s; "
           "memory goal <= %.0f MiB%s; time ratio %.2f (goal <= 5)%s" % (
               size // MiB, rounds, o_m, o_t, c_m, c_t, bound, "" if o_m <= bound else "  MISSED",
               o_t / c_t if c_t else float("inf"), "" if o_t <= 5 * c_t else "  MISSED"))


def bench_flush(build_dir, sink, rounds, out, count=1000):
    """kvnotify flush of count notifications waiting in the outbox, against its limit in the same run:
    the many-sends loop removing one file and syncing its folder after each send, on the same disk."""
    env = sessionless_environment(KV_LINE_NOTIFY_TOKEN=TOKEN)
    work = tempfile.mkdtemp(prefix="kvbench-flush.", dir=build_dir)
    kvnotify = os.path.join(build_dir, "cli", "kvnotify")
    try:
        # The outbox is filled once, by sends that the sink turns away as busy, and copied for each round.
        filled = os.path.join(work, "filled")
        sink.ask("busy %d" % count)
        for i in range(count):
            code = subprocess.run([kvnotify, "--outbox", filled, "--api-origin", sink.origin, "--ca-file", sink.ca,
                                   "send", "--queue", "%s %d" % (MESSAGE, i)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env).returncode
            if code != 75:
                report(out, "6. flush: NOT RUN (goal >= 0.67)  MISSED: send --queue exited %d" % code)
                return
        sink.ask("clear")
        handshakes = []

        def ours():
            outbox = os.path.join(work, "outbox")
            shutil.rmtree(outbox, ignore_errors=True)
            subprocess.run(["cp", "-a", filled, outbox], check=True)
            subprocess.run(["sync"], check=True)
            before = sink.stats()
            wall, _, code, _ = run_measured([kvnotify, "--outbox", outbox, "flush"], env=env)
            after = sink.stats()
            handshakes.append(after["handshakes"] - before["handshakes"])
            if after["requests"] - before["requests"] != count or code != 0:
                print("  flush: exit %d, the sink got %d requests, not %d" % (
                    code, after["requests"] - before["requests"], count))
            sink.ask("clear")
            return count / wall

        def limit():
            folder = os.path.join(work, "limit")
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            _, _, _, text = run_measured([os.path.join(build_dir, "bench", "kv_curl_loop"), sink.url, sink.ca,
                                          TOKEN, FORM_BODY, str(count), folder])
            sink.ask("clear")
            return float(re.search(r"rate ([0-9.]+)", text).group(1))

        res = alternate(rounds, [("ours", ours), ("limit", limit)])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    o, c = median(res["ours"]), median(res["limit"])
    report(out, "6. flush of %d waiting notifications (%d rounds): kvnotify flush %.0f/s, limit (loop with a file "
           "removal and folder fsync per send) %.0f/s, ratio %.3f (goal >= 0.67)%s; TLS handshakes per flush: %s "
           "(goal 1)%s" % (count, rounds, o, c, o / c, "" if o / c >= 0.67 else "  MISSED", sorted(set(handshakes)),
                           "" if set(handshakes) == {1} else "  MISSED"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--rounds", type=int, default=0, help="rounds per comparison (default: 30, 9, 7, 5, 3, 20)")
    ap.add_argument("which", nargs="*", default=["oneshot", "many", "upload"])
    args = ap.parse_args()
    build(args.build, "app" in args.which)
    out = []
    print("machine: %s, %d cores; %s" % (cpu_model(), os.cpu_count(),
                                         subprocess.run(["curl", "--version"], capture_output=True,
                                                        text=True).stdout.split("\n")[0]))
    sink = Sink(args.build)
    try:
        if "oneshot" in args.which:
            bench_oneshot(args.build, sink, args.rounds or 30, out)
            failed = with_system_store(sink, lambda: bench_oneshot(args.build, sink, args.rounds or 30, out, True))
            if failed:
                report(out, "1b. one send per process, system trust store: NOT RUN (goal <= 0.75)  MISSED: " + failed)
        if "many" in args.which:
            bench_many(args.build, sink, args.rounds or 9, out)
        if "upload" in args.which:
            bench_upload(args.build, sink, args.rounds or 7, out)
        if "bigreply" in args.which:
            bench_bigreply(args.build, sink, args.rounds or 5, out)
        if "flush" in args.which:
            bench_flush(args.build, sink, args.rounds or 3, out)
    finally:
        sink.close()
    if "app" in args.which:
        bench_app(args.build, args.rounds or 20, out)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def run_window(argv, env):
    """Starts a window program; returns (seconds until its window was first painted, resident KiB
    once settled)."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    if p.stdout.readline().strip() != "shown":
        sys.exit("%s did not show its window" % argv[0])
    shown = time.perf_counter() - start
    rss = int(p.stdout.readline().split()[1])
    p.wait()
    return shown, rss


def bench_app(build_dir, rounds, out):
    runtime = tempfile.mkdtemp(prefix="kvbench-runtime.")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
    ours = [os.path.join(build_dir, "bench", "kv_app_start")]
    bare = [os.path.join(build_dir, "bench", "kv_bare_window")]
    text = bare + ["--text"]
    for _ in range(2):  # warm the page cache and the font cache
        run_window(ours, env)
        run_window(bare, env)
        run_window(text, env)
    res = alternate(rounds, [("ours", lambda: run_window(ours, env)), ("bare", lambda: run_window(bare, env)),
                             ("text", lambda: run_window(text, env))])
    shutil.rmtree(runtime, ignore_errors=True)
    o_t, b_t = median([r[0] for r in res["ours"]]), median([r[0] for r in res["bare"]])
    t_t = median([r[0] for r in res["text"]])
    o_m, b_m = median([r[1] for r in res["ours"]]) / 1024, median([r[1] for r in res["bare"]]) / 1024
    report(out, "4. the program under the offscreen platform (%d rounds): start to main window shown %.1f ms, "
           "bare styled window %.1f ms, ratio %.3f (goal <= 1.3)%s; resident once idle %.1f MiB against "
           "%.1f MiB, ratio %.3f (goal <= 1.3)%s" % (
               rounds, o_t * 1000, b_t * 1000, o_t / b_t, "" if o_t / b_t <= 1.3 else "  MISSED",
               o_m, b_m, o_m / b_m, "" if o_m / b_m <= 1.3 else "  MISSED"))
    # The bare window never loads a font; the same window with one line of text shows what loading
    # them costs. No goal: the figure explains row 4, it does not replace it.
    report(out, "4t. the bare styled window with one line of text (%d rounds): shown %.1f ms; the program "
           "against it %.3f, the bare window against it %.3f" % (rounds, t_t * 1000, o_t / t_t, b_t / t_t))


if __name__ == "__main__":
    main()
