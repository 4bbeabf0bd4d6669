/*
 * Keeps the process-wide alias resolver, with a default that finds no aliases, and lets a scoped
 * object swap in another.
 */
#include "shared/foundation/QMAliasFile.h"

#include <cerrno>
#include <utility>

#include "shared/foundation/QMFileError.h"

namespace qm {
namespace {

class NoAliasResolver final : public QMAliasResolver {
  public:
    bool isAliasFile(const std::string&) const override { return false; }
    std::string resolveAliasFile(const std::string&) const override { throw QMFileError(EINVAL); }
};

// Constant initialisation makes this object ready before any dynamic initialiser runs, whichever
// file that one is in.
constinit ProcessWide<QMAliasResolver> installedResolver([]() -> std::shared_ptr<QMAliasResolver> {
    return std::make_shared<NoAliasResolver>();
});

}  // namespace

std::shared_ptr<QMAliasResolver> aliasResolver() {
    return installedResolver.get();
}

ScopedAliasResolver::ScopedAliasResolver(std::shared_ptr<QMAliasResolver> resolver)
    : Scoped(installedResolver, std::move(resolver)) {}

}  // namespace qm
