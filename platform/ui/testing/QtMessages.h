#pragma once

#include <QtGlobal>
#include <string>
#include <vector>

namespace qm::test {

// What Qt says (its warnings and notes) while the object lives, one line
// each, instead of standard error. One at a time.
class QtMessages {
  public:
    QtMessages();
    ~QtMessages();
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    std::vector<std::string> said() const;

  private:
    QtMessageHandler previous_ = nullptr;
};

}  // namespace qm::test
