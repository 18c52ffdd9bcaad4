#pragma once

// The tokens of strict JSON (RFC 8259), read through a ByteWindow: white
// space, strings, numbers and the three literals, with the cursor and the
// record of the first fault. The lowest layer of the manifest reader that
// knows JSON; how values nest is JsonGrammar's, above it.
//
// Contract:
// - The tokens hold the cursor. Each operation starts exactly at the cursor
//   (none skips white space unless it is skipSpace) and, when it succeeds,
//   leaves the cursor just past what it read.
// - A fault makes the operation return false after recording its kind and
//   document offset (error()); a caller then returns false at once, so the
//   first fault is the one reported. fail() lets the layers above record
//   their own faults the same way.
// - Tokens are checked, never converted: a number of any magnitude is fine,
//   the content of a skipped string is not decoded. readString() alone
//   decodes, into valid UTF-8 (U+FFFD for what is ill-formed), and may throw
//   std::bad_alloc or std::length_error from the string it fills.
// - Everything here is inline and of internal linkage: manifest.cpp is the
//   one unit that includes this header (through json_grammar.h), and the
//   reader's hot loops run through these functions. As that unit's own, they
//   are inlined where called once and have their cold paths split off, as
//   inline functions shared between units would not.

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "byte_window.h"
#include "json_scan.h"
#include "manifest.h"
#include "utf8.h"

namespace velmor::reader {
// Internal linkage on purpose: manifest.cpp alone includes this (see above).
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces)

class JsonTokens {
 public:
  explicit JsonTokens(ByteWindow&& window) : window_(std::move(window)) { p_ = window_.first(); }

  [[nodiscard]] ByteWindow& window() { return window_; }
  [[nodiscard]] const ByteWindow& window() const { return window_; }

  /// The cursor. Valid until the next operation that may read on.
  [[nodiscard]] const Byte* pos() const { return p_; }
  /// Back to an earlier cursor; only in a window that is whole().
  void rewind(const Byte* p) { p_ = p; }
  /// Whether a byte is at the cursor, reading on if need be.
  bool haveByte() { return window_.have(p_); }
  /// The byte at the cursor, once haveByte() has said there is one.
  [[nodiscard]] Byte current() const { return *p_; }
  /// Past the byte at the cursor, which the caller has seen.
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
  /// The cursor is just past an opening quote: checks the string and leaves
  /// the cursor just past its closing quote.
  bool skipString();
  /// The same for a string that is kept: `out` holds its decoded content.
  bool readString(std::string& out);
  /// A number, the cursor at its first byte ('-' or a digit).
  bool skipNumber();
  /// The literal `word` (true, false, null) at the cursor.
  bool skipLiteral(const char* word, std::size_t length);

 private:
  const Byte* skipDigits(const Byte* p);

  // The cursor leads the object, ahead of the window: measured a few per cent
  // faster on the throughput bench than the other way round.
  const Byte* p_ = nullptr;
  ByteWindow window_;
  ManifestError error_ = ManifestError::None;
  std::size_t errorOffset_ = 0;
};

// Most tokens are followed by no white space or a single byte of it; longer
// runs are indentation, skipped in blocks.
inline void JsonTokens::skipSpace() {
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

// The content of a skipped string is never looked at, only its syntax.
inline bool JsonTokens::skipString() {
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

inline bool JsonTokens::readString(std::string& out) {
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
inline const Byte* JsonTokens::skipDigits(const Byte* p) {
  for (;;) {
    p = scan::skipDigits(p, window_.end());
    if (p != window_.end()) return p;
    p = window_.refill(p, 1);
    if (p == window_.end()) return p;
  }
}

// Syntax only: a number is never converted, so any magnitude is fine.
inline bool JsonTokens::skipNumber() {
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

inline bool JsonTokens::skipLiteral(const char* word, std::size_t length) {
  if (!window_.have(p_, length) || std::memcmp(p_, word, length) != 0) {
    return fail(ManifestError::Syntax);
  }
  p_ += length;
  return true;
}

}  // namespace
}  // namespace velmor::reader
