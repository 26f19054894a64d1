/*
 * Builds a fixed-size modal dialog entirely in its constructor: name, version, picture and
 * description in one column above an OK button. Each widget gets the dialog as parent, so Qt
 * deletes them with it and no pointers need keeping.
 */
#include "about.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "pictures.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutBox");
    setWindowTitle("About Keldrin");
    setFixedSize(438, 598);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(12);

    auto* product = new QLabel("Keldrin", this);
    QFont big = product->font();
    big.setPointSize(26);
    big.setBold(true);
    product->setFont(big);
    product->setAlignment(Qt::AlignHCenter);
    column->addWidget(product);

    auto* version = new QLabel("Version 3.0", this);
    QFont versionFont = version->font();
    versionFont.setPointSize(versionFont.pointSize() + 3);
    version->setFont(versionFont);
    version->setAlignment(Qt::AlignHCenter);
    column->addWidget(version);

    auto* picture = new QLabel(this);
    picture->setPixmap(keldrinPicture(256));
    picture->setAlignment(Qt::AlignCenter);
    // Stretch factor 1 gives the picture the spare height of the fixed 598-pixel box; the other
    // rows have factor 0.
    column->addWidget(picture, 1);

    auto* description = new QLabel(
        "Keldrin simplifies receiving DICOM files from DICOM senders such as MR, CR or CT "
        "scanners and archives, and files them on disk.",
        this);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    column->addWidget(description);

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("OKButton");
    ok->setDefault(true);
    // As the default button, OK also answers the Enter key, and accept() then ends the modal box.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(ok, 0, Qt::AlignHCenter);
}
