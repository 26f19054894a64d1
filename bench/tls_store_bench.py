"""Store over TLS against the same over plain TCP, in the same run: 200 CT images of
512 x 512 sent by dcmjs-dimse (tests/peers) over one association to one receiver, once to its
ListeningPort and once to its TlsPort, alternating, KELDRIN_BENCH_ROUNDS rounds each (the
image tree is emptied between rounds so that every image is filed anew). Prints the median
wall time of the sender and the median receiver CPU per round for each, and their ratios
against the targets (TLS at most 1.5 x the time and 2 x the receiver CPU). The certificates
are made for the run with openssl req in a temporary directory."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from keldrin_e2e import SCRIPT, free_port, listening  # noqa: E402
from test_tls import make_certificates  # noqa: E402

COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "200"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "5"))
TIME_RATIO_TARGET = 1.5
CPU_RATIO_TARGET = 2.0
BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
PEERS = os.path.join(ROOT, "tests", "peers")
PEER = os.path.join(PEERS, "keldrin_peer.js")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    exe = os.path.join(BUILD, "keldrin")
    if not os.path.exists(exe) or shutil.which("node") is None or shutil.which("openssl") is None:
        print("tls_store_bench: needs build/keldrin, node (tests/peers) and openssl; skipped")
        return 0
    work = tempfile.mkdtemp(prefix="keldrin-bench-tls-")
    try:
        os.makedirs(os.path.join(work, "certs"))
        certs = make_certificates(os.path.join(work, "certs"))
        images = os.path.join(work, "send")
        os.makedirs(images)
        study = datasets.generate_uid(datasets.ROOT)
        files = [datasets.save(datasets.make_dataset("CT", study_uid=study, number=n + 1,
                                                     rows=512, columns=512, odd_lengths=False),
                               os.path.join(images, "im%04d.dcm" % n)) for n in range(COUNT)]
        port, tls_port = free_port(), free_port()
        base = os.path.join(work, "data")
        settings = {
            "AEtitle": "KELDRIN", "ListeningPort": port, "TlsPort": tls_port,
            "TlsCertificate": certs["server"], "TlsPrivateKey": certs["server.key"],
            "Debug": "FALSE", "Silent": "TRUE", "BaseDir": base, "ImagesDir": "DicomImages",
            "IncomingDir": "Incoming", "DirectoryStructure": SCRIPT,
        }
        ini = os.path.join(work, "Keldrin.ini")
        with open(ini, "w") as f:
            f.writelines("%s=%s\n" % item for item in settings.items())
        receiver = subprocess.Popen([exe, "--headless", "--config", ini], cwd=work,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 10
            while not (listening(port) and listening(tls_port)):
                if time.time() > deadline or receiver.poll() is not None:
                    print("tls_store_bench: the receiver did not start")
                    return 1
                time.sleep(0.05)
            plain_env = dict(os.environ)
            tls_env = dict(os.environ, PEER_TLS_CA=certs["ca"])
            results = {"plain": [], "TLS": []}
            for _ in range(ROUNDS):
                for name, target, env in (("plain", port, plain_env), ("TLS", tls_port, tls_env)):
                    shutil.rmtree(os.path.join(base, "DicomImages"), ignore_errors=True)
                    before = cpu_seconds(receiver.pid)
                    started = time.monotonic()
                    sent = subprocess.run(
                        ["node", PEER, "store", "127.0.0.1", str(target), "BENCH", "KELDRIN"]
                        + files, cwd=PEERS, env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, text=True)
                    elapsed = time.monotonic() - started
                    if sent.returncode != 0:
                        print("tls_store_bench: the %s store failed:\n%s" % (name,
                                                                             sent.stdout[-2000:]))
                        return 1
                    time.sleep(0.2)  # the association's last filing and its end
                    results[name].append((elapsed, cpu_seconds(receiver.pid) - before))
        finally:
            receiver.terminate()
            receiver.wait(30)
        median = {name: (statistics.median(r[0] for r in rounds),
                         statistics.median(r[1] for r in rounds))
                  for name, rounds in results.items()}
        megabytes = sum(os.path.getsize(f) for f in files) / 1e6
        for name, (elapsed, cpu) in median.items():
            print("%-5s %d CT 512x512 (%.0f MB): %.2f s (%.0f images/s), receiver CPU %.2f s" % (
                name, COUNT, megabytes, elapsed, COUNT / elapsed, cpu))
        time_ratio = median["TLS"][0] / median["plain"][0]
        cpu_ratio = median["TLS"][1] / max(median["plain"][1], 0.01)
        print("TLS/plain: time %.2f x (target <= %.1f x: %s), receiver CPU %.2f x "
              "(target <= %.1f x: %s); medians of %d rounds each" % (
                  time_ratio, TIME_RATIO_TARGET, "met" if time_ratio <= TIME_RATIO_TARGET
                  else "MISSED", cpu_ratio, CPU_RATIO_TARGET,
                  "met" if cpu_ratio <= CPU_RATIO_TARGET else "MISSED", ROUNDS))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
