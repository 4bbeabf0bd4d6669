#include "shared/ui/QtAlertPresenter.h"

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
    return box;
}

void QtAlertPresenter::present(const Alert& alert) {
    const auto box = makeMessageBox(alert);
    box->exec();
}

}  // namespace qm
