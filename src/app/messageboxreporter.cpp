#include "app/messageboxreporter.h"

#include <QMessageBox>

namespace zavrix {

void MessageBoxReporter::present(const ErrorReport& report) {
    // Report lines are separated by a carriage return alone; the label needs a line feed to
    // break them.
    QString shown = report.text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QMessageBox box(QMessageBox::NoIcon, report.title, shown, QMessageBox::Ok, m_parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace zavrix
