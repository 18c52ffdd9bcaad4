#include "manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "json_scan.h"
#include "utf8.h"

namespace velmor {
namespace {

using scan::Byte;
using scan::isDigit;
using scan::isSpace;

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
      cp = static_cast<std::uint32_t>(utf8::hex4(s + 2));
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

// Read buffer of a streaming decode. Only a few bytes ever carry over from
// one fill to the next (an escape, a sequence, a short member name), so
// nothing the document skips is held longer than one fill.
constexpr std::size_t kBufferSize = std::size_t{64} << 10;

// Where a streaming decode gets more bytes, on read(2)'s terms. A plain
// function, not ManifestSource: the launcher reads its descriptor without a
// virtual call, whose sanitizer check needs a spare descriptor of its own.
struct Input {
  ssize_t (*read)(void* context, char* buffer, std::size_t size) noexcept;
  void* context;
};

// The JSON grammar and the binding of "services". Works on the bytes in
// [begin_, end_): the whole document when decoding from memory, or the
// current fill of the buffer when reading from a source, refilled whenever
// the grammar needs bytes past end_.
class Reader {
 public:
  Reader(std::string_view json, const std::vector<std::string>& current)
      : begin_(reinterpret_cast<const Byte*>(json.data())),
        p_(begin_),
        end_(begin_ + json.size()),
        current_(current) {}

  Reader(Input input, Byte* buffer, std::size_t size, const std::vector<std::string>& current)
      : begin_(buffer),
        p_(buffer),
        end_(buffer),
        current_(current),
        input_(input),
        buffer_(buffer),
        bufferSize_(size),
        final_(false) {}

  DecodeResult run(Manifest& manifest) noexcept {
    bool good = false;
    try {
      good = document();
    } catch (const std::bad_alloc&) {
      fail(ManifestError::OutOfMemory, p_);
    } catch (const std::length_error&) {
      fail(ManifestError::OutOfMemory, p_);
    }
    // A document cut short by a read error is not the file, whatever its
    // first part looked like.
    if (readFailed_) return {ManifestError::ReadFailed, readBytes()};
    if (!good) return {error_, errorOffset_};
    if (bound_) manifest.Services = std::move(names_);
    return {};
  }

 private:
  [[nodiscard]] std::size_t offsetOf(const Byte* at) const {
    return base_ + static_cast<std::size_t>(at - begin_);
  }
  [[nodiscard]] std::size_t readBytes() const { return offsetOf(end_); }

  [[gnu::noinline, gnu::cold]] bool fail(ManifestError error, const Byte* at) {
    error_ = error;
    errorOffset_ = offsetOf(at);
    return false;
  }

  // Called only when fewer than `need` bytes lie in [p, end_). Keeps those
  // (and a member name being checked, see mark_) and reads until `need`
  // bytes are there or the input ends; returns where p's byte is now. Takes
  // p by value so that callers' cursors can stay in registers.
  [[gnu::noinline]] const Byte* refill(const Byte* p, std::size_t need) {
    if (final_) return p;
    const Byte* keep = p;
    if (mark_ != nullptr) {
      // A name longer than any spelling of "services" can be let go.
      if (static_cast<std::size_t>(p - mark_) <= kServicesMaxRaw) {
        keep = mark_;
      } else {
        mark_ = nullptr;
      }
    }
    const auto kept = static_cast<std::size_t>(end_ - keep);
    std::memmove(buffer_, keep, kept);
    base_ += static_cast<std::size_t>(keep - begin_);
    const Byte* moved = buffer_ + (p - keep);
    if (mark_ != nullptr) mark_ = buffer_;
    begin_ = buffer_;
    Byte* end = buffer_ + kept;
    while (static_cast<std::size_t>(end - moved) < need) {
      const std::size_t room = bufferSize_ - static_cast<std::size_t>(end - buffer_);
      const ssize_t got = input_.read(input_.context, reinterpret_cast<char*>(end), room);
      if (got > 0 && static_cast<std::size_t>(got) <= room) {
        end += got;
      } else if (got == 0) {
        final_ = true;
        break;
      } else if (got > 0 || errno != EINTR) {
        final_ = true;
        readFailed_ = true;
        break;
      }
    }
    end_ = end;
    return moved;
  }

  // Whether `need` bytes start at p, reading more if need be.
  bool have(const Byte*& p, std::size_t need = 1) {
    if (static_cast<std::size_t>(end_ - p) >= need) return true;
    p = refill(p, need);
    return static_cast<std::size_t>(end_ - p) >= need;
  }

