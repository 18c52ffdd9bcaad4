#include "manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor {
namespace {

using Byte = unsigned char;

constexpr bool isSpace(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool isDigit(Byte c) { return static_cast<Byte>(c - '0') < 10; }

// Bytes that end a run of plain string content: the terminator, an escape
// or a control byte (which strict JSON forbids inside strings).
constexpr bool endsRawRun(Byte c) { return c == '"' || c == '\\' || c < 0x20; }

struct ByteTables {
  bool endsRun[256] = {};
  bool endsAsciiRun[256] = {};  // also stops at non-ASCII, which needs UTF-8 checking
  std::uint8_t hex[256] = {};   // 0xFF: not a hex digit
};

constexpr ByteTables makeTables() {
  ByteTables t;
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<Byte>(i);
    t.endsRun[i] = endsRawRun(c);
    t.endsAsciiRun[i] = endsRawRun(c) || c >= 0x80;
    t.hex[i] = 0xFF;
  }
  for (int i = 0; i < 10; ++i) t.hex['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t.hex['a' + i] = static_cast<std::uint8_t>(10 + i);
    t.hex['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}

constexpr ByteTables kTables = makeTables();

// Four hex digits; -1 if any is not one.
inline std::int32_t hex4(const Byte* p) {
  const std::int32_t a = kTables.hex[p[0]];
  const std::int32_t b = kTables.hex[p[1]];
  const std::int32_t c = kTables.hex[p[2]];
  const std::int32_t d = kTables.hex[p[3]];
  if (((a | b | c | d) & 0xF0) != 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Simple case folding restricted to the code points whose folding is ASCII:
// that is all a comparison with an ASCII name can depend on.
constexpr std::uint32_t foldToAscii(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  return cp;
}

constexpr char kServices[] = "services";
constexpr std::size_t kServicesLength = sizeof(kServices) - 1;
// Longest raw spelling of a matching name: every letter as a \uXXXX escape.
constexpr std::size_t kServicesMaxRaw = kServicesLength * 6;

// Whether the raw (already validated) member name [s, e) decodes to a name
// equal to "services" under simple case folding.
bool nameBindsServices(const Byte* s, const Byte* e) {
  const auto rawLength = static_cast<std::size_t>(e - s);
  if (rawLength == kServicesLength) {
    // The common spelling: plain ASCII. Setting bit 5 only folds letters here
    // because every target byte is a lowercase letter.
    bool plain = true;
    bool equal = true;
    for (std::size_t i = 0; i < kServicesLength; ++i) {
      plain = plain && s[i] < 0x80 && s[i] != '\\';
      equal = equal && (s[i] | 0x20) == static_cast<Byte>(kServices[i]);
    }
    if (plain) return equal;
  }
  if (rawLength < kServicesLength || rawLength > kServicesMaxRaw) return false;
  std::size_t matched = 0;
  while (s != e) {
    std::uint32_t cp = 0;
    if (*s == '\\') {
      // Only \u escapes can spell a letter.
      if (s[1] != 'u') return false;
      cp = static_cast<std::uint32_t>(hex4(s + 2));
      s += 6;
    } else if (*s < 0x80) {
      cp = *s++;
    } else if (e - s >= 2 && s[0] == 0xC5 && s[1] == 0xBF) {
      cp = 0x017F;
      s += 2;
    } else if (e - s >= 3 && s[0] == 0xE2 && s[1] == 0x84 && s[2] == 0xAA) {
      cp = 0x212A;
      s += 3;
    } else {
      return false;  // nothing else folds to ASCII
    }
    if (matched == kServicesLength || foldToAscii(cp) != static_cast<Byte>(kServices[matched])) {
      return false;
    }
    ++matched;
  }
  return matched == kServicesLength;
}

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
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(buf, n);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

class Reader {
 public:
  Reader(std::string_view json, const std::vector<std::string>& current)
      : begin_(reinterpret_cast<const Byte*>(json.data())),
        p_(begin_),
        end_(begin_ + json.size()),
        current_(current) {}

  DecodeResult run(Manifest& manifest) noexcept {
    try {
      if (document()) {
        if (bound_) manifest.Services = std::move(names_);
        return {};
      }
    } catch (const std::bad_alloc&) {
      fail(ManifestError::OutOfMemory, p_);
    } catch (const std::length_error&) {
      fail(ManifestError::OutOfMemory, p_);
    }
    return {error_, static_cast<std::size_t>(errorAt_ - begin_)};
  }

 private:
  [[gnu::noinline, gnu::cold]] bool fail(ManifestError error, const Byte* at) {
    error_ = error;
    errorAt_ = at;
    return false;
  }

  bool document() {
    skipSpace();
    if (p_ != end_ && *p_ == '{') {
      if (!topObject()) return false;
    } else if (!skipValue(0)) {
      return false;
    }
    skipSpace();
    if (p_ != end_) return fail(ManifestError::Syntax, p_);
    return true;
  }

  // Most tokens are followed by no white space or a single byte of it;
  // longer runs are indentation, skipped in blocks.
  void skipSpace() {
    if (p_ == end_ || !isSpace(*p_)) return;
    ++p_;
    if (p_ == end_ || !isSpace(*p_)) return;
    skipSpaceRun();
  }

  void skipSpaceRun() {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i ret = _mm_set1_epi8('\r');
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i blank =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, ret)));
      const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
      if (others != 0) {
        p_ += __builtin_ctz(others);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // First byte at or after p that may end a raw string run, or end_.
  template <bool StopAtNonAscii>
  const Byte* findRunEnd(const Byte* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p >= 16) {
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
    const bool* table = StopAtNonAscii ? kTables.endsAsciiRun : kTables.endsRun;
    while (p != end_ && !table[*p]) ++p;
    return p;
  }

  // p_ is just past the opening quote; leaves p_ just past the closing one.
  // Checks syntax only: the content of a skipped string is never looked at.
  bool skipString() {
    const Byte* p = p_;
    for (;;) {
      p = findRunEnd<false>(p);
      if (p == end_) return fail(ManifestError::Syntax, p);
      if (*p == '"') break;
      if (*p != '\\') return fail(ManifestError::Syntax, p);
      if (end_ - p < 2) return fail(ManifestError::Syntax, end_);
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
          if (end_ - p < 6 || hex4(p + 2) < 0) return fail(ManifestError::Syntax, p);
          p += 6;
          break;
        default:
          return fail(ManifestError::Syntax, p);
      }
    }
    p_ = p + 1;
    return true;
  }

  // p_ is just past the opening quote of a kept string; leaves p_ just past
  // the closing one with `out` holding the name as valid UTF-8.
  bool readString(std::string& out) {
    const Byte* p = findRunEnd<true>(p_);
    if (p != end_ && *p == '"') {
      out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(p - p_));
      p_ = p + 1;
      return true;
    }
    out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(p - p_));
    for (;;) {
      if (p == end_) return fail(ManifestError::Syntax, p);
      const Byte c = *p;
      if (c == '"') break;
      if (c == '\\') {
        if (!readEscape(p, out)) return false;
      } else if (c < 0x20) {
        return fail(ManifestError::Syntax, p);
      } else {
        p = appendUtf8(p, out);
      }
      const Byte* run = p;
      p = findRunEnd<true>(p);
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    }
    p_ = p + 1;
    return true;
  }

  // p is at a backslash; advances it past the escape (or surrogate pair).
  bool readEscape(const Byte*& p, std::string& out) {
    if (end_ - p < 2) return fail(ManifestError::Syntax, end_);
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
        const std::int32_t unit = end_ - p >= 6 ? hex4(p + 2) : -1;
        if (unit < 0) return fail(ManifestError::Syntax, p);
        p += 6;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with a low one right after it;
          // anything else leaves the next escape to be read on its own.
          const std::int32_t low = end_ - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendCodePoint(out, cp);
        return true;
      }
      default:
        return fail(ManifestError::Syntax, p);
    }
    out.push_back(simple);
    p += 2;
    return true;
  }

