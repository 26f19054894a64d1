"""Writes the two sample images of config/samples/ (run with Debian's python3, which has
pydicom and numpy): a small CT and a small MR of one made-up patient, as standard DICOM
files in Explicit VR Little Endian, with fixed UIDs so that the files never change.
Every decimal string is a whole number, which every sender writes back as it is, so the same
file sent by two different programs is the same object to Keldrin.

    /usr/bin/python3 tools/make_samples.py"""

import os

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "config", "samples")
# pydicom's UID root with numbers of this project's own choosing.
ROOT = "1.2.826.0.1.3680043.8.498.4711."


def phantom(size, rings):
    """A disc of concentric rings on black: something to recognise in a thumbnail."""
    y, x = np.mgrid[0:size, 0:size]
    r = np.hypot(x - size / 2 + 0.5, y - size / 2 + 0.5) / (size / 2)
    image = np.where(r < 0.9, 600 + 400 * np.cos(r * rings * np.pi), 0)
    return np.clip(image, 0, 4095).astype(np.uint16)


def sample(modality, sop_class, number, description, pixels):
    ds = Dataset()
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = ROOT + "3.%d" % number
    ds.StudyDate = "20240105"
    ds.StudyTime = "101500"
    ds.AccessionNumber = "SAMPLE1"
    ds.Modality = modality
    ds.ReferringPhysicianName = "Example^Referrer"
    ds.StudyDescription = "Keldrin sample study"
    ds.SeriesDescription = description
    ds.PatientName = "Sample^Patient"
    ds.PatientID = "KELDRIN-SAMPLE"
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "O"
    ds.StudyInstanceUID = ROOT + "1"
    ds.SeriesInstanceUID = ROOT + "2.%d" % number
    ds.StudyID = "1"
    ds.SeriesNumber = number
    ds.InstanceNumber = 1
    ds.PixelSpacing = ["1", "1"]
    ds.SliceThickness = "2"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows, ds.Columns = pixels.shape
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelRepresentation = 0
    if modality == "CT":
        ds.RescaleIntercept = "-1024"
        ds.RescaleSlope = "1"
    ds.PixelData = pixels.tobytes()
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = ROOT + "9"
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    return ds


def main():
    os.makedirs(OUT, exist_ok=True)
    sample("CT", "1.2.840.10008.5.1.4.1.1.2", 1, "Sample CT", phantom(128, 6)).save_as(
        os.path.join(OUT, "ct.dcm"), write_like_original=False)
    sample("MR", "1.2.840.10008.5.1.4.1.1.4", 2, "Sample MR", phantom(96, 3)).save_as(
        os.path.join(OUT, "mr.dcm"), write_like_original=False)


if __name__ == "__main__":
    main()
