#include "platform/ui/UserNotificationCenter.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"
#include "platform/ui/Screens.h"
#include "platform/ui/WindowStyle.h"
#include "platform/ui/WrappingLabel.h"

namespace qm {

namespace {

constexpr int kBannerWidth = 360;
constexpr int kBannerMargin = 10;  // from the corner of the visible frame
constexpr int kBannerSpacing = 8;  // between two banners

constexpr const char* statusWord(UNAuthorizationStatus status) {
    switch (status) {
        case UNAuthorizationStatus::notDetermined:
            return "notDetermined";
        case UNAuthorizationStatus::denied:
            return "denied";
        case UNAuthorizationStatus::authorized:
            return "authorized";
        case UNAuthorizationStatus::provisional:
            return "provisional";
    }
    return "notDetermined";
}

std::filesystem::path userStatusFile() {
    const passwd* entry = getpwuid(getuid());
    const std::string home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/tmp";
    return systemPath(home + "/.config/quillmark/notification-authorization");
}

ProcessWide<UNUserNotificationCenter>& centerSlot() {
    static ProcessWide<UNUserNotificationCenter> slot(
        [] { return std::make_shared<UNUserNotificationCenter>(userStatusFile()); });
    return slot;
}

constexpr QChar kKeptJoiner(0x2060);
constexpr QChar kKeptBlank(0x00A0);

// Keeps [begin, end) of `text` on one line: its blanks do not break and a
// joiner follows each of its other marks (a slash, a hyphen) but the last.
void keepWhole(QString& text, qsizetype begin, qsizetype end) {
    for (qsizetype at = end - 1; at >= begin; --at) {
        if (text[at] == ' ')
            text[at] = kKeptBlank;
        else if (!text[at].isLetterOrNumber() && at + 1 < end)
            text.insert(at + 1, kKeptJoiner);
    }
}

// A banner's body as shown: a button's name it mentions ("select Request
// Access") and the first segment of each path ("/Users/") are kept whole on
// their line; a reader reads the same words (AlertText::asRead).
QString shownBannerBody(const std::string& body, const std::vector<UNNotificationAction>& actions) {
    QString text = QString::fromStdString(body);
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    for (const auto& action : actions) {
        const QString name = QString::fromStdString(action.title);
        if (name.isEmpty()) continue;
        for (qsizetype at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + name.size()))
            spans.emplace_back(at, at + name.size());
    }
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at] != '/' || (at > 0 && !text[at - 1].isSpace() && text[at - 1] != '\'' &&
                                text[at - 1] != '"' && text[at - 1] != '('))
            continue;
        // Up to the next slash, or the blank or quote after a path of one
        // segment.
        qsizetype end = at + 1;
        while (end < text.size() && text[end] != '/' && !text[end].isSpace() && text[end] != '\'' &&
               text[end] != '"')
            ++end;
        spans.emplace_back(at, end);
        at = end - 1;
    }
    // From the last span to the first, so that what is inserted moves none
    // still to come; spans that overlap are merged.
    std::sort(spans.begin(), spans.end());
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        auto [begin, end] = *it;
        while (std::next(it) != spans.rend() && std::next(it)->second > begin) {
            ++it;
            begin = it->first;
            end = std::max(end, it->second);
        }
        keepWhole(text, begin, end);
    }
    return text;
}

// One banner on screen. The whole of it but its buttons is the body: a click
// there is the default action.
class BannerWindow : public QFrame {
  public:
    BannerWindow(const UNNotificationRequest& request, const std::vector<UNNotificationAction>& actions,
                 std::function<void(const std::string&)> answer)
        : QFrame(nullptr, floatingWindowType() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus),
          answer_(std::move(answer)) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setObjectName("notificationBanner");
        setFrameShape(QFrame::StyledPanel);
        setAutoFillBackground(true);
        setWindowTitle(QString::fromStdString(request.content.title));

        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 10, 8, 12);
        column->setSpacing(6);
        auto* header = new QHBoxLayout;
        auto* title = new QLabel(QString::fromStdString(request.content.title));
        title->setObjectName("title");
        title->setFont(WindowStyle::font(13, QFont::Bold));
        title->setWordWrap(true);
        header->addWidget(title, 1);
        auto* close = new QToolButton;
        close->setObjectName("close");
        close->setText(QString::fromUtf8("\u2715"));
        close->setToolTip("Close");
        close->setAccessibleName("Close");
        close->setAutoRaise(true);
        connect(close, &QToolButton::clicked, this,
                [this] { answer_(UNNotificationDismissActionIdentifier); });
        header->addWidget(close, 0, Qt::AlignTop);
        column->addLayout(header);
        auto* body = new WrappingLabel(shownBannerBody(request.content.body, actions));
        body->setObjectName("body");
        body->setAccessibleName(QString::fromStdString(request.content.body));
        column->addWidget(body);
        if (!actions.empty()) {
            auto* buttons = new QHBoxLayout;
            buttons->setSpacing(6);
            for (const auto& action : actions) {
                auto* button = new QPushButton(QString::fromStdString(action.title));
                button->setObjectName(QString::fromStdString(action.identifier));
                button->setFocusPolicy(Qt::NoFocus);
                connect(button, &QPushButton::clicked, this,
                        [this, identifier = action.identifier] { answer_(identifier); });
                buttons->addWidget(button);
            }
            buttons->addStretch(1);
            column->addLayout(buttons);
        }
        setFixedSize(kBannerWidth, column->totalHeightForWidth(kBannerWidth));
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressed_ = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool click =
            pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        pressed_ = false;
        event->accept();
        if (click) answer_(UNNotificationDefaultActionIdentifier);
    }

  private:
    std::function<void(const std::string&)> answer_;
    bool pressed_ = false;
};

}  // namespace

