"""Store throughput: 200 CT images of 512 x 512 sent over one association with
gdcmscu --store to Keldrin (Debug=FALSE with Silent=TRUE; the same with the index and with
SyncBeforeSuccess; then the defaults) and to a
dcmjs-dimse storage SCP that streams each data set to a file (tests/peers); then four
senders at once (4 x 100 CT, one gdcmscu each) to Keldrin with nThreads=4 beside one sender,
and to the dcmjs-dimse SCP. In every round kernel_floor_bench measures the same traffic and
files without Keldrin: the CPU the machine itself asks for this work at that moment.
Prints images/s, MB/s, peak resident memory of the receiver and the CPU time of both ends."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from keldrin_e2e import SCRIPT, free_port, listening  # noqa: E402

# KELDRIN_BENCH_KIND=MR: 2000 MR images of 64 x 64 instead of 200 CT images of 512 x 512.
KIND = os.environ.get("KELDRIN_BENCH_KIND", "CT")
SIDE = 64 if KIND == "MR" else 512
COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "2000" if KIND == "MR" else "200"))
PARALLEL_SENDERS = 4
PARALLEL_COUNT = int(os.environ.get("KELDRIN_BENCH_PARALLEL_IMAGES", "100"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "5"))
# The dcmjs-dimse SCP takes about a minute and a half for 2000 small objects: one round of it.
REFERENCE_ROUNDS = int(os.environ.get("KELDRIN_BENCH_REFERENCE_ROUNDS",
                                      "1" if KIND == "MR" else str(ROUNDS)))
# What the receive path is meant to reach on one association.
CPU_PER_IMAGE_TARGET_MS = 0.8
TIME_RATIO_TARGET = 0.35
MR_RATE_TARGET = 2000
BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
PEER = os.path.join(ROOT, "tests", "peers", "keldrin_peer.js")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_times(pid):
    """Nanoseconds each live thread of the process has run, by thread id (the scheduler's
    own count, far finer than the 10 ms ticks of cpu_seconds)."""
    times = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return times
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                times[task] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return times


def cpu_since(pid, ticks_before, threads_before):
    """CPU seconds of the process since the two readings: from the threads' times when every
    thread of the first reading still runs, from the ticks when one has ended since."""
    after = thread_times(pid)
    if threads_before and all(task in after for task in threads_before):
        return (sum(after.values()) - sum(threads_before.values())) / 1e9
    return cpu_seconds(pid) - ticks_before


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def make_images(directory, count=COUNT):
    os.makedirs(directory, exist_ok=True)
    study = datasets.generate_uid(datasets.ROOT)
    files = []
    for n in range(count):
        ds = datasets.make_dataset(KIND, study_uid=study, number=n + 1, rows=SIDE, columns=SIDE,
                                   odd_lengths=False)
        files.append(datasets.save(ds, os.path.join(directory, "im%04d.dcm" % n)))
    return files


def count_files(directory, suffix):
    return sum(1 for _, _, fs in os.walk(directory) for f in fs if f.endswith(suffix))


def run_receiver(name, cmd, cwd, port, files, out_dir, suffix, env=None, ready=None,
                 finished=None, timeout=60):
    """Starts the receiver, waits until it listens (and until ready(receiver) returns,
    when given), sends the files and times it until all of them are filed (or until
    finished() is true, when given; at most timeout seconds). files is one list per
    sender; the senders start together."""
    batches = files if files and isinstance(files[0], list) else [files]
    files = [f for batch in batches for f in batch]
    os.makedirs(out_dir, exist_ok=True)
    log = open(os.path.join(os.path.dirname(out_dir.rstrip("/")), name.split()[0] + ".log"), "a")
    receiver = subprocess.Popen(cmd, cwd=cwd, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.time() + 20
        while not listening(port):
            if time.time() > deadline or receiver.poll() is not None:
                raise RuntimeError(name + " does not listen")
            time.sleep(0.05)
        if ready is not None:
            ready(receiver)
        prime_memory(os.path.dirname(out_dir.rstrip("/")),
                     sum(os.path.getsize(f) for f in files))
        cpu_before = cpu_seconds(receiver.pid)
        threads_before = thread_times(receiver.pid)
        started = time.time()
        senders = [subprocess.Popen(
            ["gdcmscu", "--store", "--call", "KELDRIN", "--aetitle", "BENCH%d" % n]
            + sum((["-i", f] for f in batch), []) + ["127.0.0.1", str(port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for n, batch in enumerate(batches)]
        sender_cpu = 0.0
        for sender in senders:
            _, status, usage = os.wait4(sender.pid, 0)
            sender_cpu += usage.ru_utime + usage.ru_stime
        # The receiver is done once every file is placed.
        if finished is None:
            def finished():
                return count_files(out_dir, suffix) >= len(files)
        deadline = time.time() + timeout
        while not finished() and time.time() < deadline:
            time.sleep(0.01)
        seconds = time.time() - started
        stored = count_files(out_dir, suffix)
        receiver_cpu = cpu_since(receiver.pid, cpu_before, threads_before)
        rss = peak_rss_mb(receiver.pid)
    finally:
        receiver.terminate()
        try:
            receiver.wait(20)
        except subprocess.TimeoutExpired:
            receiver.kill()
        log.close()
    return {
        "name": name, "seconds": seconds, "stored": stored, "rss": rss,
        "receiver_cpu": receiver_cpu, "sender_cpu": sender_cpu,
    }


def prime_memory(directory, size):
    """Writes and removes a scratch file a little larger than the round's files just before
    the round (not with KELDRIN_BENCH_PRIME=0), so that the page cache of the round's files
    takes memory that was in use a moment ago. A virtual machine that gives the host back
    the memory its guest has freed (free page reporting: the balloon device's "reporting"
    feature) makes the next write into that memory fault it in again from the host, which
    the guest sees as several times the CPU of the copy: measured here at one time, creating
    and writing 1000 files of 0.5 MB took 0.66 to 1.0 ms per file a few seconds after the
    memory had been freed, 0.19 to 0.25 ms right after (at other times the two were alike).
    Without this, a round's figures can depend on how long the machine had left that memory
    free before it."""
    if os.environ.get("KELDRIN_BENCH_PRIME") == "0":
        return
    path = os.path.join(directory, "prime.scratch")
    block = bytes(1 << 20)
    try:
        with open(path, "wb", buffering=0) as f:
            for _ in range(min(size + size // 8, 2 << 30) // len(block) + 16):
                f.write(block)
    except OSError as error:  # a full disk: the round runs unprimed
        print("server_store_bench: memory not primed: %s" % error)
    finally:
        if os.path.exists(path):
            os.remove(path)


def discard(path):
    """Removes what a round stored once it is counted (kept with KELDRIN_BENCH_KEEP). Kept,
    the page cache would grow by every round's files, and each later round would write
    into memory the machine had not touched before, which on a virtual machine costs the
    writer far more CPU than memory the page cache held and gave back: measured here, the
    floor's files took 1.3 to 1.5 ms per CT object after a round that left its 105 MB in
    the page cache, 0.20 to 0.26 ms after one that removed them. A receiver that has run
    for a while writes into recycled memory."""
    if not os.environ.get("KELDRIN_BENCH_KEEP"):
        shutil.rmtree(path, ignore_errors=True)


def kernel_floor(work, files):
    """The CPU per image of the same traffic and files without Keldrin (kernel_floor_bench):
    (network ms, files ms), or None when that benchmark is not built."""
    exe = os.path.join(BUILD, "kernel_floor_bench")
    if not os.path.exists(exe):
        return None
    directory = tempfile.mkdtemp(prefix="floor-", dir=work)
    size = sum(os.path.getsize(f) for f in files) // len(files)
    out = subprocess.run([exe, str(len(files)), str(size), directory], capture_output=True,
                         text=True, timeout=600).stdout
    shutil.rmtree(directory, ignore_errors=True)
    for line in out.splitlines():
        if line.startswith("floor "):
            network, written = line.split()[1:3]
            return float(network), float(written)
    return None


def print_floor(floors, keldrin, count):
    """What the machine itself costs for this work, measured in the same rounds as Keldrin's
    runs (`keldrin`, round by round): the floor and what Keldrin spends beyond it."""
    pairs = [(f, 1000.0 * k["receiver_cpu"] / count) for f, k in zip(floors, keldrin)
             if f is not None]
    if not pairs:
        return
    totals = sorted(sum(f) for f, _ in pairs)
    beyond = sorted(cpu - sum(f) for f, cpu in pairs)
    network, written = sorted((f for f, _ in pairs), key=sum)[len(pairs) // 2]
    print("Without Keldrin, in the same rounds (kernel_floor_bench, median): the traffic costs "
          "the receiving thread %.3f ms of CPU per image and the files %.3f ms, together "
          "%.3f ms (%.3f to %.3f ms in single rounds)"
          % (network, written, network + written, totals[0], totals[-1]))
    print("Keldrin (Debug=FALSE) beyond that floor, round by round: %.3f ms per image "
          "(median; %.3f to %.3f ms)" % (beyond[len(beyond) // 2], beyond[0], beyond[-1]))


def stall_totals():
    """Microseconds in which some task waited for a CPU and for I/O since boot (the kernel's
    pressure counters), with the time they were read; None where they are not kept."""
    totals = []
    for resource in ("cpu", "io"):
        try:
            with open("/proc/pressure/" + resource) as f:
                some = f.readline().split()
            totals.append(int(dict(x.split("=") for x in some[1:])["total"]))
        except (OSError, ValueError, KeyError, IndexError):
            return None
    return time.time(), totals


def print_stalls(before):
    """The share of the run in which some task of the machine waited for a CPU or for I/O:
    a busy or throttled machine shows here rather than in the receiver's code."""
    after = stall_totals()
    if before is None or after is None:
        return
    elapsed = max(after[0] - before[0], 1e-9) * 1e6
    cpu, io = ((a - b) / elapsed * 100 for a, b in zip(after[1], before[1]))
    print("During the run some task of the machine waited for a CPU %.1f %% and for I/O %.1f %% "
          "of the time (/proc/pressure)" % (cpu, io))


