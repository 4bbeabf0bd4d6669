#include "shared/ui/QtAlertPresenter.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace qm {

std::unique_ptr<QMessageBox> QtAlertPresenter::makeMessageBox(const Alert& alert) {
    auto box = std::make_unique<QMessageBox>();
    switch (alert.style) {
        case AlertStyle::critical:
            box->setIcon(QMessageBox::Critical);
            break;
        case AlertStyle::informational:
            box->setIcon(QMessageBox::Information);
            break;
        case AlertStyle::warning:
            box->setIcon(QMessageBox::Warning);
            break;
    }
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    box->setTextFormat(Qt::PlainText);
    QPushButton* ok = box->addButton("OK", QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(Qt::ApplicationModal);
    setTextWidth(*box);
    return box;
}

void QtAlertPresenter::setTextWidth(QMessageBox& box) {
    // The box sizes itself to its title's one line, and the informative text
    // then wraps into that narrow column. A minimum for the texts' column
    // leaves each label its own: a title a little longer still fits whole.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* title = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const int index = grid != nullptr && title != nullptr ? grid->indexOf(title) : -1;
    if (index < 0) return;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->setColumnMinimumWidth(column, textWidth);
}

void QtAlertPresenter::present(const Alert& alert) {
    const auto box = makeMessageBox(alert);
    box->exec();
}

}  // namespace qm
