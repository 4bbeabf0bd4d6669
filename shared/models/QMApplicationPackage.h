#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/models/QMApplicationFile.h"

namespace qm {

struct QMApiApplicationPackage;
struct QMApiApplicationPackageLowercase;

// One application with the file definitions a download delivered, in server order.
class QMApplicationPackage {
  public:
    QMApplicationPackage(std::string applicationId, int64_t appFileCount,
                         std::vector<QMApplicationFile> applicationFiles)
        : applicationId_(std::move(applicationId)),
          appFileCount_(appFileCount),
          applicationFiles_(std::move(applicationFiles)) {}
    // Each file converted in the key style of its package.
    explicit QMApplicationPackage(const QMApiApplicationPackage& package);
    explicit QMApplicationPackage(const QMApiApplicationPackageLowercase& package);

    const std::string& applicationId() const { return applicationId_; }
    int64_t appFileCount() const { return appFileCount_; }
    const std::vector<QMApplicationFile>& applicationFiles() const { return applicationFiles_; }
    void setApplicationFiles(std::vector<QMApplicationFile> files) { applicationFiles_ = std::move(files); }

  private:
    std::string applicationId_;
    int64_t appFileCount_;
    std::vector<QMApplicationFile> applicationFiles_;
};

}  // namespace qm
