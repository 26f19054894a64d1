#!/usr/bin/python3
"""Generates toolkit/dcm/dcmdict_table.cpp, the constant table of DCMdictionary.

Run with Debian's python3 (it ships pydicom):  /usr/bin/python3 tools/gen_dcmdict.py [OUT]
(OUT, default the table in the tree, is where the table is written; the tests write it
elsewhere and compare.)

The tags and their order come from tools/dcmdict_tags.txt (one line per group:
"GGGG (count): element element ..."). Tags, VRs and attribute names are taken from
pydicom's copy of the DICOM data dictionary; the VR codes the receiver gives special
meanings (RT, Contextual, OT, Delimiter), the labels other code matches character for
character, and the attributes of the early waveform proposal that the current standard
no longer has are set below.
"""

import os
import sys

from pydicom.datadict import DicomDictionary, RepeatersDictionary

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TAGS = os.path.join(HERE, "dcmdict_tags.txt")
OUT = os.path.join(ROOT, "toolkit", "dcm", "dcmdict_table.cpp")

PREFIX = {
    0x0000: "CMD", 0x0002: "META", 0x0004: "DIR", 0x0008: "ID", 0x0010: "PAT",
    0x0018: "ACQ", 0x0020: "REL", 0x0028: "IMG", 0x0032: "SDY", 0x0038: "VIS",
    0x003A: "WAV", 0x0040: "PRC", 0x0050: "DEV", 0x0054: "NMI", 0x0088: "MED",
    0x2000: "BFS", 0x2010: "BFB", 0x2020: "BIB", 0x2030: "BAB", 0x2040: "IOB",
    0x2100: "PJ", 0x2110: "PRINTER", 0x3002: "RT", 0x3004: "DVH", 0x3006: "SSET",
    0x300A: "    ", 0x300C: "    ", 0x300E: "    ", 0x4008: "RES", 0x5000: "CRV",
    0x6000: "OLY", 0x7FE0: "PXL", 0xFFFC: "Pad", 0xFFFE: "DELIMITER",
}