  bool document() {
    skipSpace();
    if (have(p_) && *p_ == '{') {
      if (!topObject()) return false;
    } else if (!skipValue(0)) {
      return false;
    }
    skipSpace();
    if (have(p_)) return fail(ManifestError::Syntax, p_);
    return true;
  }

  // Most tokens are followed by no white space or a single byte of it;
  // longer runs are indentation, skipped in blocks.
  void skipSpace() {
    if (!have(p_) || !isSpace(*p_)) return;
    ++p_;
    if (!have(p_) || !isSpace(*p_)) return;
    for (;;) {
      p_ = scan::skipSpace(p_, end_);
      if (p_ != end_) return;
      p_ = refill(p_, 1);
      if (p_ == end_) return;
    }
  }

  // p_ is just past the opening quote; leaves p_ just past the closing one.
  // Checks syntax only: the content of a skipped string is never looked at.
  bool skipString() {
    const Byte* p = p_;
    for (;;) {
      p = scan::stringRun<false>(p, end_);
      if (p == end_) {
        p = refill(p, 1);
        if (p != end_) continue;
        return fail(ManifestError::Syntax, p);
      }
      if (*p == '"') break;
      if (*p != '\\') return fail(ManifestError::Syntax, p);
      have(p, 6);  // the longest escape checked here, "\uXXXX"; less only at the end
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
          if (end_ - p < 6 || utf8::hex4(p + 2) < 0) return fail(ManifestError::Syntax, p);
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
    const Byte* p = scan::stringRun<true>(p_, end_);
    out.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(p - p_));
    if (p != end_ && *p == '"') {
      p_ = p + 1;
      return true;
    }
    for (;;) {
      const utf8::Decoded piece = utf8::decodeString(p, end_, final_, out);
      if (piece.status == utf8::Decoded::Done) {
        p_ = piece.next;
        return true;
      }
      if (piece.status == utf8::Decoded::Fault) return fail(ManifestError::Syntax, piece.next);
      p = refill(piece.next, utf8::kLongestEscape);
    }
  }

  // First byte at or after p that is not a decimal digit, reading on.
  const Byte* skipDigits(const Byte* p) {
    for (;;) {
      p = scan::skipDigits(p, end_);
      if (p != end_) return p;
      p = refill(p, 1);
      if (p == end_) return p;
    }
  }

  // Syntax only: a number is never converted, so any magnitude is fine.
  bool skipNumber() {
    const Byte* p = p_;
    if (*p == '-') ++p;
    if (!have(p)) return fail(ManifestError::Syntax, p);
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      p = skipDigits(p + 1);
    } else {
      return fail(ManifestError::Syntax, p);
    }
    if (have(p) && *p == '.') {
      ++p;
      if (!have(p) || !isDigit(*p)) return fail(ManifestError::Syntax, p);
      p = skipDigits(p + 1);
    }
    if (have(p) && (*p | 0x20) == 'e') {
      ++p;
      if (have(p) && (*p == '+' || *p == '-')) ++p;
      if (!have(p) || !isDigit(*p)) return fail(ManifestError::Syntax, p);
      p = skipDigits(p + 1);
    }
    p_ = p;
    return true;
  }

  bool skipLiteral(const char* word, std::size_t length) {
    if (!have(p_, length) || std::memcmp(p_, word, length) != 0) {
      return fail(ManifestError::Syntax, p_);
    }
    p_ += length;
    return true;
  }

  // A member name, the colon and the white space around it; p_ at the quote.
  bool skipMemberName() {
    if (!have(p_) || *p_ != '"') return fail(ManifestError::Syntax, p_);
    ++p_;
    if (!skipString()) return false;
    return skipColon();
  }

  bool skipColon() {
    skipSpace();
    if (!have(p_) || *p_ != ':') return fail(ManifestError::Syntax, p_);
    ++p_;
    return true;
  }

