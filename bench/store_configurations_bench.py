"""The receiver with the settings people run, side by side in one run: the settings absent
(Debug on), the example settings (config/Keldrin.ini: SyncBeforeSuccess, the index, Part-10
files, nThreads=4), and quiet (Debug=FALSE, Silent=TRUE); against the dcmjs-dimse storage
SCP (tests/peers) and the kernel floor (kernel_floor_bench) in the same rounds.

The sender is bench/raw_store_sender (one association, each PDU in one write, a few
microseconds of CPU per image), so that the receiver's time is what is measured. Each
round sends 200 CT images of 512 x 512 over one association, then 4 x 100 at once over four
(the absent and quiet settings get nThreads=4 for these: one association at a time would
make the four senders wait in turn), and, for the example settings and the dcmjs-dimse SCP,
4 senders x 25 associations of one image each, every association a study of its own (its
directories are new: with SyncBeforeSuccess their flushes). Prints every figure as the
median of the rounds, and each target as met or missed; exit status 0 unless an image was
lost."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from keldrin_e2e import SCRIPT, free_port, listening  # noqa: E402
from server_store_bench import (count_files, cpu_seconds, discard, peak_rss_mb,  # noqa: E402
                                prime_memory, print_machine, print_stalls, stall_totals,
                                thread_times, cpu_since)

BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
PEER = os.path.join(ROOT, "tests", "peers", "keldrin_peer.js")
SENDER = os.path.join(BUILD, "raw_store_sender")
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "5"))
SINGLE = int(os.environ.get("KELDRIN_BENCH_IMAGES", "200"))
PARALLEL_SENDERS = 4
PARALLEL = int(os.environ.get("KELDRIN_BENCH_PARALLEL_IMAGES", "100"))
STUDIES = int(os.environ.get("KELDRIN_BENCH_STUDIES", "25"))  # associations per sender
SIDE = 512
OBJECT_BYTES = 524288 + 470  # the raw sender's data set: the pixels and its elements

PLACEMENT = {"AEtitle": "KELDRIN", "ImagesDir": "DicomImages", "IncomingDir": "Incoming",
             "DirectoryStructure": SCRIPT}
CONFIGS = (
    ("absent settings (Debug on)", "absent"),
    ("example settings", "example"),
    ("quiet (Debug=FALSE Silent=TRUE)", "quiet"),
)


def settings_text(kind, port, base, senders):
    """The receiver's Keldrin.ini for one configuration: the lines the benchmark needs first
    (the first matching line wins), then the configuration's own."""
    lines = ["ListeningPort=%d" % port, "BaseDir=%s" % base]
    if kind == "example":
        with open(os.path.join(ROOT, "config", "Keldrin.ini")) as f:
            return "\n".join(lines) + "\n" + f.read()
    lines += ["%s=%s" % kv for kv in PLACEMENT.items()]
    if senders > 1:
        lines.append("nThreads=%d" % PARALLEL_SENDERS)
    if kind == "quiet":
        lines += ["Debug=FALSE", "Silent=TRUE"]
    return "\n".join(lines) + "\n"


def start_keldrin(work, kind, senders):
    os.makedirs(work)
    exe = os.path.join(work, "keldrin")
    try:
        os.link(os.path.join(BUILD, "keldrin"), exe)
    except OSError:
        shutil.copy2(os.path.join(BUILD, "keldrin"), exe)
    port = free_port()
    base = os.path.join(work, "data")
    with open(os.path.join(work, "Keldrin.ini"), "w") as f:
        f.write(settings_text(kind, port, base, senders))
    return [exe, "--headless"], work, port, os.path.join(base, "DicomImages"), ".dcm"


