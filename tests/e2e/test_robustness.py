"""Peers that misbehave end only their own association: the receiver keeps serving."""

import os
import socket
import struct
import time
import unittest

from keldrin_e2e import (ABORT, CT_STORAGE, IMPLICIT_LE, VERIFICATION, RawAssociation,
                         ReceiverTest, associate_rq, echo_rq, p_data, storage_association,
                         store_rq)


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


def data_set_start(uid="1.2.3.4.5.99"):
    """A C-STORE command and the first 4000 bytes of its data set, not the last fragment."""
    element = struct.pack("<HHI", 0x0010, 0x0020, 4) + b"PID1"
    return (p_data(1, 0x03, store_rq(CT_STORAGE, uid))
            + p_data(1, 0x00, element + struct.pack("<HHI", 0x7FE0, 0x0010, 200000)
                     + bytes(4000)))


class DuringTheAssociation(ReceiverTest):
    def test_bad_bytes_inside_an_association(self):
        # What the peer sends, then how it goes on: "drain" reads until the receiver
        # closes, "close" hangs up at once, "abort" expects the receiver's A-ABORT, "echo"
        # goes on with a good C-ECHO on the same association, which must be answered; and a
        # line the log must show.
        cases = {
            "abort in the middle of a data set": (data_set_start() + ABORT, "drain", None),
            "connection closed in the middle of a data set": (data_set_start(), "close", None),
            "over-long P-DATA": (struct.pack(">BBI", 4, 0, 1 << 20) + bytes(70000), "drain",
                                 None),
            "garbage": (os.urandom(3000), "drain", None),
            # No context to answer on: an invalid PDU parameter.
            "command on a context that was never proposed": (
                p_data(7, 0x03, echo_rq()), "abort", "which was never proposed"),
            # No command field, no message ID: nothing to answer.
            "command that cannot be read": (
                p_data(3, 0x03, b"\x00\x00\x00\x00\xff\xff\xff\x7f" + bytes(10)), "abort",
                "Command cannot be read"),
        }
        for name, (data, then, line) in cases.items():
            with self.subTest(name):
                assoc = storage_association(self.keldrin.port)
                try:
                    assoc.send(data)
                    if then == "drain":
                        drain(assoc.sock)
                    elif then == "abort":
                        self.assertEqual(assoc.read_pdu()[0], 7)
                        drain(assoc.sock)
                    elif then == "echo":
                        assoc.send(p_data(3, 0x03, echo_rq(2)))
                        self.assertEqual(assoc.read_command_status(), 0)
                        assoc.release()
                finally:
                    assoc.close()
                self.assertServing()
                if line:
                    self.assertTrue(self.keldrin.wait_log(line), self.keldrin.log())
                # Nothing incomplete is kept, in the reception area or in the tree.
                time.sleep(0.3)
                self.assertEqual(self.keldrin.incoming_files(), [])
                self.assertEqual(self.keldrin.stored_files(), [])


if __name__ == "__main__":
    unittest.main()
