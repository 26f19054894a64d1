"""Patient data stays private: the modes of everything Keldrin writes under each umask, an
anonymisation database that never hands out an identifier twice (its previous generation,
the anonymised tree read back when both are lost, refusal when that cannot be proved), no
real values in the log while anonymising."""

import glob
import os

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import Keldrin, ReceiverTest, require
from test_anonymization import REAL, even_uid, raw_store, read_database
from test_part10 import example_settings

ANONYMIZE = {"AutomaticAnonymization": "TRUE", "ProjectLeader": "PROJ"}
# Where Keldrin keeps what is for its owner alone (relative to BaseDir).
PRIVATE = ("Receiver", "NotAnonymized", "Unfinished", "Incoming")


class PrivacyCase(ReceiverTest):
    settings = ANONYMIZE

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        super().setUp()

    @property
    def anonymized(self):
        return os.path.join(self.keldrin.base, "AnonymizedDicomImages")

    @property
    def database(self):
        return os.path.join(self.keldrin.base, "Receiver", "xyzzy.kdb")

    def patient(self, patient_id, accession="ACC-1", **kw):
        """One object of a patient of its own, with a UID the raw client sends unpadded."""
        ds = datasets.make_dataset("CT", patient_id=patient_id, accession=accession,
                                   instance_uid=even_uid(), odd_lengths=False, **kw)
        ds.PatientName = "Name^" + patient_id
        return ds

    def store(self, ds, expected=0):
        self.assertEqual(raw_store(self.keldrin.port, ds), expected)

    def filed(self, root=None, suffix=".dcm"):
        found = []
        for where, _, files in os.walk(root or self.anonymized):
            found.extend(os.path.join(where, f) for f in files if f.endswith(suffix))
        return sorted(found)

    def filed_patient_ids(self):
        return sorted({datasets.pydicom.dcmread(p, force=True).PatientID for p in self.filed()})

    def restart(self):
        self.keldrin.stop()
        old = self.keldrin
        old.owns_workdir = False
        old.close()
        os.remove(old.exe)
        self.keldrin = Keldrin(self.settings, workdir=old.workdir).start()
        self.keldrin.owns_workdir = True


class ModesUnderUmask022(PrivacyCase):
    """Every kind of file and directory Keldrin writes, under the umask it was started with:
    owner-only where patient data is not for others, otherwise 0644/0755 less the umask."""

    umask = 0o022
    settings = dict(example_settings(), StudyIndex="TRUE", **ANONYMIZE)

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        old = os.umask(self.umask)
        try:
            self.keldrin = Keldrin(self.settings)
            # A leftover of an earlier run, in a class directory an older version made 0755.
            os.makedirs(os.path.join(self.keldrin.incoming, "CT"), mode=0o755)
            with open(os.path.join(self.keldrin.incoming, "CT", "9.9.9.dcm"), "w") as f:
                f.write("half")
            self.keldrin.start()
        finally:
            os.umask(old)

    def test_modes_of_everything_written(self):
        first = self.patient("MODES-1")
        self.store(first)
        self.store(self.patient("MODES-1", rows=16, columns=520))  # with a ".short"
        first.ImageComments = "a corrected re-send"
        self.store(first)  # the same UID with other content: Conflicts/
        failing = self.patient("MODES-2")
        os.makedirs(os.path.join(self.keldrin.incoming, "CT", failing.SOPInstanceUID + ".dcm.1"))
        self.store(failing, 0xA700)  # NotAnonymized/
        self.keldrin.stop()  # the previews and the index are written by then

        mask = self.umask
        seen = set()
        for where, dirs, files in os.walk(self.keldrin.base):
            for name in dirs + files:
                path = os.path.join(where, name)
                relative = os.path.relpath(path, self.keldrin.base)
                if name.endswith(".dcm.1"):
                    continue  # the test's own obstacle
                private = relative.split(os.sep)[0] in PRIVATE
                is_dir = os.path.isdir(path)
                expected = ((0o700 if is_dir else 0o600) if private else
                            (0o755 if is_dir else 0o644) & ~mask)
                self.assertEqual(os.lstat(path).st_mode & 0o777, expected, relative)
                seen.update((relative.split(os.sep)[0], name, os.path.splitext(name)[1]))
        # Every kind was there to be checked.
        for kind in ("Receiver", "xyzzy.kdb", "xyzzy.kdb.previous", "index.sqlite",
                     "NotAnonymized", "Unfinished", "Incoming", "Conflicts", "DicomImages",
                     ".dcm", ".txt", ".gif", ".short", "RequiredForDicomViewer.txt"):
            self.assertIn(kind, seen)


