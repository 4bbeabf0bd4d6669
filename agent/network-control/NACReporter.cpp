/*
 * Runs a repeating challenge-and-answer exchange with a list of hosts. One task downloads the
 * list, the main queue stores it and starts a timer, and a firing starts a second task that walks
 * its own copy of the list. For each host the pass sends the opening word, hashes the reply
 * together with the host's keyword and sends the digest back. The generation number ties blocks
 * waiting on the main queue to the run that queued them, and the atomic flag keeps passes from
 * overlapping. A failed download leads to a delayed restart, while a failed host costs only its
 * own exchange.
 */
#include "agent/network-control/NACReporter.h"

#include <chrono>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTime.h"
#include "shared/files/HashUtils.h"

namespace qm {
namespace {

constexpr std::string_view kHttpPrefix = "http://";

// A host that names its own scheme keeps it ("https://" keeps TLS); any
// other is reached over plain HTTP.
std::string withScheme(const std::string& host) {
    if (host.find("://") != std::string::npos) return host;
    return std::string(kHttpPrefix) + host;
}

QMBytes bytesOf(std::string_view text) {
    return QMBytes(text.begin(), text.end());
}

// The reply as UTF-8 text; invalid sequences become U+FFFD.
std::string utf8Text(const QMBytes& bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        // Stays 0 for a byte that cannot start a sequence: a stray continuation byte or a lead
        // above 0xF4.
        std::size_t length = 0;
        // The smallest code point that needs this many bytes. Anything lower is an overlong form:
        // C0 80 decodes to 0, below 0x80, and is refused.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
            length = 4;
            minimum = 0x10000;
        }
        // The length check comes before any continuation byte is read, so a reply that ends in a
        // lone C3 is not read past its end.
        bool valid = length != 0 && i + length <= bytes.size();
        // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. E2 82 AC starts as 2, then becomes 0x82 and then 0x20AC.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Well-formed bytes can still encode no character: overlong forms, values above U+10FFFF
        // and the surrogates D800 to DFFF.
        if (valid && length > 1 && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (valid) {
            text.append(reinterpret_cast<const char*>(&bytes[i]), length);
            i += length;
        } else {
            // Only one byte is given up, so decoding picks up again at the very next one; C0 80
            // therefore yields two replacement characters.
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

// Valid text passes through utf8Text unchanged, and each replacement turns one byte into three, so
// the two are equal only for valid input. A U+FFFD that was already in the reply still counts as
// valid.
bool isValidUtf8(const QMBytes& bytes) {
    return utf8Text(bytes) == std::string(bytes.begin(), bytes.end());
}

}  // namespace

NACReporter::NACReporter(std::shared_ptr<QMNetworkRequest> network, std::shared_ptr<SessionStorage> session,
                         std::shared_ptr<Clock> clock, std::string openingWord, LogSink log)
    : qmNetworkRequest_(std::move(network)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      openingWord_(std::move(openingWord)),
      log_(std::move(log)) {}

// Blocks still waiting on the main queue hold only weak pointers, which no longer lock by now, so
// the generation need not move here.
NACReporter::~NACReporter() {
    if (preAuthTask_) preAuthTask_->cancel();
    if (authRequestTask_) authRequestTask_->cancel();
    // The main run loop keeps a scheduled timer until it is invalidated: a
    // reporter ended without a stop would leave it firing for nobody.
    if (timer_) timer_->invalidate();
}

// The progress flag is left alone: a cancelled pass clears it when it ends, and until then no new
// pass may start. The invalidated timer stays in timer_, so callers must ask isValid and not just
// whether there is one.
void NACReporter::stop() {
    if (!isMainThread())
        log_(OSLogType::error, "NAC Reporter: Internal error. Stop should be called only from main thread.");
    log_(OSLogType::debug, "NAC Reporter: Stopping TimedNACReporter...");
    ++generation_;
    if (preAuthTask_) preAuthTask_->cancel();
    if (authRequestTask_) authRequestTask_->cancel();
    if (timer_) timer_->invalidate();
}

void NACReporter::restart() {
    stop();
    updateAuthorizationHosts();
}

// The server address and registration are read here, before the task starts, and the task gets
// copies. It holds the reporter only weakly, so a download under way does not keep it alive.
void NACReporter::updateAuthorizationHosts() {
    const std::weak_ptr<NACReporter> weak = weak_from_this();
    const auto generation = generation_;
    // A custom API server takes precedence over the regular one.
    const std::string apiServer = session_->customApiServer().value_or(session_->apiServer());
    const auto registration = session_->computerRegisterInfo();
    authRequestTask_ = std::make_unique<CancellableTask<void>>([weak, generation, apiServer, registration,
                                                                network = qmNetworkRequest_, log = log_,
                                                                clock = clock_](const TaskContext& context) {
        try {
            auto hosts = network->sendAuthorizationHostsRequest(apiServer, registration.computerId,
                                                                registration.authKey, context.requestToken());
            // The members hostsDownloaded changes belong to the main thread. The generation is
            // compared there too, so a stop that ran after the answer arrived but before this
            // block still wins.
            DispatchQueue::main().async([weak, generation, hosts = std::move(hosts)]() mutable {
                const auto self = weak.lock();
                if (self && self->generation_ == generation) self->hostsDownloaded(std::move(hosts));
            });
        } catch (const std::exception& error) {
            // The retry is due 5 seconds after the failure, however long the
            // log line takes.
            const auto retryAt =
                DispatchTime::now(*clock) + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(retryDelay));
            log(OSLogType::error,
                std::string("NAC Reporter: Error sending Authorization Hosts request. ") + error.what());
            // A stop cancelled this download: it must not bring the reporter back.
            if (context.isCancelled() || isCancellation(error)) return;
            // A stop may also come during the wait, hence the second generation check. The restart
            // itself moves the generation on, so the new download runs under a new number.
            DispatchQueue::main().asyncAfter(retryAt, [weak, generation] {
                const auto self = weak.lock();
                if (self && self->generation_ == generation) self->restart();
            });
        }
    });
}

void NACReporter::hostsDownloaded(std::vector<QMAuthorizationHosts> hosts) {
    authorizationHosts_ = std::move(hosts);
    // Done once for the whole list, so a pass can use entry.host as it stands, for requests and
    // log lines alike.
    for (auto& entry : authorizationHosts_) entry.host = withScheme(entry.host);
    log_(OSLogType::debug, "NAC Reporter: Scheduling Authorization Hosts reporter timer for 55.0 seconds");
    if (timer_ && timer_->isValid()) {
        log_(OSLogType::error, "NAC Reporter: Internal error. Timer is still valid before starting.");
        // Left running, it would fire beside the new one and nothing could stop it.
        timer_->invalidate();
    }
    const std::weak_ptr<NACReporter> weak = weak_from_this();
    // The run loop holds on to the timer and its block, so the block takes a weak pointer; a
    // strong one would keep the reporter alive through its own timer.
    timer_.emplace(
        reportInterval, true,
        [weak](const RunLoopTimer&) {
            if (const auto self = weak.lock()) self->authorizationHostsTimerFired();
        },
        clock_);
    timer_->setTolerance(reportTolerance);
    timer_->addToMainRunLoop();
}

void NACReporter::authorizationHostsTimerFired() {
    startPreAuthorization();
}

void NACReporter::startPreAuthorization() {
    // Testing and setting are one atomic step, and the flag is up before the task exists, so a
    // firing right after this one already sees it.
    if (isPreAuthorizationInProgress_.exchange(true)) {
        log_(OSLogType::debug, "NAC Reporter: Pre-Authorization is in progress, skip this time.");
        return;
    }
    // A finished pass's task is joined here; a running one cannot be, as the flag says.
    preAuthTask_ = std::make_unique<CancellableTask<void>>(
        [this, hosts = authorizationHosts_](const TaskContext& context) {
            preAuthorizeHosts(hosts, context);
        });
}

// Runs in the task, on a copy of the list, so a download that finishes meanwhile affects only the
// next pass. Both break and continue lead to the last line, where the flag is cleared.
void NACReporter::preAuthorizeHosts(const std::vector<QMAuthorizationHosts>& hosts,
                                    const TaskContext& context) {
    for (const auto& entry : hosts) {
        if (context.isCancelled()) break;
        const QMBytes opening = bytesOf(openingWord_);
        if (opening.empty()) {
            log_(OSLogType::error, "NAC Reporter: Cannot get data for Authorization Host request");
            continue;
        }
        log_(OSLogType::debug, "NAC Reporter: Sending NAC Pre-Authorization Auth to host: " + entry.host);
        QMBytes reply;
        try {
            reply = qmNetworkRequest_->sendNACPreAuthorizationRequest(entry.host, opening,
                                                                      context.requestToken());
        } catch (const std::exception& error) {
            log_(OSLogType::error,
                 std::string("NAC Reporter: Error sending Pre-Authorization. ") + error.what());
            continue;
        }
        // The digest is taken over the decoded text, not the raw reply: an invalid byte is hashed
        // as the three bytes of U+FFFD.
        const std::string challenge = utf8Text(reply);
        if (context.isCancelled()) break;
        // The keyword follows the challenge with nothing between them: "abc" and "k" are hashed as
        // "abck". Only the digest is sent and logged, not the keyword.
        const auto digest = HashUtils::sha256String(challenge + entry.keyword);
        if (!digest) {
            log_(OSLogType::error,
                 "NAC Reporter: Cannot calculate SHA256 for Authorization Host: " + entry.host);
            continue;
        }
        log_(OSLogType::debug, "NAC Reporter: NAC Pre-Authorization auth response: " + challenge +
                                   " with SHA256 data: " + *digest + ")");
        log_(OSLogType::debug, "NAC Reporter: Sending NAC Pre-Authorization SHA256 to host: " + entry.host);
        // The reply to the digest is only logged; neither it nor a failure here changes what
        // happens to the next host.
        try {
            const auto approval = qmNetworkRequest_->sendNACPreAuthorizationRequest(
                entry.host, bytesOf(*digest), context.requestToken());
            log_(OSLogType::debug, "NAC Reporter: NAC Pre-Authorization approve response: " +
                                       (isValidUtf8(approval) ? std::string(approval.begin(), approval.end())
                                                              : std::string("nil")));
        } catch (const std::exception& error) {
            log_(OSLogType::error,
                 std::string("NAC Reporter: Error sending Pre-Authorization. ") + error.what());
        }
    }
    // Cleared last, since the next pass replaces the task object and the flag vouches that this
    // one has nothing left to do.
    isPreAuthorizationInProgress_ = false;
}

}  // namespace qm
