/*
 * Carries requests, replies and errors between two processes over a channel and accounts for each
 * outgoing message until it is answered or failed. A call goes from the proxy to send, is entered
 * in the pending table under a fresh id and leaves through the channel; a returning frame is
 * matched by that id. Incoming requests are checked against the exported interface before the
 * exported object sees them. Frames arrive on the channel's workers, while reply, error and
 * invalidation handlers run as blocks on the connection's queue. One mutex guards the state, the
 * tables and the handlers. Interfaces should be set before activation, because the reader's limits
 * are computed when reading starts.
 */
#include "platform/xpc/XPCConnection.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"

namespace qm {

namespace xpc_detail {

namespace {
// False both when no frame could be made and when the channel did not take it, so a caller cannot
// tell the two apart.
bool sendBody(XPCChannel& channel, const nlohmann::json& body) {
    auto bytes = xpc_wire::frameBytes(body, 0);
    return bytes && channel.send(std::move(*bytes), {});
}
}  // namespace

// Shared by the copies of one message's reply. Whoever turns answered from false to true owns the
// single answer. The channel is held weakly, so a reply kept for long by the exported object does
// not keep the socket open.
struct ReplyState {
    ReplyState(std::weak_ptr<XPCChannel> c, std::uint64_t i, std::vector<XPCType> types)
        : channel(std::move(c)), id(i), replyTypes(std::move(types)) {}
    ~ReplyState() {
        if (!answered.exchange(true)) sendError(XPCError::Code::replyDropped);
    }
    // Does not look at answered: a caller must have set it already, or the destructor would send a
    // second answer for the same id.
    void sendError(XPCError::Code code) const {
        if (auto live = channel.lock()) sendBody(*live, {{"r", id}, {"e", static_cast<int>(code)}});
    }

