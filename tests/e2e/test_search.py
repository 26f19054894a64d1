"""`keldrin --list FILTER` finds people as they are typed: names decoded from their
character set, case and accents folded, "^" and spaces alike."""

import os
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the test skips
    datasets = None
from keldrin_e2e import ReceiverTest, have_program, odil_store, require, run


class ListSearch(ReceiverTest):
    settings = {"StudyIndex": "TRUE"}

    def test_list_finds_latin1_and_ascii_names(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_program("odil"), "odil")
        files = []
        for number, (patient_id, name, charset) in enumerate(
                (("PIDM", "MÜLLER^HANS", "ISO_IR 100"), ("PIDD", "DOE^JANE", None))):
            ds = datasets.make_dataset("CT", patient_id=patient_id, number=number + 1,
                                       rows=16, columns=16)
            if charset:
                ds.SpecificCharacterSet = charset
            ds.PatientName = name
            files.append(datasets.save(ds, os.path.join(self.keldrin.workdir,
                                                        "ct%d.dcm" % number)))
        result = odil_store(self.keldrin.port, files)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.keldrin.stop()
        for wanted, found, not_found in (("müller", "PIDM", "PIDD"), ("MULLER", "PIDM", "PIDD"),
                                         ("doe", "PIDD", "PIDM"), ("doe jane", "PIDD", "PIDM"),
                                         ("pidd", "PIDD", "PIDM")):
            listed = run([self.keldrin.exe, "--list", wanted], cwd=self.keldrin.workdir)
            self.assertEqual(listed.returncode, 0, listed.stdout)
            self.assertIn(found, listed.stdout, wanted)
            self.assertNotIn(not_found, listed.stdout, wanted)
        self.assertIn("MÜLLER^HANS", run([self.keldrin.exe, "--list", "müller"],
                                         cwd=self.keldrin.workdir).stdout)


if __name__ == "__main__":
    unittest.main()