struct UNUserNotificationCenter::Shown {
    UNNotificationRequest request;
    std::vector<UNNotificationAction> actions;
    std::unique_ptr<QWidget> window;
};

UNUserNotificationCenter::UNUserNotificationCenter(std::filesystem::path statusFile)
    : statusFile_(std::move(statusFile)) {}

UNUserNotificationCenter::~UNUserNotificationCenter() {
    // Banners still here once the application object is gone (it quit
    // without its loop's end) cannot be destroyed any more: a widget's
    // destructor reads what the application tore down. The process is ending.
    if (QCoreApplication::instance() == nullptr)
        for (auto& shown : shown_) (void)shown->window.release();
}

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::current() {
    return centerSlot().get();
}

UNUserNotificationCenter::Scoped::Scoped(std::shared_ptr<UNUserNotificationCenter> center)
    : ProcessWide<UNUserNotificationCenter>::Scoped(centerSlot(), std::move(center)) {}

void UNUserNotificationCenter::setDelegate(UNUserNotificationCenterDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

UNUserNotificationCenterDelegate* UNUserNotificationCenter::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

UNAuthorizationStatus UNUserNotificationCenter::readStatusLocked() const {
    std::ifstream in(statusFile_);
    std::string word;
    if (!(in >> word)) return UNAuthorizationStatus::notDetermined;
    for (auto status : {UNAuthorizationStatus::denied, UNAuthorizationStatus::authorized,
                        UNAuthorizationStatus::provisional})
        if (word == statusWord(status)) return status;
    return UNAuthorizationStatus::notDetermined;
}

void UNUserNotificationCenter::writeStatusLocked(UNAuthorizationStatus status) {
    std::error_code ignored;
    std::filesystem::create_directories(statusFile_.parent_path(), ignored);
    const auto temporary = statusFile_.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << statusWord(status) << '\n';
        if (!out.flush()) throw UNError("Notifications authorization could not be stored.");
    }
    std::error_code error;
    std::filesystem::rename(temporary, statusFile_, error);
    if (error) throw UNError("Notifications authorization could not be stored.");
}

bool UNUserNotificationCenter::requestAuthorization(unsigned options) {
    std::lock_guard lock(mutex_);
    authorizationRequests_.push_back(options);
    switch (readStatusLocked()) {
        case UNAuthorizationStatus::notDetermined:
            writeStatusLocked(UNAuthorizationStatus::authorized);
            return true;
        case UNAuthorizationStatus::denied:
            return false;
        case UNAuthorizationStatus::authorized:
        case UNAuthorizationStatus::provisional:
            return true;
    }
    return false;
}

std::vector<unsigned> UNUserNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizationRequests_;
}

UNNotificationSettings UNUserNotificationCenter::notificationSettings() const {
    std::lock_guard lock(mutex_);
    return {readStatusLocked()};
}

void UNUserNotificationCenter::setAuthorizationStatus(UNAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    writeStatusLocked(status);
}

void UNUserNotificationCenter::setNotificationCategories(std::vector<UNNotificationCategory> categories) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
}

std::vector<UNNotificationCategory> UNUserNotificationCenter::notificationCategories() const {
    std::lock_guard lock(mutex_);
    return categories_;
}

void UNUserNotificationCenter::failNextAdd(std::string errorText) {
    std::lock_guard lock(mutex_);
    failNextAdd_ = std::move(errorText);
}

void UNUserNotificationCenter::add(const UNNotificationRequest& request) {
    {
        std::lock_guard lock(mutex_);
        if (failNextAdd_) {
            const std::string text = std::move(*failNextAdd_);
            failNextAdd_.reset();
            throw UNError(text);
        }
        delivered_.push_back(request);
    }
    DispatchQueue::main().async([weak = weak_from_this(), request] {
        if (auto self = weak.lock()) self->present(request);
    });
}

