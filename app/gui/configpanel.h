// The Configure box: the three values a sending device needs, and a printout of them.
#pragma once

#include <QDialog>
#include <QString>
#include <string>
#include <vector>

class QLabel;
class QPainter;
class QPrinter;

class TConfigureBox : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* kCaption = "Configure Keldrin";

    // One text of the printout: its left edge and top in printer units.
    struct PrintLine {
        int x;
        int y;
        QString text;
    };

    explicit TConfigureBox(QWidget* parent = nullptr);

    // Copies the AE title, IP address and port, in this order, into the value labels.
    void SetConnectionSummary(const std::vector<std::string>& summary);

    QLabel* aeTitleValue() const { return aeValue_; }
    QLabel* ipAddressValue() const { return ipValue_; }
    QLabel* portValue() const { return portValue_; }
    // Number of print jobs started from this box.
    int printJobs() const { return printJobs_; }

    // The printout for a line pitch, with the texts the value labels show.
    std::vector<PrintLine> printLines(int pitch) const;
    // Draws the printout with the painter's device in printer units (12-point font).
    void paintPrintout(QPainter& painter) const;
    // Runs one print job on an already chosen printer; false when the job was refused.
    bool printTo(QPrinter& printer);

  public slots:
    void PrintButtonClick();

  private:
    QLabel* aeValue_ = nullptr;
    QLabel* ipValue_ = nullptr;
    QLabel* portValue_ = nullptr;
    int printJobs_ = 0;
};
