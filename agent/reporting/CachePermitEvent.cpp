/*
 * Builds the identity text of a permitted event, one recipe per kind of control, and measures and
 * codes it. The factories join their parts in a fixed order into a string that the permit then
 * owns, and permits are equal when these texts are. A lookup must therefore use the same recipe
 * and part order as the permit that was stored. For application control it can write the text into
 * a reused buffer and probe with that, without building a permit.
 */
#include "agent/reporting/CachePermitEvent.h"

#include <cstring>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "agent/reporting/EventMemorySizes.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

namespace {

// Adds up the sizes first, so that the one reserve covers every append.
std::string concatenated(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view part : parts) text.append(part);
    return text;
}

}  // namespace

CachePermitEvent CachePermitEvent::applicationControl(std::string_view executablePath,
                                                      std::string_view username, std::string_view hashText,
                                                      std::string_view fileIdentity) {
    // The view that applicationControlText returns is dropped: it points into this local, which is
    // moved into the permit instead.
    std::string text;
    applicationControlText(text, executablePath, username, hashText, fileIdentity);
    return CachePermitEvent(std::move(text));
}

// The returned view holds until `text` is next changed or destroyed. No part may view `text`
// itself, which is overwritten while the parts are read. "/bin/ls", "alice" and "CD01" take 7 + 5
// + 4 = 16 bytes.
std::string_view CachePermitEvent::applicationControlText(std::string& text, std::string_view executablePath,
                                                          std::string_view username,
                                                          std::string_view hashText,
                                                          std::string_view fileIdentity) {
    // Sized once and the parts copied in one after another: every permit probe
    // of every launch writes one, and appending part by part checks the room
    // again for each.
    text.resize(executablePath.size() + username.size() + hashText.size());
    char* at = text.data();
    for (const std::string_view part : {executablePath, username, hashText}) {
        // An empty view may hold a null pointer, which memcpy must not be given even for a length
        // of 0.
        if (!part.empty()) std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    // Only a permit whose hash covers part of its file has one, and that
    // permit has read the file's head and tail already.
    if (!fileIdentity.empty()) text.append(fileIdentity);
    return text;
}

CachePermitEvent CachePermitEvent::storageControl(QMEventActionType filesystemAction,
                                                  std::string_view username, std::string_view processPath,
                                                  std::string_view filePath) {
    // The action's number leads the text, so a write by "alice" starts "14alice".
    const std::string code = std::to_string(rawValue(filesystemAction));
    return CachePermitEvent(concatenated({code, username, processPath, filePath}));
}

CachePermitEvent CachePermitEvent::filePinfolding(QMPinfoldingFilePermission permission,
                                                  std::string_view username, std::string_view processPath,
                                                  std::string_view processHashText,
                                                  std::string_view filePath) {
    // The unknown permission is numbered -1, so its text starts with a minus sign: "-1alice".
    const std::string code = std::to_string(rawValue(permission));
    return CachePermitEvent(concatenated({code, username, processPath, processHashText, filePath}));
}

CachePermitEvent CachePermitEvent::executionPinfolding(std::string_view username,
                                                       std::string_view processPath,
                                                       std::string_view processHashText,
                                                       std::string_view launchingProcessPath,
                                                       std::string_view launchingProcessHashText) {
    return CachePermitEvent(concatenated(
        {username, processPath, processHashText, launchingProcessPath, launchingProcessHashText}));
}

CachePermitEvent CachePermitEvent::networkPinfolding(std::string_view username, std::string_view networkPath,
                                                     std::string_view processPath,
                                                     std::string_view processHashText,
                                                     NETrafficDirection direction) {
    // Here the number comes last: an outbound connection's text ends in "2".
    const std::string code = std::to_string(static_cast<int>(direction));
    return CachePermitEvent(concatenated({username, networkPath, processPath, processHashText, code}));
}

// Counts characters rather than bytes, and costs a permit the same whether it owns or views its
// text.
int64_t CachePermitEvent::valueInMemorySize() const {
    return characterLength(text_) + 8;
}

nlohmann::ordered_json CachePermitEvent::toJSON() const {
    return nlohmann::ordered_json{{"uniqueStr", std::string(text_)}};
}

// Takes the text as it was coded, without running a recipe, and throws when the key is absent.
CachePermitEvent CachePermitEvent::fromJSON(const QMJSONObject& json) {
    return CachePermitEvent(json.required<std::string>("uniqueStr"));
}

}  // namespace qm
