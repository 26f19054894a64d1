"""Receiving while forwarding. 200 CT images of 512 x 512 sent with gdcmscu --store over
one association to Keldrin with the example's settings: the time until every image is
answered without forwarding, with one ForwardTo destination (a dcmjs-dimse storage SCP)
receiving them at the same time, and with one destination that is down (nothing listens
on its port). Target: both at most 1.1 times the time without forwarding. The median of
KELDRIN_BENCH_ROUNDS rounds (default 3); the forwarding round also waits until the
destination has every image. The destination stands for another machine: it runs here at
the lowest scheduling priority (nice 19), so that on a busy machine its own work (the
dcmjs-dimse SCP takes about five times the processor time of Keldrin's receiving) does not
count as Keldrin's, and it writes what it receives to memory (/dev/shm) rather than to the
disk Keldrin files on. KELDRIN_BENCH_DESTINATION_NICE=0 leaves it at the normal priority,
KELDRIN_BENCH_DESTINATION_DIR names another directory for it. KELDRIN_BENCH_SYNC=1 runs every mode with SyncBeforeSuccess=TRUE
(each object and its queue rows flushed to disk before the answer), as the example settings
file has it."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from keldrin_e2e import AE_TITLE, Keldrin, free_port  # noqa: E402
from test_compressed import DestinationScp  # noqa: E402
from test_part10 import example_settings  # noqa: E402

BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("KELDRIN_EXE", os.path.join(BUILD, "keldrin"))
COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "200"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "3"))
SYNC = os.environ.get("KELDRIN_BENCH_SYNC") == "1"
DESTINATION_NICE = int(os.environ.get("KELDRIN_BENCH_DESTINATION_NICE", "19"))
DESTINATION_DIR = os.environ.get("KELDRIN_BENCH_DESTINATION_DIR",
                                 "/dev/shm" if os.path.isdir("/dev/shm") else "")
RATIO_TARGET = 1.1


def make(directory):
    os.makedirs(directory)
    study = datasets.generate_uid(datasets.ROOT)
    return [datasets.save(datasets.make_dataset("CT", study_uid=study, number=n + 1,
                                                rows=512, columns=512, odd_lengths=False),
                          os.path.join(directory, "ct%03d.dcm" % n))
            for n in range(COUNT)]


def receive_seconds(paths, work, mode):
    settings = dict(example_settings(), Silent="TRUE")
    if SYNC:
        settings["SyncBeforeSuccess"] = "TRUE"
    scp = None
    if mode == "forwarding":
        scp = DestinationScp(tempfile.mkdtemp(dir=DESTINATION_DIR or work), ["1.2.840.10008.1.2",
                                                          "1.2.840.10008.1.2.1"])
        settings["ForwardTo.BENCH"] = "BENCH@127.0.0.1:%d" % scp.port
        for task in os.listdir("/proc/%d/task" % scp.process.pid):
            os.setpriority(os.PRIO_PROCESS, int(task), DESTINATION_NICE)
    elif mode == "destination down":
        settings["ForwardTo.BENCH"] = "BENCH@127.0.0.1:%d" % free_port()
    keldrin = Keldrin(settings).start()
    try:
        os.sync()  # what the rounds before wrote is on disk: it is not written back meanwhile
        started = time.perf_counter()
        sender = subprocess.Popen(["gdcmscu", "--store", "--call", AE_TITLE, "127.0.0.1",
                                   str(keldrin.port)] + paths, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        # A plain wait: with a time-out, Popen.wait polls every 50 ms, and the times would
        # come in steps of 50 ms. The watchdog ends a sender that hangs.
        watchdog = threading.Timer(600, sender.kill)
        watchdog.start()
        sender.wait()
        watchdog.cancel()
        answered = time.perf_counter() - started
        if scp is not None:
            deadline = time.time() + 300
            while len(scp.received()) < len(paths) and time.time() < deadline:
                time.sleep(0.05)
            if len(scp.received()) < len(paths):
                raise SystemExit("the destination did not get every image:\n" +
                                 keldrin.log()[-2000:])
        return answered, time.perf_counter() - started
    finally:
        keldrin.stop()
        keldrin.close()
        if scp is not None:
            scp.stop()
            shutil.rmtree(os.path.dirname(scp.out), ignore_errors=True)


MODES = ("no forwarding", "forwarding", "destination down")


def main():
    work = tempfile.mkdtemp(prefix="keldrin-forward-bench-")
    try:
        paths = make(os.path.join(work, "images"))
        # The modes take turns, round by round, so that a slower spell of the shared machine
        # (or the write-back of the rounds before) falls on each of them alike.
        times = {mode: [] for mode in MODES}
        for _ in range(ROUNDS):
            for mode in MODES:
                times[mode].append(receive_seconds(paths, work, mode))
        medians = {}
        for mode in MODES:
            rounds = sorted(times[mode])
            medians[mode] = rounds[len(rounds) // 2][0]
            print("%d CT 512 x 512%s, %s: received in %.3f s, done after %.3f s (rounds: %s)" % (
                COUNT, " (SyncBeforeSuccess)" if SYNC else "", mode, medians[mode], rounds[len(rounds) // 2][1],
                ", ".join("%.3f/%.3f" % t for t in times[mode])))
        status = 0
        for mode in MODES[1:]:
            ratio = medians[mode] / medians["no forwarding"]
            met = ratio <= RATIO_TARGET
            status |= 0 if met else 1
            print("%s: receive time against no forwarding %.2f x (target at most %.1f x): %s"
                  % (mode, ratio, RATIO_TARGET, "met" if met else "NOT met"))
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
