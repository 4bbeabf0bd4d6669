#pragma once

#include <cstdint>
#include <memory>

namespace qm {

// Lets the work a thread does for someone (a decision on his file) admit or
// refuse the costly part of a signature check: reading the signature, whose
// page hashes take memory in step with the code, and hashing up to
// kMaximumSignedCodeBytes of its pages. A check on a thread without a gate
// goes ahead as it always did.
class QMSignedCodeReadGate {
  public:
    // Held for as long as the check reads the file.
    class Pass {
      public:
        virtual ~Pass() = default;
        // The signed pages the check is about to hash.
        virtual void readingPages(uint64_t bytes) = 0;
    };

    virtual ~QMSignedCodeReadGate() = default;
    // A pass for the signature check of a file of `fileSize` bytes; none
    // refuses it, and then the signature is judged as one that does not hold.
    virtual std::unique_ptr<Pass> admit(uint64_t fileSize) = 0;

    // The calling thread's gate; none outside any.
    static QMSignedCodeReadGate* current();

    // Makes `gate` the calling thread's for its lifetime; nests.
    class Scoped {
      public:
        explicit Scoped(QMSignedCodeReadGate& gate);
        ~Scoped();
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

      private:
        QMSignedCodeReadGate* const outer_;
    };
};

}  // namespace qm