# Retired attributes that carry the RT code instead of their own VR.
RT_TAGS = {
    0x00080010, 0x00080040, 0x00080041, 0x00084000, 0x00101050, 0x00181240, 0x00184000,
    0x00200030, 0x00200035, 0x00200050, 0x00200070, 0x00200080, 0x00201001, 0x00201020,
    0x00203100, 0x00203401, 0x00203402, 0x00203403, 0x00203404, 0x00203405, 0x00203406,
    0x00205000, 0x00205002, 0x00280005, 0x00280040, 0x00280050, 0x00280060, 0x00280104,
    0x00280105, 0x00280200, 0x00281080, 0x00281100, 0x00281200, 0x00284000,
}
# Attributes whose VR depends on the data set (US or SS, resolved while reading).
CONTEXTUAL_TAGS = {
    0x00280106, 0x00280107, 0x00280108, 0x00280109, 0x00280110, 0x00280111, 0x00280120,
    0x00280122, 0x00281201, 0x00281202, 0x00281203, 0x00283002, 0x00283006, 0x003A0216,
    0x003A0217, 0x003A1000,
}
VR_OVERRIDES = {
    0x7FE00010: "OT",
    0x00020001: "OB", 0x00020102: "OB", 0xFFFCFFFC: "OB",
    0x00281221: "OW", 0x00281222: "OW", 0x00281223: "OW",
    0x5000200C: "OW", 0x50003000: "OW", 0x60003000: "OW",
    0x00181075: "DS", 0x00181076: "DS", 0x00180030: "LO",
    0xFFFEE000: "DLM", 0xFFFEE00D: "DLM", 0xFFFEE0DD: "DLM",
}
# Labels used exactly as written (other code matches some of them).
LABELS = {
    0x21000020: "PJ execution status of print job",
    0x21100010: "PRINTER printer device status",
    0x00001000: "CMD SOP Affected Instance UID",
    0x00001001: "CMD SOP Requested Instance UID",
    0x00001005: "CMD Attribute Identifier List",
    0x00001030: "CMD AE Title",
    0x00001031: "CMD Message ID",
    0x00180030: "ACQ Radionuclide (RET)",
    0x00181075: "ACQ Radionuclide Half Life",
    0x00181076: "ACQ Radionuclide Positron Fraction",
    0x003A0103: "WAV Data Value Representation",
    0x003A021A: "WAV Bits Per Sample",
    0x003A0216: "WAV Channel Minimum Value",
    0x003A0217: "WAV Channel Maximum Value",
    0x003A1000: "WAV Waveform Data",
    0x00100020: "PAT Patient ID",
    0x00080050: "ID Accession Number",
    0x00100010: "PAT Patient Name",
    0x00100040: "PAT Patient Sex",
    0x00100030: "PAT Patient Birthdate",
    0x00080090: "ID Referring Physician's Name",
    0x00081060: "ID Name of Physician(s) Reading Study",
    0x00321032: "SDY Requesting Physician ",
    0x00081050: "ID Performing Physician's Name",
    0x00080080: "ID Institution Name",
    0x00321030: "SDY Study Reason",
    0x00101005: "PAT Patient's Birth Name ",
    0x00180023: "ACQ MR Acquisition Type ",
    0x00880000: "MED Media Group Length ",
    0x00280105: "IMG Largest Pixel Vaue (RET)",
    0x00186036: "ACQ Sterring Angle",
    0x00180039: "ACQ Therapy descriptionm",
    0x00082242: "ID Transducer Position Modifer Sequence",
    0x00082246: "ID Transducer Orientation Modifer Sequence",
    0x00082132: "ID Event Event Timer Name(s)",
    0x00280100: "IMG Bits Allocated",
    0x00080010: "ID Recognition Code (RET)",
    0x60003000: "OLY Data",
    0x7FE00010: "PXL Pixel Data",
    0xFFFCFFFC: "Pad item",
    0xFFFEE000: "DELIMITER Item",
    0xFFFEE00D: "DELIMITER Item Delimitation Item",
    0xFFFEE0DD: "DELIMITER Sequence Delimitation Item",
    0x21100099: "Printer Queue ID",
}
# Attributes of the early waveform proposal and other old entries the current dictionary
# no longer lists: (VR, name, retired).
OLD_ENTRIES = {
    0x00081148: ("SQ", "Referenced Previous Waveform", False),
    0x0008114C: ("SQ", "Referenced Simultaneous Waveforms", False),
    0x0018106B: ("CS", "Synchronization Trigger Source", False),
    0x00203100: ("SH", "Source Image IDs", True),
    0x003A0002: ("SQ", "Waveform Sequence", False),
    0x003A0103: ("CS", "Data Value Representation", False),
    0x003A020B: ("DS", "Channel Offset", False),
    0x003A0216: ("", "Channel Minimum Value", False),
    0x003A0217: ("", "Channel Maximum Value", False),
    0x003A1000: ("", "Waveform Data", False),
    0x0040A0A0: ("UL", "Referenced Sample Offsets", False),
}
# Words shortened, in this order, until a label fits its 47 characters.
SHORTER = [
    ("Sequence", "Seq"), ("Reference", "Ref"), ("Referenced", "Ref"), ("Directory", "Dir"),
    ("Information", "Info"), ("Description", "Desc"), ("Application", "Appl"),
    ("Identification", "Id"), ("Number", "No"), ("Position", "Pos"), ("Device", "Dev"),
    ("Transformation", "Transf"), ("Tolerance", "Tol"), ("Nominal", "Nom"),
    ("Correction", "Corr"), ("Concentration", "Conc"), ("Acquisition", "Acq"),
    ("Processing", "Proc"), ("Manufacturer", "Mfr"), ("Physician", "Phys"),
    ("Specification", "Spec"), ("Transmission", "Transm"), ("Thickness", "Thick"),
    ("Procedure", "Proc"), ("Longitudinal", "Long"), ("Displacement", "Displ"),
    ("Confidentiality", "Confid"), ("Constraint", "Constr"), ("Service", "Svc"),
    ("Request", "Req"), ("Imaging", "Img"), ("Palette", "Pal"), ("Lookup", "LU"),
    ("Table", "Tbl"), ("Segmented", "Seg"), ("Radiopharmaceutical", "Radiopharm"),
]
VR_CODES = ["AE", "AS", "AT", "CS", "DA", "DD", "DS", "FD", "FL", "IS", "LO", "LT", "OT", "SH",
            "SL", "SQ", "SS", "ST", "TM", "UI", "UL", "US", "UK", "RT", "CTX", "PN", "OB", "OW",
            "DT", "DLM"]
