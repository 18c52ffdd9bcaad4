#pragma once

// Decoding of JSON string content into UTF-8: escapes, surrogate pairs and
// raw UTF-8 checked for well-formedness, with U+FFFD for what is not. The
// functions see only [p, end): a reader that gets its input in pieces passes
// `final` = false until end is the end of the document, and is told when a
// piece stops short of what an escape or a sequence needs.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::utf8 {

using Byte = unsigned char;

/// U+FFFD, which stands for every ill-formed part of the input.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

/// Most bytes one escape can take: a surrogate pair, "\uD83D\uDE00".
inline constexpr std::size_t kLongestEscape = 12;
/// Most bytes of one UTF-8 sequence.
inline constexpr std::size_t kLongestSequence = 4;

struct HexTable {
  std::uint8_t value[256] = {};  // 0xFF: not a hex digit
};

constexpr HexTable makeHexTable() {
  HexTable t;
  for (auto& v : t.value) v = 0xFF;
  for (int i = 0; i < 10; ++i) t.value['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t.value['a' + i] = static_cast<std::uint8_t>(10 + i);
    t.value['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}

inline constexpr HexTable kHex = makeHexTable();

/// The four hex digits at p as a number; -1 if any is not one.
inline std::int32_t hex4(const Byte* p) {
  const std::int32_t a = kHex.value[p[0]];
  const std::int32_t b = kHex.value[p[1]];
  const std::int32_t c = kHex.value[p[2]];
  const std::int32_t d = kHex.value[p[3]];
  if (((a | b | c | d) & 0xF0) != 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

/// Appends the UTF-8 encoding of the scalar value `cp`.
void appendCodePoint(std::string& out, std::uint32_t cp);

/// p is at a byte >= 0x80 with the whole sequence in [p, end) unless the
/// input ends first. Appends the well-formed sequence starting there, or one
/// U+FFFD for its maximal ill-formed subpart; returns what follows.
const Byte* appendSequence(const Byte* p, const Byte* end, std::string& out);

/// p is at a backslash with kLongestEscape bytes in [p, end) unless the input
/// ends first. Appends the escaped character (U+FFFD for a lone surrogate)
/// and returns what follows, or nullptr if the escape is malformed.
const Byte* appendEscape(const Byte* p, const Byte* end, std::string& out);

struct Decoded {
  enum Status { Done, More, Fault } status;
  /// Done: just past the closing quote. More: the first byte not consumed.
  /// Fault: where the string went wrong.
  const Byte* next;
};

/// Decodes string content from p on, appending it to `out`, until the
/// closing quote, a fault, or (unless `final`) a point near end where the
/// next escape or sequence may continue past it.
Decoded decodeString(const Byte* p, const Byte* end, bool final, std::string& out);

}  // namespace velmor::utf8
