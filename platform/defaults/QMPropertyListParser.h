#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/QMPropertyListLimits.h"
#include "platform/root/UniqueHandle.h"

// The one way property-list bytes reach the library that parses them, and
// the readers of its nodes that the library cannot offer safely. Only files
// that root alone writes come this way: the library's dictionary table and
// its copy of a binary object for each reference cost what a list's shape
// chooses, so a list a user may have written goes through read()
// (QMPropertyListReader.h).
namespace qm::propertylist {

using Tree = UniqueHandle<void, plist_free>;

// Parses an XML or a binary property list in time linear in its size (a long
// key or string of an XML list reaches the library in short parts, each of
// whose entities it decodes on its own); none when it does not parse, or when
// it is turned away before the library sees it:
// - any text holding a NUL (the library aborts when asked for such a text);
// - nesting deeper than kMaximumDepth (the library's binary reader and its
//   release of a tree recurse once per level);
// - a binary list that stands for more than kMaximumObjects nodes, or whose
//   references form a cycle (a binary object may be named from many places,
//   and the library copies it for each, so a few hundred bytes can stand for
//   an exponential tree);
// - an XML declaration with an internal subset.
Tree parse(std::string_view bytes);

// The XML text that parse() hands the library for `bytes`: `bytes` itself,
// or, when a long key or string holds entities, a copy in `storage` in which
// empty comments break such a text into parts of a few dozen bytes, never
// inside an entity, so that the library moves little of the text for each
// entity it decodes and reads the same text; none when parse() turns the list
// away before the library sees it. The copy is at most an eighth longer than
// `bytes`.
std::optional<std::string_view> xmlForLibrary(std::string_view bytes, std::string& storage);

// The text of a string node, borrowed from the node; none for another node
// and for a text holding a NUL.
std::optional<std::string_view> text(plist_t node);

// The value of a date node in seconds since 2001-01-01 00:00:00 UTC, with its
// fraction, over the whole range a list can hold (the library's own getter
// cuts it to 32 bits); none for another node.
std::optional<double> date(plist_t node);

// A new date node of that many seconds since 2001-01-01 00:00:00 UTC, over
// the whole range (the library's own constructor takes 32 bits).
plist_t newDate(double secondsSince2001);

}  // namespace qm::propertylist
