#include "shared/ui/QtAlertPresenter.h"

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
    // then wraps into that narrow column. A minimum width is kept whatever
    // size policy the box gives its labels as it lays itself out.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto* label = box.findChild<QLabel*>(QLatin1String(name))) label->setMinimumWidth(textWidth);
}

void QtAlertPresenter::present(const Alert& alert) {
    const auto box = makeMessageBox(alert);
    box->exec();
}

}  // namespace qm
