#pragma once

// The structure of strict JSON (RFC 8259) values over JsonTokens: arrays and
// objects, their members and elements, and the one value of a document. It
// checks values; what a document means is the layer above's (manifest.cpp).
//
// Contract:
// - Everything of JsonTokens holds here too (the cursor, the first fault,
//   internal linkage); the operations below skip white space before their
//   token: skipValue() and skipColon() before it, nextElement() before the
//   comma or the closing bracket, endOfDocument() to the end.
// - Arrays and objects nest at most kMaxManifestDepth levels, the top-level
//   value counting as level 1; the nesting lives in a bitset, never on the
//   call stack, so any document is read in bounded stack.

#include <bitset>
#include <cstddef>
#include <utility>

#include "byte_window.h"
#include "json_scan.h"
#include "json_tokens.h"
#include "manifest.h"

namespace velmor::reader {
// Internal linkage on purpose: manifest.cpp alone includes this (see above).
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces)

class JsonGrammar : public JsonTokens {
 public:
  explicit JsonGrammar(ByteWindow&& window) : JsonTokens(std::move(window)) {}

  /// Nothing but white space up to the end of the input.
  bool endOfDocument();
  /// White space and the colon after a member name.
  bool skipColon();
  /// One value whose enclosing containers fill levels 1..depth.
  bool skipValue(std::size_t depth);
  /// After an element: true with `more` set on a comma, or with `more`
  /// cleared on `close`; false on anything else.
  bool nextElement(Byte close, bool& more);

 private:
  bool skipMemberName();

  std::bitset<kMaxManifestDepth + 1> isObject_;
};

inline bool JsonGrammar::endOfDocument() {
  skipSpace();
  if (haveByte()) return fail(ManifestError::Syntax);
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
    if (!haveByte()) return fail(ManifestError::Syntax);
    switch (current()) {
      case '[':
        if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep);
        isObject_[depth] = false;
        advance();
        skipSpace();
        if (take(']')) {
          --depth;
          break;
        }
        continue;
      case '{':
        if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep);
        isObject_[depth] = true;
        advance();
        skipSpace();
        if (take('}')) {
          --depth;
          break;
        }
        if (!skipMemberName()) return false;
        continue;
      case '"':
        advance();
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
        if (current() != '-' && !scan::isDigit(current())) return fail(ManifestError::Syntax);
        if (!skipNumber()) return false;
        break;
    }
    // A value has ended: close containers until one has a next element.
    for (;;) {
      if (depth == base) return true;
      skipSpace();
      if (!haveByte()) return fail(ManifestError::Syntax);
      const Byte c = current();
      if (c == ',') {
        advance();
        if (isObject_[depth]) {
          skipSpace();
          if (!skipMemberName()) return false;
        }
        break;
      }
      if (c != static_cast<Byte>(isObject_[depth] ? '}' : ']')) return fail(ManifestError::Syntax);
      advance();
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