std::vector<UNNotificationRequest> UNUserNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<UNNotificationSound> UNUserNotificationCenter::soundsPlayed() const {
    std::lock_guard lock(mutex_);
    return sounds_;
}

void UNUserNotificationCenter::present(const UNNotificationRequest& request) {
    unsigned options = UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound;
    UNUserNotificationCenterDelegate* delegate = this->delegate();
    const bool active = QApplication::instance() != nullptr && QApplication::activeWindow() != nullptr;
    if (active && delegate != nullptr) {
        // An answer that never comes presents nothing, as on the platform.
        options = UNNotificationPresentationOptionNone;
        delegate->willPresent(UNNotification{request}, [&options](unsigned answer) { options = answer; });
    }
    if ((options & UNNotificationPresentationOptionSound) && request.content.sound) {
        std::lock_guard lock(mutex_);
        sounds_.push_back(*request.content.sound);
    }
    if (options & (UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList))
        showBanner(request);
}

void UNUserNotificationCenter::showBanner(const UNNotificationRequest& request) {
    // Without a screen nothing is shown; the request stays delivered.
    if (QApplication::instance() == nullptr || !mainScreenVisibleFrame()) return;
    // The banners are the application's widgets and must go before it does;
    // the process-wide centre outlives it, until the statics are destroyed.
    if (!quitWatch_) {
        quitWatch_ = std::make_unique<QObject>();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, quitWatch_.get(),
                         [this] { shown_.clear(); });
    }
    std::vector<UNNotificationAction> actions;
    for (const auto& category : notificationCategories())
        if (category.identifier == request.content.categoryIdentifier) actions = category.actions;
    auto shown = std::make_unique<Shown>();
    shown->request = request;
    shown->actions = actions;
    shown->window = std::make_unique<BannerWindow>(
        request, actions,
        [weak = weak_from_this(), identifier = request.identifier](const std::string& action) {
            // Answered after the click's own handling is over: answering
            // deletes the banner whose button is being clicked.
            DispatchQueue::main().async([weak, identifier, action] {
                if (auto self = weak.lock()) self->respond(identifier, action);
            });
        });
    shown_.insert(shown_.begin(), std::move(shown));
    while (shown_.size() > static_cast<size_t>(maximumBanners)) shown_.pop_back();
    placeBanners();
    shown_.front()->window->show();
    recordShownBanner(request, *shown_.front()->window);
}

void UNUserNotificationCenter::recordShownBanner(const UNNotificationRequest& request, QWidget& window) {
    const auto folder = environmentSetting(kBannerFolderSetting);
    if (!folder || folder->empty()) return;
    const std::filesystem::path path(*folder);
    const int number = ++bannersRecorded_;
    // The picture first: a reader of the list finds each listed banner's
    // picture complete.
    window.grab().save(
        QString::fromStdString((path / ("banner-" + std::to_string(number) + ".png")).string()));
    std::ofstream(path / "banners.log", std::ios::app)
        << request.content.title << '\t' << request.content.body << '\n';
}

void UNUserNotificationCenter::placeBanners() {
    const auto frame = mainScreenVisibleFrame();
    if (!frame) return;
    int top = frame->y() + kBannerMargin;
    for (const auto& shown : shown_) {
        QWidget& window = *shown->window;
        window.move(frame->x() + frame->width() - window.width() - kBannerMargin, top);
        top += window.height() + kBannerSpacing;
    }
}

std::vector<UNUserNotificationCenter::Banner> UNUserNotificationCenter::banners() const {
    std::vector<Banner> result;
    for (const auto& shown : shown_) result.push_back({shown->request, shown->actions, shown->window.get()});
    return result;
}

void UNUserNotificationCenter::withdraw(const std::string& identifier) {
    const auto found = std::find_if(shown_.begin(), shown_.end(), [&](const auto& shown) {
        return shown->request.identifier == identifier;
    });
    if (found == shown_.end()) return;
    shown_.erase(found);
    placeBanners();
}

void UNUserNotificationCenter::respond(const std::string& identifier, const std::string& actionIdentifier) {
    const auto found = std::find_if(shown_.begin(), shown_.end(), [&](const auto& shown) {
        return shown->request.identifier == identifier;
    });
    if (found == shown_.end()) return;
    UNNotificationResponse response{UNNotification{(*found)->request}, actionIdentifier};
    withdraw(identifier);
    if (UNUserNotificationCenterDelegate* delegate = this->delegate()) delegate->didReceive(response, [] {});
}

}  // namespace qm
