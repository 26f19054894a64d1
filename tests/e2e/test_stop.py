"""The stop on SIGTERM/SIGINT: within 5 seconds while idle; during a reception only once
that association has ended. A port that cannot be opened ends the process with status 1."""

import os
import signal
import socket
import struct
import threading
import time
import unittest

from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, MR_STORAGE, Keldrin, RawAssociation,
                         ReceiverTest, for_each, p_data, store_rq)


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


def mr_dataset(uid, patient="PID5", side=64):
    """A small MR image (Implicit VR Little Endian) that gets a GIF preview."""
    def element(group, elem, value):
        return struct.pack("<HHI", group, elem, len(value)) + value
    return (element(0x0008, 0x0016, MR_STORAGE.encode() + b"\0")
            + element(0x0008, 0x0018, (uid + "\0" * (len(uid) % 2)).encode())
            + element(0x0008, 0x0060, b"MR")
            + element(0x0010, 0x0020, patient.encode())
            + element(0x0028, 0x0010, struct.pack("<H", side))
            + element(0x0028, 0x0011, struct.pack("<H", side))
            + element(0x0028, 0x0100, struct.pack("<H", 16))
            + element(0x7FE0, 0x0010, bytes(range(256)) * (side * side * 2 // 256)))


class StopDuringLogFlood(ReceiverTest):
    """Debug on (its setting absent), four associations at once writing hundreds of lines
    per image, and nobody reading the receiver's standard output, so that its log queues
    them: a SIGTERM in the middle of the flood still writes every line the receiver made
    (those of its last images and of the associations' ends) before it ends."""
    settings = {"Debug": None, "nThreads": "4"}

    def test_clean_stop_writes_every_queued_line(self):
        senders, images = 4, 25  # about 35,000 lines, which the queue holds
        started = [threading.Event() for _ in range(senders)]
        statuses = [[] for _ in range(senders)]

        def send(s):
            assoc = RawAssociation(self.keldrin.port, timeout=60)
            try:
                pdu_type, _ = assoc.associate([(1, MR_STORAGE, [IMPLICIT_LE])])
                if pdu_type != 2:
                    return
                for n in range(images):
                    uid = "1.2.826.0.1.3680043.9.7777.%d.%d" % (s, n)
                    assoc.send(p_data(1, 0x03, store_rq(MR_STORAGE, uid, message_id=n + 1)))
                    assoc.send(p_data(1, 0x02, mr_dataset(uid)))
                    statuses[s].append(assoc.read_command_status())
                    started[s].set()
                assoc.release()
            finally:
                assoc.close()
                started[s].set()

        self.keldrin.reading.clear()
        threads = [threading.Thread(target=send, args=(s,)) for s in range(senders)]
        for thread in threads:
            thread.start()
        for event in started:
            self.assertTrue(event.wait(60))
        self.keldrin.process.send_signal(signal.SIGTERM)
        for thread in threads:
            thread.join(120)
        time.sleep(0.5)  # the receiver ends its associations and waits for its output
        self.keldrin.reading.set()
        self.keldrin.process.wait(60)
        self.assertEqual(self.keldrin.process.returncode, 0, self.keldrin.stderr)
        self.assertTrue(self.keldrin.stdout_done.wait(10))

        self.assertEqual(statuses, [[0] * images] * senders)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), senders * images)
        self.assertEqual(len(self.keldrin.stored_files(".gif")), senders * images)
        lines = self.keldrin.lines
        self.assertEqual(lines.count("  Finished Writing This File!!!!"), senders * images)
        self.assertEqual(lines.count("  Finished Writing Files!!!!"), senders)
        self.assertEqual(lines.count("All images are now available for viewing."), senders)
        self.assertTrue(all(line.isprintable() for line in lines))


class PortInUse(unittest.TestCase):
    def test_port_in_use_ends_with_status_1(self):
        keldrin = Keldrin()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # The port may still have connections of an earlier test in TIME_WAIT: bindable
        # with SO_REUSEADDR (as free_port checked), and listening blocks the receiver all
        # the same.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            blocker.bind(("0.0.0.0", keldrin.port))
            blocker.listen(1)
            keldrin.start(wait=False)
            keldrin.process.wait(20)
            self.assertEqual(keldrin.process.returncode, 1)
            keldrin.stderr_done.wait(10)  # all of it read, also on a busy machine
            self.assertIn(str(keldrin.port), keldrin.stderr)
            # Not a successful start: the line that would say so is not written.
            self.assertTrue(keldrin.stdout_done.wait(10))
            self.assertTrue(any("Unable to listen on port %d" % keldrin.port in line
                                for line in keldrin.lines), keldrin.log())
            self.assertNotIn("    Keldrin Started Successfully.", keldrin.lines)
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