class ModesUnderUmask077(ModesUnderUmask022):
    umask = 0o077


class ModesUnderUmask000(ModesUnderUmask022):
    umask = 0o000


class NoIdentifierTwice(PrivacyCase):
    def three_patients(self):
        for n in (1, 2, 3):
            self.store(self.patient("LOST-%d" % n))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_00001", "PROJ_00002", "PROJ_00003"])

    def damage(self, *paths):
        for path in paths:
            with open(path, "wb") as f:
                f.write(b"KeldrinDatabase\0\0\0\0" + b"\xff" * 40)

    def test_both_generations_lost_numbering_continues_after_the_tree(self):
        self.three_patients()
        self.keldrin.stop()
        self.damage(self.database, self.database + ".previous")
        self.restart()
        self.assertTrue(self.keldrin.wait_log(
            "3 identifier(s) of 3 object(s) in %s were missing from the anonymization "
            "database and are kept as taken" % self.anonymized), self.keldrin.log())
        self.assertTrue(self.keldrin.wait_log("next new patient PROJ_00004"))
        # A new patient, and a known one whose row was lost: both get fresh identifiers.
        self.store(self.patient("LOST-4"))
        self.store(self.patient("LOST-1", accession="ACC-2"))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_%05d" % n for n in range(1, 6)])
        # The rows kept as taken survive the next restart.
        self.restart()
        self.store(self.patient("LOST-6"))
        self.assertIn("PROJ_00006", self.filed_patient_ids())

    def test_previous_generation_restores_the_numbering(self):
        self.three_patients()
        self.keldrin.stop()
        self.damage(self.database)
        self.restart()
        # One line: the file was restored; the last patient, saved after the previous
        # generation was made, comes back from the tree.
        lines = [l for l in self.keldrin.log().splitlines() if "xyzzy.kdb" in l and
                 "(AnonymizationDatabase" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("was restored from %s.previous" % self.database, lines[0])
        self.assertTrue(self.keldrin.wait_log("1 identifier(s) of 3 object(s)"))
        self.assertEqual(len(glob.glob(self.database + ".damaged-*")), 1)
        # The restored rows still know their patients.
        known = self.patient("LOST-1", accession="ACC-2")
        self.store(known)
        self.store(self.patient("LOST-4"))
        ids = sorted(datasets.pydicom.dcmread(p, force=True).PatientID for p in self.filed())
        self.assertEqual(ids, ["PROJ_00001", "PROJ_00001", "PROJ_00002", "PROJ_00003",
                               "PROJ_00004"])
        rows = read_database(self.database)[1]
        self.assertIn([b"PROJ_00001_00002", b"LOST-1"], [r[1:3] for r in rows])

    def test_tree_that_cannot_be_read_back_refuses_anonymisation(self):
        self.three_patients()
        self.keldrin.stop()
        os.remove(self.filed(suffix=".txt")[0])  # an identifier that cannot be proved
        self.damage(self.database, self.database + ".previous")
        self.restart()
        self.assertTrue(self.keldrin.wait_log("Anonymization is refused until the administrator "
                                              "acts"), self.keldrin.log())
        self.assertIn("restore the database from a backup", self.keldrin.log())
        refused = self.patient("LOST-4")
        self.store(refused, 0xA700)
        self.assertEqual(len(self.filed()), 3)
        aside = os.path.join(self.keldrin.base, "NotAnonymized", refused.SOPInstanceUID + ".dcm")
        self.assertEqual(os.stat(aside).st_mode & 0o777, 0o600)


class OlderDatabaseWithTheIndex(PrivacyCase):
    settings = dict(ANONYMIZE, StudyIndex="TRUE")

    def test_an_older_copy_of_the_database_gives_no_identifier_twice(self):
        self.store(self.patient("OLD-1"))
        with open(self.database, "rb") as f:
            older = f.read()  # a backup made after the first patient
        for n in (2, 3):
            self.store(self.patient("OLD-%d" % n))
        self.keldrin.stop()
        with open(self.database, "wb") as f:
            f.write(older)  # read whole as its own file: the tree is not read back
        self.restart()
        self.assertTrue(self.keldrin.wait_log(
            "2 identifier(s) in the index %s were missing from the anonymization database" %
            os.path.join(self.keldrin.base, "Receiver", "index.sqlite")), self.keldrin.log())
        self.store(self.patient("OLD-4"))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_%05d" % n for n in range(1, 5)])


class LogHoldsNoRealValues(PrivacyCase):
    # Debug absent: on, with every message and object dump.
    settings = dict(ANONYMIZE, Debug=None)

    def test_debug_log_while_anonymising(self):
        ds = self.patient(REAL["ALPHA"]["PatientID"], accession="ACC-REAL-ALPHA")
        for keyword, value in REAL["ALPHA"].items():
            setattr(ds, keyword, value)
        self.store(ds)
        self.assertEqual(len(self.filed()), 1)
        self.keldrin.stop()
        log = self.keldrin.log()
        self.assertIn("DCM_DumpElements", log)  # the command dumps are there
        for keyword, value in dict(REAL["ALPHA"], AccessionNumber="ACC-REAL-ALPHA").items():
            if keyword != "PatientSex":
                self.assertNotIn(value, log, keyword)


# ---- the de-identification profile ------------------------------------------------------

PROFILE = dict(example_settings(), StudyIndex="TRUE", DeidentificationProfile="Basic",
               **ANONYMIZE)

# Attributes of the profile's table with a value of their own, every one distinct so that
# a byte search finds any that survived (numbers and codes chosen not to occur by chance).
RICH = {
    "PatientName": "Rich^Realname", "PatientID": "MRN-RICH-4711", "PatientBirthDate": "19330217",
    "PatientAge": "071Y", "PatientAddress": "12 Secret Road Hiddenville",
    "OtherPatientIDs": "OTHER-ID-5551", "OtherPatientNames": "Alias^Otherone",
    "PatientBirthName": "Maiden^Birthname", "PatientMotherBirthName": "Mother^Maidenname",
    "PatientTelephoneNumbers": "555-0199-77", "MilitaryRank": "Colonel Rankmarker",
    "EthnicGroup": "EthnicMarker", "Occupation": "OccupationMarker",
    "AdditionalPatientHistory": "HistoryMarker of the patient",
    "PatientComments": "PatientCommentMarker", "MedicalAlerts": "AlertMarker",
    "Allergies": "AllergyMarker", "PatientWeight": "81.375", "PatientSize": "1.8125",
    "InstitutionName": "Rich Real Institution", "InstitutionAddress": "1 Hospital Way Secretville",
    "InstitutionalDepartmentName": "DepartmentMarker", "StationName": "STATIONMARKER",
    "OperatorsName": "Operator^Olgamarker", "ReferringPhysicianName": "Referrer^Rickmarker",
    "ReferringPhysicianAddress": "9 Referrer Lane", "ReferringPhysicianTelephoneNumbers":
    "555-0142-88", "PerformingPhysicianName": "Performer^Pammarker",
    "NameOfPhysiciansReadingStudy": "Reader^Remarker", "PhysiciansOfRecord": "Record^Docmarker",
    "RequestingPhysician": "Requester^Rexmarker", "RequestingService": "ServiceMarker",
    "DeviceSerialNumber": "SERIAL-98765-X", "StudyID": "STUDYID-7788",
    "AccessionNumber": "ACC-RICH-3141", "StudyDescription": "StudyDescriptionMarker",
    "SeriesDescription": "SeriesDescriptionMarker", "ProtocolName": "ProtocolMarker",
    "ImageComments": "ImageCommentMarker", "RequestedProcedureDescription": "RequestedMarker",
    "PerformedProcedureStepDescription": "PerformedStepMarker",
    "ReasonForStudy": "ReasonMarker", "AdmittingDiagnosesDescription": "DiagnosisMarker",
    "StudyDate": "20021122", "StudyTime": "113344", "SeriesDate": "20021123",
    "SeriesTime": "113345", "AcquisitionDate": "20021124", "AcquisitionTime": "113346",
    "ContentDate": "20021125", "ContentTime": "113347", "InstanceCreationDate": "20021126",
    "InstanceCreationTime": "113348", "AcquisitionDateTime": "20021127113349",
    "PerformedProcedureStepStartDate": "20021128", "PerformedProcedureStepID": "PPSID-6677",
    "RequestedProcedureID": "RPID-5566", "ScheduledProcedureStepID": "SPSID-4455",
    "ContrastBolusAgent": "ContrastMarker", "SoftwareVersions": "SoftwareMarker 9.9",
    "TimezoneOffsetFromUTC": "+0830",
}


class ProfileCase(PrivacyCase):
    settings = PROFILE

    def rich(self, study_uid, series_uid, frame_uid, burned_in="NO"):
        ds = self.patient(RICH["PatientID"], accession=RICH["AccessionNumber"])
        from pydicom.dataset import Dataset
        from pydicom.sequence import Sequence
        for keyword, value in RICH.items():
            setattr(ds, keyword, value)
        ds.StudyInstanceUID = study_uid
        ds.SeriesInstanceUID = series_uid
        ds.FrameOfReferenceUID = frame_uid
        ds.ReferencedStudySequence[0].ReferencedSOPInstanceUID = study_uid
        ds.BurnedInAnnotation = burned_in
        nested = Dataset()
        nested.PatientID = "SEQ-ID-5562"
        nested.IssuerOfPatientID = "IssuerMarker"
        nested.TypeOfPatientID = "TEXT"
        ds.OtherPatientIDsSequence = Sequence([nested])
        # A kept sequence whose items hold values the profile removes, two levels down.
        code = Dataset()
        code.CodeValue = "T-D1100"
        code.CodingSchemeDesignator = "SRT"
        code.CodeMeaning = "Head"
        code.add_new(0x00091010, "LO", "PrivateInItemMarker")
        inner = Dataset()
        inner.PersonName = "Nested^Personmarker"
        code.ContentSequence = Sequence([inner])
        ds.AnatomicRegionSequence = Sequence([code])
        ds.add_new(0x00190010, "LO", "RICH CREATOR")
        ds.add_new(0x00191010, "LO", "PrivateValueMarker")
        ds.add_new(0x60003000, "OW", b"OVERLAYMARKER!")
        return ds

    def pair(self):
        """Two objects of one study that reference each other."""
        study, series, frame = (datasets.generate_uid(datasets.ROOT) for _ in range(3))
        a, b = self.rich(study, series, frame), self.rich(study, series, frame)
        from pydicom.dataset import Dataset
        from pydicom.sequence import Sequence
        for this, other in ((a, b), (b, a)):
            ref = Dataset()
            ref.ReferencedSOPClassUID = other.SOPClassUID
            ref.ReferencedSOPInstanceUID = other.SOPInstanceUID
            this.ReferencedImageSequence = Sequence([ref])
            source = Dataset()
            source.ReferencedSOPClassUID = other.SOPClassUID
            source.ReferencedSOPInstanceUID = other.SOPInstanceUID
            this.SourceImageSequence = Sequence([source])
        return a, b

    def originals(self, *objects):
        values = [v for k, v in RICH.items() if k not in ("PatientSex",)]
        values += ["SEQ-ID-5562", "IssuerMarker", "PrivateInItemMarker", "Nested^Personmarker",
                   "PrivateValueMarker", "RICH CREATOR", "OVERLAYMARKER!"]
        for ds in objects:
            values += [ds.SOPInstanceUID, ds.StudyInstanceUID, ds.SeriesInstanceUID,
                       ds.FrameOfReferenceUID]
        return sorted(set(values))

    def searched(self):
        """Every file of BaseDir but the mapping, its previous generation, the secret and
        NotAnonymized/ (the index is in Receiver/ and searched)."""
        skipped = {"xyzzy.kdb", "xyzzy.kdb.previous", "deidentification.secret"}
        for where, dirs, files in os.walk(self.keldrin.base):
            if os.path.relpath(where, self.keldrin.base).split(os.sep)[0] == "NotAnonymized":
                continue
            for name in files:
                if name not in skipped:
                    yield os.path.join(where, name)

    def assertNothingOriginal(self, originals):
        for path in self.searched():
            with open(path, "rb") as f:
                data = f.read()
            for value in originals:
                self.assertNotIn(value.encode(), data, "%s in %s" % (value, path))


class DeidentificationProfile(ProfileCase):
    def test_rich_objects_across_a_restart(self):
        a, b = self.pair()
        self.store(a)
        self.store(b)
        filed = {datasets.pydicom.dcmread(p).ReferencedImageSequence[0].ReferencedSOPInstanceUID:
                 p for p in self.filed()}
        self.assertEqual(len(filed), 2)
        stored = {}
        for path in self.filed():
            ds = datasets.pydicom.dcmread(path)  # a standard file, read without force
            stored[ds.SOPInstanceUID] = ds
            self.assertEqual(os.path.basename(path), ds.SOPInstanceUID + ".dcm")
            self.assertTrue(ds.SOPInstanceUID.startswith("2.25."))
            self.assertEqual(ds.file_meta.MediaStorageSOPInstanceUID, ds.SOPInstanceUID)
            self.assertEqual(ds.file_meta.SourceApplicationEntityTitle, "KELDRIN")
            self.assertEqual(ds.PatientIdentityRemoved, "YES")
            self.assertEqual(ds.DeidentificationMethodCodeSequence[0].CodeValue, "113100")
            self.assertEqual(ds.DeidentificationMethodCodeSequence[0].CodingSchemeDesignator,
                             "DCM")
            self.assertEqual(ds.PatientID, "PROJ_00001")  # the anonymised fields stay
            self.assertNotIn("OtherPatientIDsSequence", ds)
            self.assertEqual(ds.StudyDate, "")
            self.assertEqual(ds.ContentDate, "19000101")
            self.assertEqual(ds.AnatomicRegionSequence[0].CodeMeaning, "Head")  # kept
            self.assertEqual(ds.PixelData, a.PixelData)
        # The references point at each other's new UIDs; the study is one study.
        (one, first), (two, second) = sorted(stored.items())
        self.assertEqual(first.ReferencedImageSequence[0].ReferencedSOPInstanceUID, two)
        self.assertEqual(second.ReferencedImageSequence[0].ReferencedSOPInstanceUID, one)
        self.assertEqual(first.SourceImageSequence[0].ReferencedSOPInstanceUID, two)
        self.assertEqual(first.StudyInstanceUID, second.StudyInstanceUID)
        self.assertEqual(len(first.ReferencedStudySequence), 0)  # X/Z: kept without items
        secret = os.path.join(self.keldrin.base, "Receiver", "deidentification.secret")
        self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)

        # Sent again after a restart: the same new UIDs, so the same files; a third object
        # of the study joins it.
        self.restart()
        self.store(a)
        self.store(b)
        third = self.rich(a.StudyInstanceUID, a.SeriesInstanceUID, a.FrameOfReferenceUID)
        self.store(third)
        self.keldrin.stop()
        after = {datasets.pydicom.dcmread(p).SOPInstanceUID: datasets.pydicom.dcmread(p)
                 for p in self.filed()}
        self.assertEqual(len(after), 3)
        self.assertTrue(set(stored) < set(after))
        new = [ds for uid, ds in after.items() if uid not in stored][0]
        self.assertEqual(new.StudyInstanceUID, first.StudyInstanceUID)
        self.assertEqual(new.FrameOfReferenceUID, first.FrameOfReferenceUID)
        self.assertFalse(os.path.exists(os.path.join(self.keldrin.base, "Conflicts")))
        self.assertNothingOriginal(self.originals(a, b, third))

    def test_burned_in_annotation_is_quarantined(self):
        study = datasets.generate_uid(datasets.ROOT)
        burned = self.rich(study, study + ".1", study + ".2", burned_in="YES")
        self.store(burned, 0xA700)
        self.assertEqual(self.filed(), [])
        aside = os.path.join(self.keldrin.base, "NotAnonymized", burned.SOPInstanceUID + ".dcm")
        self.assertEqual(os.stat(aside).st_mode & 0o777, 0o600)
        self.assertTrue(self.keldrin.wait_log("Burned In Annotation (0028,0301) is YES"))
        # No identifier was used up.
        self.store(self.rich(study, study + ".1", study + ".2"))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_00001"])