    std::weak_ptr<XPCChannel> channel;
    std::uint64_t id;
    // Empty until the method is known; handleMessage fills it before the reply is handed out, so
    // later readers need no lock.
    std::vector<XPCType> replyTypes;
    // Atomic because copies of the reply may be called or released on different threads.
    std::atomic<bool> answered{false};
};

}  // namespace xpc_detail

using xpc_detail::ReplyState;

namespace {

const char* const connectionQueueLabel = "com.quillmark.xpc.connection";

// Set only around the exported object's invoke, so a thread of the queue that runs other blocks
// reports no connection.
thread_local XPCConnection* currentConnection = nullptr;

// What the connection's reader takes: the largest message of what it
// exports and the largest reply of what it calls.
xpc_wire::FrameLimits frameLimits(const std::optional<XPCInterface>& exported,
                                  const std::optional<XPCInterface>& remote) {
    // With no interface at all the channel's default limits stay in force.
    if (!exported && !remote) return {};
    // Starting from zero rather than the defaults lets the interfaces alone decide. With an
    // exported message bound of 4096 and a remote reply bound of 1024, the frame limit becomes
    // 4096.
    xpc_wire::FrameLimits limits{0, 0};
    if (exported) {
        limits.frameSize = std::max(limits.frameSize, exported->bounds().message);
        limits.depth = std::max(limits.depth, exported->bounds().depth);
    }
    if (remote) {
        limits.frameSize = std::max(limits.frameSize, remote->bounds().reply);
        limits.depth = std::max(limits.depth, remote->bounds().depth);
    }
    return limits;
}

// Checks the range before the cast, since the number comes from the peer: -1 or a value above
// notActivated gives none, and handleReply then reports invalidMessage.
std::optional<XPCError::Code> errorCode(const nlohmann::json& json) {
    if (!json.is_number_integer()) return std::nullopt;
    const auto value = json.get<std::int64_t>();
    if (value < 0 || value > static_cast<std::int64_t>(XPCError::Code::notActivated)) return std::nullopt;
    return static_cast<XPCError::Code>(value);
}

// Accepts only what the parser stored as unsigned, so -1, 1.5 and the string "1" all give none.
std::optional<std::uint64_t> messageId(const nlohmann::json& json) {
    if (!json.is_number_unsigned()) return std::nullopt;
    return json.get<std::uint64_t>();
}

}  // namespace

void XPCReply::operator()(std::vector<XPCValue> values) const {
    // The exchange both tests and claims the answer, so of two threads calling at once only one
    // goes on. The claim also holds when the values turn out not to fit: a second call with better
    // values does nothing.
    if (!state_ || state_->answered.exchange(true)) return;
    if (!XPCInterface::matches(state_->replyTypes, values)) {
        state_->sendError(XPCError::Code::invalidMessage);
        return;
    }
    const auto channel = state_->channel.lock();
    if (!channel) return;
    std::vector<int> descriptors;
    const auto bytes = xpc_wire::replyFrame(state_->id, values, descriptors);
    if (!bytes) {
        state_->sendError(XPCError::Code::invalidMessage);
        return;
    }
    channel->send(std::move(*bytes), descriptors);
}

bool XPCRemoteProxy::conformsTo(const std::string& protocolName) const {
    const auto interface = connection_->remoteObjectInterface();
    return interface && interface->protocolName() == protocolName;
}

void XPCRemoteProxy::send(const std::string& selector, std::vector<XPCValue> arguments,
                          XPCReplyHandler reply) const {
    connection_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

XPCConnection::XPCConnection(Kind kind, std::string serviceName, XPCListenerEndpoint endpoint, XPCPeer peer,
                             DropReport dropReport)
    : kind_(kind),
      serviceName_(std::move(serviceName)),
      endpoint_(std::move(endpoint)),
      queue_(connectionQueueLabel),
      peer_(std::move(peer)),
      dropReport_(std::move(dropReport)) {}

std::shared_ptr<XPCConnection> XPCConnection::current() {
    // A raw pointer is enough here because the block that set it holds a strong reference for as
    // long as invoke runs.
    return currentConnection ? currentConnection->shared_from_this() : nullptr;
}

XPCConnection::~XPCConnection() = default;

std::shared_ptr<XPCConnection> XPCConnection::toMachService(std::string serviceName) {
    // Built with new because the constructor is private, out of reach of make_shared.
    return std::shared_ptr<XPCConnection>(new XPCConnection(Kind::machService, std::move(serviceName), {}));
}

std::shared_ptr<XPCConnection> XPCConnection::toEndpoint(XPCListenerEndpoint endpoint) {
    return std::shared_ptr<XPCConnection>(new XPCConnection(Kind::endpoint, {}, std::move(endpoint)));
}

std::shared_ptr<XPCConnection> XPCConnection::accepted(std::shared_ptr<XPCChannel> channel, XPCPeer peer,
                                                       bool checksEverySender, DropReport dropReport) {
    auto connection = std::shared_ptr<XPCConnection>(
        new XPCConnection(Kind::accepted, {}, {}, std::move(peer), std::move(dropReport)));
    // Written without the lock: no other thread knows the connection yet.
    connection->checksEverySender_ = checksEverySender;
    connection->channel_ = std::move(channel);
    return connection;
}

void XPCConnection::setExportedInterface(XPCInterface interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}

void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    std::lock_guard lock(mutex_);
    // Once invalidated, the object is not stored, because the step that releases it may already
    // have run and an object that refers back to the connection would keep both alive.
    if (state_ != State::invalidated) exportedObject_ = std::move(object);
}

void XPCConnection::setRemoteObjectInterface(XPCInterface interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(interface);
}

std::optional<XPCInterface> XPCConnection::remoteObjectInterface() const {
    std::lock_guard lock(mutex_);
    return remoteInterface_;
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // After delivery nothing would run or release a new handler, so it is let go at once.
    if (!invalidationDelivered_) invalidationHandler_ = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!invalidationDelivered_) interruptionHandler_ = std::move(handler);
}

bool XPCConnection::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return state_ == State::invalidated;
}

XPCRemoteProxy XPCConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) {
    return XPCRemoteProxy(shared_from_this(), std::move(handler));
}

void XPCConnection::activate() {
    std::unique_lock lock(mutex_);
    // Also makes activation after invalidate or refuse a no-op.
    if (state_ != State::configured) return;
    // An accepted connection already has its channel. For the others a failed first connect is
    // final, even to a named service that is merely not up yet; messages are held for a service
    // only after an earlier connection to it was interrupted.
    if (kind_ != Kind::accepted && !connectLocked()) {
        state_ = State::invalidated;
        finishInvalidationLocked(lock);
        return;
    }
    state_ = State::connected;
    startReadingLocked();
}

