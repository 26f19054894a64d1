"""Several associations at once (nThreads=4) with the independent peers: an idle
association holds nobody up, and eight senders storing side by side have every object
filed once, identical, with the incoming area empty."""

import os
import tempfile
import threading
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the store test skips
    datasets = None
from keldrin_e2e import (IMPLICIT_LE, VERIFICATION, RawAssociation, ReceiverTest, dcmjs,
                         gdcmscu_echo, gdcmscu_store, have_dcmjs, have_program, odil_echo,
                         odil_store, require)


class Slots(ReceiverTest):
    settings = {"nThreads": "4"}

    def test_an_idle_association_does_not_delay_other_senders(self):
        require(have_program("odil"), "odil")
        idle = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = idle.associate([(1, VERIFICATION, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            begin = time.time()
            result = odil_echo(self.keldrin.port)
            self.assertEqual(result.returncode, 0, result.stdout)
            if have_program("gdcmscu"):
                gdcmscu_echo(self.keldrin.port)
            self.assertLess(time.time() - begin, 5)
            idle.release()
        finally:
            idle.close()

    def test_eight_senders_at_once(self):
        # Two of each peer there is (gdcmscu, odil, dcmjs-dimse) and raw senders up to 8,
        # 50 images each, all at once.
        require(datasets is not None, "pydicom (python3-pydicom)")
        from test_anonymization import raw_store
        peers = []
        if have_program("gdcmscu"):
            peers.append(lambda files: gdcmscu_store(self.keldrin.port, files))
        if have_program("odil"):
            peers.append(lambda files: odil_store(self.keldrin.port, files))
        if have_dcmjs():
            peers.append(lambda files: dcmjs("store", self.keldrin.port, *files))
        require(peers, "a store peer (gdcmscu, odil, dcmjs-dimse)")
        senders = (peers * 2)[:6]
        raw = [lambda files: [raw_store(self.keldrin.port, datasets.pydicom.dcmread(f))
                              for f in files]] * (8 - len(senders))
        sent = {}
        jobs = []
        for n, sender in enumerate(senders + raw):
            directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
            study = datasets.generate_uid(datasets.ROOT)
            files = []
            for i in range(50):
                ds = datasets.make_dataset("CT", patient_id="PID%d" % n, study_uid=study,
                                           number=i + 1)
                path = datasets.save(ds, os.path.join(directory, "ct%02d.dcm" % i))
                sent[path] = ds
                files.append(path)
            jobs.append((sender, files))
        threads = [threading.Thread(target=lambda p=p, f=f: p(f)) for p, f in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        deadline = time.time() + 30
        while time.time() < deadline and (len(self.keldrin.stored_files()) < len(sent)
                                          or self.keldrin.incoming_files()):
            time.sleep(0.2)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), len(sent), self.keldrin.log()[-3000:])
        self.assertEqual(self.keldrin.incoming_files(), [])
        by_uid = {os.path.basename(p)[:-4]: p for p in stored}
        for path, ds in sent.items():
            self.assertIn(ds.SOPInstanceUID, by_uid)
            diff = datasets.differences(datasets.pydicom.dcmread(path),
                                        datasets.read_stored(by_uid[ds.SOPInstanceUID]),
                                        ignore_private=True)
            self.assertEqual(diff, [], path)

if __name__ == "__main__":
    unittest.main()
