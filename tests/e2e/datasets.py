"""Test objects made with pydicom: one of each kind the receiver stores, with sequences,
private tags and odd-length values, written as Implicit VR Little Endian Part 10 files;
and the element-for-element comparison of what was sent with what was stored."""

import os

import pydicom
from pydicom.dataelem import RawDataElement
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.tag import Tag
from pydicom.uid import ImplicitVRLittleEndian, generate_uid

ROOT = "1.2.826.0.1.3680043.8.498."  # pydicom's UID root

CLASSES = {
    "CT": ("1.2.840.10008.5.1.4.1.1.2", "CT"),
    "MR": ("1.2.840.10008.5.1.4.1.1.4", "MR"),
    "CR": ("1.2.840.10008.5.1.4.1.1.1", "CR"),
    "US": ("1.2.840.10008.5.1.4.1.1.6.1", "US"),
    "SC": ("1.2.840.10008.5.1.4.1.1.7", "OT"),
    "RTSSET": ("1.2.840.10008.5.1.4.1.1.481.3", "RTSTRUCT"),
    "RTPLAN": ("1.2.840.10008.5.1.4.1.1.481.5", "RTPLAN"),
    "RTDOSE": ("1.2.840.10008.5.1.4.1.1.481.2", "RTDOSE"),
}


def _image(ds, rows, columns, bits=16, samples=1):
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "MONOCHROME2" if samples == 1 else "RGB"
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.Rows = rows
    ds.Columns = columns
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    size = rows * columns * samples * bits // 8
    ds.PixelData = bytes((i * 7) & 0xFF for i in range(size))


def make_dataset(kind, patient_id="PID7", study_uid=None, series=1, number=1, accession="A12",
                 rows=64, columns=64, instance_uid=None, odd_lengths=True):
    sop_class, modality = CLASSES[kind]
    ds = Dataset()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = instance_uid or generate_uid(ROOT)
    ds.StudyDate = "20020101"
    ds.StudyTime = "101010"
    ds.AccessionNumber = accession
    ds.Modality = modality
    ds.ReferringPhysicianName = "Doe^Ref"
    ds.PatientName = "Test^Patient^" + kind
    ds.PatientID = patient_id
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "O"
    ds.StudyInstanceUID = study_uid or generate_uid(ROOT)
    ds.SeriesInstanceUID = generate_uid(ROOT)
    ds.StudyID = "1"
    ds.SeriesNumber = series
    ds.InstanceNumber = number
    ds.StudyDescription = "Keldrin end-to-end " + kind
    # A sequence with nested items.
    ref = Dataset()
    ref.ReferencedSOPClassUID = "1.2.840.10008.3.1.2.3.1"
    ref.ReferencedSOPInstanceUID = ds.StudyInstanceUID
    ds.ReferencedStudySequence = Sequence([ref])
    code = Dataset()
    code.CodeValue = "T-D1100"
    code.CodingSchemeDesignator = "SRT"
    code.CodeMeaning = "Head"
    ds.AnatomicRegionSequence = Sequence([code])
    # Private tags, and values of odd length written as they are (no padding).
    ds.add_new(0x00090010, "LO", "KELDRIN TEST")
    ds.add_new(0x00091010, "LO", "PRIVATE VALUE")
    if odd_lengths:
        ds[0x00091011] = RawDataElement(Tag(0x00091011), None, 5, b"ODD12", 0, True, True)
        ds[0x00091012] = RawDataElement(Tag(0x00091012), None, 3, b"\x01\x02\x03", 0, True,
                                        True)
        ds[0x00081030] = RawDataElement(Tag(0x00081030), None, 9, b"ODDLENGTH", 0, True, True)

    if kind in ("CT", "MR"):
        # Decimal strings in the form every sender writes them back unchanged.
        ds.ImagePositionPatient = ["0", "0", str(number)]
        ds.ImageOrientationPatient = ["1", "0", "0", "0", "1", "0"]
        ds.PixelSpacing = ["2", "2"]
        ds.SliceThickness = "1"
        if kind == "CT":
            ds.RescaleIntercept = "-1024"
            ds.RescaleSlope = "1"
            ds.KVP = "120"
        else:
            ds.EchoTime = "10"
            ds.RepetitionTime = "500"
        _image(ds, rows, columns)
    elif kind == "CR":
        ds.BodyPartExamined = "CHEST"
        _image(ds, rows, columns)
    elif kind == "US":
        _image(ds, rows, columns, bits=8, samples=3)
    elif kind == "SC":
        ds.ConversionType = "WSD"
        _image(ds, rows, columns, bits=8)
    elif kind == "RTSSET":
        ds.StructureSetLabel = "Keldrin"
        ds.StructureSetDate = "20020101"
        ds.StructureSetTime = "101010"
        rois = []
        contours = []
        for n in (1, 2):
            roi = Dataset()
            roi.ROINumber = n
            roi.ROIName = "ROI %d" % n
            roi.ROIGenerationAlgorithm = "MANUAL"
            rois.append(roi)
            contour = Dataset()
            contour.ReferencedROINumber = n
            item = Dataset()
            item.ContourGeometricType = "CLOSED_PLANAR"
            item.NumberOfContourPoints = 3
            item.ContourData = [str(v) for v in (0, 0, n, 10, 0, n, 0, 10, n)]
            contour.ContourSequence = Sequence([item])
            contours.append(contour)
        ds.StructureSetROISequence = Sequence(rois)
        ds.ROIContourSequence = Sequence(contours)
    elif kind == "RTPLAN":
        ds.RTPlanLabel = "Plan"
        ds.RTPlanGeometry = "PATIENT"
        beam = Dataset()
        beam.BeamNumber = 1
        beam.BeamName = "Beam 1"
        cp = Dataset()
        cp.ControlPointIndex = 0
        cp.GantryAngle = "90"
        beam.ControlPointSequence = Sequence([cp])
        ds.BeamSequence = Sequence([beam])
    elif kind == "RTDOSE":
        ds.DoseUnits = "GY"
        ds.DoseType = "PHYSICAL"
        ds.DoseSummationType = "PLAN"
        ds.DoseGridScaling = "1"
        ds.NumberOfFrames = 1
        ds.GridFrameOffsetVector = ["0"]
        _image(ds, 16, 16, bits=32)
    return ds


