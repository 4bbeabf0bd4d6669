#pragma once

#include <string>
#include <string_view>

namespace qm {

// Unicode full case folding of UTF-8 text (the default folding, not the
// Turkic one), written to out in UTF-8. Two texts are equal without regard to
// case exactly when their foldings are equal; diacritics stay significant.
void appendCaseFolded(std::string_view text, std::string& out);

std::string caseFolded(std::string_view text);

// The folding into a buffer that the calling thread reuses, so that folding
// allocates nothing once the buffer has grown to the longest text seen. The
// view is valid until the thread's next call.
std::string_view caseFoldedScratch(std::string_view text);

// Whether two texts are equal without regard to case.
bool equalsCaseInsensitive(std::string_view lhs, std::string_view rhs);

}  // namespace qm
