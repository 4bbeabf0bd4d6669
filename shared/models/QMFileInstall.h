/*
 * Carries one install entry as a plain value: file path, hash, installer and update date, fixed at
 * construction and read through getters.
 */
#pragma once

#include <string>

#include "shared/models/QMHashBox.h"

namespace qm {

// Which installer wrote a file, as the file-install stores keep it.
class QMFileInstall {
  public:
    // Nothing is checked or normalized here, and the date stays text, so callers must pass values
    // in their final form.
    QMFileInstall(std::string fullPath, QMHashBox hash, std::string installedBy, std::string dateUpdated)
        : fullPath_(std::move(fullPath)),
          hash_(std::move(hash)),
          installedBy_(std::move(installedBy)),
          dateUpdated_(std::move(dateUpdated)) {}

    const std::string& fullPath() const { return fullPath_; }
    const QMHashBox& hash() const { return hash_; }
    const std::string& installedBy() const { return installedBy_; }
    const std::string& dateUpdated() const { return dateUpdated_; }

  private:
    std::string fullPath_;
    QMHashBox hash_;
    std::string installedBy_;
    std::string dateUpdated_;
};

}  // namespace qm
