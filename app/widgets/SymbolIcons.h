#pragma once

#include <QIcon>
#include <QString>
#include <QToolButton>

namespace qm::app {

// The toolbar symbols, drawn by the program itself and named as the windows
// ask for them ("chevron.backward.2", "arrow.clockwise", "play.circle", …).
// An unknown name gives an empty icon. Colours: `ink` (the application
// palette's window text when not given), and for the filled symbols white on
// blue.
QIcon symbolIcon(const QString& name);
QIcon symbolIcon(const QString& name, const QColor& ink);

// Whether the name is one the program draws.
bool hasSymbolIcon(const QString& name);

// A tool button that shows a symbol in its own palette's window text: drawn
// anew when the palette changes, so that the symbol stays as readable as the
// texts beside it when the appearance turns dark or light.
class SymbolToolButton : public QToolButton {
  public:
    explicit SymbolToolButton(QWidget* parent = nullptr) : QToolButton(parent) {}

    void setSymbol(const QString& name);
    QString symbol() const { return symbol_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    QString symbol_;
};

}  // namespace qm::app
