#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/models/NotificationFileInfo.h"
#include "ui-agent/AccessType.h"
#include "ui-agent/RequestAccessContent.h"
#include "ui-agent/RequestAccessContentDataModel.h"

class QWidget;

namespace qm::uiagent {

// What a sent request leads to; the hub implements it.
class RequestAccessWindowDelegate {
  public:
    virtual ~RequestAccessWindowDelegate() = default;
    virtual void sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                                   const std::string& message, bool attachFileCopy) = 0;
    virtual void doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) = 0;
};

// The one request-access window of the process, made hidden at start-up and
// reused for every request: a floating, fixed-size window with only a close
// button and no title, holding the request-access form. Its close button
// only hides it. Main thread.
class RequestAccessWindow : public RequestAccessDelegate {
  public:
    static constexpr int buttonsWidth = 160;

    RequestAccessWindow();
    ~RequestAccessWindow() override;
    RequestAccessWindow(const RequestAccessWindow&) = delete;
    RequestAccessWindow& operator=(const RequestAccessWindow&) = delete;

    void setDelegate(std::weak_ptr<RequestAccessWindowDelegate> delegate) { delegate_ = std::move(delegate); }

    // Fills the form for the item (the e-mail address last sent, from the
    // session's settings) and brings the window to the front, centred.
    void show(const NotificationFileInfo& fileInfo, AccessType accessType);
    void sendRequest() override;
    // Forgets the item, empties the form and hides the window.
    void close() override;

    QWidget& window() const { return *window_; }
    RequestAccessContentDataModel& data() { return data_; }
    RequestAccessContent& content() const { return *content_; }
    const std::optional<NotificationFileInfo>& currentFileInfo() const { return currentFileInfo_; }

  private:
    std::unique_ptr<QWidget> window_;
    RequestAccessContentDataModel data_;
    RequestAccessContent* content_ = nullptr;  // owned by the window
    std::weak_ptr<RequestAccessWindowDelegate> delegate_;
    std::optional<NotificationFileInfo> currentFileInfo_;
    // Tells a close queued after a send whether the window is still there.
    std::shared_ptr<RequestAccessWindow*> self_;
};

}  // namespace qm::uiagent
