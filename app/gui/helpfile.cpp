/*
 * Shows the built-in user guide in a modal, read-only dialog. The guide is one constant compiled
 * into the program, so no file is read to show it. The constructor builds the whole window, a
 * scrolling text above a centred OK button, and nothing is filled in later. The main window
 * creates the dialog on the first Help request and runs the same object again afterwards, so
 * closing it must hide it and not delete it.
 */
#include "helpfile.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A raw string literal, so line breaks, indents and double quotes appear as typed. The HELP
// delimiter is needed: the text contains "(null)", whose bracket and quote would end a literal
// without a delimiter. Paragraphs are single long lines that the text widget wraps, while the tag
// table and directory tree rely on their spaces. Menu, tab and check box names repeat those in
// mainwindow.cpp, so renaming one there, such as "Incoming Studies", means editing this text too.
const char* const kHelpText = R"HELP(KELDRIN - DICOM STORAGE RECEIVER

  Important!!!
  Keldrin only receives images from devices that know where to send them.  Every DICOM sending device (scanner, workstation or archive) must be given the three values shown by "Help | Config": the AE Title, the IP Address and the Port Number of this receiver.  Enter them on the sending device as a new DICOM destination before you send the first study.


IS KELDRIN RUNNING?

There are two signs that the receiver is working:
  - the bar at the top of the window keeps moving from left to right, over and over, for as long as the program runs;
  - while an image is being received, text scrolls in the log on the "Log" tab and the "Incoming Studies" tab shows "Receiving".

If something seems wrong, exit Keldrin and start it again.  The sending devices do not need to be configured again, unless the IP address of this computer changes.


THE SETTINGS FILE

Keldrin reads its settings from the file Keldrin.ini in its own directory, once, when it starts.  Edit the .ini file with any text editor to change the destination directories (BaseDir, ImagesDir, IncomingDir), the port number (ListeningPort) or debugging (Debug=FALSE turns the detailed log lines off), then restart Keldrin.  The log keeps only the most recent 1000 lines.


FOR ADVANCED USERS

Keldrin is self-contained in its directory: the program, its Keldrin.ini and nothing else.  It changes no registry or system settings.  Several receivers may run at the same time on one computer, each started from its own directory with its own Keldrin.ini, using different port numbers and AE titles.


REDUCED PREVIEW FILES

Beside each large image Keldrin writes a reduced ".short" copy for quick viewing. It is made only when the image is wider or higher than MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile (default 512 pixels); WidthOrHeightOfShortFile (default 512 pixels) sets the size of the copy.  A smaller copy opens faster; a larger one keeps more of the original detail.


THE DIRECTORY SCRIPT

The DirectoryStructure line of Keldrin.ini decides in which directories received images are filed.  It names DICOM fields by their tags and uses two characters:
  /   starts a new directory level
  _   joins the next field to the same directory name
The script is read only when Keldrin starts.  A field that is missing from an image gives a directory named "(null)".

Example:
  DirectoryStructure=0x00100020/0x00080060/0x00080050_0x00080020_0x00080030/0x00200011
builds the tree
  PatientID
     Modality
        AccessionNumber_StudyDate_StudyTime
           SeriesNumber
              (the images of that series)

More examples:
  DirectoryStructure=0x00100020/0x0020000D
     one directory per patient, and in it one per study (Study Instance UID)
  DirectoryStructure=0x00100010_0x00100020/0x00080020
     "PatientName_PatientID", and in it one directory per study date
  DirectoryStructure=
     (empty) every file goes into one directory, the image directory itself

Common DICOM fields:
  IMAGE_TYPE                  0x00080008
  STUDY_DATE                  0x00080020
  SERIES_DATE                 0x00080021
  ACQUISITION_DATE            0x00080022
  STUDY_TIME                  0x00080030
  SERIES_TIME                 0x00080031
  ACCESSION_NUMBER            0x00080050
  MODALITY                    0x00080060
  MANUFACTURER                0x00080070
  INSTITUTION_NAME            0x00080080
  REFERRING_PHYSICIAN_NAME    0x00080090
  STATION_NAME                0x00081010
  STUDY_DESCRIPTION           0x00081030
  SERIES_DESCRIPTION          0x0008103E
  PATIENT_NAME                0x00100010
  PATIENT_ID                  0x00100020
  PATIENT_BIRTH_DATE          0x00100030
  PATIENT_SEX                 0x00100040
  BODY_PART_EXAMINED          0x00180015
  STUDY_INSTANCE_UID          0x0020000D
  SERIES_INSTANCE_UID         0x0020000E
  STUDY_ID                    0x00200010
  SERIES_NUMBER               0x00200011


ANONYMIZATION

Tick "Automatically Anonymize Incoming Studies" to anonymize every study that arrives from then on.  Keldrin asks for a project identifier, for example your last name; it is turned into upper case.  Each anonymized study is named with the project identifier, a patient number and a study number separated by underscores, such as SMITH_00001_00002: patient 00001 of project SMITH, study 00002.  Later studies of the same patient keep the same patient number.

The "Automatic Anonymization Fields" tab, shown while automatic anonymization is on, lists the fields that are replaced and the text each one receives; untick a field to leave it as it is.  The "Anonymization Database" tab translates in both directions: enter a medical record number and/or an accession number to find the anonymous identifier, or an anonymous identifier to find the real numbers.

Anonymized studies are filed in their own directory, "AnonymizedDicomImages", apart from the other images.  An image that cannot be anonymized is never filed with its real values: it is put into "NotAnonymized" under the base directory, the log says why, and the sender is told that the image was not stored, so that it can send it again.

Warning: the anonymization database (the file Receiver/xyzzy.kdb under the base directory) is the only record of which anonymous identifier belongs to which patient.  If it is lost, that mapping is lost for good, and new studies of known patients will be given new numbers.  Keep a copy of it in a safe place.  A database file that cannot be read is never overwritten: it is kept beside as xyzzy.kdb.damaged-<date and time>.
)HELP";

}  // namespace

// Static, so the text can be read without creating a dialog. The pointer refers to a string
// literal: it stays valid for the life of the program and must not be freed.
const char* THelpFileForm::helpText() { return kHelpText; }

THelpFileForm::THelpFileForm(QWidget* parent) : QDialog(parent) {
    setObjectName("HelpFileForm");
    setWindowTitle("Help for Keldrin");
    resize(610, 490);
    // Together with the maximum this fixes the height at 490 and lets the width vary from 510 to
    // 610, so the window opens at its largest.
    setMinimumSize(510, 490);
    setMaximumSize(610, 490);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The tag table lines up its columns with spaces, so characters need equal widths. If no
    // family called Monospace is installed, the TypeWriter hint steers Qt to another fixed-pitch
    // font.
    QFont fixed("Monospace");
    fixed.setStyleHint(QFont::TypeWriter);
    text_->setFont(fixed);
    // Plain text keeps the angle brackets around "date and time" near the end visible; as HTML
    // they would be read as a tag.
    text_->setPlainText(kHelpText);
    // Stretch 1 gives the text the height that the button row does not need.
    column->addWidget(text_, 1);

    // Has no parent yet; addLayout below hands it to the column, which then owns it.
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("OKButton");
    ok->setDefault(true);
    // accept() hides the dialog and ends exec(), leaving the widgets in place for the next time.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    column->addLayout(buttons);
}
