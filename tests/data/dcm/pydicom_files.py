#!/usr/bin/python3
"""Test files for the data-object tests, made and read with pydicom (Debian's python3).

  pydicom_files.py make DIR    writes the files below into DIR
  pydicom_files.py read FILE   prints every element of FILE as "GGGGEEEE VR value", items
                               of sequences indented by one blank per level
"""
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.encaps import encapsulate
from pydicom.filereader import dcmread

CT = "1.2.840.10008.5.1.4.1.1.2"


def base():
    ds = Dataset()
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = "1.2.3.4.5.6.7"
    ds.StudyDate = "19980102"
    ds.Modality = "CT"
    ds.InstitutionName = "Odd Hospital"  # 12 characters
    ds.ReferringPhysicianName = "ABC"    # odd: padded on write
    ds.PatientName = "DOE^JOHN"
    ds.PatientID = "12345"
    ds.PatientSex = "M"
    ds.SliceThickness = "1.25"
    ds.ImageComments = "line one\nline two"
    item1 = Dataset()
    item1.ReferencedSOPClassUID = CT
    item1.ReferencedSOPInstanceUID = "1.2.3.9"
    inner = Dataset()
    inner.ReferencedSOPClassUID = "1.2.840.10008.3.1.2.3.1"
    inner.ReferencedSOPInstanceUID = "1.2.3.11"
    item1.ReferencedStudySequence = Sequence([inner])
    item2 = Dataset()
    item2.ReferencedSOPClassUID = CT
    item2.ReferencedSOPInstanceUID = "1.2.3.10"
    ds.ReferencedImageSequence = Sequence([item1, item2])
    block = ds.private_block(0x0009, "KELDRIN TEST", create=True)
    block.add_new(0x10, "LO", "private text")
    block.add_new(0x11, "US", 77)
    ds.Rows = 4
    ds.Columns = 4
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelRepresentation = 0
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelSpacing = ["0.5", "0.5"]
    ds.PixelData = bytes(range(32))
    return ds


def meta(ts):
    m = FileMetaDataset()
    m.MediaStorageSOPClassUID = CT
    m.MediaStorageSOPInstanceUID = "1.2.3.4.5.6.7"
    m.TransferSyntaxUID = ts
    m.ImplementationClassUID = "1.2.3.4"
    return m


def make(out):
    ds = base()
    ds.is_little_endian, ds.is_implicit_VR = True, True
    ds.save_as(out + "/implicit_bare.dcm", write_like_original=True)

    for name, ts, little, implicit in (
        ("implicit_part10.dcm", "1.2.840.10008.1.2", True, True),
        ("explicit_le_part10.dcm", "1.2.840.10008.1.2.1", True, False),
        ("explicit_be_part10.dcm", "1.2.840.10008.1.2.2", False, False),
    ):
        ds = base()
        ds.file_meta = meta(ts)
        ds.preamble = b"\0" * 128
        ds.is_little_endian, ds.is_implicit_VR = little, implicit
        ds.save_as(out + "/" + name, write_like_original=False)

    # Sequences of undefined length with items of undefined length.
    ds = base()
    ds.ReferencedImageSequence.is_undefined_length = True
    ds.ReferencedImageSequence[0].ReferencedStudySequence.is_undefined_length = True
    for item in ds.ReferencedImageSequence:
        item.is_undefined_length_sequence_item = True
    ds.ReferencedImageSequence[0].ReferencedStudySequence[0].is_undefined_length_sequence_item = True
    ds.is_little_endian, ds.is_implicit_VR = True, True
    ds.save_as(out + "/undefined_sequences.dcm", write_like_original=True)

    ds = base()
    ds.file_meta = meta("1.2.840.10008.1.2.4.50")
    ds.preamble = b"\0" * 128
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelData = encapsulate([b"frame one data", b"frame2"])
    ds["PixelData"].is_undefined_length = True
    ds["PixelData"].VR = "OB"
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(out + "/encapsulated.dcm", write_like_original=False)


def show(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, (list, tuple)) or type(value).__name__ == "MultiValue":
        return "\\".join(str(v) for v in value)
    return str(value).replace("\n", "|")


def read(path):
    ds = dcmread(path, force=True)
    if "TransferSyntaxUID" not in getattr(ds, "file_meta", {}):
        ds.is_little_endian, ds.is_implicit_VR = True, True

    def walk(d, depth):
        for el in d:
            if el.VR == "SQ":
                print("%s%08X SQ %d" % (" " * depth, el.tag, len(el.value)))
                for item in el.value:
                    walk(item, depth + 1)
            else:
                vr = getattr(el.VR, "value", el.VR)
                print("%s%08X %s %s" % (" " * depth, el.tag, vr, show(el.value)))

    walk(ds, 0)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        read(sys.argv[2])
