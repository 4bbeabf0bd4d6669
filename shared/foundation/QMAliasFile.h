#pragma once

#include <memory>

#include <optional>
#include <string>
#include "platform/root/ProcessWide.h"

namespace qm {

// The file manager's alias records. This system keeps none, so the standard
// resolver answers "not an alias" for every file; tests install their own.
class QMAliasResolver {
  public:
    virtual ~QMAliasResolver() = default;
    // Whether the file is an alias file. May throw QMFileError when the
    // question cannot be answered.
    virtual bool isAliasFile(const std::string& path) const = 0;
    // The target of an alias file. May throw QMFileError.
    virtual std::string resolveAliasFile(const std::string& path) const = 0;
};

// The process-wide resolver.
std::shared_ptr<QMAliasResolver> aliasResolver();

// Test seam: installs a resolver for the lifetime of the object, then restores
// the previous one.
class ScopedAliasResolver : public ProcessWide<QMAliasResolver>::Scoped {
  public:
    explicit ScopedAliasResolver(std::shared_ptr<QMAliasResolver> resolver);
};

}  // namespace qm