void XPCConnection::invalidate() {
    std::unique_lock lock(mutex_);
    if (state_ == State::invalidated) return;
    // Only a connected channel has a reader that will report the end. In the other states nobody
    // else would finish the invalidation, so it is done here.
    const bool reading = state_ == State::connected;
    state_ = State::invalidated;
    if (reading) {
        // The reader sees the end and finishes the invalidation, without
        // reading what the peer still sent.
        channel_->drop(XPCChannelEnd::closed, {});
        return;
    }
    channel_.reset();
    finishInvalidationLocked(lock);
}

void XPCConnection::refuse() {
    std::unique_lock lock(mutex_);
    if (state_ != State::configured) return;
    // The peer's handleFrame answers this frame with false, which ends its channel as refused.
    // That ending is what stops a named-service connection from treating the loss as an
    // interruption and connecting again.
    if (channel_) xpc_detail::sendBody(*channel_, {{"q", 1}});
    state_ = State::invalidated;
    channel_.reset();
    finishInvalidationLocked(lock);
}

bool XPCConnection::connectLocked() {
    if (kind_ == Kind::endpoint) {
        if (!endpoint_) return false;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        UniqueFd mine(pair[0]);
        // The local copy of the listener's end must go when this function returns; while it stayed
        // open, this side would not see the end of the stream after the listener closed its own.
        const UniqueFd theirs(pair[1]);
        // Every byte either end sends carries its sender, also what is sent
        // before the listener takes its end.
        const int one = 1;
        setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
        setsockopt(theirs.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
        if (!xpc_wire::sendDescriptor(endpoint_.descriptor(), theirs.get())) return false;
        channel_ = std::make_shared<XPCChannel>(std::move(mine));
        return true;
    }
    const auto path = xpcServiceSocketPath(serviceName_);
    sockaddr_un address{};
    // The path needs room for its terminating zero. With a 108-byte sun_path, 107 characters fit
    // and 108 are refused, which keeps the memcpy below within the array.
    if (!path || path->size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Cleared before the attempt, so that a failure to create the socket is not taken for a
    // service that is still starting.
    serviceNotAccepting_ = false;
    if (!socket) return false;
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A socket left by a program that ended, or none while its next run
        // makes it anew.
        serviceNotAccepting_ = errno == ECONNREFUSED || errno == ENOENT;
        return false;
    }
    const int one = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    channel_ = std::make_shared<XPCChannel>(std::move(socket));
    return true;
}

void XPCConnection::startReadingLocked() {
    // The channel keeps the connection alive while its socket is open.
    const std::weak_ptr<XPCChannel> weakChannel = channel_;
    const pid_t sender = checksEverySender_ ? peer_.credentials.pid : 0;
    // The handlers hold the connection strongly but the channel weakly: a strong channel reference
    // inside its own handlers would be a cycle. The channel lets the handlers go once the end was
    // reported, and that is what finally frees a connection nobody else holds.
    channel_->start(
        frameLimits(exportedInterface_, remoteInterface_), sender,
        [self = shared_from_this(), weakChannel](xpc_wire::Frame& frame) {
            const auto channel = weakChannel.lock();
            return channel && self->handleFrame(channel, frame);
        },
        [self = shared_from_this(), weakChannel](XPCChannelEnd end, const std::string& why) {
            if (const auto channel = weakChannel.lock()) self->channelEnded(channel, end, why);
        });
}

bool XPCConnection::handleFrame(const std::shared_ptr<XPCChannel>& channel, xpc_wire::Frame& frame) {
    const auto& body = frame.body;
    if (body.contains("m")) {
        // A process that started another program since it was accepted is
        // no longer the peer that was judged.
        if (checksEverySender_) {
            if (const auto change = peer_.changeSinceAccept(); !change.empty()) {
                channel->drop(XPCChannelEnd::dropped, change);
                // True although the peer is being dropped: false would end the channel as refused
                // instead of with the reason just given.
                return true;
            }
        }
        handleMessage(channel, frame);
        return true;
    }
    if (body.contains("r")) {
        handleReply(frame);
        return true;
    }
    // A frame with none of the known keys is ignored and reading goes on.
    return !body.contains("q");
}

void XPCConnection::handleMessage(const std::shared_ptr<XPCChannel>& channel, xpc_wire::Frame& frame) {
    const auto id = messageId(frame.body["m"]);
    // Without a usable id there is nothing to address an answer to, so the message is ignored.
    if (!id) return;
    // Made before the checks, so that each later way out answers the caller: an explicit error
    // where one is sent, otherwise replyDropped from the destructor.
    auto reply = std::make_shared<ReplyState>(channel, *id, std::vector<XPCType>{});
    const auto selector = frame.body.find("s");
    const auto arguments = frame.body.find("a");
    if (selector == frame.body.end() || !selector->is_string() ||
        (arguments == frame.body.end() && !frame.values)) {
        // Claimed first, so that the destructor does not add replyDropped to the error sent next.
        reply->answered = true;
        reply->sendError(XPCError::Code::invalidMessage);
        return;
    }
    auto values =
        frame.values ? std::move(frame.values) : xpc_wire::decodeValues(*arguments, frame.descriptors);

    std::shared_ptr<XPCExportedObject> object;
    const XPCMethod* method = nullptr;
    std::optional<XPCInterface> interface;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::invalidated) return;  // the dropped reply tells the caller
        object = exportedObject_;
        // Copied so that the lookup and the type check run without the lock; the method pointer
        // points into this copy and is valid only until the function returns.
        interface = exportedInterface_;
    }
    if (interface) method = interface->method(selector->get_ref<const std::string&>());
    if (!object || !method || !values || !XPCInterface::matches(method->arguments, *values)) {
        reply->answered = true;
        reply->sendError(XPCError::Code::invalidMessage);
        return;
    }
    // Must precede the block below, since the reply is checked against these types as soon as the
    // exported object calls it.
    reply->replyTypes = method->reply;
    // The block copies the method, whose interface dies with this function, and holds the object
    // it found now: replacing the exported object later affects only messages that arrive
    // afterwards.
    queue_.async([self = shared_from_this(), object, method = *method,
                  arguments = XPCArguments(std::move(*values)), reply = XPCReply(std::move(reply))] {
        currentConnection = self.get();
        object->invoke(method, arguments, reply);
        currentConnection = nullptr;
    });
}

