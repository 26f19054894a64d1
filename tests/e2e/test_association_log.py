"""The log says what each association did: with AssociationSummary one line at its end
(who, from where, how many stored and failed, for whom, where they went, how long), a line
for a refused one and a stop line; the per-object progress lines only with Debug."""

import os
import re
import tempfile
import threading
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the tests skip
    datasets = None
from keldrin_e2e import (ReceiverTest, for_each, gdcmscu_store, have_program, odil_store,
                         require)


def series(workdir, count, patient_id, name, charset=None):
    """count CT images of one study of one patient, saved; (files, study UID)."""
    directory = tempfile.mkdtemp(dir=workdir, prefix="send-")
    study = datasets.generate_uid(datasets.ROOT)
    files = []
    for i in range(count):
        ds = datasets.make_dataset("CT", patient_id=patient_id, study_uid=study, number=i + 1,
                                   rows=16, columns=16)
        if charset:
            ds.SpecificCharacterSet = charset
        ds.PatientName = name
        files.append(datasets.save(ds, os.path.join(directory, "ct%03d.dcm" % i)))
    return files, study


def association_lines(log):
    return [line for line in log.splitlines() if re.search(r"  Association from \S+ at ", line)]


def log_file_lines(keldrin, name="Keldrin.log"):
    with open(os.path.join(keldrin.base, name), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


class AssociationSummary(ReceiverTest):
    settings = {"nThreads": "4", "AssociationSummary": "TRUE", "LogFile": "Keldrin.log"}

    def test_two_senders_at_once_give_one_line_each(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_program("gdcmscu"), "gdcmscu")
        require(have_program("odil"), "odil")
        many, many_study = series(self.keldrin.workdir, 300, "PID300", "DOE^JANE")
        few, few_study = series(self.keldrin.workdir, 10, "PID10", "Müller^Hans", "ISO_IR 100")
        results = {}
        senders = [threading.Thread(target=lambda: results.update(
                       gdcm=gdcmscu_store(self.keldrin.port, many))),
                   threading.Thread(target=lambda: results.update(
                       odil=odil_store(self.keldrin.port, few)))]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        self.assertEqual(results["odil"].returncode, 0, results["odil"].stdout)
        self.assertTrue(self.keldrin.wait_log("  Association from", count=2))
        self.keldrin.stop()
        log = self.keldrin.log()
        lines = association_lines(log)
        self.assertEqual(len(lines), 2, "\n".join(lines))
        by_title = {re.search(r"Association from (\S+)", line).group(1): line for line in lines}
        self.assertEqual(sorted(by_title), ["GDCMSCU", "ODILSCU"])
        for title, count, patient, study, patient_id in (
                ("GDCMSCU", 300, "DOE^JANE", many_study, "PID300"),
                ("ODILSCU", 10, "Müller^Hans", few_study, "PID10")):
            line = by_title[title]
            self.assertRegex(line, r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M  ")  # time stamp
            self.assertIn(" at 127.0.0.1", line)
            self.assertIn(": stored %d, failed 0," % count, line)
            self.assertIn("; patient %s;" % patient, line)
            self.assertIn("; study %s;" % study, line)
            self.assertIn(os.path.join(self.keldrin.images, patient_id, "CT"), line)
            self.assertRegex(line, r"ended after \d+\.\d s")
        self.assertEqual(len(self.keldrin.stored_files()), 310)
        self.assertNotIn("bytes received", log)
        self.assertNotIn("Finished Receiving Image Data", log)
        self.assertIn("  Listening as AE title KELDRIN", log)
        self.assertIn("  Stopped listening on port %d" % self.keldrin.port, log)
        # The same lines in the log file.
        on_disk = log_file_lines(self.keldrin)
        self.assertEqual(association_lines("\n".join(on_disk)), lines)
        self.assertTrue(any("  Stopped listening on port" in line for line in on_disk))

    def test_objects_that_cannot_be_filed_are_told_as_failures(self):
        # The image tree cannot take them (a file where its directory should be): the line
        # counts them as failed with the first cause, and nothing says they are available.
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_program("odil"), "odil")
        import shutil
        shutil.rmtree(self.keldrin.images)
        with open(self.keldrin.images, "w") as f:
            f.write("not a directory")
        files, _ = series(self.keldrin.workdir, 3, "PID3", "DOE^JANE")
        odil_store(self.keldrin.port, files)
        self.assertTrue(self.keldrin.wait_log("  Association from ODILSCU"))
        log = self.keldrin.log()
        [line] = association_lines(log)
        self.assertIn(": stored 0, failed 3 (first: ", line)
        self.assertIn("Not a directory", line)
        self.assertNotIn("All images are now available for viewing.", log)

    def test_a_refused_association_gets_its_line(self):
        require(have_program("odil"), "odil")
        from keldrin_e2e import run
        run(["odil", "echo", "127.0.0.1", str(self.keldrin.port), "ODILSCU", "NOTKELDRIN"])
        self.assertTrue(self.keldrin.wait_log(" refused: called AE title not recognised"))
        self.assertRegex(self.keldrin.log(),
                         r"  Association from ODILSCU at 127\.0\.0\.1\S* refused: called AE")


class LogFileRotation(ReceiverTest):
    # Debug writes a few kilobytes per object: a megabyte is passed within a few dozen.
    settings = {"AssociationSummary": "TRUE", "Debug": "TRUE", "LogFile": "logs/k.log",
                "LogFileMaxMB": "1"}

    def test_rotated_at_the_size_limit_with_no_line_lost(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_program("odil"), "odil")
        files, _ = series(self.keldrin.workdir, 60, "PID60", "DOE^JOHN")
        result = odil_store(self.keldrin.port, files)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(self.keldrin.wait_log("  Association from ODILSCU"))
        self.keldrin.stop()
        self.assertTrue(os.path.exists(os.path.join(self.keldrin.base, "logs", "k.log.1")))
        self.assertFalse(os.path.exists(os.path.join(self.keldrin.base, "logs", "k.log.4")))
        on_disk = []
        for name in ("k.log.3", "k.log.2", "k.log.1", "k.log"):
            path = os.path.join(self.keldrin.base, "logs", name)
            if os.path.exists(path):
                self.assertLessEqual(os.path.getsize(path), 1 << 20)
                on_disk += log_file_lines(self.keldrin, os.path.join("logs", name))
        # The newest lines are on disk as the receiver wrote them, in order, to the end.
        written = self.keldrin.log().splitlines()
        self.assertGreater(len(on_disk), 1000)
        self.assertEqual(on_disk[-len(on_disk) // 2:], written[-len(on_disk) // 2:])


class ProgressLines(ReceiverTest):
    """Which per-object lines one stored image writes, by AssociationSummary and Debug."""

    cases = {
        "absent": ({}, True),
        "with_debug": ({"AssociationSummary": "TRUE", "Debug": "TRUE"}, True),
        "summary_only": ({"AssociationSummary": "TRUE"}, False),
    }

    @for_each(cases)
    def test_progress_lines(self, row):
        settings, progress = row
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_program("odil"), "odil")
        self.keldrin.stop()
        self.keldrin.close()
        from keldrin_e2e import Keldrin
        self.keldrin = Keldrin(dict(settings)).start()
        files, _ = series(self.keldrin.workdir, 1, "PID1", "ROE^RICHARD")
        result = odil_store(self.keldrin.port, files)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(self.keldrin.wait_log("All images are now available for viewing."))
        log = self.keldrin.log()
        self.assertEqual("bytes received of" in log, progress)
        self.assertEqual("Finished Receiving Image Data" in log, progress)
        self.assertEqual(bool(association_lines(log)), "AssociationSummary" in settings)
        # Without the setting the closing lines stay as they were.
        self.assertEqual("  Finished Writing Files!!!!" in log, not settings)


if __name__ == "__main__":
    unittest.main()
