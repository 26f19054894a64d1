"""Query and retrieve with the built-in example answers: odil find at every level, level
checks and C-CANCEL with a raw requester, and C-MOVE to configured destinations only (a
dcmjs-dimse storage SCP, a second receiver, one that never answers, one nobody configured)."""

import os
import re
import select
import shutil
import socket
import subprocess
import struct
import tempfile
import time
import unittest

from keldrin_e2e import (AE_TITLE, IMPLICIT_LE, PEER_JS, PEERS_DIR, Keldrin, RawAssociation,
                         ReceiverTest, _element, command, free_port, have_dcmjs, have_program,
                         p_data, require, run)

PATIENT_FIND = "1.2.840.10008.5.1.4.1.2.1.1"
STUDY_FIND = "1.2.840.10008.5.1.4.1.2.2.1"
STUDY_MOVE = "1.2.840.10008.5.1.4.1.2.2.2"
PATIENT_MOVE = "1.2.840.10008.5.1.4.1.2.1.2"
MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
EXAMPLE_FILE = "mr1.1"  # the file both example retrieve entries are read from
EXAMPLE_NAMES = ["Name:%d" % n for n in range(1, 5)]
EXAMPLE_BIRTH_DATES = ["1993120%d" % n for n in range(1, 5)]


# ---- a raw query/retrieve requester -------------------------------------------------

def identifier(level, extra=()):
    """An identifier (implicit VR little endian): the level and the given (tag, text) keys."""
    elements = [((0x0008, 0x0052), level)] + list(extra)
    return b"".join(_element(g, e, v) for (g, e), v in sorted(elements))


def find_rq(sop_class, message_id=7):
    return command([(0x0002, sop_class), (0x0100, 0x0020), (0x0110, message_id),
                    (0x0700, 0), (0x0800, 0x0000)])


def move_rq(sop_class, destination, message_id=9):
    return command([(0x0002, sop_class), (0x0100, 0x0021), (0x0110, message_id),
                    (0x0600, destination), (0x0700, 0), (0x0800, 0x0000)])


def cancel_rq(message_id):
    return command([(0x0100, 0x0FFF), (0x0120, message_id), (0x0800, 0x0101)])


def elements(payload):
    """{(group, element): raw value} of an implicit VR little endian stream."""
    found, offset = {}, 0
    while offset + 8 <= len(payload):
        group, element, length = struct.unpack("<HHI", payload[offset:offset + 8])
        found[(group, element)] = payload[offset + 8:offset + 8 + length]
        offset += 8 + length
    return found


def us(value):
    return struct.unpack("<H", value)[0] if value is not None else None


class Message:
    def __init__(self, cmd, data=None):
        self.raw = data
        self.command = elements(cmd)
        self.data = elements(data) if data is not None else None

    @property
    def status(self):
        return us(self.command.get((0, 0x0900)))

    def count(self, element):
        return us(self.command.get((0, element)))

    def text(self, group, element):
        value = (self.data or {}).get((group, element))
        return None if value is None else value.rstrip(b"\0 ").decode()


class QueryAssociation(RawAssociation):
    """Reads whole DIMSE messages (a command and the data set its type announces)."""

    def associate_contexts(self, *abstract_syntaxes):
        contexts = [(2 * i + 1, a, [IMPLICIT_LE]) for i, a in enumerate(abstract_syntaxes)]
        pdu_type, _ = self.associate(contexts)
        if pdu_type != 2:
            raise AssertionError("association not accepted (PDU type %r)" % pdu_type)

    def read_message(self):
        parts = {True: b"", False: b""}
        cmd = None
        for control, payload in self.fragments():
            is_command = bool(control & 0x01)
            parts[is_command] += payload
            if control & 0x02:
                if is_command:
                    cmd = parts[True]
                    if us(elements(cmd).get((0, 0x0800))) == 0x0101:
                        return Message(cmd)
                else:
                    return Message(cmd, parts[False])

    def read_until_final(self, pending=(0xFF00, 0xFF01)):
        responses = []
        while True:
            message = self.read_message()
            responses.append(message)
            if message.status not in pending:
                return responses


