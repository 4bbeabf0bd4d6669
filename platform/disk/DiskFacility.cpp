/*
 * Keeps an in-memory list of mounted volumes and tells registered callbacks when it changes. A
 * driver call such as mount changes the list under the mutex, then announce queues one main-queue
 * block for each matching registration of a scheduled session. Each block runs deliver, which
 * looks the registration up again by id and calls it with the mutex released. Removing
 * registrations waits on the record of running calls, so a callback's context can be freed
 * afterwards. Disks are handed out as snapshots, never as references into the list.
 */
#include "platform/disk/DiskFacility.h"

#include <algorithm>

#include "platform/disk/DiskInternal.h"
#include "platform/dispatch/DispatchQueue.h"

namespace qm {

namespace {

// constinit has this initialised at compile time, so code run by other static initialisers can
// already use it.
constinit ProcessWide<DiskFacility> installedFacility(&DiskFacility::startupVolumeOnly);

std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Overwrites any path and name entries the caller supplied, so both follow from volume.path:
// "/Volumes/Data" is named "Data". The root path has nothing after its slash and gets a fixed
// name.
void describePath(DiskVolume& volume) {
    volume.description[std::string(kDADiskDescriptionVolumePathKey)] = {DiskURL{"file", "", volume.path}};
    volume.description[std::string(kDADiskDescriptionVolumeNameKey)] = {
        volume.path == "/" ? std::string("Macintosh HD") : lastComponent(volume.path)};
}

}  // namespace

DiskFacility::DiskFacility(std::vector<DiskVolume> volumes) : volumes_(std::move(volumes)) {
    // Volumes given here are described but not announced, as no session can exist yet.
    for (auto& volume : volumes_) describePath(volume);
}

std::shared_ptr<DiskFacility> DiskFacility::startupVolumeOnly() {
    // The path and name entries are left to the constructor, which fills them in from "/".
    DiskVolume startup;
    startup.path = "/";
    startup.description[std::string(kDADiskDescriptionVolumeNetworkKey)] = {false};
    startup.description[std::string(kDADiskDescriptionMediaEncryptedKey)] = {false};
    return std::make_shared<DiskFacility>(std::vector<DiskVolume>{std::move(startup)});
}

// ---- Driver -------------------------------------------------------------------

void DiskFacility::mount(DiskVolume volume) {
    describePath(volume);
    // The path is copied because the volume is moved from before the lookup in the last step.
    const std::string path = volume.path;
    std::unique_lock lock(mutex_);
    // Mounting at a path already in the list replaces that volume, and is still announced as an
    // appearance.
    if (DiskVolume* held = find(path))
        *held = std::move(volume);
    else
        volumes_.push_back(std::move(volume));
    // The volume is looked up afresh because push_back may have moved the list's elements.
    announce(lock, {Registration::Kind::appeared, snapshot(*find(path)), {}});
}

bool DiskFacility::unmount(const std::string& path) {
    std::unique_lock lock(mutex_);
    const auto it = std::ranges::find(volumes_, path, &DiskVolume::path);
    if (it == volumes_.end()) return false;
    // The snapshot has to come before the erase, which destroys the volume it copies from.
    const DADiskRef disk = snapshot(*it);
    volumes_.erase(it);
    announce(lock, {Registration::Kind::disappeared, disk, {}});
    return true;
}

bool DiskFacility::rename(const std::string& path, const std::string& newName) {
    std::unique_lock lock(mutex_);
    DiskVolume* volume = find(path);
    if (!volume) return false;
    // The path changes along with the name, so from here on the volume is found only under the new
    // path: renaming "/Volumes/A" to "B" leaves "/Volumes/B".
    volume->path = "/Volumes/" + newName;
    describePath(*volume);
    const DADiskRef disk = snapshot(*volume);
    // Path and name go out as two events sharing one snapshot, so the path callback already sees
    // the new name. A registration watching both keys is called twice.
    announce(lock,
             {Registration::Kind::descriptionChanged, disk, {std::string(kDADiskDescriptionVolumePathKey)}});
    announce(lock,
             {Registration::Kind::descriptionChanged, disk, {std::string(kDADiskDescriptionVolumeNameKey)}});
    return true;
}

void DiskFacility::setFailsSession(bool fails) {
    std::lock_guard lock(mutex_);
    failsSession_ = fails;
}

void DiskFacility::setFailsDescription(const std::string& path, bool fails) {
    std::lock_guard lock(mutex_);
    // An unknown path is ignored. Disks handed out earlier keep the flag they were copied with.
    if (DiskVolume* volume = find(path)) volume->failsDescription = fails;
}

void DiskFacility::setFailsStatistics(const std::string& path, bool fails) {
    std::lock_guard lock(mutex_);
    if (DiskVolume* volume = find(path)) volume->failsStatistics = fails;
}

void DiskFacility::setFailsMountedVolumes(bool fails) {
    std::lock_guard lock(mutex_);
    failsMountedVolumes_ = fails;
}

size_t DiskFacility::pendingCallbacks() const {
    std::lock_guard lock(mutex_);
    // Counts deliveries from queuing until their callback has returned, including those whose
    // registration has been removed meanwhile.
    return pending_;
}

// ---- Sessions and callbacks ----------------------------------------------------

DASessionRef DiskFacility::createSession() {
    {
        std::lock_guard lock(mutex_);
        if (failsSession_) return nullptr;
    }
    // shared_from_this needs the facility to be owned by a shared_ptr, as startupVolumeOnly
    // arranges.
    auto session = std::make_shared<DASession>(shared_from_this());
    std::lock_guard lock(mutex_);
    // The list holds a plain pointer and does not keep the session alive. The session starts
    // unscheduled, so it gets no events yet.
    sessions_.push_back({session.get(), false, {}});
    return session;
}

void DiskFacility::schedule(DASession& session) {
    std::lock_guard lock(mutex_);
    for (auto& entry : sessions_)
        if (entry.session == &session) entry.scheduled = true;
}

void DiskFacility::add(DASession& session, Registration registration) {
    std::lock_guard lock(mutex_);
    // The id is what a queued delivery carries, so it must differ between registrations even when
    // callback and context are the same.
    registration.id = nextRegistrationId_++;
    for (auto& entry : sessions_)
        if (entry.session == &session) entry.registrations.push_back(std::move(registration));
}

void DiskFacility::remove(DASession& session, Callback callback, void* context) {
    std::unique_lock lock(mutex_);
    std::vector<uint64_t> removed;
    for (auto& entry : sessions_) {
        if (entry.session != &session) continue;
        std::erase_if(entry.registrations, [&](const Registration& registration) {
            if (registration.callback != callback || registration.context != context) return false;
            removed.push_back(registration.id);
            return true;
        });
    }
    const auto self = std::this_thread::get_id();
    // Waits until no other thread is inside a removed callback; the wait releases the mutex so
    // that deliver can finish. Calls on this thread are left out, since a callback that
    // unregisters itself would otherwise wait for its own return. Deliveries still queued need no
    // waiting: they will not find their id.
    idle_.wait(lock, [&] {
        return std::ranges::none_of(running_, [&](const auto& call) {
            return call.second != self && std::ranges::find(removed, call.first) != removed.end();
        });
    });
}

void DiskFacility::removeAll(DASession& session) {
    std::unique_lock lock(mutex_);
    std::vector<uint64_t> removed;
    // The ids are gathered before the entry goes, because the wait below needs them to recognise
    // calls of this session still running.
    std::erase_if(sessions_, [&](const SessionEntry& entry) {
        if (entry.session != &session) return false;
        for (const auto& registration : entry.registrations) removed.push_back(registration.id);
        return true;
    });
    const auto self = std::this_thread::get_id();
    idle_.wait(lock, [&] {
        return std::ranges::none_of(running_, [&](const auto& call) {
            return call.second != self && std::ranges::find(removed, call.first) != removed.end();
        });
    });
}

// The unused lock parameter shows that the caller must hold the mutex. Callbacks are only queued
// here, never called, so holding it cannot deadlock with them.
void DiskFacility::announce(std::unique_lock<std::mutex>& /*lock*/, const Event& event) {
    for (const auto& entry : sessions_) {
        if (!entry.scheduled) continue;
        for (const auto& registration : entry.registrations) {
            if (registration.kind != event.kind) continue;
            // One shared key is enough. A rename's second event carries only VolumeName, so a
            // registration watching only VolumePath is passed over.
            if (event.kind == Registration::Kind::descriptionChanged &&
                std::ranges::none_of(registration.watch, [&](const std::string& key) {
                    return std::ranges::find(event.changedKeys, key) != event.changedKeys.end();
                }))
                continue;
            ++pending_;
            // The block takes the id rather than a pointer, as the registration may be gone when
            // it runs. The shared pointer keeps the facility alive until then.
            DispatchQueue::main().async(
                [self = shared_from_this(), id = registration.id, event] { self->deliver(id, event); });
        }
    }
}

void DiskFacility::deliver(uint64_t registrationId, const Event& event) {
    std::unique_lock lock(mutex_);
    const Registration* found = nullptr;
    for (const auto& entry : sessions_)
        for (const auto& registration : entry.registrations)
            if (registration.id == registrationId) found = &registration;
    if (found) {
        // Callback and context are copied out because the found pointer may dangle once the mutex
        // is released and the lists can change.
        const Callback callback = found->callback;
        void* const context = found->context;
        // Recorded before unlocking, so that a removal on another thread sees this call and waits
        // for it.
        running_.emplace_back(registrationId, std::this_thread::get_id());
        // The callback runs unlocked so that it can call back into the facility, for instance to
        // unregister itself.
        lock.unlock();
        if (event.kind == Registration::Kind::descriptionChanged)
            std::get<DADiskDescriptionChangedCallback>(callback)(event.disk, event.changedKeys, context);
        else
            std::get<DADiskAppearedCallback>(callback)(event.disk, context);
        lock.lock();
        // The entry is searched for again since other calls may have changed the list meanwhile.
        running_.erase(std::ranges::find(running_, std::pair(registrationId, std::this_thread::get_id())));
    }
    --pending_;
    // Wakes removals waiting for this call to end, which then check their condition again.
    idle_.notify_all();
}

// ---- Lookups ---------------------------------------------------------------------

DADiskRef DiskFacility::snapshot(const DiskVolume& volume) const {
    auto disk = std::make_shared<DADisk>();
    disk->volumePath = volume.path;
    disk->description = volume.description;
    disk->registry = volume.registry;
    disk->failsDescription = volume.failsDescription;
    return disk;
}

// Matches the path exactly. The pointer leads into the list, so it holds only under the mutex and
// until volumes are added or erased.
DiskVolume* DiskFacility::find(const std::string& path) {
    const auto it = std::ranges::find(volumes_, path, &DiskVolume::path);
    return it == volumes_.end() ? nullptr : &*it;
}

const DiskVolume* DiskFacility::find(const std::string& path) const {
    const auto it = std::ranges::find(volumes_, path, &DiskVolume::path);
    return it == volumes_.end() ? nullptr : &*it;
}

DADiskRef DiskFacility::diskAt(const std::string& volumePath) const {
    std::lock_guard lock(mutex_);
    const DiskVolume* volume = find(volumePath);
    return volume ? snapshot(*volume) : nullptr;
}

std::optional<std::vector<DiskURL>> DiskFacility::mountedVolumes(bool skipHidden) const {
    std::lock_guard lock(mutex_);
    if (failsMountedVolumes_) return std::nullopt;
    std::vector<DiskURL> urls;
    for (const auto& volume : volumes_)
        if (!(skipHidden && volume.hidden)) urls.push_back({"file", "", volume.path});
    return urls;
}

std::optional<DiskURL> DiskFacility::remountingURL(const std::string& volumePath) const {
    std::lock_guard lock(mutex_);
    const DiskVolume* volume = find(volumePath);
    // None means either that no volume is at the path or that the volume has no remounting
    // address.
    return volume ? volume->remountingURL : std::nullopt;
}

std::optional<std::string> DiskFacility::mountSource(const std::string& volumePath) const {
    std::lock_guard lock(mutex_);
    const DiskVolume* volume = find(volumePath);
    if (!volume || volume->failsStatistics) return std::nullopt;
    return volume->mountSource;
}

std::shared_ptr<DiskFacility> currentDiskFacility() {
    return installedFacility.get();
}

ScopedDiskFacility::ScopedDiskFacility(std::shared_ptr<DiskFacility> facility)
    : ProcessWide<DiskFacility>::Scoped(installedFacility, std::move(facility)) {}

}  // namespace qm
