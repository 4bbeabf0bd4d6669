#include "shared/foundation/QMAliasFile.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "shared/foundation/QMFileError.h"

namespace qm {
namespace {

class NoAliasResolver final : public QMAliasResolver {
  public:
    bool isAliasFile(const std::string&) const override { return false; }
    std::string resolveAliasFile(const std::string&) const override { throw QMFileError(EINVAL); }
};

std::mutex resolverMutex;
std::shared_ptr<QMAliasResolver>& installedResolver() {
    static std::shared_ptr<QMAliasResolver> resolver = std::make_shared<NoAliasResolver>();
    return resolver;
}

}  // namespace

std::shared_ptr<QMAliasResolver> aliasResolver() {
    std::lock_guard lock(resolverMutex);
    return installedResolver();
}

ScopedAliasResolver::ScopedAliasResolver(std::shared_ptr<QMAliasResolver> resolver) {
    std::lock_guard lock(resolverMutex);
    previous_ = std::exchange(installedResolver(), std::move(resolver));
}

ScopedAliasResolver::~ScopedAliasResolver() {
    std::lock_guard lock(resolverMutex);
    installedResolver() = std::move(previous_);
}

}  // namespace qm
