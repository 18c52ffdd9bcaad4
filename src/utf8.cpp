/*
 * Turns the inside of a JSON string into UTF-8, appended to a string the caller owns. decodeString
 * drives the work: it copies plain runs whole, hands backslashes to appendEscape and non-ASCII
 * bytes to appendSequence, and goes on from the pointer they return. Nothing is kept between
 * calls, so after More the caller must come back with the bytes from the returned pointer on and
 * the same output string. On a fault, what was decoded before it stays in the output.
 */
#include "utf8.h"

#include "json_scan.h"

namespace velmor::utf8 {

void appendCodePoint(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(buf, n);
}

const Byte* appendSequence(const Byte* p, const Byte* end, std::string& out) {
  const Byte lead = *p;
  int continuation = 0;
  Byte lo = 0x80;
  Byte hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (overlong by nature) and F5 to FF cannot start a
    // sequence, so one byte is replaced alone.
    out.append(kReplacement, 3);
    return p + 1;
  }
  const Byte* q = p + 1;
  for (int i = 0; i < continuation; ++i) {
    // The offending byte is not consumed, as it may start something valid: E2 82 41 gives one
    // U+FFFD, and the 41 is then read as "A".
    if (q == end || *q < lo || *q > hi) {
      out.append(kReplacement, 3);
      return q;
    }
    ++q;
    // Only the first continuation byte has a range narrowed by the lead.
    lo = 0x80;
    hi = 0xBF;
  }
  out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
  return q;
}

const Byte* appendEscape(const Byte* p, const Byte* end, std::string& out) {
  if (end - p < 2) return nullptr;
  char simple = 0;
  switch (p[1]) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      // hex4 reads four bytes unchecked, so the length test must come first.
      const std::int32_t unit = end - p >= 6 ? hex4(p + 2) : -1;
      if (unit < 0) return nullptr;
      p += 6;
      auto cp = static_cast<std::uint32_t>(unit);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate counts only with a low one right after it;
        // anything else leaves the next escape to be read on its own.
        const std::int32_t low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          p += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      appendCodePoint(out, cp);
      return p;
    }
    default:
      return nullptr;
  }
  out.push_back(simple);
  return p + 2;
}

Decoded decodeString(const Byte* p, const Byte* end, bool final, std::string& out) {
  for (;;) {
    const Byte* run = p;
    p = scan::stringRun<true>(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) return {final ? Decoded::Fault : Decoded::More, p};
    const Byte c = *p;
    if (c == '"') return {Decoded::Done, p + 1};
    if (c == '\\') {
      // Deciding sooner would turn a high surrogate into U+FFFD when its low half is merely in the
      // next piece. Even a short escape waits here.
      if (!final && static_cast<std::size_t>(end - p) < kLongestEscape) return {Decoded::More, p};
      const Byte* next = appendEscape(p, end, out);
      // A backslash that ends the input is a fault at the end, not at itself.
      if (next == nullptr) return {Decoded::Fault, end - p < 2 ? end : p};
      p = next;
    } else if (c < 0x20) {
      return {Decoded::Fault, p};
    } else {
      if (!final && static_cast<std::size_t>(end - p) < kLongestSequence) {
        return {Decoded::More, p};
      }
      p = appendSequence(p, end, out);
    }
  }
}

}  // namespace velmor::utf8