  // Checks one value whose enclosing containers fill levels 1..depth. The
  // nesting lives in isObject_, never on the call stack.
  bool skipValue(std::size_t depth) {
    const std::size_t base = depth;
    for (;;) {
      skipSpace();
      if (!have(p_)) return fail(ManifestError::Syntax, p_);
      switch (*p_) {
        case '[':
          if (++depth > kMaxManifestDepth) return fail(ManifestError::TooDeep, p_);
          isObject_[depth] = false;
          ++p_;
          skipSpace();
          if (have(p_) && *p_ == ']') {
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
          if (have(p_) && *p_ == '}') {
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
        if (!have(p_)) return fail(ManifestError::Syntax, p_);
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
    if (have(p_) && *p_ == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (have(p_) && *p_ == close) {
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
    if (have(p_) && *p_ == '}') {
      ++p_;
      return true;
    }
    for (bool more = true; more;) {
      skipSpace();
      if (!have(p_) || *p_ != '"') return fail(ManifestError::Syntax, p_);
      mark_ = ++p_;
      if (!skipString()) return false;
      const bool binds = mark_ != nullptr && nameBindsServices(mark_, p_ - 1);
      mark_ = nullptr;
      if (!skipColon()) return false;
      skipSpace();
      if (binds && have(p_) && *p_ == 'n') {
        if (!skipLiteral("null", 4)) return false;
        bound_ = true;
        names_.clear();
      } else if (binds && have(p_) && *p_ == '[') {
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
    if (input_.read == nullptr) {
      // With the whole document at hand, a first pass checks the array and
      // counts its elements, so the list grows once and a malformed array
      // costs no allocation. A source cannot be read twice: there the list
      // grows as names come.
      const Byte* open = p_;
      std::size_t count = 0;
      if (!countElements(count)) return false;
      p_ = open;
      bindNames();
      if (names_.capacity() < count) names_.reserve(count);
    } else {
      bindNames();
    }
    ++p_;
    std::size_t index = 0;
    skipSpace();
    if (have(p_) && *p_ == ']') {
      ++p_;
    } else {
      for (bool more = true; more; ++index) {
        skipSpace();
        if (index == names_.size()) names_.emplace_back();
        if (have(p_) && *p_ == '"') {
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
    if (have(p_) && *p_ == ']') {
      ++p_;
      return true;
    }
    for (bool more = true; more; ++count) {
      if (!skipValue(2)) return false;
      if (!nextElement(']', more)) return false;
    }
    return true;
  }

  const Byte* begin_;  // document offset base_
  const Byte* p_;
  const Byte* end_;
  const std::vector<std::string>& current_;
  Input input_{};  // none: [begin_, end_) is the whole document
  Byte* buffer_ = nullptr;
  std::size_t bufferSize_ = 0;
  std::size_t base_ = 0;
  bool final_ = true;  // end_ is the end of the input
  bool readFailed_ = false;
  // Start of the top-level member name being read, so that a refill keeps
  // it for nameBindsServices; null once it is too long to bind.
  const Byte* mark_ = nullptr;
  std::vector<std::string> names_;
  bool bound_ = false;  // names_ replaces Services once the document is known good
  ManifestError error_ = ManifestError::None;
  std::size_t errorOffset_ = 0;
  std::bitset<kMaxManifestDepth + 1> isObject_;
};

DecodeResult decodeStreaming(Input input, Manifest& manifest) noexcept {
  const std::unique_ptr<Byte[]> buffer(new (std::nothrow) Byte[kBufferSize]);
  if (!buffer) return {ManifestError::OutOfMemory, 0};
  Reader reader(input, buffer.get(), kBufferSize, manifest.Services);
  return reader.run(manifest);
}

}  // namespace

DecodeResult decodeManifest(std::string_view json, Manifest& manifest) noexcept {
  Reader reader(json, manifest.Services);
  return reader.run(manifest);
}

DecodeResult decodeManifest(ManifestSource& source, Manifest& manifest) noexcept {
  const auto read = [](void* context, char* buffer, std::size_t size) noexcept {
    return static_cast<ManifestSource*>(context)->read(buffer, size);
  };
  return decodeStreaming({read, &source}, manifest);
}

DecodeResult decodeManifestFrom(int fd, Manifest& manifest) noexcept {
  const auto read = [](void* context, char* buffer, std::size_t size) noexcept {
    return ::read(*static_cast<const int*>(context), buffer, size);
  };
  return decodeStreaming({read, &fd}, manifest);
}

std::vector<std::string> loadManifestFrom(const char* path) noexcept {
  Manifest manifest;
  if (path == nullptr) return {};
  int fd = -1;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  decodeManifestFrom(fd, manifest);
  ::close(fd);
  return std::move(manifest.Services);
}

std::vector<std::string> loadManifest() noexcept { return loadManifestFrom("./manifest.json"); }

}  // namespace velmor