class BurnedInAnnotationAllowed(ProfileCase):
    settings = dict(PROFILE, AllowBurnedInAnnotation="TRUE")

    def test_burned_in_annotation_is_filed(self):
        study = datasets.generate_uid(datasets.ROOT)
        self.store(self.rich(study, study + ".1", study + ".2", burned_in="YES"))
        self.assertEqual(len(self.filed()), 1)
        self.assertEqual(datasets.pydicom.dcmread(self.filed()[0]).BurnedInAnnotation, "YES")


class ProfileOnBareDataSets(ProfileCase):
    """Without WritePart10 the filed object is the bare data set: de-identified the same."""

    settings = dict(DeidentificationProfile="Basic", **ANONYMIZE)

    def test_bare_data_set_is_deidentified(self):
        study = datasets.generate_uid(datasets.ROOT)
        sent = self.rich(study, study + ".1", study + ".2")
        self.store(sent)
        [path] = self.filed()
        ds = datasets.pydicom.dcmread(path, force=True)
        self.assertFalse(hasattr(ds, "file_meta") and "TransferSyntaxUID" in ds.file_meta)
        self.assertEqual(os.path.basename(path), ds.SOPInstanceUID + ".dcm")
        self.assertEqual(ds.PatientIdentityRemoved, "YES")
        self.assertNothingOriginal(self.originals(sent))
