// Private to the property-list reader: one reader per form, and the checks
// they share. PropertyList.cpp picks the reader from the first bytes.
#pragma once

#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::plist::detail {

/// Decoded data bytes (base64 in XML, hex in the text form).
using Data = std::vector<std::uint8_t>;

// Each reader's error says why it stopped; its message is empty when the
// handler stopped the read.

/// readXml - The events of an XML property list (any encoding that expat
/// reads: UTF-8, UTF-16 with or without a byte-order mark, ISO-8859-1,
/// US-ASCII); an error when malformed or stopped.
Result<void> readXml(std::string_view bytes, Handler& handler);

/// readBinary - The events of a "bplist00" file; an error when any offset,
/// count, reference or length is out of range, on a cycle, or when stopped.
Result<void> readBinary(std::string_view bytes, Handler& handler);

/// readText - The events of the old text form; an error when malformed or
/// stopped. An empty file is an empty dictionary.
Result<void> readText(std::string_view bytes, Handler& handler);

/// appendUtf8 - Appends code point `c` (a scalar value, not a surrogate).
void appendUtf8(std::string& out, std::uint32_t c);

/// Seconds between 1970-01-01 and 2001-01-01, the epoch of Date.
inline constexpr double kDateEpochOffset = 978307200.0;

}  // namespace platform::plist::detail