def print_machine():
    """The processor the figures come from: the same build takes about twice the CPU per
    image on a slower one, so runs on different machines compare only through the floor."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # the first processor's block is enough
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        return
    print("Machine: %s (family %s, model %s), %d CPUs at %s MHz, %s cache per core "
          "(/proc/cpuinfo)" % (fields.get("model name", "unknown processor"),
                               fields.get("cpu family", "?"), fields.get("model", "?"),
                               os.cpu_count() or 0, fields.get("cpu MHz", "?").split(".")[0],
                               fields.get("cache size", "?")))


def print_limits(r, count):
    """Where one image's wall time goes: the images travel one at a time (each waits for the
    answer to the one before), so what neither end spends on CPU is the reply round trip."""
    wall, sender, receiver = (1000.0 * r[key] / count
                              for key in ("seconds", "sender_cpu", "receiver_cpu"))
    print("%s, per image: %.2f ms of wall time; CPU of the sender (gdcmscu) %.2f ms, of the "
          "receiver %.2f ms; %.2f ms with neither busy (the reply round trip)"
          % (r["name"], wall, sender, receiver, max(0.0, wall - sender - receiver)))
    busiest = max((sender, "the sender"), (receiver, "the receiver"),
                  (wall - sender - receiver, "the reply round trip"))
    print("  what limits it: %s" % busiest[1])


def keldrin(workdir, files, settings):
    exe = os.path.join(BUILD, "keldrin")
    os.makedirs(workdir)
    local = os.path.join(workdir, "keldrin")
    try:
        os.link(exe, local)
    except OSError:
        shutil.copy2(exe, local)
    port = free_port()
    base = os.path.join(workdir, "data")
    with open(os.path.join(workdir, "Keldrin.ini"), "w") as f:
        f.write("AEtitle=KELDRIN\nListeningPort=%d\nBaseDir=%s\nImagesDir=DicomImages\n"
                "IncomingDir=Incoming\nDirectoryStructure=%s\n" % (port, base, SCRIPT))
        for key, value in settings.items():
            f.write("%s=%s\n" % (key, value))
    return [local, "--headless"], workdir, port, os.path.join(base, "DicomImages"), ".dcm"


def parallel(work):
    """Four senders at once against nThreads=4, beside one sender; and the dcmjs-dimse SCP."""
    batches = [make_images(os.path.join(work, "parallel-%d" % n), PARALLEL_COUNT)
               for n in range(PARALLEL_SENDERS)]
    every = [f for batch in batches for f in batch]
    megabytes = sum(os.path.getsize(f) for f in every) / 1e6
    settings = {"Debug": "FALSE", "Silent": "TRUE", "nThreads": str(PARALLEL_SENDERS)}
    configs = (("Keldrin nThreads=4, one sender", settings, batches[:1]),
               ("Keldrin nThreads=4, four senders", settings, batches),
               ("dcmjs-dimse SCP, four senders", None, batches))
    rounds = {name: [] for name, _, _ in configs}
    for r in range(ROUNDS):
        for index, (name, values, sent) in enumerate(configs):
            if values is None:
                port = free_port()
                out = os.path.join(work, "dcmjs-parallel-%d" % r)
                result = run_receiver(name, ["node", PEER, "scp", str(port), out],
                                      os.path.join(ROOT, "tests", "peers"), port, sent, out,
                                      ".raw")
            else:
                out = os.path.join(work, "p%d-%d" % (index, r))
                cmd, cwd, port, stored, suffix = keldrin(out, sent, values)
                result = run_receiver(name, cmd, cwd, port, sent, stored, suffix)
            discard(out)
            result["images"] = sum(len(b) for b in sent)
            rounds[name].append(result)
    results = []
    for name, _, _ in configs:
        runs = sorted(rounds[name], key=lambda x: x["seconds"])
        results.append(runs[len(runs) // 2])
    print()
    print("%d senders x %d CT images of 512 x 512 at once (%.1f MB), gdcmscu --store each; "
          "median of %d rounds" % (PARALLEL_SENDERS, PARALLEL_COUNT, megabytes, ROUNDS))
    print("%-34s %8s %9s %8s %9s %14s %7s" % (
        "receiver", "seconds", "images/s", "MB/s", "peak MB", "CPU per image", "stored"))
    for r in results:
        mb = megabytes * r["images"] / len(every)
        print("%-34s %8.2f %9.1f %8.1f %9.1f %12.2fms %7d" % (
            r["name"], r["seconds"], r["images"] / r["seconds"], mb / r["seconds"], r["rss"],
            1000.0 * r["receiver_cpu"] / r["images"], r["stored"]))
    one, four, reference = results
    print("Four senders reach %.2f x one sender's rate (target: at least 3) and take %.2f of the "
          "dcmjs-dimse SCP's time (target: at most 0.50)"
          % ((four["images"] / four["seconds"]) / (one["images"] / one["seconds"]),
             four["seconds"] / reference["seconds"]))
    if four["sender_cpu"] > 0.8 * PARALLEL_SENDERS * four["seconds"]:
        print("The senders are the limit: %.2fs of their CPU in %.2fs of wall time"
              % (four["sender_cpu"], four["seconds"]))
    return all(r["stored"] == r["images"] for r in results)


def print_reference_spread(reference_rounds, fast):
    """The dcmjs-dimse SCP's single rounds, and the ratio against the fastest of them. Its
    time is not steady (the median of its rounds has moved from 0.9 to 4.7 s between whole
    runs minutes apart, while Keldrin's stayed within a tenth), so a median ratio taken in a run
    of its slow rounds flatters Keldrin; the fastest round is the stricter comparison."""
    if len(reference_rounds) < 2:
        return
    times = sorted(r["seconds"] for r in reference_rounds)
    print("The dcmjs-dimse SCP's rounds took %.2f to %.2f s; against its fastest round "
          "Keldrin (Debug=FALSE) takes %.2f of its time, the sender's CPU alone in Keldrin's "
          "median round %.2f of it"
          % (times[0], times[-1], fast["seconds"] / times[0], fast["sender_cpu"] / times[0]))


def main():
    for tool in ("gdcmscu", "node"):
        if shutil.which(tool) is None:
            print("server_store_bench: %s is not installed; skipped" % tool)
            return 0
    if not os.path.exists(os.path.join(BUILD, "keldrin")):
        print("server_store_bench: no keldrin in %s; skipped" % BUILD)
        return 0
    work = tempfile.mkdtemp(prefix="keldrin-bench-")
    print_machine()
    stalls = stall_totals()
    try:
        files = make_images(os.path.join(work, "images"))
        megabytes = sum(os.path.getsize(f) for f in files) / 1e6
        # The receivers take turns, round after round, so that a busy moment of the
        # machine does not fall on one of them only; each one's median round is shown.
        configs = (("Keldrin Debug=FALSE Silent=TRUE", {"Debug": "FALSE", "Silent": "TRUE"}),
                   ("Keldrin as above, StudyIndex=TRUE",
                    {"Debug": "FALSE", "Silent": "TRUE", "StudyIndex": "TRUE"}),
                   ("Keldrin as first, SyncBeforeSuccess",
                    {"Debug": "FALSE", "Silent": "TRUE", "SyncBeforeSuccess": "TRUE"}),
                   ("Keldrin as first, PreviewsInBackground",
                    {"Debug": "FALSE", "Silent": "TRUE", "PreviewsInBackground": "TRUE"}),
                   ("Keldrin defaults (Debug on)", {}),
                   ("dcmjs-dimse streaming SCP", None))
        rounds = {name: [] for name, _ in configs}
        floors = []
        for r in range(ROUNDS):
            floors.append(kernel_floor(work, files))
            for index, (name, settings) in enumerate(configs):
                if settings is None and r >= REFERENCE_ROUNDS:
                    continue
                if settings is None:
                    port = free_port()
                    out = os.path.join(work, "dcmjs-out-%d" % r)
                    result = run_receiver(name, ["node", PEER, "scp", str(port), out],
                                          os.path.join(ROOT, "tests", "peers"), port, files,
                                          out, ".raw")
                else:
                    out = os.path.join(work, "k%d-%d" % (index, r))
                    cmd, cwd, port, stored, suffix = keldrin(out, files, settings)
                    result = run_receiver(name, cmd, cwd, port, files, stored, suffix)
                discard(out)
                rounds[name].append(result)
        results = []
        for name, _ in configs:
            runs = sorted(rounds[name], key=lambda x: x["seconds"])
            results.append(runs[len(runs) // 2])
        print("%d %s images of %d x %d, %.1f MB, one association, sender gdcmscu --store; "
              "median of %d rounds%s" % (len(files), KIND, SIDE, SIDE, megabytes, ROUNDS,
                                         "" if REFERENCE_ROUNDS >= ROUNDS else
                                         " (%d of the dcmjs-dimse SCP)" % REFERENCE_ROUNDS))
        print("%-40s %8s %9s %8s %9s %12s %13s %10s %7s" % (
            "receiver", "seconds", "images/s", "MB/s", "peak MB", "receiver CPU",
            "CPU per image", "sender CPU", "stored"))
        for r in results:
            print("%-40s %8.2f %9.1f %8.1f %9.1f %11.2fs %10.3f ms %9.2fs %7d" % (
                r["name"], r["seconds"], len(files) / r["seconds"], megabytes / r["seconds"],
                r["rss"], r["receiver_cpu"], 1000.0 * r["receiver_cpu"] / len(files),
                r["sender_cpu"], r["stored"]))
        fast, indexed, synced, background, reference = (results[0], results[1], results[2],
                                                         results[3], results[-1])
        print("The index adds %.1f %% to Keldrin's store time and %.1f %% to its CPU time "
              "(target: under 5 %%)"
              % (100.0 * (indexed["seconds"] / fast["seconds"] - 1),
                 100.0 * (indexed["receiver_cpu"] / max(fast["receiver_cpu"], 1e-9) - 1)))
        print("SyncBeforeSuccess=TRUE adds %.1f %% to Keldrin's store time (%.2f ms per image: "
              "each filed object and its directory flushed before success)"
              % (100.0 * (synced["seconds"] / fast["seconds"] - 1),
                 1000.0 * (synced["seconds"] - fast["seconds"]) / len(files)))
        print("PreviewsInBackground takes %.2f of the dcmjs-dimse SCP's time, %.3f ms of CPU "
              "per image" % (background["seconds"] / reference["seconds"],
                             1000.0 * background["receiver_cpu"] / len(files)))
        ratio = fast["seconds"] / reference["seconds"]
        cpu = 1000.0 * fast["receiver_cpu"] / len(files)
        if KIND == "MR":
            print("Keldrin (Debug=FALSE) takes %.3f of the dcmjs-dimse SCP's time and uses %.3f ms "
                  "of CPU per image" % (ratio, cpu))
            print("Keldrin (Debug=FALSE) stores %.0f images/s, with PreviewsInBackground %.0f "
                  "(target: at least %d, or the sender is the limit)"
                  % (len(files) / fast["seconds"], len(files) / background["seconds"],
                     MR_RATE_TARGET))
        else:
            print("Keldrin (Debug=FALSE) takes %.2f of the dcmjs-dimse SCP's time (target: at "
                  "most %.2f)" % (ratio, TIME_RATIO_TARGET))
            print("Keldrin (Debug=FALSE) uses %.3f ms of CPU per image (target: at most %.1f ms)"
                  % (cpu, CPU_PER_IMAGE_TARGET_MS))
            print_reference_spread(rounds[configs[-1][0]], fast)
        print_floor(floors, rounds[configs[0][0]], len(files))
        print_stalls(stalls)
        for r in (fast, background):
            print_limits(r, len(files))
        ok = all(r["stored"] == len(files) for r in results)
        if KIND == "MR":
            return 0 if ok else 1
        return 0 if parallel(work) and ok else 1
    finally:
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
