#pragma once

// Byte scanning for the manifest reader: each function finds the end of a
// run (white space, string content, digits) in [p, end) and returns end when
// the run reaches it, so the caller decides whether more input may follow.
// Runs longer than a few bytes are checked 16 bytes at a time where SSE2 is
// there (it is part of the x86-64 baseline).

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::scan {

using Byte = unsigned char;

constexpr bool isSpace(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool isDigit(Byte c) { return static_cast<Byte>(c - '0') < 10; }

// Bytes that end a run of plain string content: the terminator, an escape
// or a control byte (which strict JSON forbids inside strings).
constexpr bool endsRawRun(Byte c) { return c == '"' || c == '\\' || c < 0x20; }

struct RunTables {
  bool endsRun[256] = {};
  bool endsAsciiRun[256] = {};  // also stops at non-ASCII, which needs UTF-8 checking
};

constexpr RunTables makeRunTables() {
  RunTables t;
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<Byte>(i);
    t.endsRun[i] = endsRawRun(c);
    t.endsAsciiRun[i] = endsRawRun(c) || c >= 0x80;
  }
  return t;
}

inline constexpr RunTables kRunTables = makeRunTables();

/// First byte at or after p that is not JSON white space, or end.
inline const Byte* skipSpace(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i ret = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blank =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, ret)));
    const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
    if (others != 0) return p + __builtin_ctz(others);
    p += 16;
  }
#endif
  while (p != end && isSpace(*p)) ++p;
  return p;
}

/// First byte at or after p that may end a raw run of string content (a
/// quote, a backslash, a control byte and, if StopAtNonAscii, any byte from
/// 0x80 up), or end.
template <bool StopAtNonAscii>
inline const Byte* stringRun(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Signed compare: bytes >= 0x80 are negative, so they stop the run too.
    const __m128i low =
        StopAtNonAscii ? _mm_cmplt_epi8(v, space) : _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, low)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  const bool* table = StopAtNonAscii ? kRunTables.endsAsciiRun : kRunTables.endsRun;
  while (p != end && !table[*p]) ++p;
  return p;
}

/// First byte at or after p that is not a decimal digit, or end.
inline const Byte* skipDigits(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  while (end - p >= 16) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i digits = _mm_cmpeq_epi8(_mm_max_epu8(v, nine), nine);
    const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(digits)) & 0xFFFFu;
    if (others != 0) return p + __builtin_ctz(others);
    p += 16;
  }
#endif
  while (p != end && isDigit(*p)) ++p;
  return p;
}

}  // namespace velmor::scan