void XPCConnection::handleReply(xpc_wire::Frame& frame) {
    const auto id = messageId(frame.body["r"]);
    if (!id) return;
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        const auto found = pending_.find(*id);
        // An id already answered, failed by an interruption or never issued is ignored. Taking the
        // entry out under the lock is what lets only one of the reply and error handlers run.
        if (found == pending_.end()) return;
        pending = std::move(found->second);
        pending_.erase(found);
    }
    if (const auto error = frame.body.find("e"); error != frame.body.end()) {
        postError(std::move(pending.error), errorCode(*error).value_or(XPCError::Code::invalidMessage));
        return;
    }
    const auto arguments = frame.body.find("a");
    auto values = frame.values                    ? std::move(frame.values)
                  : arguments == frame.body.end() ? std::nullopt
                                                  : xpc_wire::decodeValues(*arguments, frame.descriptors);
    // A reply with neither decoded values nor an "a" entry ends here too, as does one that does
    // not fit the method.
    if (!values || (pending.method && !XPCInterface::matches(pending.method->reply, *values))) {
        postError(std::move(pending.error), XPCError::Code::invalidMessage);
        return;
    }
    // A call made without a reply handler still reports errors above; only its success is silent.
    if (!pending.reply) return;
    queue_.async([reply = std::move(pending.reply), arguments = XPCArguments(std::move(*values))] {
        reply(arguments);
    });
}

void XPCConnection::channelEnded(const std::shared_ptr<XPCChannel>& channel, XPCChannelEnd end,
                                 const std::string& why) {
    // Reported before the lock is taken, so the listener's callback may use the connection without
    // deadlock.
    if ((end == XPCChannelEnd::dropped || end == XPCChannelEnd::stalled) && dropReport_)
        dropReport_(peer_.credentials, why);
    std::unique_lock lock(mutex_);
    // Only the end of the channel in use may change the state; the end of any other must not tear
    // down its successor.
    if (channel_ != channel) return;
    channel_.reset();
    // A peer that stopped reading is dropped as an interruption: the next
    // message connects again, where the kind of connection allows it.
    const bool interrupted = (kind_ == Kind::machService && end != XPCChannelEnd::refused) ||
                             (kind_ == Kind::endpoint && end == XPCChannelEnd::stalled);
    // A named service that closes leads to disconnected and may be connected again; an endpoint
    // whose peer closes is invalidated, and an accepted connection is invalidated by each kind of
    // end. After invalidate the state is already set, so this branch is skipped and the
    // invalidation is finished below.
    if (state_ != State::invalidated && interrupted) {
        state_ = State::disconnected;
        failPendingLocked(XPCError::Code::interrupted);
        // Queued after the pending errors, so on the serial queue those run first. The handler is
        // read when the block runs, so one set in the meantime is used, and it is called outside
        // the lock so that it may call back into the connection.
        queue_.async([self = shared_from_this()] {
            std::function<void()> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->interruptionHandler_;
            }
            if (handler) handler();
        });
        return;
    }
    state_ = State::invalidated;
    finishInvalidationLocked(lock);
}

