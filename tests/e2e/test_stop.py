"""The stop on SIGTERM/SIGINT: within 5 seconds while idle; during a reception only once
that association has ended. A port that cannot be opened ends the process with status 1."""

import os
import signal
import socket
import struct
import time
import unittest

from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, Keldrin, RawAssociation, ReceiverTest,
                         for_each, p_data, store_rq)


class StopWhileIdle(ReceiverTest):
    @for_each({"sigterm": signal.SIGTERM, "sigint": signal.SIGINT})
    def test_stop_while_idle(self, sig):
        status, seconds = self.keldrin.stop(sig)
        self.assertEqual(status, 0, self.keldrin.stderr)
        self.assertLess(seconds, 5.5)


class StopDuringReception(ReceiverTest):
    def test_sigterm_waits_for_the_association(self):
        assoc = RawAssociation(self.keldrin.port, timeout=30)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            uid = "1.2.3.4.5.77"
            dataset = (struct.pack("<HHI", 0x0008, 0x0016, 26) + CT_STORAGE.encode() + b"\0"
                       + struct.pack("<HHI", 0x0008, 0x0018, 12) + uid.encode()
                       + struct.pack("<HHI", 0x0010, 0x0020, 4) + b"PID9"
                       + struct.pack("<HHI", 0x7FE0, 0x0010, 8000) + bytes(8000))
            assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, uid)))
            assoc.send(p_data(1, 0x00, dataset[:4000]))
            time.sleep(0.3)
            started = time.time()
            self.keldrin.process.send_signal(signal.SIGTERM)
            time.sleep(6)
            self.assertTrue(self.keldrin.alive(), "ended in the middle of a reception")
            assoc.send(p_data(1, 0x02, dataset[4000:]))
            self.assertEqual(assoc.read_command_status(), 0)
            assoc.release()
        finally:
            assoc.close()
        self.keldrin.process.wait(10)
        self.assertEqual(self.keldrin.process.returncode, 0)
        self.assertGreater(time.time() - started, 6)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 1, stored)
        self.assertIn("/PID9/", stored[0])


class PortInUse(unittest.TestCase):
    def test_port_in_use_ends_with_status_1(self):
        keldrin = Keldrin()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            blocker.bind(("0.0.0.0", keldrin.port))
            blocker.listen(1)
            keldrin.start(wait=False)
            keldrin.process.wait(20)
            self.assertEqual(keldrin.process.returncode, 1)
            keldrin.stderr_done.wait(10)  # all of it read, also on a busy machine
            self.assertIn(str(keldrin.port), keldrin.stderr)
        finally:
            blocker.close()
            keldrin.close()


class NoSettingsFile(unittest.TestCase):
    def test_without_a_settings_file_the_error_block_and_status_1(self):
        keldrin = Keldrin()
        os.remove(os.path.join(keldrin.workdir, "Keldrin.ini"))
        try:
            keldrin.start(wait=False)
            keldrin.process.wait(20)
            self.assertEqual(keldrin.process.returncode, 1, keldrin.stderr)
            for line in ("ERROR    ERROR    ERROR    ERROR    ERROR    ERROR    ERROR",
                         '    The file "Keldrin.ini" could not be found in the same',
                         " Please correct the problem and restart Keldrin."):
                self.assertTrue(keldrin.wait_log(line, timeout=5), keldrin.log())
            self.assertFalse(os.path.exists(keldrin.base))
        finally:
            keldrin.close()


if __name__ == "__main__":
    unittest.main()
