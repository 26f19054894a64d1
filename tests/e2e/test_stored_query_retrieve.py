"""Query and retrieve of the stored objects (QueryRetrieve=Stored): three patients and five
studies sent by two peers, found with odil at every level (wildcard, range, UID list),
moved to a dcmjs-dimse SCP by study and by series, cancelled, refused to peers that
QueryRetrievePeers does not list, and answered alike after the index was rebuilt."""

import ast
import io
import json
import os
import re
import shutil
import struct
import tempfile
import unittest

import datasets
from keldrin_e2e import (AE_TITLE, IMPLICIT_LE, Keldrin, RawAssociation, accepted_contexts,
                         command, dcmjs, extended_answers, have_dcmjs, have_program, odil_store,
                         p_data, require, run, store_rq)
import pydicom
import pydicom.datadict
import pydicom.filereader
from pydicom.uid import generate_uid
from test_query_retrieve import (PATIENT_FIND, PATIENT_MOVE, STUDY_FIND, STUDY_MOVE,
                                 QueryAssociation, StorageScp, cancel_rq, dcmjs_move, find_rq,
                                 identifier, move_rq, raw_query)

STUDY_GET = "1.2.840.10008.5.1.4.1.2.2.3"
PATIENT_STUDY_FIND = "1.2.840.10008.5.1.4.1.2.3.1"
PATIENT_GET = "1.2.840.10008.5.1.4.1.2.1.3"
MR_STORAGE, CT_STORAGE = datasets.CLASSES["MR"][0], datasets.CLASSES["CT"][0]

# patient, study date, modality, number of images (one series per study)
STUDIES = [("P1", "20200101", "MR", 2), ("P1", "20200315", "CT", 1), ("P2", "20210610", "MR", 2),
           ("P3", "20220101", "CT", 1), ("P3", "20221231", "MR", 1)]


def make_studies(directory):
    """Writes the studies' files; returns [(patient, date, modality, study uid, series uid,
    [instance uids], [paths])]."""
    made = []
    for n, (patient, date, kind, count) in enumerate(STUDIES):
        study = generate_uid(datasets.ROOT)
        uids, paths, series = [], [], None
        for i in range(count):
            ds = datasets.make_dataset(kind, patient_id=patient, study_uid=study, number=i + 1,
                                       accession="ACC%d" % n, odd_lengths=False)
            if series is None:
                series = ds.SeriesInstanceUID
            ds.SeriesInstanceUID = series
            ds.StudyDate = date
            ds.PatientName = "Patient^" + patient
            path = os.path.join(directory, "s%d_%d.dcm" % (n, i))
            datasets.save(ds, path)
            uids.append(ds.SOPInstanceUID)
            paths.append(path)
        made.append((patient, date, kind, study, series, uids, paths))
    return made


def odil_find(port, root, keys, calling="ODILSCU"):
    result = run(["odil", "find", "127.0.0.1", str(port), calling, AE_TITLE, root] + keys)
    return result


def values(output, label):
    return re.findall(re.escape(label) + r" +[0-9a-f]{4},[0-9a-f]{4} [A-Z]{2} \['(.*)'\]", output)


def odil_answers(output):
    """The answers odil's find prints: [{tag number: value}], a list of values joined by
    "\\" as it travels."""
    answers = []
    for block in output.split("\n\n"):
        answer = {}
        for line in block.split("\n"):
            m = re.match(r".+? +([0-9a-f]{4}),([0-9a-f]{4}) [A-Z]{2} (\[.*\])$", line)
            if m:
                answer[int(m.group(1) + m.group(2), 16)] = "\\".join(
                    str(v) for v in ast.literal_eval(m.group(3)))
        if answer:
            answers.append(answer)
    return answers


def get_rq(sop_class, message_id=13):
    return command([(0x0002, sop_class), (0x0100, 0x0010), (0x0110, message_id),
                    (0x0700, 0), (0x0800, 0x0000)])


def store_rsp(sop_class, message_id, instance, status=0):
    return command([(0x0002, sop_class), (0x0100, 0x8001), (0x0120, message_id),
                    (0x0800, 0x0101), (0x0900, status), (0x1000, instance)])


def raw_get(port, model, ident, cancel_after=None, roles=(MR_STORAGE, CT_STORAGE),
            store_status=lambda n: 0):
    """A C-GET by a raw requester that takes MR and CT objects as their SCP (context 3 and
    5, SCP role proposed for the classes in roles), answering the n-th C-STORE (from 0)
    with store_status(n), success by default; with cancel_after, a C-CANCEL follows that
    many stores. Returns (the C-GET responses, {SOP Instance UID: the data set bytes
    received})."""
    assoc = QueryAssociation(port, timeout=20)
    contexts = {MR_STORAGE: 3, CT_STORAGE: 5}
    received, responses = {}, []
    try:
        pdu_type, _ = assoc.associate(
            [(1, model, [IMPLICIT_LE])] + [(i, c, [IMPLICIT_LE]) for c, i in contexts.items()],
            roles=[(c, 0, 1) for c in roles])
        if pdu_type != 2:
            raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
        assoc.send(p_data(1, 0x03, get_rq(model)) + p_data(1, 0x02, ident))
        while True:
            message = assoc.read_message()
            if message.count(0x0100) == 0x0001:
                sop_class = message.command[(0, 0x0002)].rstrip(b"\0").decode()
                instance = message.command[(0, 0x1000)].rstrip(b"\0").decode()
                status = store_status(len(received))
                received[instance] = message.raw
                assoc.send(p_data(contexts[sop_class], 0x03,
                                  store_rsp(sop_class, message.count(0x0110), instance,
                                            status)))
                if cancel_after is not None and len(received) == cancel_after:
                    assoc.send(p_data(1, 0x03, cancel_rq(13)))
                continue
            responses.append(message)
            if message.status not in (0xFF00, 0xFF01):
                break
        assoc.release()
    finally:
        assoc.close()
    return responses, received


def negotiated_find(port, model, level, keys, extended):
    """A C-FIND on an association that proposes SOP Class Extended Negotiation for the
    model (extended: its application information, or None for no item). Returns (the
    answer's application information for the model or None, the responses)."""
    assoc = QueryAssociation(port, timeout=20)
    try:
        pdu_type, body = assoc.associate(
            [(1, model, [IMPLICIT_LE])],
            extended=[(model, extended)] if extended is not None else ())
        if pdu_type != 2:
            raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
        assoc.send(p_data(1, 0x03, find_rq(model)) + p_data(1, 0x02, identifier(level, keys)))
        responses = assoc.read_until_final()
        assoc.release()
        return extended_answers(body).get(model), responses
    finally:
        assoc.close()


def sub_counts(response):
    return [response.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)]


