"""Previews of compressed images. First the time to write the previews of one 512 x 512 CT
stored as JPEG-LS and as JPEG 2000 (compressed_preview_bench, median of 20). Then 200 such
CT images (made with gdcmconv from the same uncompressed images) sent with gdcmscu --store
over one association to Keldrin with the example's transfer syntaxes and
PreviewsInBackground=TRUE: the time until every image is answered (target: JPEG-LS and
JPEG 2000 at most 1.2 times the uncompressed images'), and until every preview is written.
The median of KELDRIN_BENCH_ROUNDS rounds (default 3)."""

import copy
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from keldrin_e2e import AE_TITLE, Keldrin  # noqa: E402
from pydicom.uid import generate_uid  # noqa: E402
from test_compressed import source_images  # noqa: E402
from test_part10 import example_settings  # noqa: E402

BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("KELDRIN_EXE", os.path.join(BUILD, "keldrin"))
COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "200"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "3"))
RATIO_TARGET = 1.2
SYNTAXES = {"uncompressed": (None, None), "JPEG-LS": (["--jpegls"], "1.2.840.10008.1.2.4.80"),
            "JPEG 2000": (["--j2k"], "1.2.840.10008.1.2.4.90")}


def ct_image():
    """The test suite's CT pattern on 512 x 512."""
    import numpy
    ds = copy.deepcopy(source_images()["CT"])
    ds.Rows = ds.Columns = 512
    y, x = numpy.mgrid[0:512, 0:512]
    values = 700 + (x * 3 + y) % 800 + 200 * (((x // 40) + (y // 40)) % 2)
    ds.PixelData = numpy.clip(values, 0, 4095).astype("<u2").tobytes()
    return ds


def make(directory, options, count):
    os.makedirs(directory)
    base = ct_image()
    paths = []
    for n in range(count):
        ds = copy.deepcopy(base)
        ds.SOPInstanceUID = generate_uid(datasets.ROOT)
        ds.InstanceNumber = n + 1
        plain = datasets.save(ds, os.path.join(directory, "plain-%03d.dcm" % n))
        if options is None:
            paths.append(plain)
            continue
        target = os.path.join(directory, "%03d.dcm" % n)
        subprocess.run(["gdcmconv"] + options + [plain, target], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(plain)
        paths.append(target)
    return paths


def receive_seconds(paths):
    """One fresh receiver; seconds from the start of the send until every image is answered,
    and until every preview is written."""
    settings = dict(example_settings(), PreviewsInBackground="TRUE", Silent="TRUE")
    keldrin = Keldrin(settings).start()
    try:
        started = time.time()
        subprocess.run(["gdcmscu", "--store", "--call", AE_TITLE, "127.0.0.1",
                        str(keldrin.port)] + paths, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
        answered = time.time() - started
        if not keldrin.wait_log("This image is now available for viewing.", timeout=300,
                                count=len(paths)):
            raise SystemExit("not every preview was written:\n" + keldrin.log()[-2000:])
        return answered, time.time() - started
    finally:
        keldrin.stop()
        keldrin.close()


def main():
    work = tempfile.mkdtemp(prefix="keldrin-compressed-bench-")
    try:
        sets = {name: make(os.path.join(work, name.replace(" ", "")), options, COUNT)
                for name, (options, _) in SYNTAXES.items()}
        args = ["%s=%s" % (syntax, sets[name][0]) for name, (_, syntax) in SYNTAXES.items()
                if syntax]
        result = subprocess.run([os.path.join(BUILD, "compressed_preview_bench")] + args)
        if result.returncode != 0:
            return 1
        medians = {}
        for name, paths in sets.items():
            rounds = sorted(receive_seconds(paths) for _ in range(ROUNDS))
            medians[name] = rounds[len(rounds) // 2][0]
            print("%d CT 512 x 512 %s, previews in the background: received in %.2f s, "
                  "previews written after %.2f s (rounds: %s)" % (
                      COUNT, name, medians[name], rounds[len(rounds) // 2][1],
                      ", ".join("%.2f/%.2f" % t for t in rounds)))
        status = 0
        for name in ("JPEG-LS", "JPEG 2000"):
            ratio = medians[name] / medians["uncompressed"]
            met = ratio <= RATIO_TARGET
            status |= 0 if met else 1
            print("%s receive time against uncompressed: %.2f x (target at most %.1f x): %s" % (
                name, ratio, RATIO_TARGET, "met" if met else "NOT met"))
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
