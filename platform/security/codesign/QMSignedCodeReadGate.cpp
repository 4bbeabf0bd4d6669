/*
 * Keeps one gate pointer per thread, which each scope replaces and later puts back.
 */
#include "platform/security/codesign/QMSignedCodeReadGate.h"

namespace qm {

namespace {
thread_local QMSignedCodeReadGate* tlsSignedCodeReadGate = nullptr;
}  // namespace

QMSignedCodeReadGate* QMSignedCodeReadGate::current() {
    return tlsSignedCodeReadGate;
}

QMSignedCodeReadGate::Scoped::Scoped(QMSignedCodeReadGate& gate) : outer_(tlsSignedCodeReadGate) {
    tlsSignedCodeReadGate = &gate;
}

QMSignedCodeReadGate::Scoped::~Scoped() {
    // Scopes must end innermost first, on the thread that made them.
    tlsSignedCodeReadGate = outer_;
}

}  // namespace qm