VR_NAMES = {"CTX": "DCM_Contextual", "DLM": "DCM_Delimiter"}
# VRs of the current dictionary that the VR table of the toolkit does not have.
VR_MAP = {"UR": "ST", "UT": "LT", "UC": "LO", "UN": "UK", "OF": "OW", "OD": "OW", "OL": "OW",
          "US or SS": "US", "US or SS or OW": "US", "US or OW": "US", "OB or OW": "OW"}
MAX_LABEL = 47


def pydicom_entry(tag):
    if tag in DicomDictionary:
        return DicomDictionary[tag]
    group, element = tag >> 16, tag & 0xFFFF
    if group in (0x5000, 0x6000):
        key = "%02Xxx%04X" % (group >> 8, element)
        if key in RepeatersDictionary:
            return RepeatersDictionary[key]
    return None


def shorten(prefix, name, suffix):
    def full(n):
        return (prefix + " " + n + suffix) if prefix else (n + suffix)

    for long_word, short_word in SHORTER:
        if len(full(name)) <= MAX_LABEL:
            break
        name = name.replace(long_word, short_word)
    label = full(name)
    if len(label) > MAX_LABEL:
        keep = MAX_LABEL - len(suffix)
        label = full(name)[:keep].rstrip() + suffix
    return label


def entry_for(tag):
    group, element = tag >> 16, tag & 0xFFFF
    prefix = PREFIX[group]
    if tag in OLD_ENTRIES:
        vr, name, retired = OLD_ENTRIES[tag]
    elif element == 0:
        vr, name, retired = "UL", "Group Length", False
    else:
        found = pydicom_entry(tag)
        if found is None:
            sys.exit("no dictionary entry for %08X" % tag)
        vr, _vm, name, retired_text, _keyword = found
        retired = retired_text == "Retired"
        name = name.replace("(Retired)", "").strip()
    vr = VR_MAP.get(vr, vr)
    if tag in RT_TAGS:
        vr = "RT"
    if tag in CONTEXTUAL_TAGS:
        vr = "CTX"
    vr = VR_OVERRIDES.get(tag, vr)
    if vr == "NONE":
        vr = "DLM"
    if vr not in VR_CODES:
        sys.exit("VR %s of %08X has no code" % (vr, tag))
    if tag in LABELS:
        label = LABELS[tag]
    else:
        if group in (0x2100, 0x2110):
            name = name.lower()
        label = shorten(prefix, name, " (RET)" if retired else "")
    if len(label) > MAX_LABEL:
        sys.exit("label too long: %r" % label)
    return vr, label


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    groups = []
    for line in open(TAGS):
        line = line.strip()
        if not line:
            continue
        head, elements = line.split(":", 1)
        group_text, count_text = head.split(" (")
        group = int(group_text, 16)
        elements = [int(e, 16) for e in elements.split()]
        if len(elements) != int(count_text.rstrip(")")):
            sys.exit("count mismatch in group %04X" % group)
        groups.append((group, [(group << 16) | e for e in elements]))

    out = []
    out.append("// Generated by tools/gen_dcmdict.py from tools/dcmdict_tags.txt and the DICOM data")
    out.append("// dictionary shipped with pydicom. Do not edit; run the script again instead.")
    out.append("// clang-format off")
    out.append('#include "dcmdict.h"')
    out.append("")
    out.append("namespace {")
    out.append("")
    total = 0
    for group, tags in groups:
        out.append("const DcmDictionaryEntry kGroup%04X[] = {" % group)
        for tag in tags:
            vr, label = entry_for(tag)
            vr_name = VR_NAMES.get(vr, "DCM_" + vr)
            out.append("    {0x%08X, %s, %s}," % (tag, vr_name, c_string(label)))
        out.append("};")
        out.append("")
        total += len(tags)
    out.append("const DcmDictionaryGroup kGroups[] = {")
    for group, tags in groups:
        out.append("    {0x%04X, %d, kGroup%04X}," % (group, len(tags), group))
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("const DcmDictionaryGroup* DCMdictionary::groups() { return kGroups; }")
    out.append("int DCMdictionary::groupCount() { return %d; }" % len(groups))
    out.append("")
    path = sys.argv[1] if len(sys.argv) > 1 else OUT
    with open(path, "w") as f:
        f.write("\n".join(out))
    print("%d groups, %d entries -> %s" % (len(groups), total, path))


if __name__ == "__main__":
    main()
