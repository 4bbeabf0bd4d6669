#include "shared/ui/QtAlertPresenter.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <utility>
#include <vector>

#include "platform/ui/AlertText.h"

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
    // then wraps into that narrow column, leaving a last word alone or a path
    // broken at its slash. The texts are set as an alert sets them instead,
    // in a column as wide as their longest sentence within the usual width.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* title = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    const int index = grid != nullptr && title != nullptr ? grid->indexOf(title) : -1;
    if (index < 0) return;
    std::vector<std::pair<QString, QFont>> texts;
    for (QLabel* label : {title, informative}) {
        if (label == nullptr || label->text().isEmpty()) continue;
        // A screen reader reads the words; the joiners and breaks only set them.
        label->setAccessibleName(AlertText::asRead(label->text()));
        label->setText(AlertText::shown(label->text(), label->font()));
        texts.emplace_back(label->text(), label->font());
    }
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->setColumnMinimumWidth(column, AlertText::columnWidth(texts));
}

void QtAlertPresenter::present(const Alert& alert) {
    const auto box = makeMessageBox(alert);
    box->exec();
}

}  // namespace qm
