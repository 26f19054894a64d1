"""Peers that misbehave end only their own association: the receiver keeps serving."""

import os
import socket
import struct
import time
import unittest

from keldrin_e2e import (ABORT, CT_STORAGE, IMPLICIT_LE, VERIFICATION, RawAssociation,
                         ReceiverTest, associate_rq, echo_rq, p_data, store_rq)


def drain(sock, timeout=10):
    """Reads until the receiver closes the connection; returns what it sent."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


class BeforeTheAssociation(ReceiverTest):
    def test_bad_first_bytes(self):
        cases = {
            "connect and close": b"",
            "garbage": b"GET / HTTP/1.0\r\n\r\n" + os.urandom(512),
            "unknown PDU type": struct.pack(">BBI", 0x55, 0, 4) + bytes(4),
            "truncated A-ASSOCIATE-RQ": associate_rq([(1, VERIFICATION, [IMPLICIT_LE])])[:40],
            "over-long A-ASSOCIATE-RQ": struct.pack(">BBI", 1, 0, 0xFFFFFFF0) + bytes(64),
            "A-ABORT first": ABORT,
            "A-ASSOCIATE-RQ with a broken item": (
                struct.pack(">BBI", 1, 0, 80) + struct.pack(">HH", 1, 0) + bytes(64)
                + struct.pack(">BBH", 0x10, 0, 0xFFFF) + bytes(8)),
        }
        for name, data in cases.items():
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", self.keldrin.port))
                if data:
                    sock.sendall(data)
                try:
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # the receiver may have closed it already
                drain(sock)
                sock.close()
                self.assertTrue(self.keldrin.alive(), self.keldrin.stderr)
                self.assertServing()


class DuringTheAssociation(ReceiverTest):
    def associated(self):
        assoc = RawAssociation(self.keldrin.port)
        pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE]),
                                       (3, VERIFICATION, [IMPLICIT_LE])])
        self.assertEqual(pdu_type, 2)
        return assoc

    def start_store(self, assoc, uid="1.2.3.4.5.99"):
        assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, uid)))
        # The first 4000 bytes of a data set, not the last fragment.
        element = struct.pack("<HHI", 0x0010, 0x0020, 4) + b"PID1"
        assoc.send(p_data(1, 0x00, element + struct.pack("<HHI", 0x7FE0, 0x0010, 200000)
                          + bytes(4000)))

    def assertNothingKept(self):
        time.sleep(0.3)
        self.assertEqual(self.keldrin.incoming_files(), [])
        self.assertEqual(self.keldrin.stored_files(), [])

    def test_abort_in_the_middle_of_a_data_set(self):
        assoc = self.associated()
        self.start_store(assoc)
        assoc.send(ABORT)
        drain(assoc.sock)
        assoc.close()
        self.assertServing()
        self.assertNothingKept()

    def test_connection_closed_in_the_middle_of_a_data_set(self):
        assoc = self.associated()
        self.start_store(assoc)
        assoc.close()
        self.assertServing()
        self.assertNothingKept()

    def test_over_long_p_data(self):
        assoc = self.associated()
        assoc.send(struct.pack(">BBI", 4, 0, 1 << 20) + bytes(70000))
        drain(assoc.sock)
        assoc.close()
        self.assertServing()

    def test_garbage_inside_the_association(self):
        assoc = self.associated()
        assoc.send(os.urandom(3000))
        drain(assoc.sock)
        assoc.close()
        self.assertServing()

    def test_command_on_a_context_that_was_not_accepted(self):
        # Refused by the permitted-command check (no such context); the association goes on.
        assoc = self.associated()
        try:
            assoc.send(p_data(7, 0x03, echo_rq()))
            assoc.send(p_data(3, 0x03, echo_rq(2)))
            self.assertEqual(assoc.read_command_status(), 0)
            assoc.release()
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log("SRV Received unsupported DICOM Command (0030)"))
        self.assertServing()

    def test_command_that_cannot_be_parsed_then_a_good_one(self):
        assoc = self.associated()
        try:
            assoc.send(p_data(3, 0x03, b"\x00\x00\x00\x00\xff\xff\xff\x7f" + bytes(10)))
            assoc.send(p_data(3, 0x03, echo_rq(2)))
            self.assertEqual(assoc.read_command_status(), 0)
            assoc.release()
        finally:
            assoc.close()
        self.assertServing()


if __name__ == "__main__":
    unittest.main()