def raw_query(port, sop_class, payload, extra_pdus=b"", extended=None):
    """Sends a C-FIND or C-MOVE (command, identifier, then extra_pdus in the same write) and
    returns every response up to the final one. extended: application information offered
    for the class by SOP Class Extended Negotiation."""
    assoc = QueryAssociation(port, timeout=20)
    try:
        if extended is None:
            assoc.associate_contexts(sop_class)
        else:
            pdu_type, _ = assoc.associate([(1, sop_class, [IMPLICIT_LE])],
                                          extended=[(sop_class, extended)])
            if pdu_type != 2:
                raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
        assoc.send(p_data(1, 0x03, payload[0]) + p_data(1, 0x02, payload[1]) + extra_pdus)
        responses = assoc.read_until_final()
        assoc.release()
        return responses
    finally:
        assoc.close()


# ---- finds -----------------------------------------------------------------------------

def odil_find(port, root, level):
    return run(["odil", "find", "127.0.0.1", str(port), "ODILSCU", AE_TITLE, root,
                "QueryRetrieveLevel=" + level, "PatientName=", "PatientBirthDate="])


class Find(ReceiverTest):
    def test_odil_at_every_level(self):
        require(have_program("odil"), "odil")
        for root, level in [("patient", "PATIENT"), ("study", "STUDY"), ("study", "SERIES"),
                            ("study", "IMAGE")]:
            with self.subTest(level=level):
                result = odil_find(self.keldrin.port, root, level)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("4 answers", result.stdout)
                self.assertEqual(re.findall(r"Patient's Name .*\['(.*)'\]", result.stdout),
                                 EXAMPLE_NAMES)
                self.assertEqual(re.findall(r"Birth Date .*\['(.*)'\]", result.stdout),
                                 EXAMPLE_BIRTH_DATES)
                self.assertEqual(re.findall(r"Retrieve AE Title .*\['(.*)'\]", result.stdout),
                                 [AE_TITLE] * 4)
                self.assertEqual(re.findall(r"Query/Retrieve Level .*\['(.*)'\]", result.stdout),
                                 [level] * 4)

    def test_levels_checked(self):
        cases = [("STUDY ", [0xFF00] * 4 + [0]), ("IMAGE", [0xFF00] * 4 + [0]),
                 ("Study", [0xA900]), ("FRAME", [0xA900]), (None, [0xA900])]
        for level, statuses in cases:
            with self.subTest(level=level):
                keys = identifier(level) if level is not None else _element(0x10, 0x10, "")
                responses = raw_query(self.keldrin.port, STUDY_FIND, (find_rq(STUDY_FIND), keys))
                self.assertEqual([r.status for r in responses], statuses)
                if len(statuses) == 5:
                    self.assertEqual([r.text(0x10, 0x10) for r in responses[:4]], EXAMPLE_NAMES)
        self.assertTrue(self.keldrin.wait_log(
            "SRV Illegal Query Level Attribute (Study) in SRV_CFindResponse"))
        self.assertTrue(self.keldrin.wait_log(
            "SRV Failed to find Query Level Attribute in SRV_CFindResponse"))
        self.assertServing()

    def test_cancel(self):
        # The cancel follows the request at once, so the first cycle finds it.
        responses = raw_query(self.keldrin.port, STUDY_FIND,
                              (find_rq(STUDY_FIND, 7), identifier("STUDY")),
                              p_data(1, 0x03, cancel_rq(7)))
        self.assertEqual([r.status for r in responses], [0xFE00])
        self.assertEqual(responses[0].count(0x0120), 7)
        self.assertTrue(self.keldrin.wait_log("(SimpleStorage::findCallback) Query cancelled"))
        self.assertTrue(self.keldrin.wait_log("(SimpleStorage::serviceRequests): Operation "
                                              "cancelled."))
        self.assertServing()


# ---- moves -----------------------------------------------------------------------------

def write_example_file(directory):
    """An MR image as a raw Implicit VR Little Endian data set; returns its instance UID."""
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset

    import datasets
    ds = datasets.make_dataset("MR", odd_lengths=False)
    fp = DicomBytesIO()
    fp.is_little_endian = True
    fp.is_implicit_VR = True
    write_dataset(fp, ds)
    with open(os.path.join(directory, EXAMPLE_FILE), "wb") as f:
        f.write(fp.getvalue())
    return ds.SOPInstanceUID


