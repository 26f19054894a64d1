"""System calls per stored object: Keldrin (Debug=FALSE, Silent=TRUE) under strace -f -c
receives 10 and then 60 CT images of 512 x 512 from gdcmscu over one association; the
difference of the two totals over 50 is the count per image, without the start-up's."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from keldrin_e2e import SCRIPT, free_port, listening  # noqa: E402
from server_store_bench import count_files, make_images  # noqa: E402

BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))


def traced_run(work, files, extra):
    os.makedirs(work)
    exe = os.path.join(work, "keldrin")
    shutil.copy2(os.path.join(BUILD, "keldrin"), exe)
    port = free_port()
    base = os.path.join(work, "data")
    with open(os.path.join(work, "Keldrin.ini"), "w") as f:
        f.write("AEtitle=KELDRIN\nListeningPort=%d\nBaseDir=%s\nImagesDir=DicomImages\n"
                "IncomingDir=Incoming\nDirectoryStructure=%s\nDebug=FALSE\nSilent=TRUE\n"
                % (port, base, SCRIPT))
        for key, value in extra.items():
            f.write("%s=%s\n" % (key, value))
    summary = os.path.join(work, "strace.txt")
    receiver = subprocess.Popen(["strace", "-f", "-c", "-o", summary, exe, "--headless"],
                                cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while not listening(port) and time.time() < deadline:
        time.sleep(0.05)
    subprocess.run(["gdcmscu", "--store", "--call", "KELDRIN", "--aetitle", "BENCH"]
                   + sum((["-i", f] for f in files), []) + ["127.0.0.1", str(port)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    images = os.path.join(base, "DicomImages")
    deadline = time.time() + 60
    while count_files(images, ".gif") < len(files) and time.time() < deadline:
        time.sleep(0.05)
    # The stop goes to the traced receiver itself; strace ends with it.
    with open("/proc/%d/task/%d/children" % (receiver.pid, receiver.pid)) as f:
        for child in f.read().split():
            os.kill(int(child), signal.SIGTERM)
    receiver.wait(30)
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


def main():
    for tool in ("gdcmscu", "strace"):
        if shutil.which(tool) is None:
            print("syscalls_bench: %s is not installed; skipped" % tool)
            return 0
    work = tempfile.mkdtemp(prefix="keldrin-syscalls-")
    try:
        files = make_images(os.path.join(work, "images"))[:60]
        rows = []
        for name, extra in (("in line", {}), ("PreviewsInBackground", {"PreviewsInBackground": "TRUE"})):
            few = traced_run(os.path.join(work, name.split()[0] + "-10"), files[:10], extra)
            many = traced_run(os.path.join(work, name.split()[0] + "-60"), files, extra)
            per = {k: (many.get(k, 0) - few.get(k, 0)) / 50.0 for k in many}
            rows.append((name, per))
        print("System calls per CT image of 512 x 512 (strace -f -c, 60 minus 10 images, / 50)")
        for name, per in rows:
            top = sorted(((v, k) for k, v in per.items() if k != "total"), reverse=True)[:6]
            print("%-22s total %6.1f   %s" % (name, per.get("total", 0.0),
                                             ", ".join("%s %.1f" % (k, v) for v, k in top)))
        return 0
    finally:
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
