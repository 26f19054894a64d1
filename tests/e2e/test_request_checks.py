"""What a peer's request says about itself, checked on the wire: data sets that are no
object, presentation context IDs that are even or repeated, the peer's address in the log
as numbers, and a settings value out of range warned about."""

import os
import socket
import struct
import unittest

from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, VERIFICATION, RawAssociation,
                         ReceiverTest, associate_rq, echo_rq, for_each, p_data, store_rq)


def context_results(ac_body):
    """[(context id, result)] of an A-ASSOCIATE-AC body, in order (repeats kept)."""
    results = []
    offset = 68
    while offset + 4 <= len(ac_body):
        item_type, _, length = struct.unpack(">BBH", ac_body[offset:offset + 4])
        if item_type == 0x21:
            results.append((ac_body[offset + 4], ac_body[offset + 6]))
        offset += 4 + length
    return results


class RequestChecks(ReceiverTest):
    def test_data_sets_that_are_no_object_get_0xc000_and_nothing_is_filed(self):
        cases = {
            "empty": b"",
            "a lone tag": struct.pack("<HH", 0x0008, 0x0018),
            "an element without either UID": struct.pack("<HHI", 0x0010, 0x0020, 4) + b"PID7",
        }
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            for number, (name, data_set) in enumerate(cases.items(), start=1):
                with self.subTest(name):
                    assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, "1.2.3.%d" % number, number)))
                    assoc.send(p_data(1, 0x02, data_set))
                    self.assertEqual(assoc.read_command_status(), 0xC000)
            assoc.release()
        finally:
            assoc.close()
        self.assertEqual(self.keldrin.stored_files(".dcm") + self.keldrin.stored_files(".txt"),
                         [])
        self.assertEqual(self.keldrin.incoming_files(), [])
        self.assertFalse(os.path.exists(os.path.join(self.keldrin.images, "(null)")))
        self.assertTrue(self.keldrin.wait_log("The data set holds no SOP Instance UID"))

    def test_even_and_repeated_context_ids_are_refused_for_that_context(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, ac = assoc.associate([
                (1, VERIFICATION, [IMPLICIT_LE]),
                (1, CT_STORAGE, [IMPLICIT_LE]),  # the same ID again
                (2, VERIFICATION, [IMPLICIT_LE]),  # even
                (3, CT_STORAGE, [IMPLICIT_LE]),
            ])
            self.assertEqual(pdu_type, 2)
            self.assertEqual(context_results(ac), [(1, 0), (1, 1), (2, 1), (3, 0)])
            # ID 1 is the first context of that ID (Verification), whole and usable.
            assoc.send(p_data(1, 0x03, echo_rq(1)))
            self.assertEqual(assoc.read_command_status(), 0)
            # A command on the refused even context gets its refusal, not service.
            assoc.send(p_data(2, 0x03, echo_rq(2)))
            self.assertEqual(assoc.read_command_status(), 0x0122)
            assoc.release()
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log(
            "Refused presentation context 1 from RAWSCU: its ID names an earlier context"))
        self.assertTrue(self.keldrin.wait_log(
            "Refused presentation context 2 from RAWSCU: its ID is even"))

    @for_each({"ipv4": (socket.AF_INET, "127.0.0.1", "127.0.0.1"),
               "ipv6": (socket.AF_INET6, "::1", "[::1]")})
    def test_a_peer_is_logged_by_its_address_as_numbers(self, row):
        family, address, logged = row
        try:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.settimeout(5)
            sock.connect((address, self.keldrin.port))
        except OSError:
            raise unittest.SkipTest("no %s loopback here" % address)
        try:
            sock.sendall(associate_rq([(1, VERIFICATION, [IMPLICIT_LE])], called="SOMEONE"))
            self.assertEqual(sock.recv(1), b"\x03", "A-ASSOCIATE-RJ")
        finally:
            sock.close()
        self.assertTrue(self.keldrin.wait_log('from "RAWSCU" at %s is not this receiver' % logged))
        self.assertNotIn("localhost", self.keldrin.log())


class RangeWarnings(ReceiverTest):
    settings = {"nThreads": "0"}

    def test_nthreads_0_is_warned_about_and_runs_as_1(self):
        self.assertTrue(self.keldrin.wait_log(
            "nThreads=0 is outside 1 to 1000: nThreads stays 1"))
        self.assertServing()
