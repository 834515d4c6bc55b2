// The two patterns that find word boundaries inside a camel-case name.
//
// Both are compiled once when the program starts and never change, so they may
// be used from any thread. Nothing in the toolkit reads them yet; they are
// kept for converting camel-case names to snake case.
#pragma once

#include <re2/re2.h>

namespace toolkit::util {

// "(.)([A-Z][a-z]+)": any character but a line break, then one capitalised word.
const RE2& FirstCapPattern();
// "([a-z0-9])([A-Z])": a lower-case letter or digit followed by a capital.
const RE2& AllCapPattern();

}  // namespace toolkit::util