void XPCConnection::finishInvalidationLocked(std::unique_lock<std::mutex>&) {
    // Several paths lead here; the flag lets the first one deliver and makes the rest harmless.
    if (invalidationDelivered_) return;
    invalidationDelivered_ = true;
    failPendingLocked(XPCError::Code::invalidated);
    // What the handlers and the exported object hold goes with the block, on
    // the queue, never under the lock.
    queue_.async([handler = std::move(invalidationHandler_), interruption = std::move(interruptionHandler_),
                  object = std::move(exportedObject_)] {
        if (handler) handler();
    });
    // A moved-from std::function has an unspecified value, so both are emptied explicitly.
    invalidationHandler_ = nullptr;
    interruptionHandler_ = nullptr;
}

// Fails sent messages and held ones alike. Handlers are only queued here, which is why this may
// run under the lock.
void XPCConnection::failPendingLocked(XPCError::Code code) {
    for (auto& [id, pending] : pending_) postError(std::move(pending.error), code);
    pending_.clear();
    failHeldLocked(code);
}

void XPCConnection::postError(XPCErrorHandler handler, XPCError::Code code) const {
    // A proxy may have been made without an error handler; the failure then goes unreported.
    if (!handler) return;
    queue_.async([handler = std::move(handler), code] { handler(XPCError(code)); });
}

void XPCConnection::send(const std::string& selector, std::vector<XPCValue> arguments, XPCReplyHandler reply,
                         XPCErrorHandler error) {
    // The values, the bulk of the frame, are written before the lock.
    xpc_wire::MessageFrame frame(arguments);

    std::unique_lock lock(mutex_);
    // Invalidated is tested first, so a connection ended before activation reports invalidated and
    // not notActivated.
    if (state_ == State::invalidated) return postError(std::move(error), XPCError::Code::invalidated);
    if (state_ == State::configured) return postError(std::move(error), XPCError::Code::notActivated);
    const XPCMethod* method = remoteInterface_ ? remoteInterface_->method(selector) : nullptr;
    if (!method || !XPCInterface::matches(method->arguments, arguments))
        return postError(std::move(error), XPCError::Code::invalidMessage);
    // A non-empty held_ sends the message to the wait even when connected: retryHeld lets the lock
    // go between sends, and a new message must not pass those still held.
    if (state_ == State::disconnected || !held_.empty()) {
        // Behind messages already waiting, in the order they were sent.
        if (held_.empty() && connectLocked()) {
            state_ = State::connected;
            startReadingLocked();
        } else {
            // The first message is held only if the service's socket was not accepting; any other
            // connect failure is reported at once. Messages that find others already held join
            // them without a connect attempt of their own.
            if (held_.empty() && !serviceNotAccepting_)
                return postError(std::move(error), XPCError::Code::interrupted);
            // Keeps the arguments and a copy of the method rather than the frame made above, which
            // is discarded. retryHeld builds a new frame, and a later change of the remote
            // interface does not affect the message.
            held_.push_back({selector, std::move(arguments), *method, std::move(reply), std::move(error),
                             std::chrono::steady_clock::now() + serviceStartBound});
            armRetryLocked();
            return;
        }
    }
    sendFrameLocked(lock, std::move(frame), selector, *method, std::move(reply), std::move(error));
}