class StorageScp:
    """The dcmjs-dimse storage SCP of the test peers, as a move destination."""

    def __init__(self, directory, status=None):
        """status: what every C-STORE is answered with (default success)."""
        self.port = free_port()
        self.out = os.path.join(directory, "scp-received")
        extra = ["%04x" % status] if status is not None else []
        self.process = subprocess.Popen(
            ["node", PEER_JS, "scp", str(self.port), self.out] + extra, cwd=PEERS_DIR,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if self.process.stdout.readline().strip() != "LISTENING":
            raise AssertionError("the dcmjs-dimse SCP did not start")

    def received(self):
        return sorted(os.listdir(self.out)) if os.path.isdir(self.out) else []

    def output(self):
        """Stops the SCP and returns what it printed."""
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.communicate(timeout=10)[0]


def dcmjs_move(port, destination, study_uid="1.2.3"):
    result = run(["node", PEER_JS, "move", "127.0.0.1", str(port), "DCMJSSCU", AE_TITLE,
                  destination, study_uid], cwd=PEERS_DIR)
    return result, result.stdout.split("\n")


class Move(unittest.TestCase):
    def start(self, destinations, **settings):
        values = {"AssociationTimeout": "2"}
        values.update(("MoveDestination." + title, address)
                      for title, address in destinations.items())
        values.update(settings)
        keldrin = Keldrin(values).start()
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.alive() and keldrin.stop())
        return keldrin

    def scp(self, status=None):
        require(have_dcmjs(), "dcmjs-dimse")
        directory = tempfile.mkdtemp(prefix="keldrin-e2e-scp-")
        self.addCleanup(shutil.rmtree, directory, True)
        scp = StorageScp(directory, status)
        self.addCleanup(scp.output)
        return scp

    def test_unknown_destination_connects_nowhere(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(5)
        self.addCleanup(silent.close)
        address = "127.0.0.1:%d" % silent.getsockname()[1]
        keldrin = self.start({"KNOWN": address})
        # Neither an unconfigured title nor one that looks like an address, nor the known
        # one in another letter case, leads anywhere.
        for destination in ["NOBODY", address, "known"]:
            with self.subTest(destination=destination):
                responses = raw_query(keldrin.port, STUDY_MOVE,
                                      (move_rq(STUDY_MOVE, destination), identifier("STUDY")))
                self.assertEqual([r.status for r in responses], [0xA801])
                self.assertTrue(keldrin.wait_log('Move destination "%s" is not configured'
                                                 % destination))
        readable, _, _ = select.select([silent], [], [], 0.5)
        self.assertEqual(readable, [], "a connection reached the listening socket")

    def test_dcmjs_destination_without_the_example_file(self):
        scp = self.scp()
        keldrin = self.start({"DCMJSSCP": "127.0.0.1:%d" % scp.port})
        result, lines = dcmjs_move(keldrin.port, "DCMJSSCP")
        self.assertEqual(lines[:2], ["PENDING 1 0 1 0", "PENDING 0 0 2 0"], result.stdout)
        self.assertTrue(lines[2].startswith("FINAL b000 0 0 2 0 "), result.stdout)
        responses = raw_query(keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "DCMJSSCP"), identifier("STUDY")))
        final = responses[-1]
        self.assertEqual([r.status for r in responses], [0xFF00, 0xFF00, 0xB000])
        self.assertEqual([final.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)],
                         [0, 0, 2, 0])
        self.assertEqual(final.text(0x0008, 0x0058), "1.2.840.MR\\1.2.840.CT")
        self.assertEqual(scp.received(), [])

    def test_dcmjs_destination_receives_the_example_file(self):
        scp = self.scp()
        keldrin = self.start({"DCMJSSCP": "127.0.0.1:%d" % scp.port}, Debug="TRUE")
        write_example_file(keldrin.workdir)
        result, lines = dcmjs_move(keldrin.port, "DCMJSSCP")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(lines[:3], ["PENDING 1 1 0 0", "PENDING 0 2 0 0", "FINAL 0 0 2 0 0 -"])
        self.assertEqual(len(scp.received()), 2)
        # The example file is a bare data set: it leaves byte for byte.
        with open(os.path.join(keldrin.workdir, EXAMPLE_FILE), "rb") as f:
            example = f.read()
        for name in scp.received():
            with open(os.path.join(scp.out, name), "rb") as f:
                self.assertEqual(f.read(), example)
        self.assertIn("ASSOCIATION %s DCMJSSCP" % AE_TITLE, scp.output())
        # With debugging on, each sub-operation's C-STORE response is dumped.
        self.assertTrue(keldrin.wait_log("(DumpMSG::DumpCStoreResponse): Store Response",
                                         count=2))
        self.assertTrue(keldrin.wait_log("(DumpMSG::DumpCStoreResponse): Status:         0"))
        self.assertTrue(keldrin.wait_log("(SimpleStorage::sendCallback) Initial call to "
                                         "sendCallback"))

    def test_destination_that_refuses_what_it_received(self):
        # The destination receives each object and answers with a status other than
        # success: a failure counts as failed (the object is listed), a warning as warning;
        # either way the final status is 0xB000.
        for status, counts, final, listed in [
                (0xA700, [0, 0, 2, 0], 0xB000, True),  # out of resources
                (0xC000, [0, 0, 2, 0], 0xB000, True),  # cannot understand
                (0xB000, [0, 0, 0, 2], 0xB000, False)]:  # coercion of data elements
            with self.subTest(status="%04X" % status):
                scp = self.scp(status)
                keldrin = self.start({"REFUSING": "127.0.0.1:%d" % scp.port})
                write_example_file(keldrin.workdir)
                responses = raw_query(keldrin.port, STUDY_MOVE,
                                      (move_rq(STUDY_MOVE, "REFUSING"), identifier("STUDY")))
                self.assertEqual(len(scp.received()), 2, "the destination received both")
                self.assertEqual([r.status for r in responses], [0xFF00, 0xFF00, final])
                self.assertEqual([responses[-1].count(e) for e in (0x1020, 0x1021, 0x1022,
                                                                   0x1023)], counts)
                if listed:
                    self.assertEqual(responses[-1].text(0x0008, 0x0058),
                                     "1.2.840.MR\\1.2.840.CT")
                    self.assertTrue(keldrin.wait_log("The destination answered status %04X"
                                                     % status, count=2))
                keldrin.stop()

    def test_second_receiver_as_destination(self):
        second = Keldrin({"AEtitle": "SECOND", "CheckCalledAETitle": "TRUE",
                          "Debug": "TRUE"}).start()
        self.addCleanup(second.close)
        keldrin = self.start({"SECOND": "127.0.0.1:%d" % second.port, "WRONG":
                              "127.0.0.1:%d" % second.port})
        uid = write_example_file(keldrin.workdir)
        responses = raw_query(keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "SECOND"), identifier("PATIENT")))
        self.assertEqual([r.status for r in responses], [0xFF00, 0xFF00, 0])
        self.assertEqual([responses[-1].count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)],
                         [0, 2, 0, 0])
        stored = second.stored_files()
        self.assertEqual([os.path.basename(f) for f in stored], [uid + ".dcm"])
        self.assertTrue(second.wait_log("AP TITLE:      %s" % AE_TITLE))
        # The second receiver checks the called AE title: a destination configured under
        # another title is refused, and every sub-operation fails.
        responses = raw_query(keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "WRONG"), identifier("PATIENT")))
        self.assertEqual(responses[-1].status, 0xB000)
        self.assertEqual(responses[-1].count(0x1022), 2)
        second.stop()

    def test_never_answering_destination_fails_within_the_time_out(self):
        mute = socket.socket()
        mute.bind(("127.0.0.1", 0))
        mute.listen(5)  # connections complete in the kernel; nothing ever answers
        self.addCleanup(mute.close)
        keldrin = self.start({"MUTE": "127.0.0.1:%d" % mute.getsockname()[1]})
        write_example_file(keldrin.workdir)
        started = time.time()
        responses = raw_query(keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "MUTE"), identifier("STUDY")))
        elapsed = time.time() - started
        self.assertEqual(responses[-1].status, 0xB000)
        self.assertEqual(responses[-1].count(0x1022), 2)
        self.assertGreater(elapsed, 1.5)
        self.assertLess(elapsed, 10)
        self.assertTrue(keldrin.wait_log("No association with MUTE"))


if __name__ == "__main__":
    unittest.main()
