#pragma once

#include <cstdint>
#include <span>

typedef struct CMS_ContentInfo_st CMS_ContentInfo;

namespace qm {

// A signature's signers are each verified with a key the signature itself
// supplies, and an RSA key's public exponent sets the cost of its check: a
// signature of many signers, or one whose exponent is as long as its modulus,
// costs milliseconds per signer, seconds in all within the size cap. Code and
// manifests are signed by one signer (a few at most), whose exponent is 3 or
// 65537.
inline constexpr int kMaximumCMSSigners = 4;
inline constexpr int kMaximumRSAPublicExponentBits = 32;

// Whether the detached CMS signature `cms` was made over `content` by the key
// of every signer it names, each found among the certificates it carries.
// Whether a signer's chain is trusted is not judged here. A signature of more
// than kMaximumCMSSigners signers, or with an RSA signer key whose public
// exponent is longer than kMaximumRSAPublicExponentBits, is refused before
// any signer is checked. OpenSSL's error queue is left empty, so a refusal
// reaches none of the thread's later calls.
bool cmsSignersSignedContent(CMS_ContentInfo* cms, std::span<const uint8_t> content);

}  // namespace qm