class StoredQueryRetrieve(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sent_dir = tempfile.mkdtemp(prefix="keldrin-e2e-sent-")
        cls.studies = make_studies(cls.sent_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.sent_dir, ignore_errors=True)

    def setUp(self):
        require(have_program("odil"), "odil")
        require(have_dcmjs(), "dcmjs-dimse")
        scp_dir = tempfile.mkdtemp(prefix="keldrin-e2e-scp-")
        self.addCleanup(shutil.rmtree, scp_dir, True)
        self.scp = StorageScp(scp_dir)
        self.addCleanup(self.scp.output)
        self.keldrin = self.start()
        # Two peers send: odil the first three studies, dcmjs-dimse the other two.
        files = [p for s in self.studies for p in s[6]]
        first = [p for s in self.studies[:3] for p in s[6]]
        result = odil_store(self.keldrin.port, first)
        self.assertEqual(result.returncode, 0, result.stdout)
        result = dcmjs("store", self.keldrin.port, *[f for f in files if f not in first])
        self.assertEqual(result.returncode, 0, result.stdout)

    def start(self, workdir=None):
        keldrin = Keldrin({
            "QueryRetrieve": "Stored",
            "QueryRetrievePeers": "ODILSCU, DCMJSSCU, RAWSCU@127.0.0.1, FARAWAY@192.0.2.7",
            "MoveDestination.DEST": "127.0.0.1:%d" % self.scp.port,
            "AssociationTimeout": "3",
            "WritePart10": "TRUE",  # as in the example settings
            "nThreads": "4",
            "QueryExtendedNegotiation": "TRUE",  # used only by requesters that ask for it
        }, workdir=workdir).start()
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.alive() and keldrin.stop())
        return keldrin

    def study(self, n):
        return self.studies[n]

    def test_find_at_every_level(self):
        port = self.keldrin.port
        # Patients whose ID matches a wildcard.
        out = odil_find(port, "patient", ["QueryRetrieveLevel=PATIENT", "PatientID=P*",
                                          "PatientName="]).stdout
        self.assertEqual(sorted(values(out, "Patient ID")), ["P1", "P2", "P3"])
        self.assertEqual(sorted(values(out, "Patient's Name")),
                         ["Patient^P1", "Patient^P2", "Patient^P3"])
        # Studies in a date range, with the keys asked for and nothing else.
        out = odil_find(port, "study", ["QueryRetrieveLevel=STUDY", "StudyDate=20200201-20211231",
                                        "StudyInstanceUID=", "PatientID=",
                                        "ModalitiesInStudy=", "SOPClassesInStudy="]).stdout
        self.assertEqual(sorted(values(out, "Study Instance UID")),
                         sorted([self.study(1)[3], self.study(2)[3]]))
        self.assertEqual(sorted(values(out, "Modalities in Study")), ["CT", "MR"])
        self.assertEqual(sorted(values(out, "SOP Classes in Study")),
                         sorted([CT_STORAGE, MR_STORAGE]))
        self.assertEqual(values(out, "Study Date"), ["20200315", "20210610"])
        self.assertNotIn("Patient's Name", out)
        # Open-ended range and a modality.
        out = odil_find(port, "study", ["QueryRetrieveLevel=STUDY", "StudyDate=20220101-",
                                        "ModalitiesInStudy=MR", "StudyInstanceUID="]).stdout
        self.assertEqual(values(out, "Study Instance UID"), [self.study(4)[3]])
        # The series of a study (a list of studies is refused: test_find_refused_...).
        out = odil_find(port, "study", ["QueryRetrieveLevel=SERIES",
                                        "StudyInstanceUID=" + self.study(3)[3],
                                        "SeriesInstanceUID=", "Modality="]).stdout
        self.assertEqual(values(out, "Series Instance UID"), [self.study(3)[4]])
        self.assertEqual(values(out, "Modality"), ["CT"])
        # Images of one series; a single-character wildcard on the patient ID.
        out = odil_find(port, "study", ["QueryRetrieveLevel=IMAGE",
                                        "StudyInstanceUID=" + self.study(2)[3],
                                        "SeriesInstanceUID=" + self.study(2)[4], "PatientID=P?",
                                        "SOPInstanceUID=", "SOPClassUID="]).stdout
        self.assertEqual(sorted(values(out, "SOP Instance UID")), sorted(self.study(2)[5]))
        self.assertEqual(values(out, "SOP Class UID"), [datasets.CLASSES["MR"][0]] * 2)
        # Nothing matches.
        out = odil_find(port, "study", ["QueryRetrieveLevel=STUDY", "PatientID=NOBODY"]).stdout
        self.assertIn("0 answer", out)

    def test_dcmjs_find_at_every_level(self):
        def matches(level, *keys):
            result = dcmjs("find", self.keldrin.port, level, *keys)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("FINAL 0", result.stdout)
            return [json.loads(line[6:]) for line in result.stdout.split("\n")
                    if line.startswith("MATCH ")]

        # Study Root has no PATIENT level (odil asks Patient Root, test_find_at_every_level).
        result = dcmjs("find", self.keldrin.port, "PATIENT", "PatientID=P*", "PatientName=")
        self.assertIn("FINAL a900", result.stdout)
        self.assertNotIn("MATCH ", result.stdout)
        found = matches("STUDY", "StudyDate=20200101-20200331", "StudyInstanceUID=")
        self.assertEqual(sorted(m["StudyInstanceUID"] for m in found),
                         sorted([self.study(0)[3], self.study(1)[3]]))
        found = matches("SERIES", "StudyInstanceUID=" + self.study(4)[3], "SeriesInstanceUID=",
                        "Modality=")
        self.assertEqual([m["SeriesInstanceUID"] for m in found], [self.study(4)[4]])
        self.assertEqual([m["Modality"] for m in found], ["MR"])
        # Images are looked for within one study and series: by the patient alone, 0xA900.
        result = dcmjs("find", self.keldrin.port, "IMAGE", "PatientID=P3", "SOPInstanceUID=")
        self.assertIn("FINAL a900", result.stdout)
        self.assertNotIn("MATCH ", result.stdout)
        found = matches("IMAGE", "StudyInstanceUID=" + self.study(2)[3],
                        "SeriesInstanceUID=" + self.study(2)[4], "SOPInstanceUID=")
        self.assertEqual(sorted(m["SOPInstanceUID"] for m in found), sorted(self.study(2)[5]))
        # The keys a study and a series are summed up by reach the requester, with counts.
        found = matches("STUDY", "StudyInstanceUID=" + self.study(2)[3], "ModalitiesInStudy=",
                        "NumberOfStudyRelatedSeries=", "NumberOfStudyRelatedInstances=")
        self.assertEqual(len(found), 1)
        self.assertEqual(found[0].get("ModalitiesInStudy"), "MR")
        self.assertEqual(found[0].get("NumberOfStudyRelatedSeries"), 1)
        self.assertEqual(found[0].get("NumberOfStudyRelatedInstances"), len(self.study(2)[5]))
        found = matches("SERIES", "StudyInstanceUID=" + self.study(2)[3], "SeriesInstanceUID=",
                        "NumberOfSeriesRelatedInstances=")
        self.assertEqual([m.get("NumberOfSeriesRelatedInstances") for m in found],
                         [len(self.study(2)[5])])

    def test_counts_and_modalities_of_a_two_modality_study(self):
        """A study of a CT series (two images) and an OT series (one), the OT object sent
        first: its answer has Modalities in Study "CT\\OT" (5 bytes, padded to an even
        length on the wire), and every level's "Number of ... Related" keys count it, in
        Study Root and Patient Root, for odil, dcmjs-dimse and the raw requester."""
        study = generate_uid(datasets.ROOT)
        ct_series = generate_uid(datasets.ROOT)
        paths, series_of = [], {}
        for n, (kind, number) in enumerate((("SC", 1), ("CT", 1), ("CT", 2))):
            ds = datasets.make_dataset(kind, patient_id="CTOT", study_uid=study,
                                       series=1 if kind == "CT" else 2, number=number,
                                       odd_lengths=False)
            if kind == "CT":
                ds.SeriesInstanceUID = ct_series
            series_of[ds.Modality] = ds.SeriesInstanceUID
            paths.append(datasets.save(ds, os.path.join(self.sent_dir, "ctot%d.dcm" % n)))
        result = odil_store(self.keldrin.port, paths)
        self.assertEqual(result.returncode, 0, result.stdout)
        tag = pydicom.datadict.tag_for_keyword

        def study_answer(**extra):
            return dict({"ModalitiesInStudy": "CT\\OT", "NumberOfStudyRelatedSeries": "2",
                         "NumberOfStudyRelatedInstances": "3"}, **extra)

        series_answers = [{"SeriesInstanceUID": series_of[m], "Modality": m,
                           "NumberOfSeriesRelatedInstances": count}
                          for m, count in (("CT", "2"), ("OT", "1"))]
        patient = {"PatientID": "CTOT"}
        # (name, model, level, keys with a value, the answers expected: the keys they name
        # and have no value above are asked for empty)
        cases = [
            ("Study Root study", STUDY_FIND, "STUDY", {"StudyInstanceUID": study},
             [study_answer()]),
            ("Study Root study by one of its modalities", STUDY_FIND, "STUDY",
             {"ModalitiesInStudy": "OT"},
             [study_answer(StudyInstanceUID=study)]),
            ("Study Root series", STUDY_FIND, "SERIES", {"StudyInstanceUID": study},
             series_answers),
            ("Patient Root patient", PATIENT_FIND, "PATIENT", patient,
             [{"NumberOfPatientRelatedStudies": "1", "NumberOfPatientRelatedSeries": "2",
               "NumberOfPatientRelatedInstances": "3"}]),
            ("Patient Root study", PATIENT_FIND, "STUDY", patient,
             [study_answer(StudyInstanceUID=study)]),
            ("Patient Root series", PATIENT_FIND, "SERIES",
             dict(patient, StudyInstanceUID=study), series_answers),
        ]

        def odil(model, level, keys, empty):
            root = "study" if model == STUDY_FIND else "patient"
            result = odil_find(self.keldrin.port, root, ["QueryRetrieveLevel=" + level] + [
                "%s=%s" % k for k in keys.items()] + empty)  # an empty key: its bare name
            self.assertEqual(result.returncode, 0, result.stdout)
            return odil_answers(result.stdout)

        def dcmjs_dimse(model, level, keys, empty):
            if model != STUDY_FIND:
                return None  # its find asks Study Root only
            result = dcmjs("find", self.keldrin.port, level,
                           *["%s=%s" % k for k in keys.items()] + [k + "=" for k in empty])
            self.assertIn("FINAL 0", result.stdout)
            answers = []
            for line in result.stdout.split("\n"):
                if line.startswith("MATCH "):
                    found = json.loads(line[6:])
                    answers.append({tag(k): "\\".join(str(x) for x in v) if isinstance(v, list)
                                    else str(v) for k, v in found.items() if v is not None})
            return answers

        def raw(model, level, keys, empty):
            ident = identifier(level, [(divmod(tag(k), 0x10000), v) for k, v in keys.items()] +
                               [(divmod(tag(k), 0x10000), "") for k in empty])
            responses = raw_query(self.keldrin.port, model, (find_rq(model), ident))
            self.assertEqual(responses[-1].status, 0)
            for answer in responses[:-1]:
                # Every value even in length; the joined modalities padded with a space.
                self.assertEqual([t for t, v in answer.data.items() if len(v) % 2], [])
                if (0x0008, 0x0061) in answer.data:
                    self.assertEqual(answer.data[(0x0008, 0x0061)], b"CT\\OT ")
            return [{(g << 16) | e: v.rstrip(b"\0 ").decode() for (g, e), v in r.data.items()}
                    for r in responses[:-1]]

        for name, model, level, keys, expected in cases:
            empty = sorted(set(k for answer in expected for k in answer) - set(keys))
            asked = list(keys) + empty
            wanted = sorted(({tag(k): answer.get(k, keys.get(k)) for k in asked}
                             for answer in expected), key=repr)
            for peer, ask in (("odil", odil), ("dcmjs-dimse", dcmjs_dimse), ("raw", raw)):
                with self.subTest(name, peer=peer):
                    answers = ask(model, level, keys, empty)
                    if answers is None:
                        continue
                    got = [{tag(k): a.get(tag(k)) for k in asked} for a in answers]
                    self.assertEqual(sorted(got, key=repr), wanted)

    def test_move_a_study_and_a_series(self):
        scp_files_before = len(self.scp.received())
        patient, _, _, study, series, uids, paths = self.study(0)
        result, lines = dcmjs_move(self.keldrin.port, "DEST", study)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(lines[-2] if lines[-1] == "" else lines[-1], "FINAL 0 0 2 0 0 -")
        self.assertIn("PENDING 1 1 0 0", lines)
        self.assertEqual(len(self.scp.received()) - scp_files_before, 2)
        received = [datasets.read_stored(os.path.join(self.scp.out, f))
                    for f in self.scp.received()]
        self.assertEqual(sorted(r.SOPInstanceUID for r in received), sorted(uids))
        stored = {os.path.basename(f)[:-4]: f for f in self.keldrin.stored_files()}
        for name, r in zip(self.scp.received(), received):
            sent = datasets.read_stored(paths[uids.index(r.SOPInstanceUID)])
            self.assertEqual(datasets.differences(sent, r), [])
            # Byte for byte the data set of the stored file (a DICOM file here).
            with open(stored[r.SOPInstanceUID], "rb") as f:
                kept = f.read()
            start = 144 + int.from_bytes(kept[140:144], "little")
            with open(os.path.join(self.scp.out, name), "rb") as f:
                self.assertEqual(f.read(), kept[start:])
        # A series, with a raw requester: counts in every response.
        _, _, _, _, series, uids, _ = self.study(2)
        responses = raw_query(self.keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "DEST"),
                               identifier("SERIES", [((0x0020, 0x000E), series)])))
        self.assertEqual([r.status for r in responses], [0xFF00, 0xFF00, 0])
        self.assertEqual([[r.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)]
                          for r in responses], [[1, 1, 0, 0], [0, 2, 0, 0], [0, 2, 0, 0]])

    def stored_data_set(self, instance):
        """The data set bytes of the stored file of an instance (a DICOM file here)."""
        stored = {os.path.basename(f)[:-4]: f for f in self.keldrin.stored_files()}
        with open(stored[instance], "rb") as f:
            kept = f.read()
        return kept[144 + int.from_bytes(kept[140:144], "little"):]

    def test_get_a_study_and_a_series(self):
        """C-GET on the requester's own association: every object byte for byte the stored
        data set, pending responses with counts, in both models, with the raw requester and
        dcmjs-dimse."""
        _, _, _, study, series, uids, paths = self.study(0)
        patient3 = self.study(3)[5] + self.study(4)[5]
        for name, model, ident, expected in (
                ("study", STUDY_GET, identifier("STUDY", [((0x0020, 0x000D), study)]), uids),
                ("series", STUDY_GET, identifier("SERIES", [((0x0020, 0x000D), study),
                                                            ((0x0020, 0x000E), series)]), uids),
                ("patient", PATIENT_GET, identifier("PATIENT", [((0x0010, 0x0020), "P3")]),
                 patient3)):
            with self.subTest(name):
                responses, received = raw_get(self.keldrin.port, model, ident)
                self.assertEqual(sorted(received), sorted(expected))
                for instance, data in received.items():
                    self.assertEqual(data, self.stored_data_set(instance))
                n = len(expected)
                self.assertEqual([r.status for r in responses], [0xFF00] * n + [0])
                self.assertEqual([sub_counts(r) for r in responses],
                                 [[n - i, i, 0, 0] for i in range(1, n + 1)] + [[0, n, 0, 0]])
        result = dcmjs("get", self.keldrin.port, study, series)
        self.assertEqual(result.returncode, 0, result.stdout)
        lines = result.stdout.split("\n")
        self.assertEqual(sorted(line[7:] for line in lines if line.startswith("STORED ")),
                         sorted(uids))
        self.assertIn("FINAL 0 0 2 0 0 -", lines)
        self.assertIn("PENDING 1 1 0 0", lines)
        # odil's get first asks the study's SOP Classes in Study and proposes those storage
        # classes; it writes each object as a Part-10 file of its own (re-encoded), named by
        # its instance UID: its data set holds what the stored one holds.
        stored = {os.path.basename(f)[:-4]: f for f in self.keldrin.stored_files()}
        _, _, _, study0, _, uids0, _ = self.study(0)
        _, _, _, study2, series2, uids2, _ = self.study(2)
        for name, keys, uids in (
                ("odil study", ["study", "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + study0],
                 uids0),
                ("odil series", ["study", "QueryRetrieveLevel=SERIES",
                                 "StudyInstanceUID=" + study2, "SeriesInstanceUID=" + series2],
                 uids2),
                ("odil patient", ["patient", "QueryRetrieveLevel=PATIENT", "PatientID=P3"],
                 self.study(3)[5] + self.study(4)[5])):
            with self.subTest(name):
                out = tempfile.mkdtemp(prefix="keldrin-e2e-odil-get-")
                self.addCleanup(shutil.rmtree, out, True)
                result = run(["odil", "get", "-d", out, "127.0.0.1", str(self.keldrin.port),
                              "ODILSCU", AE_TITLE] + keys)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("Completed: %d, remaining: 0, failed: 0, warning: 0" % len(uids),
                              result.stdout)
                self.assertEqual(sorted(os.listdir(out)), sorted(uids))
                for instance in uids:
                    self.assertEqual(datasets.differences(
                        datasets.read_stored(stored[instance]),
                        datasets.read_stored(os.path.join(out, instance))), [])

    def test_get_cancelled_refused_and_without_the_scp_role(self):
        every = "\\".join(s[3] for s in self.studies)
        total = sum(len(s[5]) for s in self.studies)
        # A cancel after the first sub-operation: 0xFE00 with counts that add up.
        responses, received = raw_get(self.keldrin.port, STUDY_GET, identifier(
            "STUDY", [((0x0020, 0x000D), every)]), cancel_after=1)
        final = responses[-1]
        self.assertEqual(final.status, 0xFE00)
        remaining, completed, failed, warning = sub_counts(final)
        self.assertEqual((failed, warning), (0, 0))
        self.assertEqual(completed, len(received))
        self.assertGreaterEqual(completed, 1)
        self.assertLess(completed, total)
        self.assertEqual(remaining + completed, total)
        self.assertTrue(self.keldrin.wait_log("Get cancelled"))
        # Identifiers that do not select by unique keys: 0xA900, nothing sent.
        _, _, _, study, series, uids, _ = self.study(2)
        for name, keys in (("only the level", []),
                           ("a name with a wildcard", [((0x0010, 0x0010), "Patient*")]),
                           ("a wildcard UID", [((0x0020, 0x000D), study[:-2] + "*")])):
            with self.subTest(name):
                responses, received = raw_get(self.keldrin.port, STUDY_GET,
                                              identifier("STUDY", keys))
                self.assertEqual([r.status for r in responses], [0xA900])
                self.assertEqual(received, {})
        # MR taken as SCP, CT not: the CT objects of patient P3 fail and are listed.
        responses, received = raw_get(self.keldrin.port, PATIENT_GET,
                                      identifier("PATIENT", [((0x0010, 0x0020), "P3")]),
                                      roles=(MR_STORAGE,))
        self.assertEqual(sorted(received), sorted(self.study(4)[5]))
        final = responses[-1]
        self.assertEqual(final.status, 0xB000)
        self.assertEqual(sub_counts(final), [0, 1, 1, 0])
        self.assertEqual(final.text(0x0008, 0x0058), self.study(3)[5][0])
        self.assertTrue(self.keldrin.wait_log("with the SCP role for the requester"))
        # A store answered with a warning (0xB000, coercion) and none failed: the final
        # status is 0xB000 too, counted as a warning, with no failed list.
        _, _, _, study, _, uids, _ = self.study(0)
        for name, statuses, final_status, counts in (
                ("one warning", [0xB000, 0], 0xB000, [0, 1, 0, 1]),
                ("no warning", [0, 0], 0, [0, 2, 0, 0])):
            with self.subTest(name):
                responses, received = raw_get(
                    self.keldrin.port, STUDY_GET,
                    identifier("STUDY", [((0x0020, 0x000D), study)]),
                    store_status=lambda n, statuses=statuses: statuses[n])
                self.assertEqual(sorted(received), sorted(uids))
                final = responses[-1]
                self.assertEqual(final.status, final_status)
                self.assertEqual(sub_counts(final), counts)
                self.assertIsNone(final.text(0x0008, 0x0058))

    def test_find_refused_for_levels_and_uid_wildcards(self):
        """A level the model lacks, a UID with a wildcard, a wildcard in the unique key of a
        level above, or at SERIES and IMAGE level a unique key above that is missing, empty
        or a list, is refused with 0xA900 and an error comment."""
        _, _, _, study, series, uids, _ = self.study(0)
        cases = [
            ("Study Root at PATIENT level", STUDY_FIND, "PATIENT", [((0x0010, 0x0020), "P1")]),
            ("Patient/Study Only at SERIES level", PATIENT_STUDY_FIND, "SERIES",
             [((0x0020, 0x000E), "")]),
            ("Patient/Study Only at IMAGE level", PATIENT_STUDY_FIND, "IMAGE",
             [((0x0008, 0x0018), "")]),
            ("a study UID with a wildcard", STUDY_FIND, "STUDY",
             [((0x0020, 0x000D), study[:-3] + "*")]),
            ("a SOP instance UID with ?", STUDY_FIND, "IMAGE",
             [((0x0008, 0x0018), uids[0][:-1] + "?")]),
            ("a wildcard patient ID above the study level", PATIENT_FIND, "STUDY",
             [((0x0010, 0x0020), "P*"), ((0x0020, 0x000D), "")]),
            # A series or an image is looked for within one study (and one series).
            ("series without the study UID", STUDY_FIND, "SERIES",
             [((0x0020, 0x000E), ""), ((0x0008, 0x0060), "MR")]),
            ("series with an empty study UID", STUDY_FIND, "SERIES",
             [((0x0020, 0x000D), ""), ((0x0020, 0x000E), "")]),
            ("series of a list of studies", STUDY_FIND, "SERIES",
             [((0x0020, 0x000D), study + "\\" + self.study(1)[3]), ((0x0020, 0x000E), "")]),
            ("images of a list of series", STUDY_FIND, "IMAGE",
             [((0x0020, 0x000D), study), ((0x0020, 0x000E), series + "\\" + series),
              ((0x0008, 0x0018), "")]),
            ("images without the series UID", STUDY_FIND, "IMAGE",
             [((0x0020, 0x000D), study), ((0x0008, 0x0018), "")]),
            ("Patient Root series without the patient ID", PATIENT_FIND, "SERIES",
             [((0x0020, 0x000D), study), ((0x0020, 0x000E), "")]),
        ]
        for name, model, level, keys in cases:
            with self.subTest(name):
                responses = raw_query(self.keldrin.port, model,
                                      (find_rq(model), identifier(level, keys)))
                self.assertEqual([r.status for r in responses], [0xA900])
                self.assertTrue(responses[0].command.get((0, 0x0902)), name)
        self.assertTrue(self.keldrin.wait_log("(SimpleStorage::findCallback) Query refused ("))
        # The same keys without the wildcard, within one study and series, match: one
        # study, one image, the patient's studies, the study's series and images.
        within = [((0x0020, 0x000D), study), ((0x0020, 0x000E), series)]
        for model, level, keys, expected in (
                (STUDY_FIND, "STUDY", [((0x0020, 0x000D), study)], 1),
                (STUDY_FIND, "IMAGE", within + [((0x0008, 0x0018), uids[0])], 1),
                (PATIENT_FIND, "STUDY", [((0x0010, 0x0020), "P1"), ((0x0020, 0x000D), "")], 2),
                (STUDY_FIND, "SERIES", [((0x0020, 0x000D), study), ((0x0020, 0x000E), "")], 1),
                (PATIENT_FIND, "IMAGE", [((0x0010, 0x0020), "P1")] + within +
                 [((0x0008, 0x0018), "")], len(uids))):
            responses = raw_query(self.keldrin.port, model,
                                  (find_rq(model), identifier(level, keys)))
            self.assertEqual([r.status for r in responses], [0xFF00] * expected + [0], level)

    def test_relational_and_fuzzy_matching_when_negotiated(self):
        """Relational queries and fuzzy semantic matching of names only for a requester that
        asked for them by SOP Class Extended Negotiation; the answer names what is agreed."""
        port = self.keldrin.port
        mr_series = sorted(s[4] for s in self.studies if s[2] == "MR")
        p3_images = sorted(self.study(3)[5] + self.study(4)[5])
        series_by_modality = ("SERIES", [((0x0020, 0x000E), ""), ((0x0008, 0x0060), "MR")])
        images_of_p3 = ("IMAGE", [((0x0008, 0x0018), ""), ((0x0010, 0x0020), "P3")])
        name_folded = ("STUDY", [((0x0020, 0x000D), ""), ((0x0010, 0x0010), "patient^p1")])
        # (name, offer, answer, query, status, values of its first key)
        cases = [
            ("relational: series by modality alone", [1, 0, 1], b"\x01\x00\x01",
             series_by_modality, 0, mr_series),
            ("relational: images by patient alone", [1, 0, 1], b"\x01\x00\x01",
             images_of_p3, 0, p3_images),
            ("fuzzy: a name in other letter case", [1, 0, 1], b"\x01\x00\x01", name_folded, 0,
             sorted([self.study(0)[3], self.study(1)[3]])),
            # Date-time matching and time zones are answered "no"; fuzzy not asked for.
            ("relational only", [1, 1, 0, 1], b"\x01\x00\x00\x00", name_folded, 0, []),
            ("relational only, hierarchy lifted", [1], b"\x01", series_by_modality, 0,
             mr_series),
            ("fuzzy only: the hierarchy holds", [0, 0, 1], b"\x00\x00\x01", series_by_modality,
             0xA900, []),
            ("no offer: names match exactly", None, None, name_folded, 0, []),
        ]
        for name, offer, answer, (level, keys), status, expected in cases:
            with self.subTest(name):
                agreed, responses = negotiated_find(port, STUDY_FIND, level, keys, offer)
                self.assertEqual(agreed, answer)
                self.assertEqual(responses[-1].status, status)
                tag = keys[0][0]
                self.assertEqual(sorted(r.text(*tag) for r in responses[:-1]), expected)
        self.assertTrue(self.keldrin.wait_log(
            "Extended negotiation for %s: relational queries accepted, fuzzy semantic matching "
            "accepted" % STUDY_FIND))
        # Without QueryExtendedNegotiation the offer goes unanswered and the search stays
        # level by level.
        plain = Keldrin({"QueryRetrieve": "Stored", "QueryRetrievePeers": "ODILSCU, RAWSCU",
                         "AssociationTimeout": "3"}).start()
        self.addCleanup(plain.close)
        self.addCleanup(lambda: plain.alive() and plain.stop())
        self.assertEqual(odil_store(plain.port, self.study(0)[6]).returncode, 0)
        agreed, responses = negotiated_find(plain.port, STUDY_FIND, *series_by_modality,
                                            [1, 0, 1])
        self.assertIsNone(agreed)
        self.assertEqual([r.status for r in responses], [0xA900])

    def test_sequence_return_keys_come_back_empty(self):
        """A sequence key comes back as an empty (zero-length) sequence, never left out; one
        with an item narrows nothing."""
        study = self.study(0)[3]
        uid = study.encode() + (b"\0" if len(study) % 2 else b"")

        def element(group, number, value):
            return struct.pack("<HHI", group, number, len(value)) + value

        item = element(0x0008, 0x0100, b"X ")  # Code Value
        procedure_code = (struct.pack("<HHI", 0x0008, 0x1032, 0xFFFFFFFF) +
                          struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + item +
                          struct.pack("<HHIHHI", 0xFFFE, 0xE00D, 0, 0xFFFE, 0xE0DD, 0))
        ident = (element(0x0008, 0x0052, b"STUDY ") + procedure_code +
                 element(0x0020, 0x000D, uid) + element(0x0040, 0x0275, b""))
        responses = raw_query(self.keldrin.port, STUDY_FIND, (find_rq(STUDY_FIND), ident))
        self.assertEqual([r.status for r in responses], [0xFF00, 0])
        answer = responses[0]
        self.assertEqual(answer.text(0x0020, 0x000D), study)
        for tag in ((0x0008, 0x1032), (0x0040, 0x0275)):
            self.assertEqual(answer.data.get(tag), b"", tag)
        # pydicom reads the answer as two empty sequences.
        ds = pydicom.filereader.read_dataset(io.BytesIO(answer.raw), True, True)
        self.assertEqual(len(ds.ProcedureCodeSequence), 0)
        self.assertEqual(len(ds.RequestAttributesSequence), 0)

    def test_answers_with_accents_name_their_character_set(self):
        """(0008,0005) comes back with every answer whose values are not plain ASCII, asked
        for or not, so that a requester can read them (odil fails on Latin-1 bytes without)."""
        made = []
        for patient, charset, name in (("L1", "ISO_IR 100", "Müller^Hans"),
                                       ("U1", "ISO_IR 192", "Jürgen^Ölz")):
            ds = datasets.make_dataset("CT", patient_id=patient, odd_lengths=False)
            ds.SpecificCharacterSet = charset
            ds.PatientName = name
            made.append(datasets.save(ds, os.path.join(self.sent_dir, patient + ".dcm")))
        # One study of two objects written in different sets: its answer is transcoded.
        mixed_study = generate_uid(datasets.ROOT)
        for n, charset in enumerate(("ISO_IR 100", "ISO_IR 192")):
            ds = datasets.make_dataset("CT", patient_id="M1", study_uid=mixed_study,
                                       number=n + 1, odd_lengths=False)
            ds.SpecificCharacterSet = charset
            ds.PatientName = "Møller^Åse"
            made.append(datasets.save(ds, os.path.join(self.sent_dir, "M1_%d.dcm" % n)))
        result = odil_store(self.keldrin.port, made)
        self.assertEqual(result.returncode, 0, result.stdout)
        for patient, charset, encoded in (("L1", "ISO_IR 100", "Müller^Hans".encode("latin-1")),
                                          ("U1", "ISO_IR 192", "Jürgen^Ölz".encode()),
                                          ("P1", None, b"Patient^P1")):
            with self.subTest(patient):
                responses = raw_query(self.keldrin.port, PATIENT_FIND, (find_rq(PATIENT_FIND),
                                      identifier("PATIENT", [((0x0010, 0x0020), patient),
                                                             ((0x0010, 0x0010), "")])))
                self.assertEqual([r.status for r in responses], [0xFF00, 0])
                self.assertEqual(responses[0].data[(0x0010, 0x0010)].rstrip(b" "), encoded)
                self.assertEqual(responses[0].text(0x0008, 0x0005), charset)
        # The mixed patient and study, asked for (0008,0005) or not: in UTF-8, ISO_IR 192.
        for level, model, extra in (
                ("PATIENT", PATIENT_FIND, []),
                ("STUDY", STUDY_FIND, [((0x0008, 0x0005), ""), ((0x0020, 0x000D), "")])):
            with self.subTest("mixed sets, " + level):
                responses = raw_query(self.keldrin.port, model, (find_rq(model), identifier(
                    level, [((0x0010, 0x0020), "M1"), ((0x0010, 0x0010), "")] + extra)))
                self.assertEqual([r.status for r in responses], [0xFF00, 0])
                self.assertEqual(responses[0].data[(0x0010, 0x0010)].rstrip(b" "),
                                 "Møller^Åse".encode())
                self.assertEqual(responses[0].text(0x0008, 0x0005), "ISO_IR 192")
        # Each name found by a query written in the other set (matched on decoded text).
        for name, charset, pattern, patient in (
                ("UTF-8 query, Latin-1 object", "ISO_IR 192", "Müller*".encode(), "L1"),
                ("Latin-1 query, UTF-8 object", "ISO_IR 100", "Jürgen^*".encode("latin-1"),
                 "U1"),
                ("Latin-1 query, Latin-1 object", "ISO_IR 100", "Müller^*".encode("latin-1"),
                 "L1")):
            with self.subTest(name):
                responses = raw_query(self.keldrin.port, PATIENT_FIND, (find_rq(PATIENT_FIND),
                                      identifier("PATIENT", [((0x0008, 0x0005), charset),
                                                             ((0x0010, 0x0010), pattern),
                                                             ((0x0010, 0x0020), "")])))
                self.assertEqual([r.text(0x0010, 0x0020) for r in responses[:-1]], [patient])
        result = dcmjs("find", self.keldrin.port, "STUDY", "PatientName=Müller*",
                       "StudyInstanceUID=")
        self.assertEqual(result.stdout.count("MATCH "), 1, result.stdout)
        out = odil_find(self.keldrin.port, "patient", ["QueryRetrieveLevel=PATIENT",
                                                       "PatientID=?1", "PatientName="])
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertEqual(sorted(values(out.stdout, "Patient's Name")),
                         ["Jürgen^Ölz", "Møller^Åse", "Müller^Hans", "Patient^P1"])

    def test_study_id_matched_and_returned(self):
        ds = datasets.make_dataset("CT", patient_id="SID1", odd_lengths=False)
        ds.StudyID = "S42"
        path = datasets.save(ds, os.path.join(self.sent_dir, "sid.dcm"))
        self.assertEqual(odil_store(self.keldrin.port, [path]).returncode, 0)
        for value, expected in (("S42", ["S42"]), ("S4*", ["S42"]), ("NOPE", [])):
            with self.subTest(value):
                out = odil_find(self.keldrin.port, "study", [
                    "QueryRetrieveLevel=STUDY", "StudyID=" + value, "StudyInstanceUID="]).stdout
                self.assertEqual(values(out, "Study ID"), expected, out)
                if expected:
                    self.assertEqual(values(out, "Study Instance UID"), [ds.StudyInstanceUID])

    def test_retrieve_only_by_unique_keys(self):
        """A retrieve that would select by anything but unique keys is refused with 0xA900
        and sends nothing (one malformed request must not send the whole archive)."""
        _, _, _, study, series, _, _ = self.study(2)
        cases = [
            ("only the level", STUDY_MOVE, "STUDY", []),
            ("an empty study UID", STUDY_MOVE, "STUDY", [((0x0020, 0x000D), "")]),
            ("a name with a wildcard", STUDY_MOVE, "STUDY", [((0x0010, 0x0010), "Patient*")]),
            ("a wildcard UID", STUDY_MOVE, "STUDY", [((0x0020, 0x000D), study[:-2] + "*")]),
            ("another key beside the UID", STUDY_MOVE, "STUDY",
             [((0x0020, 0x000D), study), ((0x0008, 0x0061), "MR")]),
            ("a list above the level", STUDY_MOVE, "SERIES",
             [((0x0020, 0x000D), study + "\\" + study), ((0x0020, 0x000E), series)]),
            ("a level the model lacks", STUDY_MOVE, "PATIENT", [((0x0010, 0x0020), "P3")]),
            ("a list of patient IDs", PATIENT_MOVE, "PATIENT", [((0x0010, 0x0020), "P1\\P2")]),
        ]
        before = len(self.scp.received())
        for name, model, level, keys in cases:
            with self.subTest(name):
                responses = raw_query(self.keldrin.port, model,
                                      (move_rq(model, "DEST"), identifier(level, keys)))
                self.assertEqual([r.status for r in responses], [0xA900])
        self.assertEqual(len(self.scp.received()), before)
        self.assertTrue(self.keldrin.wait_log("Retrieve refused ("))
        # The same study by its unique keys, the series with its study above it, goes.
        for level, keys in (("STUDY", [((0x0020, 0x000D), study)]),
                            ("SERIES", [((0x0020, 0x000D), study), ((0x0020, 0x000E), series)])):
            responses = raw_query(self.keldrin.port, STUDY_MOVE,
                                  (move_rq(STUDY_MOVE, "DEST"), identifier(level, keys)))
            self.assertEqual(responses[-1].status, 0, level)

    def test_cancel_before_the_sub_operations(self):
        _, _, _, study, _, uids, _ = self.study(2)
        before = len(self.scp.received())
        responses = raw_query(self.keldrin.port, STUDY_MOVE,
                              (move_rq(STUDY_MOVE, "DEST", 9),
                               identifier("STUDY", [((0x0020, 0x000D), study)])),
                              p_data(1, 0x03, cancel_rq(9)))
        self.assertEqual([r.status for r in responses], [0xFE00])
        self.assertEqual(responses[0].count(0x1021), 0)
        self.assertEqual(len(self.scp.received()), before)
        self.assertTrue(self.keldrin.wait_log("(SimpleStorage::serviceRequests): Operation "
                                              "cancelled."))

    def test_cancel_between_sub_operations(self):
        # Every stored object; the cancel follows the first pending response.
        before = len(self.scp.received())
        assoc = QueryAssociation(self.keldrin.port, timeout=20)
        try:
            assoc.associate_contexts(STUDY_MOVE)
            every = "\\".join(s[3] for s in self.studies)
            assoc.send(p_data(1, 0x03, move_rq(STUDY_MOVE, "DEST", 11)) +
                       p_data(1, 0x02, identifier("STUDY", [((0x0020, 0x000D), every)])))
            first = assoc.read_message()
            assoc.send(p_data(1, 0x03, cancel_rq(11)))
            responses = [first] + assoc.read_until_final()
            assoc.release()
        finally:
            assoc.close()
        total = sum(len(s[5]) for s in self.studies)
        final = responses[-1]
        self.assertEqual(first.status, 0xFF00)
        self.assertEqual(final.status, 0xFE00)
        remaining, completed, failed, warning = (final.count(e)
                                                 for e in (0x1020, 0x1021, 0x1022, 0x1023))
        self.assertEqual((failed, warning), (0, 0))
        self.assertEqual(remaining + completed, total)
        self.assertGreaterEqual(completed, 1)
        self.assertLess(completed, total)
        self.assertEqual(len(self.scp.received()) - before, completed)

    def test_peers_not_listed_are_refused_and_may_still_store(self):
        ct = self.study(3)[6][0]
        ct_uid = self.study(3)[5][0]
        for calling in ("STRANGER", "FARAWAY", "odilscu"):
            with self.subTest(calling=calling):
                assoc = RawAssociation(self.keldrin.port)
                try:
                    pdu_type, body = assoc.associate(
                        [(1, STUDY_FIND, [IMPLICIT_LE]), (3, STUDY_MOVE, [IMPLICIT_LE]),
                         (5, datasets.CLASSES["CT"][0], [IMPLICIT_LE])], calling=calling)
                    self.assertEqual(pdu_type, 2)
                    self.assertEqual(accepted_contexts(body), {1: 1, 3: 1, 5: 0})
                    data = datasets.read_stored(ct)
                    with open(ct, "rb") as f:
                        raw = f.read()
                    # The data set of the Part 10 file: after the meta group.
                    offset = 132 + 12 + int.from_bytes(raw[140:144], "little")
                    assoc.send(p_data(5, 0x03, store_rq(datasets.CLASSES["CT"][0], ct_uid)))
                    assoc.send(p_data(5, 0x02, raw[offset:]))
                    self.assertEqual(assoc.read_command_status(), 0)
                    assoc.release()
                finally:
                    assoc.close()
                self.assertTrue(self.keldrin.wait_log('Query/Retrieve refused to "%s"' % calling))
        self.assertTrue(self.keldrin.wait_log(
            "listed in QueryRetrievePeers, but not from address 127.0.0.1"))
        self.assertEqual(data.SOPInstanceUID, ct_uid)

    def test_objects_answered_on_an_open_association_are_found_from_another(self):
        # The index rows are written on a thread of their own; a query on another
        # association (another slot) finds every object answered before it.
        study = generate_uid(datasets.ROOT)
        sop_class = datasets.CLASSES["CT"][0]
        series = generate_uid(datasets.ROOT)
        uids = []
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, sop_class, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            for n in range(3):
                ds = datasets.make_dataset("CT", patient_id="P9", study_uid=study, number=n + 1,
                                           odd_lengths=False)
                ds.SeriesInstanceUID = series
                path = datasets.save(ds, os.path.join(self.sent_dir, "open%d.dcm" % n))
                with open(path, "rb") as f:
                    raw = f.read()
                offset = 132 + 12 + int.from_bytes(raw[140:144], "little")
                assoc.send(p_data(1, 0x03, store_rq(sop_class, ds.SOPInstanceUID, n + 1)))
                assoc.send(p_data(1, 0x02, raw[offset:]))
                self.assertEqual(assoc.read_command_status(), 0)
                uids.append(ds.SOPInstanceUID)
            out = odil_find(self.keldrin.port, "study", [
                "QueryRetrieveLevel=IMAGE", "StudyInstanceUID=" + study,
                "SeriesInstanceUID=" + series, "PatientID=P9", "SOPInstanceUID="]).stdout
            self.assertEqual(sorted(values(out, "SOP Instance UID")), sorted(uids), out)
            assoc.release()
        finally:
            assoc.close()

    def test_same_answers_after_the_index_is_rebuilt(self):
        keys = ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=", "PatientID=", "StudyDate="]
        before = odil_find(self.keldrin.port, "study", keys).stdout
        self.assertIn("5 answers", before)
        self.keldrin.stop()
        index = os.path.join(self.keldrin.base, "Receiver", "index.sqlite")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(index + suffix):
                os.remove(index + suffix)
        os.remove(self.keldrin.exe)  # the new receiver links its own
        again = self.start(workdir=self.keldrin.workdir)
        self.assertTrue(again.wait_log("The index holds 7 objects"))
        after = odil_find(again.port, "study", keys).stdout
        self.assertEqual(sorted(before.split("\n\n")), sorted(after.split("\n\n")))

    def test_list_and_reindex_from_the_command_line(self):
        def listing(*args):
            result = run([self.keldrin.exe] + list(args), cwd=self.keldrin.workdir)
            self.assertEqual(result.returncode, 0, result.stdout)
            return result.stdout.strip().split("\n")

        lines = listing("--list")
        self.assertTrue(lines[0].startswith("Patient's Name"))
        self.assertEqual(len(lines), 1 + len(STUDIES))
        # Newest arrival first: the last study sent heads the list.
        self.assertTrue(lines[1].startswith("Patient^P3"), lines)
        self.assertEqual(len(listing("--list", "P3")), 1 + 2)
        self.assertEqual(len(listing("--list", "CT")), 1 + 2)
        self.keldrin.stop()
        index = os.path.join(self.keldrin.base, "Receiver", "index.sqlite")
        os.remove(index)
        result = run([self.keldrin.exe, "--reindex"], cwd=self.keldrin.workdir)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("The index holds 7 objects", result.stdout)
        # The same studies again (the times of arrival are now those of the files).
        self.assertEqual(sorted(line[:-19] for line in listing("--list")[1:]),
                         sorted(line[:-19] for line in lines[1:]))


class StoredInOtherTransferSyntaxes(unittest.TestCase):
    """Objects kept as received in Explicit VR Little Endian or JPEG leave in that syntax
    where the destination takes it, and decoded where it does not (test_compressed compares
    the decoded values)."""

    def test_explicit_leaves_as_stored_and_jpeg_decoded(self):
        require(have_program("odil"), "odil")
        require(have_program("gdcmconv"), "gdcmconv")
        require(have_dcmjs(), "dcmjs-dimse")
        scp_dir = tempfile.mkdtemp(prefix="keldrin-e2e-scp-")
        self.addCleanup(shutil.rmtree, scp_dir, True)
        scp = StorageScp(scp_dir)
        self.addCleanup(scp.output)
        keldrin = Keldrin({
            "QueryRetrieve": "Stored", "QueryRetrievePeers": "RAWSCU", "WritePart10": "TRUE",
            "TransferSyntaxes": "1.2.840.10008.1.2.1,1.2.840.10008.1.2,1.2.840.10008.1.2.4.70",
            "MoveDestination.DEST": "127.0.0.1:%d" % scp.port,
        }).start()
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.alive() and keldrin.stop())
        made = {}
        for name, conversion in (("explicit", "--explicit"), ("jpeg", "--jpeg")):
            ds = datasets.make_dataset("CT", patient_id=name.upper(), odd_lengths=False)
            source = os.path.join(keldrin.workdir, name + "-implicit.dcm")
            datasets.save(ds, source)
            path = os.path.join(keldrin.workdir, name + ".dcm")
            result = run(["gdcmconv", conversion, source, path])
            self.assertEqual(result.returncode, 0, result.stdout)
            result = run(["gdcmscu", "--store", "--call", AE_TITLE, "--aetitle", "GDCMSCU",
                          "-i", path, "127.0.0.1", str(keldrin.port)])
            made[name] = ds.SOPInstanceUID
        stored = {os.path.basename(f)[:-4]: f for f in keldrin.stored_files()}
        self.assertEqual(sorted(stored), sorted(made.values()))
        for name, status, counts in (("explicit", 0, [0, 1, 0, 0]), ("jpeg", 0, [0, 1, 0, 0])):
            with self.subTest(name=name):
                before = scp.received()
                responses = raw_query(keldrin.port, PATIENT_MOVE,
                                      (move_rq(PATIENT_MOVE, "DEST"),
                                       identifier("PATIENT", [((0x0010, 0x0020), name.upper())])))
                final = responses[-1]
                self.assertEqual(final.status, status)
                self.assertEqual([final.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)],
                                 counts)
        received = scp.received()
        self.assertEqual(len(received), 2)
        with open(stored[made["explicit"]], "rb") as f:
            kept = f.read()
        start = 144 + int.from_bytes(kept[140:144], "little")
        with open(os.path.join(scp.out, received[0]), "rb") as f:
            self.assertEqual(f.read(), kept[start:])
        # C-GET by a requester that takes Implicit VR Little Endian only: the JPEG object
        # comes decoded, the explicit one re-encoded, both on its own association.
        for name in ("explicit", "jpeg"):
            with self.subTest(get=name):
                responses, got = raw_get(keldrin.port, PATIENT_GET, identifier(
                    "PATIENT", [((0x0010, 0x0020), name.upper())]))
                self.assertEqual(responses[-1].status, 0)
                self.assertEqual(sub_counts(responses[-1]), [0, 1, 0, 0])
                path = os.path.join(keldrin.workdir, name + "-got.raw")
                with open(path, "wb") as f:
                    f.write(got[made[name]])
                ds = datasets.read_stored(path)
                self.assertEqual(ds.SOPInstanceUID, made[name])
                self.assertEqual(len(ds.PixelData), ds.Rows * ds.Columns * 2)


if __name__ == "__main__":
    unittest.main()
