// A person at the screen of a program with windows, for the integration
// runs: a Qt generic plug-in that a test loads into the running program
// (QT_QPA_GENERIC_PLUGINS="qmuserdriver:<folder>", QT_PLUGIN_PATH naming the
// folder that holds "generic/" with this plug-in). Nothing of it ships: the
// program gets no control of its own, and the plug-in reaches it only
// through the environment of whoever starts it.
//
// The folder (writable by the program's user) is the conversation:
// - "events.log": one line for every window shown, appended on the main
//   thread as it is shown: "<µs since the epoch>\tshown\t<type>\t<object
//   name>\t<title>".
// - "command-<n>" (n = 1, 2, … in order, written whole by rename): one
//   command, tab-separated:
//     click TAB <window> TAB <button>   a real mouse click on the button
//     type TAB <window> TAB <field> TAB <text>   key clicks into the field
//     windows                           lists the windows on screen
//   <window> is a visible window's object name or title (empty: any; of
//   several alike, whichever comes first); <button> a button's object name,
//   its text, or the start of its text before " (" (a count-down in it).
// - "answer-<n>" (written whole by rename) answers it: "ok\t<µs before the
//   click or typing>\t<µs after>" or "error\t<why>", then the listing of
//   the windows on screen (one line per window, one indented line per
//   label, button and field with its text).
#include <cxxabi.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileSystemWatcher>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

qint64 microsecondsNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QString typeName(const QObject& object) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : typeid(object).name());
}

// As a person reads it: a no-break space, which keeps a title's last words
// or a name together on a line, reads as the space it is.
QString oneLine(QString text) {
    return text.replace('\n', "\\n").replace('\t', ' ').replace(QChar(QChar::Nbsp), ' ');
}

// Replaced whole, so that a reader never sees half of it.
void writeWhole(const QString& path, const QByteArray& bytes) {
    const QString making = path + ".new";
    QFile file(making);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(bytes);
    file.close();
    QFile::remove(path);
    QFile::rename(making, path);
}

class UserDriver : public QObject {
  public:
    explicit UserDriver(QString folder) : folder_(std::move(folder)) {
        qApp->installEventFilter(this);
        watcher_.addPath(folder_);
        QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { serve(); });
        serve();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow()) {
                QFile log(folder_ + "/events.log");
                if (log.open(QIODevice::WriteOnly | QIODevice::Append))
                    log.write(
                        QString("%1\tshown\t%2\t%3\t%4\n")
                            .arg(microsecondsNow())
                            .arg(typeName(*widget), widget->objectName(), oneLine(widget->windowTitle()))
                            .toUtf8());
            }
        }
        return false;
    }

  private:
    // In no particular order: Qt keeps none among its windows.
    std::vector<QWidget*> windows(const QString& name) const {
        std::vector<QWidget*> found;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() &&
                (name.isEmpty() || window->objectName() == name || window->windowTitle() == name))
                found.push_back(window);
        return found;
    }

    static bool isButton(const QAbstractButton& button, const QString& name) {
        return button.isVisible() && (button.objectName() == name || button.text() == name ||
                                      button.text().startsWith(name + " ("));
    }

    QString listing() const {
        QString text;
        for (QWidget* window : windows({})) {
            text += QString("%1\t%2\t%3\n")
                        .arg(typeName(*window), window->objectName(), oneLine(window->windowTitle()));
            for (QWidget* child : window->findChildren<QWidget*>()) {
                if (!child->isVisible()) continue;
                QString shown;
                if (auto* label = qobject_cast<QLabel*>(child))
                    shown = label->text();
                else if (auto* button = qobject_cast<QAbstractButton*>(child))
                    shown = button->text();
                else if (auto* line = qobject_cast<QLineEdit*>(child))
                    shown = line->text();
                else if (auto* edit = qobject_cast<QPlainTextEdit*>(child))
                    shown = edit->toPlainText();
                else
                    continue;
                text += QString("  %1\t%2\t%3\n").arg(typeName(*child), child->objectName(), oneLine(shown));
            }
        }
        return text;
    }

    // A key click per character; one the test library's key table has no
    // key for (beyond Latin-1) comes as the text of an unnamed key, as an
    // input method hands it over.
    static void type(QWidget* field, const QString& text) {
        for (qsizetype at = 0; at < text.size(); ++at) {
            const bool pair = text[at].isHighSurrogate() && at + 1 < text.size();
            const QString character = text.mid(at, pair ? 2 : 1);
            if (pair) ++at;
            if (character == "\n")
                QTest::keyClick(field, Qt::Key_Return);
            else if (character.size() == 1 && character[0].unicode() < 0x80)
                QTest::keyClick(field, character[0].toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, character, Qt::NoModifier);
        }
    }

    QString run(const QStringList& command) {
        const qint64 before = microsecondsNow();
        if (command.value(0) == "windows") return QString("ok\t%1\t%1\n").arg(before);
        if (command.value(0) == "click" && command.size() == 3) {
            for (QWidget* window : windows(command[1]))
                for (auto* button : window->findChildren<QAbstractButton*>())
                    if (isButton(*button, command[2])) {
                        const qint64 at = microsecondsNow();
                        QTest::mouseClick(button, Qt::LeftButton);
                        return QString("ok\t%1\t%2\n").arg(at).arg(microsecondsNow());
                    }
            return "error\tno button " + command[2] + " in a window " + command[1] + "\n";
        }
        if (command.value(0) == "type" && command.size() == 4) {
            for (QWidget* window : windows(command[1]))
                if (auto* field = window->findChild<QWidget*>(command[2]); field && field->isVisible()) {
                    const qint64 at = microsecondsNow();
                    field->setFocus();
                    type(field, command[3]);
                    return QString("ok\t%1\t%2\n").arg(at).arg(microsecondsNow());
                }
            return "error\tno field " + command[2] + " in a window " + command[1] + "\n";
        }
        return "error\tnot a command: " + command.join(' ') + "\n";
    }

    void serve() {
        for (;;) {
            const QString path = QString("%1/command-%2").arg(folder_).arg(next_);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) return;
            const QString text = QString::fromUtf8(file.readAll());
            file.close();
            QString answer = run(text.split('\t'));
            answer += listing();
            writeWhole(QString("%1/answer-%2").arg(folder_).arg(next_), answer.toUtf8());
            ++next_;
        }
    }

    const QString folder_;
    QFileSystemWatcher watcher_;
    int next_ = 1;
};

}  // namespace

class UserDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "UserDriverPlugin.json")

  public:
    QObject* create(const QString& key, const QString& folder) override {
        if (key != "qmuserdriver" || folder.isEmpty() || !QDir(folder).exists()) return nullptr;
        return new UserDriver(folder);
    }
};

#include "UserDriverPlugin.moc"
