// The project identifier dialog: asked when automatic anonymisation is switched on.
#pragma once

#include <QDialog>

class Anonymization;
class QLineEdit;
class QPushButton;

class TConfigAnonymizationPanel : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* kCaption = "Configure Anonymization";

    explicit TConfigAnonymizationPanel(QWidget* parent = nullptr);

    // What "OK" writes the project identifier into (the settings list's ProjectLeader,
    // under the anonymisation's lock); given before the dialog is shown.
    void setAnonymization(Anonymization* anonymization) { anonymization_ = anonymization; }

    QLineEdit* projectIdentifierBox() const { return project_; }
    QPushButton* okButton() const { return ok_; }

  public slots:
    // "OK": ProjectLeader becomes the box's text in upper case; the dialog closes.
    void BProjectLeaderClick();

  private:
    Anonymization* anonymization_ = nullptr;
    QLineEdit* project_ = nullptr;
    QPushButton* ok_ = nullptr;
};