def save(ds, path):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ImplicitVRLittleEndian
    meta.ImplementationClassUID = ROOT + "1"
    ds.file_meta = meta
    ds.is_implicit_VR = True
    ds.is_little_endian = True
    ds.preamble = b"\0" * 128
    ds.save_as(path, write_like_original=False)
    return path


def make_set(directory, kinds=None, prefix="", **kw):
    """One file per kind; returns {path: dataset}."""
    os.makedirs(directory, exist_ok=True)
    made = {}
    for kind in kinds or CLASSES:
        ds = make_dataset(kind, **kw)
        path = os.path.join(directory, "%s%s.dcm" % (prefix, kind))
        made[save(ds, path)] = ds
    return made


def read_stored(path):
    """A stored file: the data set as received, Implicit VR Little Endian, no meta header."""
    return pydicom.dcmread(path, force=True)


def _normalised(value):
    if isinstance(value, bytes):
        return value.rstrip(b"\0 ")
    if isinstance(value, str):
        return value.rstrip("\0 ")
    return value


def differences(sent, stored, where="", ignore_private=False):
    """Elements that differ between two data sets (group lengths and meta aside).
    ignore_private: leave private elements out (for a sender that drops them)."""
    out = []

    def wanted(t):
        return t.element != 0 and t.group != 2 and not (ignore_private and t.group % 2)

    tags = {t for t in sent.keys() if wanted(t)}
    stored_tags = {t for t in stored.keys() if wanted(t)}
    for tag in sorted(tags ^ stored_tags):
        out.append("%s%s only in %s" % (where, tag, "sent" if tag in tags else "stored"))
    for tag in sorted(tags & stored_tags):
        a, b = sent[tag], stored[tag]
        if a.VR == "SQ" or b.VR == "SQ":
            if len(a.value) != len(b.value):
                out.append("%s%s: %d items sent, %d stored" % (where, tag, len(a.value),
                                                              len(b.value)))
                continue
            for i, (x, y) in enumerate(zip(a.value, b.value)):
                out.extend(differences(x, y, "%s%s[%d]." % (where, tag, i), ignore_private))
            continue
        va, vb = _raw(a), _raw(b)
        if va != vb:
            out.append("%s%s: sent %r stored %r" % (where, tag, va[:40], vb[:40]))
    return out


def _raw(element):
    """The value bytes of an element as an implicit little endian stream carries them."""
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_data_element
    value = element.value
    if isinstance(value, bytes):
        return _normalised(value)
    buffer = DicomBytesIO()
    buffer.is_little_endian = True
    buffer.is_implicit_VR = True
    write_data_element(buffer, element)
    return _normalised(buffer.getvalue()[8:])
