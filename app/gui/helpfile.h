// The help window with Keldrin's fixed help text.
#pragma once

#include <QDialog>

class QPlainTextEdit;

class THelpFileForm : public QDialog {
    Q_OBJECT
  public:
    explicit THelpFileForm(QWidget* parent = nullptr);
    QPlainTextEdit* text() const { return text_; }
    static const char* helpText();

  private:
    QPlainTextEdit* text_ = nullptr;
};
