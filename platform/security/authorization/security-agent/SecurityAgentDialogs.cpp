/*
 * Builds the Qt dialogs in which a user fills in a plug-in's view or an administrator's name and
 * password. Both start as an empty fixed-width dialog with one vertical column, get their widgets
 * from top to bottom, and end with the OK and Cancel buttons. Qt's parent links own the widgets,
 * so the line edit pointers handed out with a plug-in's dialog are valid only as long as that
 * dialog.
 */
#include "platform/security/authorization/security-agent/SecurityAgentDialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "platform/ui/WrappingLabel.h"

namespace qm::securityagent {

namespace {

// Wide enough for a name and a password; a longer prompt wraps.
constexpr int kDialogWidth = 360;

// Only a label contributes its text. A field is reported by its kind alone, so neither a proposed
// nor a typed value gets into the list.
std::string controlText(const NSControl& control) {
    switch (control.kind()) {
        case NSControl::Kind::label:
            return "label:" + control.stringValue;
        case NSControl::Kind::textField:
            return "textField";
        case NSControl::Kind::secureTextField:
            return "secureTextField";
    }
    return {};
}

// The layout is parented to the dialog, so the pointer put into column must not outlive the
// returned dialog.
std::unique_ptr<QDialog> emptyDialog(QVBoxLayout*& column) {
    auto dialog = std::make_unique<QDialog>();
    dialog->setWindowTitle(kDialogTitle);
    dialog->setFixedWidth(kDialogWidth);
    column = new QVBoxLayout(dialog.get());
    return dialog;
}

void addButtons(QDialog& dialog, QVBoxLayout& column) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column.addWidget(buttons);
}

// Adding the edit to a layout installed on a dialog makes it that dialog's child, which is why the
// plain new needs no matching delete.
QLineEdit* addField(QVBoxLayout& column, bool secure, const std::string& text = {}) {
    auto* edit = new QLineEdit(QString::fromStdString(text));
    if (secure) edit->setEchoMode(QLineEdit::Password);
    column.addWidget(edit);
    return edit;
}

}  // namespace

PluginViewDialog makePluginViewDialog(const NSView* layout) {
    PluginViewDialog made;
    QVBoxLayout* column = nullptr;
    made.dialog = emptyDialog(column);
    // A null layout becomes an empty list, which leaves a dialog with just its buttons.
    for (const auto& control : layout ? layout->subviews : std::vector<std::shared_ptr<NSControl>>{}) {
        if (!control) continue;
        made.controls.push_back(controlText(*control));
        if (control->kind() == NSControl::Kind::label) {
            column->addWidget(new WrappingLabel(QString::fromStdString(control->stringValue)));
            continue;
        }
        // Labels and null entries never get here, so positions in fields count line edits and not
        // subviews.
        made.fields.emplace_back(
            control,
            addField(*column, control->kind() == NSControl::Kind::secureTextField, control->stringValue));
    }
    addButtons(*made.dialog, *column);
    return made;
}

std::unique_ptr<QDialog> makeCredentialsDialog(const std::string& right) {
    QVBoxLayout* column = nullptr;
    auto dialog = emptyDialog(column);
    column->addWidget(new WrappingLabel(
        QString::fromStdString("Enter an administrator's name and password to allow " + right + ".")));
    column->addWidget(new QLabel("User Name:"));
    // The name field must be added before the password field: whoever collects the texts tells the
    // two apart by their order.
    addField(*column, false);
    column->addWidget(new QLabel("Password:"));
    addField(*column, true);
    addButtons(*dialog, *column);
    return dialog;
}

}  // namespace qm::securityagent
