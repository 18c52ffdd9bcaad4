#pragma once

// Strict JSON (RFC 8259) syntax, read through a ByteWindow: the layer between
// the bytes and what the manifest makes of them. It checks values and reads
// strings; it binds nothing.
//
// Contract:
// - The grammar holds the cursor. Each operation starts at the cursor and,
//   when it succeeds, leaves it just past what it read. Only white space is
//   ever skipped unasked: skipValue() and skipColon() skip it before their
//   token, nextElement() before the comma or the closing bracket; everything
//   else starts exactly at the cursor.
// - A fault makes the operation return false after recording its kind and
//   document offset (error()); a caller then returns false at once, so the
//   first fault is the one reported. fail() lets the layer above record its
//   own faults the same way.
// - Values are checked, never converted: a number of any magnitude is fine,
//   the content of a skipped string is not decoded. readString() alone
//   decodes, into valid UTF-8 (U+FFFD for what is ill-formed), and may throw
//   std::bad_alloc or std::length_error from the string it fills.
// - Arrays and objects nest at most kMaxManifestDepth levels, the top-level
//   value counting as level 1; the nesting lives in a bitset, never on the
//   call stack, so any document is read in bounded stack.
// - Everything here is inline and of internal linkage: manifest.cpp, the
//   layer above, is the one unit that includes this header, and the grammar
//   is compiled as part of it. Its loops over array elements are the
//   reader's hot paths; as that unit's own functions, the grammar's are
//   inlined where called once and have their cold paths split off, as an
//   inline function shared between units would not.

#include <bitset>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "byte_window.h"
#include "json_scan.h"
#include "manifest.h"
#include "utf8.h"

namespace velmor::reader {
namespace {

class JsonGrammar {
 public:
  explicit JsonGrammar(ByteWindow&& window) : window_(std::move(window)), p_(window_.first()) {}

  [[nodiscard]] ByteWindow& window() { return window_; }
  [[nodiscard]] const ByteWindow& window() const { return window_; }

  /// The cursor. Valid until the next operation that may read on.
  [[nodiscard]] const Byte* pos() const { return p_; }
  /// Back to an earlier cursor; only in a window that is whole().
  void rewind(const Byte* p) { p_ = p; }
  /// Past the byte at the cursor, which the caller has seen with peek().
  void advance() { ++p_; }

