#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/endpoint-security/QMESFile.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm {

class ESUtils {
  public:
    ESUtils() = delete;

    // What a mapped file is to the mapping handlers: 0 nothing to decide on,
    // 1 an executable, 2 a shared library.
    static uint8_t getExecutableFileType(const QMESFile& file, const std::string& processPath);

    // The product's application bundle itself or anything inside it. A path
    // that merely begins with the bundle's name ("/Applications/Quillmark.appX")
    // is not the product.
    static bool isInProductBundle(std::string_view path);

    // `formatter`'s UTC text of a message's start time, which the deciders'
    // records carry. The text has whole seconds, messages come many to a
    // second, and the formatter lets one caller in at a time, so each thread
    // keeps the text of the last second it asked for.
    static std::string utcTimeString(const QMTimeFormatter& formatter, QMTimeFormatter::TimePoint date);
    // The same kept in the caller's own `last`, without a copy: the text stays
    // valid until `last` is next asked, so a caller that hands it on keeps a
    // `last` nobody it calls can ask.
    struct LastSecond {
        bool valid = false;
        std::chrono::sys_seconds second;
        std::string text;
    };
    static const std::string& utcTimeText(const QMTimeFormatter& formatter, QMTimeFormatter::TimePoint date,
                                          LastSecond& last);
};

}  // namespace qm
