"""Peak resident memory of the receiver for one huge image, end to end: an MR image of
32767 rows x 16384 columns of 16 bits (1 GB of Pixel Data) is written to a temporary file
a row at a time (never whole in memory), sent with gdcmscu --store to the real
`keldrin --headless` (Debug=FALSE, Silent=TRUE; then the same with PreviewsInBackground=TRUE),
and timed until the .dcm, the .gif and the .short are all written. The receiver's peak
resident memory (VmHWM) is read once it listens and again at the end; the bound is 50 MB,
previews included. Exit status 1 when the bound is exceeded or a file is missing."""

import os
import shutil
import struct
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from server_store_bench import BUILD, keldrin, peak_rss_mb, run_receiver  # noqa: E402

ROWS = 32767
COLUMNS = 16384
PIXEL_BYTES = ROWS * COLUMNS * 2
BOUND_MB = 50.0
# The image, the stored copy and the previews (one receiver's data at a time).
DISK_NEEDED = 3 * 10**9
# gdcmscu holds the whole object several times over (about 4.2 GB for this one).
MEMORY_NEEDED = 6 * 2**30
# The ".short" copy: 512 rows (the larger side) by trunc(512 / rows x columns) columns of
# 16 bits after a 4-byte header.
SHORT_BYTES = 4 + 2 * 512 * int(512 / ROWS * COLUMNS)
PERIOD = 4096  # the pixel value is (row + column) modulo this: diagonal ramps


def write_huge_image(path):
    """Writes the image as a Part 10 file: the data set without Pixel Data through pydicom,
    then the Pixel Data element header and the values one row at a time."""
    ds = datasets.make_dataset("MR", rows=1, columns=1, odd_lengths=False)
    del ds.PixelData
    ds.Rows = ROWS
    ds.Columns = COLUMNS
    datasets.save(ds, path)
    # Row r is this run of values from r modulo PERIOD on.
    values = struct.pack("<%dH" % (PERIOD + COLUMNS),
                         *((v % PERIOD) for v in range(PERIOD + COLUMNS)))
    with open(path, "ab") as f:
        f.write(struct.pack("<HHI", 0x7FE0, 0x0010, PIXEL_BYTES))
        for r in range(ROWS):
            start = 2 * (r % PERIOD)
            f.write(values[start:start + 2 * COLUMNS])
    return path


def stored_files(out_dir):
    """{suffix: path} of what the receiver has written under out_dir."""
    found = {}
    for where, _, files in os.walk(out_dir):
        for name in files:
            found[os.path.splitext(name)[1]] = os.path.join(where, name)
    return found


def previews_written(out_dir):
    """True once the .dcm is placed and both previews are complete (the .short is written
    before the .gif; a complete GIF ends with its trailer byte)."""
    found = stored_files(out_dir)
    if not all(s in found for s in (".dcm", ".short", ".gif")):
        return False
    with open(found[".gif"], "rb") as f:
        f.seek(0, os.SEEK_END)
        if f.tell() == 0:
            return False
        f.seek(-1, os.SEEK_END)
        trailer = f.read(1)
    return trailer == b";" and os.path.getsize(found[".short"]) == SHORT_BYTES


def missing_files(out_dir):
    found = stored_files(out_dir)
    missing = [s for s in (".dcm", ".gif", ".short") if s not in found]
    if ".dcm" in found and os.path.getsize(found[".dcm"]) < PIXEL_BYTES:
        missing.append("whole .dcm")
    if ".short" in found and os.path.getsize(found[".short"]) != SHORT_BYTES:
        missing.append("whole .short")
    return missing


def preview_seconds(out_dir):
    """Seconds from the last write of the .dcm to that of the .gif (NaN when missing)."""
    found = stored_files(out_dir)
    if ".dcm" not in found or ".gif" not in found:
        return float("nan")
    return (os.stat(found[".gif"]).st_mtime_ns - os.stat(found[".dcm"]).st_mtime_ns) / 1e9


def available_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def skip_reason(work_parent):
    if shutil.which("gdcmscu") is None:
        return "gdcmscu is not installed"
    if not os.path.exists(os.path.join(BUILD, "keldrin")):
        return "no keldrin in %s" % BUILD
    free = shutil.disk_usage(work_parent).free
    if free < DISK_NEEDED:
        return "%.1f GB free in %s, %.1f GB needed" % (free / 1e9, work_parent, DISK_NEEDED / 1e9)
    memory = available_memory()
    if memory < MEMORY_NEEDED:
        return "%.1f GB of memory available, gdcmscu needs about %.0f GB for this image" % (
            memory / 2**30, MEMORY_NEEDED / 2**30)
    return None


def measure(work, index, name, image, settings):
    workdir = os.path.join(work, "k%d" % index)
    cmd, cwd, port, out, suffix = keldrin(workdir, [image], settings)
    start = {}

    def ready(receiver):
        start["rss"] = peak_rss_mb(receiver.pid)

    try:
        result = run_receiver(name, cmd, cwd, port, [image], out, suffix, ready=ready,
                              finished=lambda: previews_written(out), timeout=180)
        result["start_rss"] = start.get("rss", 0.0)
        result["missing"] = missing_files(out)
        result["previews"] = preview_seconds(out)
    finally:
        # One receiver's 1 GB copy at a time on the disk.
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(workdir, ignore_errors=True)
    return result


def main():
    reason = skip_reason(tempfile.gettempdir())
    if reason:
        print("huge_image_bench: %s; skipped" % reason)
        return 0
    work = tempfile.mkdtemp(prefix="keldrin-bench-huge-")
    try:
        image = write_huge_image(os.path.join(work, "huge.dcm"))
        base = {"Debug": "FALSE", "Silent": "TRUE"}
        configs = (("Keldrin Debug=FALSE Silent=TRUE", base),
                   ("Keldrin as above, PreviewsInBackground", dict(base,
                                                                   PreviewsInBackground="TRUE")))
        results = [measure(work, i, name, image, settings)
                   for i, (name, settings) in enumerate(configs)]
        print("One MR image of %d x %d, 16 bits (%.1f MB of Pixel Data), gdcmscu --store, "
              "until the .dcm, .gif and .short are written" % (ROWS, COLUMNS, PIXEL_BYTES / 1e6))
        print("%-40s %8s %8s %12s %10s %13s %8s %8s %5s  %s" % (
            "receiver", "seconds", "previews", "receiver CPU", "sender CPU", "peak MB start",
            "peak MB", "bound MB", "holds", "files"))
        ok = True
        for r in results:
            holds = r["rss"] <= BOUND_MB
            ok = ok and holds and not r["missing"]
            print("%-40s %8.2f %8.2f %11.2fs %9.2fs %13.1f %8.1f %8.0f %5s  %s" % (
                r["name"], r["seconds"], r["previews"], r["receiver_cpu"], r["sender_cpu"],
                r["start_rss"], r["rss"], BOUND_MB,
                "yes" if holds else "NO",
                "all written" if not r["missing"] else "missing: " + ", ".join(r["missing"])))
        print("seconds: from the sender's start until both previews are written (gdcmscu reads "
              "the whole file first); previews: from the last write of the .dcm to that of the "
              ".gif")
        return 0 if ok else 1
    finally:
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
