"""Storage commitment (StorageCommitment=TRUE): images sent, then an N-ACTION naming them,
answered at once; the N-EVENT-REPORT that follows tells which are committed, on the same
association while the requester keeps it open, otherwise on a new association to the
requester's configured address (a dcmjs-dimse SCP), also after a kill -9 right after the
N-ACTION response, and again after a requester that could not be reached. Requests the
receiver cannot serve are refused with the right status; without the setting the context
is refused."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile

import datasets
from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, MR_STORAGE, PEER_JS, PEERS_DIR, Keldrin,
                         RawAssociation, ReceiverTest, accepted_contexts, command, dcmjs,
                         for_each, free_port, have_dcmjs, p_data, require)
from pydicom.dataset import Dataset
from pydicom.filebase import DicomBytesIO
from pydicom.filereader import read_dataset
from pydicom.filewriter import write_dataset
from pydicom.uid import generate_uid

PUSH_MODEL = "1.2.840.10008.1.20.1"
PUSH_INSTANCE = "1.2.840.10008.1.20.1.1"
COMMITMENT_SETTINGS = {"StorageCommitment": "TRUE", "StudyIndex": "TRUE"}


def encode(ds):
    out = DicomBytesIO()
    out.is_little_endian = True
    out.is_implicit_VR = True
    write_dataset(out, ds)
    return out.getvalue()


def decode(data):
    return read_dataset(DicomBytesIO(data), True, True)


def action_information(transaction, items):
    ds = Dataset()
    ds.TransactionUID = transaction
    refs = []
    for sop_class, sop_instance in items:
        item = Dataset()
        item.ReferencedSOPClassUID = sop_class
        item.ReferencedSOPInstanceUID = sop_instance
        refs.append(item)
    ds.ReferencedSOPSequence = refs
    return encode(ds)


def n_action_rq(message_id=7, action_type=1, sop_class=PUSH_MODEL, instance=PUSH_INSTANCE):
    return command([(0x0003, sop_class), (0x0100, 0x0130), (0x0110, message_id),
                    (0x0800, 0x0000), (0x1001, instance), (0x1008, action_type)])


def n_event_report_rsp(message_id, event_type):
    return command([(0x0002, PUSH_MODEL), (0x0100, 0x8100), (0x0120, message_id),
                    (0x0800, 0x0101), (0x0900, 0), (0x1000, PUSH_INSTANCE),
                    (0x1002, event_type)])


def command_fields(payload):
    """{element: raw value} of a command set."""
    fields, offset = {}, 0
    while offset + 8 <= len(payload):
        _, element, length = struct.unpack("<HHI", payload[offset:offset + 8])
        fields[element] = payload[offset + 8:offset + 8 + length]
        offset += 8 + length
    return fields


def us(fields, element):
    return struct.unpack("<H", fields[element][:2])[0]


def text(fields, element):
    return fields[element].rstrip(b"\0 ").decode()


class CommitmentAssociation(RawAssociation):
    """A raw association with CT storage on context 1 and storage commitment on 3."""

    def __init__(self, port, calling="MODALITY"):
        super().__init__(port)
        pdu_type, body = self.associate([(1, CT_STORAGE, [IMPLICIT_LE]),
                                         (3, PUSH_MODEL, [IMPLICIT_LE])], calling=calling)
        if pdu_type != 2:
            raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
        self.results = accepted_contexts(body)

    def read_message(self):
        """(command fields, data set bytes or None) of the next message."""
        parts = {0: b"", 1: b""}
        fields = None
        for control, fragment in self.fragments():
            kind = control & 0x01
            parts[kind] += fragment
            if control & 0x02:
                if kind == 1:
                    fields = command_fields(parts[1])
                    if us(fields, 0x0800) == 0x0101:
                        return fields, None
                else:
                    return fields, parts[0]

    def request_commitment(self, transaction, items, **kw):
        self.send(p_data(3, 0x03, n_action_rq(**kw)))
        self.send(p_data(3, 0x02, action_information(transaction, items)))
        fields, _ = self.read_message()
        return us(fields, 0x0900)

    def read_report(self):
        """(event type, {instance: class} committed, {instance: (class, reason)} failed,
        transaction UID); the report is answered."""
        fields, data = self.read_message()
        self.assertion(us(fields, 0x0100) == 0x0100, "not an N-EVENT-REPORT-RQ")
        self.assertion(text(fields, 0x0002) == PUSH_MODEL, "wrong affected class")
        self.assertion(text(fields, 0x1000) == PUSH_INSTANCE, "wrong affected instance")
        event = us(fields, 0x1002)
        self.send(p_data(3, 0x03, n_event_report_rsp(us(fields, 0x0110), event)))
        ds = decode(data)
        committed = {i.ReferencedSOPInstanceUID: i.ReferencedSOPClassUID
                     for i in ds.get("ReferencedSOPSequence", [])}
        failed = {i.ReferencedSOPInstanceUID: (i.ReferencedSOPClassUID, i.FailureReason)
                  for i in ds.get("FailedSOPSequence", [])}
        return event, committed, failed, ds.TransactionUID

    @staticmethod
    def assertion(condition, what):
        if not condition:
            raise AssertionError(what)


def stored_images(test, count=10):
    """Sends count CT images with dcmjs-dimse; returns their instance UIDs."""
    require(have_dcmjs(), "dcmjs-dimse")
    directory = os.path.join(test.keldrin.workdir, "sent")
    os.makedirs(directory)
    study = generate_uid(datasets.ROOT)
    uids, paths = [], []
    for n in range(count):
        ds = datasets.make_dataset("CT", study_uid=study, number=n + 1, odd_lengths=False)
        path = os.path.join(directory, "ct%d.dcm" % n)
        datasets.save(ds, path)
        uids.append(ds.SOPInstanceUID)
        paths.append(path)
    result = dcmjs("store", test.keldrin.port, *paths)
    test.assertEqual(result.returncode, 0, result.stdout)
    return uids


def pending_files(keldrin):
    directory = os.path.join(keldrin.base, "Receiver", "Commitments")
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else []


def all_committed_on_the_same_association(test, count):
    uids = stored_images(test, count)
    assoc = CommitmentAssociation(test.keldrin.port)
    try:
        test.assertEqual(assoc.results.get(3), 0, "commitment context not accepted")
        transaction = generate_uid(datasets.ROOT)
        status = assoc.request_commitment(transaction, [(CT_STORAGE, u) for u in uids])
        test.assertEqual(status, 0)
        event, committed, failed, echoed = assoc.read_report()
        test.assertEqual(event, 1)
        test.assertEqual(committed, {u: CT_STORAGE for u in uids})
        test.assertEqual(failed, {})
        test.assertEqual(echoed, transaction)
        test.assertEqual(assoc.release()[0], 6)
    finally:
        assoc.close()
    test.keldrin.wait_log("Storage commitment report to MODALITY on the same association: "
                          "%d instance(s), %d committed, 0 failed" % (count, count))
    test.keldrin.wait_log("Storage commitment request from MODALITY at 127.0.0.1: "
                          "%d instance(s)" % count)
    test.assertEqual(pending_files(test.keldrin), [], "answered report still pending")


class SameAssociation(ReceiverTest):
    settings = COMMITMENT_SETTINGS

    def test_ten_images_committed(self):
        all_committed_on_the_same_association(self, 10)

    def test_unknown_and_wrong_class_fail(self):
        uids = stored_images(self, count=3)
        unknown = generate_uid(datasets.ROOT)
        items = [(CT_STORAGE, uids[0]), (CT_STORAGE, unknown), (MR_STORAGE, uids[1]),
                 (CT_STORAGE, uids[2]), (CT_STORAGE, "1.2.*")]
        assoc = CommitmentAssociation(self.keldrin.port)
        try:
            self.assertEqual(assoc.request_commitment(generate_uid(datasets.ROOT), items), 0)
            event, committed, failed, _ = assoc.read_report()
            self.assertEqual(event, 2)
            self.assertEqual(committed, {uids[0]: CT_STORAGE, uids[2]: CT_STORAGE})
            # A pattern is never matched as one.
            self.assertEqual(failed, {unknown: (CT_STORAGE, 0x0112),
                                      uids[1]: (MR_STORAGE, 0x0119),
                                      "1.2.*": (CT_STORAGE, 0x0112)})
            assoc.release()
        finally:
            assoc.close()
        self.keldrin.wait_log("5 instance(s), 2 committed, 3 failed")

    # request keyword arguments, items (None: none at all), status
    REFUSED = {
        "unknown_action_type": ({"action_type": 2}, True, 0x0123),
        "other_instance": ({"instance": "1.2.3"}, True, 0x0112),
        "no_items": ({}, False, 0x0120),
    }

    @for_each(REFUSED)
    def test_refused_request(self, row):
        kw, items, status = row
        assoc = CommitmentAssociation(self.keldrin.port)
        try:
            listed = [(CT_STORAGE, generate_uid(datasets.ROOT))] if items else []
            self.assertEqual(assoc.request_commitment(generate_uid(datasets.ROOT), listed, **kw),
                             status)
            self.assertEqual(assoc.release()[0], 6, "no report may follow a refused request")
        finally:
            assoc.close()
        self.assertEqual(pending_files(self.keldrin), [])


    def test_event_report_sent_to_the_receiver_is_refused(self):
        """Keldrin sends reports, it takes none: an N-EVENT-REPORT-RQ (with a data set) is
        answered with 0x0211, its data set read away, and the association goes on."""
        assoc = CommitmentAssociation(self.keldrin.port)
        try:
            assoc.send(p_data(3, 0x03, command([
                (0x0002, PUSH_MODEL), (0x0100, 0x0100), (0x0110, 5), (0x0800, 0x0000),
                (0x1000, PUSH_INSTANCE), (0x1002, 1)])))
            assoc.send(p_data(3, 0x02, action_information("1.2.3", [(CT_STORAGE, "1.2.3.4")])))
            fields, _ = assoc.read_message()
            self.assertEqual((us(fields, 0x0100), us(fields, 0x0120), us(fields, 0x0900)),
                             (0x8100, 5, 0x0211))
            self.assertEqual(assoc.request_commitment(generate_uid(datasets.ROOT), []),
                             0x0120)
            self.assertEqual(assoc.release()[0], 6)
        finally:
            assoc.close()


class SeveralAssociationsAtOnce(ReceiverTest):
    """nThreads above 1: the association is served by a slot's server, with its own
    connection to the index."""
    settings = dict(COMMITMENT_SETTINGS, nThreads="4")

    def test_committed_on_a_slot(self):
        all_committed_on_the_same_association(self, 4)


class CommitmentOff(ReceiverTest):
    settings = {"StudyIndex": "TRUE"}

    def test_context_refused(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, body = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE]),
                                              (3, PUSH_MODEL, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            self.assertEqual(accepted_contexts(body), {1: 0, 3: 3})  # abstract syntax not supported
            assoc.release()
        finally:
            assoc.close()


class CommitmentScp:
    """The dcmjs-dimse SCP of the test peers on a port, printing the reports it gets."""

    def __init__(self, directory, port):
        require(have_dcmjs(), "dcmjs-dimse")
        self.process = subprocess.Popen(
            ["node", PEER_JS, "scp", str(port), os.path.join(directory, "scp")], cwd=PEERS_DIR,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if self.process.stdout.readline().strip() != "LISTENING":
            raise AssertionError("the dcmjs-dimse SCP did not start")

    def reports(self):
        """Stops the SCP; [(event type, transaction, committed, failed)] it received."""
        if self.process.poll() is None:
            self.process.terminate()
        out = self.process.communicate(timeout=10)[0]
        found = []
        for line in out.splitlines():
            if line.startswith("EVENT "):
                _, event, transaction, committed, failed = line.split(" ", 4)
                found.append((int(event), transaction, json.loads(committed), json.loads(failed)))
        return found, out


class NewAssociation(ReceiverTest):
    """The requester releases (dcmjs-dimse does once its N-ACTION is answered) or is gone:
    the report goes on a new association to its configured address."""

    def setUp(self):
        require(have_dcmjs(), "dcmjs-dimse")  # every case commits through it
        self.scp_port = free_port()
        self.scp = None
        self.keldrin = None
        self.scratch = tempfile.mkdtemp(prefix="keldrin-e2e-scp-")

    def start(self, destinations):
        settings = dict(COMMITMENT_SETTINGS)
        settings.update(destinations)
        self.keldrin = Keldrin(settings).start()

    def tearDown(self):
        if self.scp is not None and self.scp.process.poll() is None:
            self.scp.process.kill()
            self.scp.process.wait()
        if self.keldrin is not None:
            super().tearDown()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def commit(self, items):
        transaction = generate_uid(datasets.ROOT)
        result = dcmjs("commit", self.keldrin.port, transaction,
                       *["%s/%s" % item for item in items])
        self.assertIn("STATUS 0", result.stdout)
        return transaction

    # settings naming the requester DCMJSSCU's address (SCP: the port of the SCP)
    DESTINATIONS = {
        "commitment_destination": {"CommitmentDestination.DCMJSSCU": "127.0.0.1:SCP",
                                   "MoveDestination.DCMJSSCU": "127.0.0.1:1"},
        "move_destination": {"MoveDestination.DCMJSSCU": "127.0.0.1:SCP"},
    }

    @for_each(DESTINATIONS)
    def test_report_on_new_association(self, destinations):
        self.scp = CommitmentScp(self.scratch, self.scp_port)
        self.start({k: v.replace("SCP", str(self.scp_port)) for k, v in destinations.items()})
        uids = stored_images(self, count=3)
        unknown = generate_uid(datasets.ROOT)
        transaction = self.commit([(CT_STORAGE, u) for u in uids] + [(CT_STORAGE, unknown)])
        self.keldrin.wait_log("Storage commitment report to DCMJSSCU on a new association to "
                              "127.0.0.1:%d: 4 instance(s), 3 committed, 1 failed" % self.scp_port)
        reports, out = self.scp.reports()
        self.assertIn("ASSOCIATION KELDRIN DCMJSSCU", out)
        self.assertEqual(reports, [(2, transaction, [[CT_STORAGE, u] for u in uids],
                                    [[CT_STORAGE, unknown, 0x0112]])])
        self.assertEqual(pending_files(self.keldrin), [])

    def test_no_address_is_logged_and_dropped(self):
        self.start({})
        self.commit([(CT_STORAGE, generate_uid(datasets.ROOT))])
        self.keldrin.wait_log("No CommitmentDestination.DCMJSSCU or MoveDestination.DCMJSSCU "
                              "names where the storage commitment report goes; it is not sent")
        self.assertEqual(pending_files(self.keldrin), [])

    def test_unreachable_requester_is_tried_again(self):
        self.start({"CommitmentDestination.DCMJSSCU": "127.0.0.1:%d" % self.scp_port})
        uids = stored_images(self, count=2)
        transaction = self.commit([(CT_STORAGE, u) for u in uids])
        self.keldrin.wait_log("attempt 1, the next in 5 s")
        self.assertEqual(len(pending_files(self.keldrin)), 1)
        self.scp = CommitmentScp(self.scratch, self.scp_port)
        self.keldrin.wait_log("Storage commitment report to DCMJSSCU on a new association",
                              timeout=20)
        reports, _ = self.scp.reports()
        self.assertEqual(reports, [(1, transaction, [[CT_STORAGE, u] for u in uids], [])])

    def test_silent_requester_does_not_hold_the_stop(self):
        """A requester address that takes the connection but never answers the association
        request: the attempt ends after the sender's own bound (10 s), not the
        AssociationTimeout (180 s), so a stop is not held up for minutes."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", self.scp_port))
        silent.listen(4)
        try:
            self.start({"CommitmentDestination.DCMJSSCU": "127.0.0.1:%d" % self.scp_port})
            self.commit([(CT_STORAGE, generate_uid(datasets.ROOT))])
            silent.settimeout(10)
            held, _ = silent.accept()  # the sender's attempt, left unanswered
            try:
                status, _ = self.keldrin.stop(timeout=60)
            finally:
                held.close()
            self.assertEqual(status, 0)
            self.assertIn("attempt 1", self.keldrin.log())
        finally:
            silent.close()

    def test_kill_after_the_action_response_still_reports(self):
        """kill -9 while the report waits out its grace on the requester's open
        association: the restarted receiver sends it on a new association."""
        self.start({"CommitmentDestination.MODALITY": "127.0.0.1:%d" % self.scp_port})
        uids = stored_images(self, count=2)
        transaction = generate_uid(datasets.ROOT)
        assoc = CommitmentAssociation(self.keldrin.port)
        try:
            status = assoc.request_commitment(transaction, [(CT_STORAGE, u) for u in uids])
            self.keldrin.process.send_signal(signal.SIGKILL)
            self.keldrin.process.wait()
        finally:
            assoc.close()
        self.assertEqual(status, 0)
        self.assertEqual(len(pending_files(self.keldrin)), 1)
        pending = os.path.join(self.keldrin.base, "Receiver", "Commitments")
        self.assertEqual(os.stat(pending).st_mode & 0o777, 0o700)
        for name in os.listdir(pending):
            self.assertEqual(os.stat(os.path.join(pending, name)).st_mode & 0o777, 0o600)
        self.scp = CommitmentScp(self.scratch, self.scp_port)
        first = self.keldrin
        first.owns_workdir = False
        first.close()
        os.remove(first.exe)
        self.keldrin = Keldrin(dict(COMMITMENT_SETTINGS, **{
            "CommitmentDestination.MODALITY": "127.0.0.1:%d" % self.scp_port}),
            workdir=first.workdir).start()
        self.keldrin.owns_workdir = True
        self.keldrin.wait_log("Storage commitment report to MODALITY on a new association",
                              timeout=20)
        reports, _ = self.scp.reports()
        self.assertEqual(reports, [(1, transaction, [[CT_STORAGE, u] for u in uids], [])])
        self.assertEqual(pending_files(self.keldrin), [])


