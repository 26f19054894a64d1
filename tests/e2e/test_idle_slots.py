"""Idle associations holding every slot: with IdleSlotReclaim the one idle longest is
released (A-ABORT) when another sender's request waits; without it the sender waits."""

import tempfile
import time

try:
    import datasets
except ImportError:  # pydicom is missing: the store test skips
    datasets = None
from keldrin_e2e import (IMPLICIT_LE, VERIFICATION, Keldrin, RawAssociation, ReceiverTest,
                         associate_rq, echo_rq, have_program, odil_store, p_data, require)


def hold_slots(port, count, apart=0.0):
    held = []
    for _ in range(count):
        assoc = RawAssociation(port, timeout=10)
        pdu_type, _ = assoc.associate([(1, VERIFICATION, [IMPLICIT_LE])])
        assert pdu_type == 2, pdu_type
        held.append(assoc)
        time.sleep(apart)
    return held


class IdleSlotReclaim(ReceiverTest):
    settings = {"nThreads": "4", "IdleSlotReclaim": "2"}

    def test_a_fifth_sender_is_served_once_the_idlest_is_released(self):
        require(have_program("odil"), "odil")
        require(datasets is not None, "pydicom (python3-pydicom)")
        port = self.keldrin.port
        sent = datasets.make_set(tempfile.mkdtemp(dir=self.keldrin.workdir), kinds=["CT"])
        held = hold_slots(port, 4, apart=0.3)  # the first is clearly the idlest
        busy = held[3]
        try:
            # Three stay silent; the fourth keeps working and is never the one released.
            deadline = time.time() + 2.5
            while time.time() < deadline:
                busy.send(p_data(1, 0x03, echo_rq()))
                self.assertEqual(busy.read_command_status(), 0)
                time.sleep(0.2)
            begin = time.time()
            result = odil_store(port, sent.keys())
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertLess(time.time() - begin, 3.0)
            self.assertEqual(len(self.keldrin.stored_files()), len(sent))
            # The first silent one (idle longest) got an A-ABORT from the receiver.
            pdu_type, body = held[0].read_pdu()
            self.assertEqual(pdu_type, 7)
            self.assertEqual(body[2], 0, "source: the receiver as service user")
            busy.send(p_data(1, 0x03, echo_rq()))
            self.assertEqual(busy.read_command_status(), 0, "the working one still works")
        finally:
            for assoc in held:
                assoc.close()
        self.assertTrue(self.keldrin.wait_log("is released to make room (IdleSlotReclaim)"))
        self.assertTrue(self.keldrin.wait_log("Idle association released to make room"))
        self.assertEqual(self.keldrin.log().count("is released to make room"), 1)

    def test_without_the_setting_the_sender_waits_for_a_slot(self):
        self.keldrin.stop()
        self.keldrin.close()
        self.keldrin = Keldrin({"nThreads": "4"}).start()
        port = self.keldrin.port
        held = hold_slots(port, 4)
        try:
            fifth = RawAssociation(port, timeout=10)
            fifth.send(associate_rq([(1, VERIFICATION, [IMPLICIT_LE])]))
            fifth.sock.settimeout(3.0)
            with self.assertRaises(OSError):  # socket.timeout: no answer while all are held
                fifth.sock.recv(1)
            held[1].release()
            fifth.sock.settimeout(5.0)
            pdu_type, _ = fifth.read_pdu()
            self.assertEqual(pdu_type, 2, "accepted once a slot is free")
            fifth.close()
        finally:
            for assoc in held:
                assoc.close()
        self.assertNotIn("released to make room", self.keldrin.log())