void XPCConnection::sendFrameLocked(std::unique_lock<std::mutex>& lock, xpc_wire::MessageFrame frame,
                                    const std::string& selector, const XPCMethod& method,
                                    XPCReplyHandler reply, XPCErrorHandler error) {
    // Ids keep counting across reconnects, so a new message cannot share an id with one from an
    // earlier channel.
    const std::uint64_t id = nextMessageId_++;
    // Taken before finish, which consumes the frame.
    const std::vector<int> descriptors = frame.descriptors();
    auto bytes = std::move(frame).finish(selector, id);
    if (!bytes) {
        lock.unlock();
        return postError(std::move(error), XPCError::Code::invalidMessage);
    }
    // Entered before the bytes leave: a fast peer's reply can reach handleReply on another thread
    // before send returns, and would be ignored if its id were unknown.
    pending_.emplace(id, Pending{method, std::move(reply), std::move(error)});
    // Once the lock is let go, channelEnded may reset channel_; this copy keeps the channel valid
    // through the send.
    const auto channel = channel_;
    lock.unlock();

    // A socket that refuses the frame has lost its peer; its reader ends the
    // channel and fails the message with the rest. The send never waits.
    if (!channel->send(std::move(*bytes), descriptors)) channel->shutdown();
}

void XPCConnection::armRetryLocked() {
    // One timer serves all held messages, however many arrive while it runs.
    if (retryArmed_) return;
    retryArmed_ = true;
    // Held messages keep the connection, as pending ones do, for a bounded time.
    queue_.asyncAfter(DispatchTime::now() + serviceRetryPeriod,
                      [self = shared_from_this()] { self->retryHeld(); });
}

void XPCConnection::retryHeld() {
    std::unique_lock lock(mutex_);
    // Cleared before anything else, or armRetryLocked at the end would find it set and the
    // remaining messages would never be tried again.
    retryArmed_ = false;
    if (held_.empty()) return;
    if (state_ == State::disconnected && connectLocked()) {
        state_ = State::connected;
        startReadingLocked();
    }
    // Sent one at a time, the lock let go around each send; a message sent
    // meanwhile waits behind them.
    while (!held_.empty() && state_ == State::connected) {
        // Taken out of held_ before the lock goes, so that an invalidation during the send cannot
        // fail the same message a second time through failHeldLocked.
        Held next = std::move(held_.front());
        held_.erase(held_.begin());
        xpc_wire::MessageFrame frame(next.arguments);
        sendFrameLocked(lock, std::move(frame), next.selector, next.method, std::move(next.reply),
                        std::move(next.error));
        // sendFrameLocked returns unlocked on both of its paths. The loop condition is then judged
        // afresh, as the connection may have ended meanwhile.
        lock.lock();
    }
    const auto now = std::chrono::steady_clock::now();
    // Stable, so the messages that go on waiting keep their order. A message held at 0 s has its
    // deadline at 10 s: a try at 9.95 s keeps it, one at 10 s or later fails it as interrupted.
    const auto over = std::stable_partition(held_.begin(), held_.end(),
                                            [now](const Held& message) { return message.deadline > now; });
    for (auto message = over; message != held_.end(); ++message)
        postError(std::move(message->error), XPCError::Code::interrupted);
    held_.erase(over, held_.end());
    if (!held_.empty()) armRetryLocked();
}

void XPCConnection::failHeldLocked(XPCError::Code code) {
    for (auto& message : held_) postError(std::move(message.error), code);
    held_.clear();
}

std::optional<XPCArguments> XPCConnection::callMachService(std::string serviceName, XPCInterface interface,
                                                           const std::string& selector,
                                                           std::vector<XPCValue> arguments) {
    const auto connection = toMachService(std::move(serviceName));
    connection->setRemoteObjectInterface(std::move(interface));
    // A failed connect needs no check here: the connection is then invalidated, and the send below
    // reports that through the error handler, giving none.
    connection->activate();
    // Shared because std::function needs copyable handlers and a promise can only be moved; it
    // also stays valid for a handler that outlives this call.
    auto promise = std::make_shared<std::promise<std::optional<XPCArguments>>>();
    auto answered = std::make_shared<std::once_flag>();
    const auto finish = [promise, answered](std::optional<XPCArguments> value) {
        // Setting a promise twice throws, so only the first outcome is stored.
        std::call_once(*answered, [&] { promise->set_value(std::move(value)); });
    };
    auto future = promise->get_future();
    connection->remoteObjectProxyWithErrorHandler([finish](const XPCError&) { finish(std::nullopt); })
        .send(selector, std::move(arguments), [finish](const XPCArguments& reply) { finish(reply); });
    // Blocks the calling thread until one of the handlers has run on the connection's own queue.
    auto result = future.get();
    // Needed for release: the channel's handlers hold the connection, so without this it would
    // stay open after the local pointer goes.
    connection->invalidate();
    return result;
}

}  // namespace qm
