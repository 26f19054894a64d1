"""Hostile and sloppy peers against the real receiver: junk and slow connections before
the association request, requests the receiver cannot accept (answered on the wire), and
peer text in the log. A genuine peer is served right after each of them."""

import os
import socket
import struct
import tempfile
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the store test skips
    datasets = None
from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, VERIFICATION, RawAssociation, ReceiverTest,
                         accepted_contexts, associate_rq, command, echo_rq, gdcmscu_store,
                         have_program, odil_echo, p_data, require, storage_association,
                         store_rq)

JUNK = [
    b"GET /health HTTP/1.1\r\nHost: scanner\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(40),  # a TLS client hello
    struct.pack(">BBI", 4, 0, 8) + struct.pack(">I", 4) + b"\x01\x03\x00\x00",
]


def answer_and_close(port, data, timeout=5):
    """Sends data, returns (first PDU type, its body, closed by the receiver)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        sock.sendall(data)
        received = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return _first_pdu(received) + (False,)
            if not chunk:
                return _first_pdu(received) + (True,)
            received += chunk
    finally:
        sock.close()


def _first_pdu(data):
    if len(data) < 6:
        return None, b""
    pdu_type, _, length = struct.unpack(">BBI", data[:6])
    return pdu_type, data[6:6 + length]


class Junk(ReceiverTest):
    def test_500_junk_connections_then_a_store(self):
        require(have_program("gdcmscu"), "gdcmscu")
        require(datasets is not None, "pydicom (python3-pydicom)")
        for i in range(500):
            try:
                pdu_type, body, _ = answer_and_close(self.keldrin.port, JUNK[i % len(JUNK)])
            except ConnectionRefusedError:
                self.fail("connection %d refused while junk arrived" % i)
            self.assertEqual(pdu_type, 7, "connection %d: no A-ABORT" % i)
            self.assertEqual(body[2], 2, "source: the receiver's upper layer")
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        sent = datasets.make_set(directory, kinds=["CT"])
        result = gdcmscu_store(self.keldrin.port, sent.keys())
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        deadline = time.time() + 20
        while time.time() < deadline and len(self.keldrin.stored_files()) < len(sent):
            time.sleep(0.1)
        self.assertEqual(len(self.keldrin.stored_files()), len(sent))
        self.assertNotIn("set up again", self.keldrin.log())


class SlowConnections(ReceiverTest):
    settings = {"AssociationRequestTimeout": "1"}

    def test_silent_and_half_requests_are_closed_and_the_next_peer_served(self):
        require(have_program("odil"), "odil")
        rq = associate_rq([(1, VERIFICATION, [IMPLICIT_LE])])
        for sent in (b"", rq[:len(rq) // 2]):
            sock = socket.create_connection(("127.0.0.1", self.keldrin.port), timeout=5)
            try:
                sock.sendall(sent)
                begin = time.time()
                result = odil_echo(self.keldrin.port)  # queued behind the slow connection
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertLess(time.time() - begin, 4)
                self.assertEqual(sock.recv(100), b"", "the slow connection was closed")
            finally:
                sock.close()
        self.assertTrue(self.keldrin.wait_log(
            "No complete association request within 1 seconds from"))


class InvalidRequests(ReceiverTest):
    def rq(self, **kw):
        return associate_rq([(1, VERIFICATION, [IMPLICIT_LE])], **kw)

    def test_each_invalid_request_gets_a_rejection_on_the_wire(self):
        good = self.rq()
        fixed = good[6:6 + 68]
        app = struct.pack(">BBH", 0x10, 0, 21) + b"1.2.840.10008.3.1.1.1"
        user = (struct.pack(">BBH", 0x50, 0, 17) + struct.pack(">BBHI", 0x51, 0, 4, 16384)
                + struct.pack(">BBH", 0x52, 0, 5) + b"1.2.3")

        def pdu(body):
            return struct.pack(">BBI", 1, 0, len(body)) + body

        cases = {
            # (bytes, expected first PDU: type and body)
            "no presentation context": (pdu(fixed + app + user), (3, b"\0\x01\x02\x01")),
            "no application context item": (pdu(fixed + good[74 + 25:]), (3, b"\0\x01\x02\x01")),
            "shorter than its fixed part": (pdu(fixed[:30]), (3, b"\0\x01\x02\x01")),
            "an item running past the PDU": (pdu(fixed + app + b"\x20\x00\x01\x00"),
                                             (3, b"\0\x01\x02\x01")),
            "a calling AE title of spaces": (self.rq(calling=" " * 16), (3, b"\0\x01\x01\x03")),
            "a PDU type that does not exist": (b"\x09\x00\x00\x00\x00\x04" + bytes(4),
                                               (7, b"\0\0\x02\x01")),
            "a request longer than 1 MiB": (struct.pack(">BBI", 1, 0, 1 << 21) + fixed,
                                            (7, b"\0\0\x02\x06")),
        }
        for name, (data, expected) in cases.items():
            with self.subTest(name):
                pdu_type, body, closed = answer_and_close(self.keldrin.port, data)
                self.assertEqual((pdu_type, body), expected)
                self.assertTrue(closed)
                self.assertServing()

    def test_a_context_without_transfer_syntax_refuses_that_context_only(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            # Context 1 has no transfer syntax item at all.
            assoc.send(associate_rq([(1, VERIFICATION, []), (3, VERIFICATION, [IMPLICIT_LE])]))
            pdu_type, ac = assoc.read_pdu()
            self.assertEqual(pdu_type, 2)
            self.assertEqual(accepted_contexts(ac), {1: 4, 3: 0})
            assoc.release()
        finally:
            assoc.close()


def _command_fields(payload):
    fields = {}
    offset = 0
    while offset + 8 <= len(payload):
        group, element, length = struct.unpack("<HHI", payload[offset:offset + 8])
        if group == 0 and length == 2:
            fields[element] = struct.unpack("<H", payload[offset + 8:offset + 10])[0]
        offset += 8 + length
    return fields


class RefusedCommands(ReceiverTest):
    """Commands the receiver refuses get their failure response; the sender's result is
    read from the wire, and nothing is filed."""

    def answer(self, assoc):
        payload = b""
        while True:
            pdu_type, body = assoc.read_pdu()
            self.assertEqual(pdu_type, 4, "no answer, PDU %r instead" % pdu_type)
            (length,) = struct.unpack(">I", body[:4])
            payload += body[6:4 + length]
            if body[5] & 0x02:
                return _command_fields(payload)

    def test_refused_commands_are_answered_within_a_second(self):
        data_set = struct.pack("<HHI", 0x0010, 0x0020, 4) + b"PID9"
        cases = {
            "unknown command field": ([p_data(3, 0x03, command(
                [(0x0002, VERIFICATION), (0x0100, 0x0055), (0x0110, 5), (0x0800, 0x0101)]))],
                0x8055, 0x0211),
            "C-STORE on the Verification context": (
                [p_data(3, 0x03, store_rq(CT_STORAGE, "1.2.3.9", 5)), p_data(3, 0x02, data_set)],
                0x8001, 0x0211),
            "C-STORE whose data set comes on another context": (
                [p_data(1, 0x03, store_rq(CT_STORAGE, "1.2.3.9", 5)), p_data(3, 0x02, data_set)],
                0x8001, 0xA900),
            "C-STORE with an instance UID of 70 characters": (
                [p_data(1, 0x03, store_rq(CT_STORAGE, "1" * 70, 5)), p_data(1, 0x02, data_set)],
                0x8001, 0xC211),
        }
        for name, (sent, command_field, status) in cases.items():
            with self.subTest(name):
                assoc = storage_association(self.keldrin.port)
                try:
                    begin = time.time()
                    for data in sent:
                        assoc.send(data)
                    fields = self.answer(assoc)
                    self.assertLess(time.time() - begin, 1.0)
                    self.assertEqual(fields.get(0x0100), command_field)
                    self.assertEqual(fields.get(0x0120), 5)
                    self.assertEqual(fields.get(0x0900), status)
                    assoc.send(p_data(3, 0x03, echo_rq(6)))
                    self.assertEqual(assoc.read_command_status(), 0)
                    assoc.release()
                finally:
                    assoc.close()
        time.sleep(0.3)
        self.assertEqual(self.keldrin.incoming_files(), [])
        self.assertEqual(self.keldrin.stored_files(), [])


class PeerTextInTheLog(ReceiverTest):
    def test_an_ae_title_with_esc_and_lf_is_escaped(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, VERIFICATION, [IMPLICIT_LE])],
                                          called="KEL\x1b[31m\nFORGED")
            self.assertEqual(pdu_type, 3)
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log("KEL\\x1B[31m\\x0AFORGED"), self.keldrin.log())
        self.assertNotIn("\x1b", self.keldrin.log())
        self.assertFalse(any(line.startswith("FORGED") for line in self.keldrin.lines))


if __name__ == "__main__":
    unittest.main()
