"""The index several instances share in PostgreSQL (IndexDatabase) against SQLite, in the
same run, on a PostgreSQL server started for it (tests/e2e/postgres_fixture.py).

1. Rows per second: two keldrin --headless instances each receive KELDRIN_BENCH_IMAGES
   (default 1,000) small CT images from gdcmscu at the same time (one association each);
   the time from the first image sent until all 2 x N rows are in the index (PostgreSQL:
   both instances on one database; SQLite: each instance its own file, as it must be).
2. C-FIND at study level over 100,000 rows (1,000 patients, 10 studies of 10 images each,
   written straight into the index): the time of one C-FIND by Patient ID (10 studies
   answered) and of one by a Patient's Name wildcard (10 patients, 100 studies), median
   of KELDRIN_BENCH_ROUNDS (default 5), association included.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import datasets  # noqa: E402
from keldrin_e2e import AE_TITLE, Keldrin  # noqa: E402
from postgres_fixture import PostgresServer  # noqa: E402
from test_query_retrieve import STUDY_FIND, find_rq, identifier, raw_query  # noqa: E402

BUILD = os.environ.get("KELDRIN_BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("KELDRIN_EXE", os.path.join(BUILD, "keldrin"))
COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "1000"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "5"))
PATIENTS, STUDIES, IMAGES = 1000, 10, 10  # 100,000 rows


def make(directory, patient):
    os.makedirs(directory)
    study = datasets.generate_uid(datasets.ROOT)
    return [datasets.save(datasets.make_dataset("CT", patient_id=patient, study_uid=study,
                                                number=n + 1, odd_lengths=False),
                          os.path.join(directory, "ct%04d.dcm" % n))
            for n in range(COUNT)]


def settings(backend, pg, name):
    values = {"QueryRetrieve": "Stored", "QueryRetrievePeers": "RAWSCU", "Silent": "TRUE",
              "WritePart10": "TRUE", "nThreads": "4", "InstanceName": name}
    if backend == "PostgreSQL":
        values.update(pg.settings())
    return values


def sqlite_rows(keldrin):
    path = os.path.join(keldrin.base, "Receiver", "index.sqlite")
    try:
        with sqlite3.connect(path, timeout=5) as db:
            return db.execute("SELECT COUNT(*) FROM instances").fetchone()[0]
    except sqlite3.Error:
        return 0


def rows_per_second(backend, pg, sets):
    if backend == "PostgreSQL":
        pg.query("DROP TABLE IF EXISTS instances, index_state, keldrin_schema")
    instances = [Keldrin(settings(backend, pg, name)).start() for name in ("A", "B")]
    try:
        def rows():
            if backend == "PostgreSQL":
                return int(pg.query("SELECT COUNT(*) FROM instances")[0][0])
            return sum(sqlite_rows(k) for k in instances)
        senders = []
        started = time.time()
        for keldrin, paths in zip(instances, sets):
            senders.append(subprocess.Popen(
                ["gdcmscu", "--store", "--call", AE_TITLE, "127.0.0.1", str(keldrin.port)] +
                paths, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = started + 600
        while rows() < 2 * COUNT and time.time() < deadline:
            time.sleep(0.02)
        elapsed = time.time() - started
        for s in senders:
            s.wait(timeout=60)
        if rows() < 2 * COUNT:
            raise SystemExit("%s: only %d of %d rows" % (backend, rows(), 2 * COUNT))
        return 2 * COUNT / elapsed, elapsed
    finally:
        for k in instances:
            k.stop()
            k.close()


def row_values(p, s, i):
    patient = "P%04d" % p
    study = "1.2.826.0.1.3680043.9.7.%d.%d" % (p, s)
    return (patient, "NAME%04d^BENCH" % p, "19700101", "O", study, "2020%02d%02d" % (s + 1, 1),
            "101010", "A%d" % s, "study", "", study + ".1", "CT", "1", "series",
            "1.2.840.10008.5.1.4.1.1.2", study + ".1.%d" % i, str(i + 1),
            "/nowhere/%s/%d/%d.dcm" % (patient, s, i), 1000, "2027-01-01 00:00:00", "BENCH",
            "1.2.840.10008.1.2.1", "", str(s))


COLUMNS = ("patient_id, patient_name, birth_date, sex, study_uid, study_date, study_time,"
           " accession, study_description, referring_physician, series_uid, modality,"
           " series_number, series_description, sop_class_uid, sop_instance_uid,"
           " instance_number, path, size, received_at, calling_ae, transfer_syntax, charset,"
           " study_id")


def fill(backend, pg, keldrin):
    """100,000 rows straight into the index (of another instance, so that no start of this
    one reconciles them away)."""
    rows = [row_values(p, s, i) for p in range(PATIENTS) for s in range(STUDIES)
            for i in range(IMAGES)]
    if backend == "SQLite":
        with sqlite3.connect(os.path.join(keldrin.base, "Receiver", "index.sqlite")) as db:
            db.executemany("INSERT INTO instances(%s) VALUES(%s)" % (
                COLUMNS, ",".join("?" * 24)), rows)
        return
    data = os.path.join(keldrin.workdir, "rows.tsv")
    with open(data, "w") as f:
        for r in rows:
            f.write("\t".join(["OTHER"] + [str(v) for v in r]) + "\n")
    env = dict(os.environ, PGPASSWORD=pg.password)
    subprocess.run([os.path.join(pg.bindir, "psql"), "-h", "127.0.0.1", "-p", str(pg.port),
                    "-U", "keldrin", "-d", "keldrin", "-q", "-c",
                    "\\copy instances(instance_name, %s) FROM '%s'" % (COLUMNS, data)],
                   check=True, env=env)
    pg.query("ANALYZE instances")


def find_seconds(backend, pg):
    if backend == "PostgreSQL":
        pg.query("DROP TABLE IF EXISTS instances, index_state, keldrin_schema")
    keldrin = Keldrin(settings(backend, pg, "A")).start()
    keldrin.stop()  # its tables made, a clean stop
    fill(backend, pg, keldrin)
    os.remove(keldrin.exe)
    keldrin = Keldrin(settings(backend, pg, "A"), workdir=keldrin.workdir).start()
    try:
        results = {}
        for label, keys, expected in (
                ("by Patient ID", [((0x0010, 0x0020), "P0500")], STUDIES),
                ("by Patient's Name wildcard", [((0x0010, 0x0010), "NAME010*")],
                 10 * STUDIES)):
            times = []
            for _ in range(ROUNDS):
                started = time.time()
                responses = raw_query(keldrin.port, STUDY_FIND, (find_rq(STUDY_FIND), identifier(
                    "STUDY", keys + [((0x0020, 0x000D), "")])))
                times.append(time.time() - started)
                if len(responses) != expected + 1 or responses[-1].status != 0:
                    raise SystemExit("%s %s: %d answers, status %04x" % (
                        backend, label, len(responses) - 1, responses[-1].status))
            results[label] = sorted(times)[len(times) // 2]
        return results
    finally:
        keldrin.stop()
        keldrin.close()


def main():
    work = tempfile.mkdtemp(prefix="keldrin-shared-index-bench-")
    pg = PostgresServer()
    try:
        sets = [make(os.path.join(work, name), "P" + name) for name in ("a", "b")]
        for backend in ("SQLite", "PostgreSQL"):
            rate, elapsed = rows_per_second(backend, pg, sets)
            print("%s: two instances, 2 x %d CT at once: %d rows in %.2f s, %.0f rows/s" % (
                backend, COUNT, 2 * COUNT, elapsed, rate))
        for backend in ("SQLite", "PostgreSQL"):
            for label, seconds in find_seconds(backend, pg).items():
                print("%s: study-level C-FIND over %d rows, %s: %.1f ms (median of %d)" % (
                    backend, PATIENTS * STUDIES * IMAGES, label, seconds * 1000, ROUNDS))
        return 0
    finally:
        pg.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