  // p is at a byte >= 0x80. Appends the well-formed sequence starting there,
  // or one U+FFFD for its maximal ill-formed subpart, and returns what follows.
  const Byte* appendUtf8(const Byte* p, std::string& out) const {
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
      out.append(kReplacement, 3);
      return p + 1;
    }
    const Byte* q = p + 1;
    for (int i = 0; i < continuation; ++i) {
      if (q == end_ || *q < lo || *q > hi) {
        out.append(kReplacement, 3);
        return q;
      }
      ++q;
      lo = 0x80;
      hi = 0xBF;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    return q;
  }

  // First byte at or after p that is not a decimal digit, or end_.
  const Byte* skipDigits(const Byte* p) const {
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    while (end_ - p >= 16) {
      const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
      const __m128i digits = _mm_cmpeq_epi8(_mm_max_epu8(v, nine), nine);
      const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(digits)) & 0xFFFFu;
      if (others != 0) return p + __builtin_ctz(others);
      p += 16;
    }
#endif
    while (p != end_ && isDigit(*p)) ++p;
    return p;
  }

  // Syntax only: a number is never converted, so any magnitude is fine.
  bool skipNumber() {
    const Byte* p = p_;
    if (*p == '-') ++p;
    if (p == end_) return fail(ManifestError::Syntax, p);
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      p = skipDigits(p + 1);
    } else {
      return fail(ManifestError::Syntax, p);
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !isDigit(*p)) return fail(ManifestError::Syntax, p);
      p = skipDigits(p + 1);
    }
    if (p != end_ && (*p | 0x20) == 'e') {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !isDigit(*p)) return fail(ManifestError::Syntax, p);
      p = skipDigits(p + 1);
    }
    p_ = p;
    return true;
  }

  bool skipLiteral(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) {
      return fail(ManifestError::Syntax, p_);
    }
    p_ += length;
    return true;
  }

  // A member name, the colon and the white space around it; p_ at the quote.
  bool skipMemberName() {
    if (p_ == end_ || *p_ != '"') return fail(ManifestError::Syntax, p_);
    ++p_;
    if (!skipString()) return false;
    return skipColon();
  }

  bool skipColon() {
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail(ManifestError::Syntax, p_);
    ++p_;
    return true;
  }

  // Checks one value whose enclosing containers fill levels 1..depth. The
  // nesting lives in isObject_, never on the call stack.
  bool skipValue(std::size_t depth) {
    const std::size_t base = depth;
    for (;;) {
      skipSpace();
      if (p_ == end_) return fail(ManifestError::Syntax, p_);
      switch (*p_) {
        case '[':
          if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep, p_);
          isObject_[depth] = false;
          ++p_;
          skipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth;
            break;
          }
          continue;
        case '{':
          if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep, p_);
          isObject_[depth] = true;
          ++p_;
          skipSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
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
          if (*p_ != '-' && !isDigit(*p_)) return fail(ManifestError::Syntax, p_);
          if (!skipNumber()) return false;
          break;
      }
      // A value has ended: close containers until one has a next element.
      for (;;) {
        if (depth == base) return true;
        skipSpace();
        if (p_ == end_) return fail(ManifestError::Syntax, p_);
        const Byte c = *p_;
        if (c == ',') {
          ++p_;
          if (isObject_[depth]) {
            skipSpace();
            if (!skipMemberName()) return false;
          }
          break;
        }
        if (c != static_cast<Byte>(isObject_[depth] ? '}' : ']'))
          return fail(ManifestError::Syntax, p_);
        ++p_;
        --depth;
      }
    }
  }

  // After an element: true with `more` set on a comma, false on a fault.
  bool nextElement(Byte close, bool& more) {
    skipSpace();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (p_ != end_ && *p_ == close) {
      ++p_;
      more = false;
      return true;
    }
    return fail(ManifestError::Syntax, p_);
  }

  // The top-level object (level 1); p_ at its brace.
  bool topObject() {
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (bool more = true; more;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return fail(ManifestError::Syntax, p_);
      const Byte* name = ++p_;
      if (!skipString()) return false;
      const bool binds = nameBindsServices(name, p_ - 1);
      if (!skipColon()) return false;
      skipSpace();
      if (binds && p_ != end_ && *p_ == 'n') {
        if (!skipLiteral("null", 4)) return false;
        bound_ = true;
        names_.clear();
      } else if (binds && p_ != end_ && *p_ == '[') {
        if (!servicesArray()) return false;
      } else if (!skipValue(1)) {
        return false;
      }
      if (!nextElement('}', more)) return false;
    }
    return true;
  }

  // From the first bound member on, names_ stands for Services.
  void bindNames() {
    if (!bound_) {
      names_ = current_;
      bound_ = true;
    }
  }

  // The array bound to Services (level 2); p_ at its bracket.
  bool servicesArray() {
    // A first pass checks the array and counts its elements, so the list
    // grows once and a malformed array costs no allocation.
    const Byte* open = p_;
    std::size_t count = 0;
    if (!countElements(count)) return false;
    p_ = open + 1;
    bindNames();
    if (names_.capacity() < count) names_.reserve(count);
    std::size_t index = 0;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (bool more = true; more; ++index) {
        skipSpace();
        if (index == names_.size()) names_.emplace_back();
        if (p_ != end_ && *p_ == '"') {
          ++p_;
          if (!readString(names_[index])) return false;
        } else if (!skipValue(2)) {
          return false;
        }
        if (!nextElement(']', more)) return false;
      }
    }
    names_.resize(index);
    return true;
  }

  bool countElements(std::size_t& count) {
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (bool more = true; more; ++count) {
      if (!skipValue(2)) return false;
      if (!nextElement(']', more)) return false;
    }
    return true;
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  const std::vector<std::string>& current_;
  std::vector<std::string> names_;
  bool bound_ = false;  // names_ replaces Services once the document is known good
  ManifestError error_ = ManifestError::None;
  const Byte* errorAt_ = nullptr;
  std::bitset<kMaxManifestDepth + 1> isObject_;
};