def run_round(cmd, cwd, port, senders, count, out_dir, suffix, trace=None, associations=1):
    """Starts the receiver, sends `senders` x `count` images at once, and times it until
    every image is filed. With `associations`, each sender sends that many associations of
    `count` images one after the other, each a study of its own (new directories).
    Returns seconds, receiver CPU seconds, peak MB, stored."""
    os.makedirs(out_dir, exist_ok=True)
    log = open(os.path.join(cwd, "receiver.log"), "w")
    if trace:
        cmd = ["strace", "-f", "-c", "-o", trace] + cmd
    receiver = subprocess.Popen(cmd, cwd=cwd, stdout=log, stderr=subprocess.STDOUT)
    pid = receiver.pid
    try:
        deadline = time.time() + 20
        while not listening(port):
            if time.time() > deadline or receiver.poll() is not None:
                raise RuntimeError("%s does not listen" % cmd[0])
            time.sleep(0.02)
        if trace:  # the traced receiver is strace's child
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pid = int(f.read().split()[0])
        prime_memory(cwd, senders * count * OBJECT_BYTES)
        cpu_before = cpu_seconds(pid)
        threads_before = thread_times(pid)
        started = time.time()
        def send(n, j):
            # One accession (so one study directory) per association.
            first = n * 1000000 if associations == 1 else (100 + n * associations + j) * 1000000
            return subprocess.Popen([SENDER, str(port), str(count), str(SIDE), "KELDRIN",
                                     "RAW%d" % n, str(first)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def sender(n):
            for j in range(associations):
                # Popen.wait with a time-out polls, sleeping up to 50 ms between looks: it
                # rounded every figure up to the end of one of its sleeps (0.064, 0.114,
                # 0.164 s ...). A blocking wait ends when the sender does; a timer kills a
                # sender that hangs.
                process = send(n, j)
                watchdog = threading.Timer(300, process.kill)
                watchdog.start()
                try:
                    process.wait()
                finally:
                    watchdog.cancel()

        threads = [threading.Thread(target=sender, args=(n,)) for n in range(senders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = senders * count * associations
        deadline = time.time() + 60
        while count_files(out_dir, suffix) < total and time.time() < deadline:
            time.sleep(0.005)
        seconds = time.time() - started
        stored = count_files(out_dir, suffix)
        cpu = cpu_since(pid, cpu_before, threads_before)
        rss = peak_rss_mb(pid)
    finally:
        if trace:
            os.kill(pid, signal.SIGTERM)
        else:
            receiver.terminate()
        try:
            receiver.wait(30)
        except subprocess.TimeoutExpired:
            receiver.kill()
        log.close()
    return {"seconds": seconds, "cpu": cpu, "rss": rss, "stored": stored, "images": total}


def keldrin_round(work, kind, senders, count, trace=None, associations=1):
    cmd, cwd, port, out, suffix = start_keldrin(work, kind, senders)
    try:
        return run_round(cmd, cwd, port, senders, count, out, suffix, trace, associations)
    finally:
        discard(work)


def reference_round(work, senders, count, associations=1):
    port = free_port()
    os.makedirs(work)
    out = os.path.join(work, "out")
    try:
        return run_round(["node", PEER, "scp", str(port), out], work, port, senders, count, out,
                         ".raw", associations=associations)
    finally:
        discard(work)


def floor_round(work):
    """kernel_floor_bench for the same objects, its sender writing whole PDUs as the raw
    sender does: (network ms, files ms) per object, or None."""
    exe = os.path.join(BUILD, "kernel_floor_bench")
    if not os.path.exists(exe):
        return None
    directory = tempfile.mkdtemp(prefix="floor-", dir=work)
    env = dict(os.environ, KELDRIN_FLOOR_SENDER="whole")
    out = subprocess.run([exe, str(SINGLE), str(OBJECT_BYTES), directory], capture_output=True,
                         text=True, timeout=600, env=env).stdout
    shutil.rmtree(directory, ignore_errors=True)
    for line in out.splitlines():
        if line.startswith("floor "):
            return tuple(float(x) for x in line.split()[1:3])
    return None


def syscalls_per_image(work):
    """System calls per CT image of the quiet receiver (strace -f -c on it, 60 images minus
    10, over 50), or None without strace."""
    if shutil.which("strace") is None:
        return None
    totals = []
    for count in (10, 60):
        trace = os.path.join(work, "strace-%d.txt" % count)
        keldrin_round(os.path.join(work, "traced-%d" % count), "quiet", 1, count, trace=trace)
        total = 0
        with open(trace) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] == "total":
                    total = int(fields[3])
        totals.append(total)
    return (totals[1] - totals[0]) / 50.0


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    for tool in ("node",):
        if shutil.which(tool) is None:
            print("store_configurations_bench: %s is not installed; skipped" % tool)
            return 0
    for exe in ("keldrin", "raw_store_sender"):
        if not os.path.exists(os.path.join(BUILD, exe)):
            print("store_configurations_bench: no %s in %s; skipped" % (exe, BUILD))
            return 0
    work = tempfile.mkdtemp(prefix="keldrin-configs-")
    print_machine()
    load = os.getloadavg()
    stalls = stall_totals()
    try:
        rows = {}  # (config, senders) -> list of rounds
        floors = []
        for r in range(ROUNDS):
            floors.append(floor_round(work))
            for name, kind in CONFIGS + (("dcmjs-dimse SCP", None),):
                for senders, count in ((1, SINGLE), (PARALLEL_SENDERS, PARALLEL)):
                    place = os.path.join(work, "%s-%d-%d" % (kind or "dcmjs", senders, r))
                    result = (reference_round(place, senders, count) if kind is None
                              else keldrin_round(place, kind, senders, count))
                    rows.setdefault((name, senders), []).append(result)
            # New studies: every association makes its study and series directories.
            for name, kind in ((CONFIGS[1][0], "example"), ("dcmjs-dimse SCP", None)):
                place = os.path.join(work, "%s-studies-%d" % (kind or "dcmjs", r))
                result = (reference_round(place, PARALLEL_SENDERS, 1, STUDIES) if kind is None
                          else keldrin_round(place, kind, PARALLEL_SENDERS, 1, None, STUDIES))
                rows.setdefault((name, "studies"), []).append(result)
        syscalls = syscalls_per_image(work)

        def figure(name, senders, key):
            return median([x[key] for x in rows[(name, senders)]])

        def rate(name, senders):
            return median([x["images"] / x["seconds"] for x in rows[(name, senders)]])

        def cpu_ms(name, senders=1):
            return median([1000.0 * x["cpu"] / x["images"] for x in rows[(name, senders)]])

        print("Store of CT images of %d x %d by the raw sender (bench/raw_store_sender), "
              "median of %d rounds; load average %.1f at the start" % (SIDE, SIDE, ROUNDS,
                                                                      load[0]))
        print("%-34s %17s %17s %9s %17s %9s %8s" % (
            "receiver", "1 x %d: seconds" % SINGLE, "CPU per image", "images/s",
            "4 x %d: seconds" % PARALLEL, "images/s", "4 vs 1"))
        for name, _ in CONFIGS + (("dcmjs-dimse SCP", None),):
            print("%-34s %17.3f %14.3f ms %9.0f %17.3f %9.0f %7.2fx" % (
                name, figure(name, 1, "seconds"), cpu_ms(name), rate(name, 1),
                figure(name, PARALLEL_SENDERS, "seconds"), rate(name, PARALLEL_SENDERS),
                rate(name, PARALLEL_SENDERS) / rate(name, 1)))
        for name in (CONFIGS[1][0], "dcmjs-dimse SCP"):
            print("%-34s %17.3f s for 4 senders x %d associations of one CT image, each a new "
                  "study (%.0f images/s)" % (name, figure(name, "studies", "seconds"), STUDIES,
                                             rate(name, "studies")))
        floor = [f for f in floors if f is not None]
        floor_ms = median([sum(f) for f in floor]) if floor else None
        if floor_ms is not None:
            print("%-34s %17s %14.3f ms   (traffic %.3f, files %.3f; kernel_floor_bench, "
                  "whole PDUs)" % ("kernel floor", "", floor_ms,
                                   median([f[0] for f in floor]), median([f[1] for f in floor])))
        lost = [(k, x["stored"], x["images"]) for k, v in rows.items() for x in v
                if x["stored"] != x["images"]]
        for (name, senders), stored, images in lost:
            print("LOST: %s with %d sender(s) filed %d of %d" % (name, senders, stored, images))
        if syscalls is not None:
            print("System calls per CT image, quiet (strace -f -c, 60 minus 10 images, / 50): "
                  "%.1f" % syscalls)
        print_stalls(stalls)

        absent, example, quiet = (c[0] for c in CONFIGS)
        targets = [
            ("absent settings: CPU per CT image <= 1.3 x quiet",
             cpu_ms(absent) / cpu_ms(quiet), 1.3, "<="),
            ("absent settings: four senders >= 3 x one sender's rate",
             rate(absent, 4) / rate(absent, 1), 3.0, ">="),
            ("example settings: four senders >= 2.5 x one sender's rate",
             rate(example, 4) / rate(example, 1), 2.5, ">="),
            ("example settings: 4 x 100 CT wall time <= 0.8 x the dcmjs-dimse SCP's",
             figure(example, 4, "seconds") / figure("dcmjs-dimse SCP", 4, "seconds"), 0.8, "<="),
        ]
        if floor_ms is not None:
            targets.append(("quiet: CPU per CT image <= 1.3 x the kernel floor's",
                            cpu_ms(quiet) / floor_ms, 1.3, "<="))
        if syscalls is not None:
            targets.append(("quiet: system calls per CT image <= 30", syscalls, 30, "<="))
        print("Targets (ratios of this run):")
        for text, value, bound, sense in targets:
            met = value <= bound if sense == "<=" else value >= bound
            print("  %-72s %7.2f  %s" % (text, value, "met" if met else "MISSED"))
        return 1 if lost else 0
    finally:
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
