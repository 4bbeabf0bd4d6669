#pragma once

#include <cstdint>
#include <span>

typedef struct CMS_ContentInfo_st CMS_ContentInfo;

namespace qm {

// Whether the detached CMS signature `cms` was made over `content` by the key
// of every signer it names, each found among the certificates it carries.
// Whether a signer's chain is trusted is not judged here. OpenSSL's error
// queue is left empty, so a refusal reaches none of the thread's later calls.
bool cmsSignersSignedContent(CMS_ContentInfo* cms, std::span<const uint8_t> content);

}  // namespace qm