def files_holding(root, values):
    """The files under root whose bytes hold any of the values."""
    found = []
    for where, _, files in os.walk(root):
        for name in files:
            path = os.path.join(where, name)
            with open(path, "rb") as f:
                data = f.read()
            if any(v.encode() in data for v in values):
                found.append(path)
    return found


class Anonymising(ReceiverTest):
    """An anonymising receiver commits under the UIDs the sender used."""

    # the settings beyond anonymisation; whether the filed UIDs are new ones
    CONFIGURATIONS = {
        "deidentification_profile": ({"DeidentificationProfile": "Basic"}, True),
        "fields_only": ({}, False),
    }

    def setUp(self):
        pass  # each row starts its own receiver

    @for_each(CONFIGURATIONS)
    def test_sender_uids_committed(self, row):
        extra, new_uids = row
        self.keldrin = Keldrin(dict(COMMITMENT_SETTINGS, AutomaticAnonymization="TRUE",
                                    ProjectLeader="PROJ", **extra)).start()
        uids = stored_images(self, count=3)
        unknown = generate_uid(datasets.ROOT)
        transaction = generate_uid(datasets.ROOT)
        assoc = CommitmentAssociation(self.keldrin.port)
        try:
            self.assertEqual(assoc.request_commitment(
                transaction, [(CT_STORAGE, u) for u in uids] + [(CT_STORAGE, unknown)]), 0)
            # The request is kept (its report not yet answered), but holds none of its UIDs
            # as they are; with the profile no file under BaseDir does.
            self.assertEqual(len(pending_files(self.keldrin)), 1)
            self.assertEqual(files_holding(self.keldrin.base, [unknown, transaction] +
                                           (uids if new_uids else [])), [])
            event, committed, failed, echoed = assoc.read_report()
            assoc.release()
        finally:
            assoc.close()
        self.assertEqual(event, 2)
        self.assertEqual(echoed, transaction)
        self.assertEqual(committed, {u: CT_STORAGE for u in uids})
        self.assertEqual(failed, {unknown: (CT_STORAGE, 0x0112)})
        for uid in uids + [transaction]:
            self.assertNotIn(uid, self.keldrin.log())