  /// Whether the byte at the cursor is c.
  bool peek(Byte c) { return window_.have(p_) && *p_ == c; }
  /// peek(c), and past it if so.
  bool take(Byte c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail(ManifestError error, const Byte* at) {
    error_ = error;
    errorOffset_ = window_.offsetOf(at);
    return false;
  }
  [[gnu::cold]] bool fail(ManifestError error) { return fail(error, p_); }
  [[nodiscard]] DecodeResult error() const { return {error_, errorOffset_}; }

  void skipSpace();
  /// Nothing but white space up to the end of the input.
  bool endOfDocument();
  /// The cursor is just past an opening quote: checks the string and leaves
  /// the cursor just past its closing quote.
  bool skipString();
  /// The same for a string that is kept: `out` holds its decoded content.
  bool readString(std::string& out);
  /// The literal `word` (true, false, null) at the cursor.
  bool skipLiteral(const char* word, std::size_t length);
  /// White space and the colon after a member name.
  bool skipColon();
  /// One value whose enclosing containers fill levels 1..depth.
  bool skipValue(std::size_t depth);
  /// After an element: true with `more` set on a comma, or with `more`
  /// cleared on `close`; false on anything else.
  bool nextElement(Byte close, bool& more);

 private:
  const Byte* skipDigits(const Byte* p);
  bool skipNumber();
  bool skipMemberName();

  ByteWindow window_;
  const Byte* p_;
  ManifestError error_ = ManifestError::None;
  std::size_t errorOffset_ = 0;
  std::bitset<kMaxManifestDepth + 1> isObject_;
};

// Most tokens are followed by no white space or a single byte of it; longer
// runs are indentation, skipped in blocks.
inline void JsonGrammar::skipSpace() {
  if (!window_.have(p_) || !scan::isSpace(*p_)) return;
  ++p_;
  if (!window_.have(p_) || !scan::isSpace(*p_)) return;
  for (;;) {
    p_ = scan::skipSpace(p_, window_.end());
    if (p_ != window_.end()) return;
    p_ = window_.refill(p_, 1);
    if (p_ == window_.end()) return;
  }
}

inline bool JsonGrammar::endOfDocument() {
  skipSpace();
  if (window_.have(p_)) return fail(ManifestError::Syntax);
  return true;
}

// The content of a skipped string is never looked at, only its syntax.
inline bool JsonGrammar::skipString() {
  const Byte* p = p_;
  for (;;) {
    p = scan::stringRun<false>(p, window_.end());
    if (p == window_.end()) {
      p = window_.refill(p, 1);
      if (p != window_.end()) continue;
      return fail(ManifestError::Syntax, p);
    }
    if (*p == '"') break;
    if (*p != '\\') return fail(ManifestError::Syntax, p);
    window_.have(p, 6);  // the longest escape checked here, "\uXXXX"; less only at the end
    const Byte* end = window_.end();
    if (end - p < 2) return fail(ManifestError::Syntax, end);
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (end - p < 6 || utf8::hex4(p + 2) < 0) return fail(ManifestError::Syntax, p);
        p += 6;
        break;
      default:
        return fail(ManifestError::Syntax, p);
    }
  }
  p_ = p + 1;
  return true;
}

inline bool JsonGrammar::readString(std::string& out) {
  const Byte* p = scan::stringRun<true>(p_, window_.end());
  out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(p - p_));
  if (p != window_.end() && *p == '"') {
    p_ = p + 1;
    return true;
  }
  for (;;) {
    const utf8::Decoded piece = utf8::decodeString(p, window_.end(), window_.complete(), out);
    if (piece.status == utf8::Decoded::Done) {
      p_ = piece.next;
      return true;
    }
    if (piece.status == utf8::Decoded::Fault) return fail(ManifestError::Syntax, piece.next);
    p = window_.refill(piece.next, utf8::kLongestEscape);
  }
}

// First byte at or after p that is not a decimal digit, reading on.
inline const Byte* JsonGrammar::skipDigits(const Byte* p) {
  for (;;) {
    p = scan::skipDigits(p, window_.end());
    if (p != window_.end()) return p;
    p = window_.refill(p, 1);
    if (p == window_.end()) return p;
  }
}

// Syntax only: a number is never converted, so any magnitude is fine.
inline bool JsonGrammar::skipNumber() {
  const Byte* p = p_;
  if (*p == '-') ++p;
  if (!window_.have(p)) return fail(ManifestError::Syntax, p);
  if (*p == '0') {
    ++p;
  } else if (scan::isDigit(*p)) {
    p = skipDigits(p + 1);
  } else {
    return fail(ManifestError::Syntax, p);
  }
  if (window_.have(p) && *p == '.') {
    ++p;
    if (!window_.have(p) || !scan::isDigit(*p)) return fail(ManifestError::Syntax, p);
    p = skipDigits(p + 1);
  }
  if (window_.have(p) && (*p | 0x20) == 'e') {
    ++p;
    if (window_.have(p) && (*p == '+' || *p == '-')) ++p;
    if (!window_.have(p) || !scan::isDigit(*p)) return fail(ManifestError::Syntax, p);
    p = skipDigits(p + 1);
  }
  p_ = p;
  return true;
}

inline bool JsonGrammar::skipLiteral(const char* word, std::size_t length) {
  if (!window_.have(p_, length) || std::memcmp(p_, word, length) != 0) {
    return fail(ManifestError::Syntax);
  }
  p_ += length;
  return true;
}

// A member name, the colon and the white space around it; cursor at the quote.
inline bool JsonGrammar::skipMemberName() {
  if (!take('"')) return fail(ManifestError::Syntax);
  if (!skipString()) return false;
  return skipColon();
}

inline bool JsonGrammar::skipColon() {
  skipSpace();
  if (!take(':')) return fail(ManifestError::Syntax);
  return true;
}

// The nesting lives in isObject_, never on the call stack.
inline bool JsonGrammar::skipValue(std::size_t depth) {
  const std::size_t base = depth;
  for (;;) {
    skipSpace();
    if (!window_.have(p_)) return fail(ManifestError::Syntax);
    switch (*p_) {
      case '[':
        if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep);
        isObject_[depth] = false;
        ++p_;
        skipSpace();
        if (take(']')) {
          --depth;
          break;
        }
        continue;
      case '{':
        if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep);
        isObject_[depth] = true;
        ++p_;
        skipSpace();
        if (take('}')) {
          --depth;
          break;
        }
        if (!skipMemberName()) return false;
        continue;
      case '"':
        ++p_;
        if (!skipString()) return false;
        break;
      case 't':
        if (!skipLiteral("true", 4)) return false;
        break;
      case 'f':
        if (!skipLiteral("false", 5)) return false;
        break;
      case 'n':
        if (!skipLiteral("null", 4)) return false;
        break;
      default:
        if (*p_ != '-' && !scan::isDigit(*p_)) return fail(ManifestError::Syntax);
        if (!skipNumber()) return false;
        break;
    }
    // A value has ended: close containers until one has a next element.
    for (;;) {
      if (depth == base) return true;
      skipSpace();
      if (!window_.have(p_)) return fail(ManifestError::Syntax);
      const Byte c = *p_;
      if (c == ',') {
        ++p_;
        if (isObject_[depth]) {
          skipSpace();
          if (!skipMemberName()) return false;
        }
        break;
      }
      if (c != static_cast<Byte>(isObject_[depth] ? '}' : ']')) return fail(ManifestError::Syntax);
      ++p_;
      --depth;
    }
  }
}

inline bool JsonGrammar::nextElement(Byte close, bool& more) {
  skipSpace();
  if (take(',')) {
    more = true;
    return true;
  }
  if (take(close)) {
    more = false;
    return true;
  }
  return fail(ManifestError::Syntax);
}

}  // namespace
}  // namespace velmor::reader