// The whole content of a file, allocated once when its size is known.
struct Content {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

constexpr std::size_t kChunk = std::size_t{64} << 10;

Content readAll(const char* path) noexcept {
  Content content;
  if (path == nullptr) return content;
  int fd = -1;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return content;

  std::size_t capacity = kChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) < std::numeric_limits<std::size_t>::max() / 2) {
    // One spare byte lets the read that sees end-of-file land without growing.
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  content.data.reset(new (std::nothrow) char[capacity]);
  if (!content.data) capacity = 0;

  while (content.data) {
    if (content.size == capacity) {
      // Size unknown or the file grew: continue in larger pieces.
      const std::size_t bigger = capacity + std::max(capacity, kChunk);
      std::unique_ptr<char[]> grown(new (std::nothrow) char[bigger]);
      if (!grown) {
        content = Content{};  // a truncated manifest must not pass for the whole one
        break;
      }
      std::memcpy(grown.get(), content.data.get(), content.size);
      content.data = std::move(grown);
      capacity = bigger;
    }
    const ssize_t got = ::read(fd, content.data.get() + content.size, capacity - content.size);
    if (got > 0) {
      content.size += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

DecodeResult decodeManifest(std::string_view json, Manifest& manifest) noexcept {
  Reader reader(json, manifest.Services);
  return reader.run(manifest);
}

std::vector<std::string> loadManifestFrom(const char* path) noexcept {
  Manifest manifest;
  {
    const Content content = readAll(path);
    decodeManifest(std::string_view(content.data.get(), content.size), manifest);
  }
  return std::move(manifest.Services);
}

std::vector<std::string> loadManifest() noexcept { return loadManifestFrom("./manifest.json"); }

}  // namespace velmor
