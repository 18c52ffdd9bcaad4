// libFuzzer target for the manifest reader. Each input is checked against a
// deliberately plain recursive reference decoder written here: same verdict
// (well-formed, syntax fault or too deep), and for well-formed documents the
// same service list, all of it valid UTF-8. The same input is then streamed
// in pieces cut by the input's own hash, which must change nothing, and
// streamed again with a read error part of the way. A failing property
// traps.

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"

namespace {

using velmor::ManifestError;
using Names = std::vector<std::string>;

void check(bool property) {
  if (!property) __builtin_trap();
}

// Whether the sequence of `length` bytes is one well-formed UTF-8 character,
// by decoding it and checking the value against the ranges it may encode.
bool wellFormed(const std::uint8_t* b, int length) {
  static constexpr std::uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t cp = b[0] & kLeadMask[length];
  for (int i = 1; i < length; ++i) {
    if ((b[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b[i] & 0x3Fu);
  }
  return cp >= kSmallest[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

int sequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the first `have` bytes can start a well-formed character of
// `length` bytes: the smallest continuation is as good a test as any.
bool completable(const std::uint8_t* b, int have, int length) {
  std::uint8_t full[4] = {0x80, 0x80, 0x80, 0x80};
  std::memcpy(full, b, static_cast<std::size_t>(have));
  return wellFormed(full, length);
}

bool validUtf8(std::string_view s) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const int length = sequenceLength(b[i]);
    if (length == 0 || s.size() - i < static_cast<std::size_t>(length) ||
        !wellFormed(b + i, length)) {
      return false;
    }
    i += static_cast<std::size_t>(length);
  }
  return true;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What the reference keeps of a value: its kind, and the decoded text and
// elements where the service list can depend on them.
struct Node {
  char kind = 0;  // the value's first byte
  std::string text;
  std::vector<Node> items;         // array elements, or member values
  std::vector<std::string> names;  // member names, one per item
};

class Reference {
 public:
  explicit Reference(std::string_view in)
      : s_(reinterpret_cast<const std::uint8_t*>(in.data())), n_(in.size()) {}

  ManifestError parse(Node& root) {
    space();
    if (value(1, &root)) {
      space();
      if (i_ != n_) syntax();
    }
    return error_;
  }

 private:
  bool syntax() {
    if (error_ == ManifestError::None) error_ = ManifestError::Syntax;
    return false;
  }
  int peek() const { return i_ < n_ ? s_[i_] : -1; }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++i_;
  }
  bool expect(char c) {
    space();
    if (peek() != c) return syntax();
    ++i_;
    return true;
  }
  int hex(std::size_t at) const {
    if (at >= n_) return -1;
    const int c = s_[at];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  long unit(std::size_t at) const {
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex(at + k);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Syntax first; the text is decoded only when asked for.
  bool string(std::string* out) {
    ++i_;  // opening quote
    const std::size_t start = i_;
    for (;;) {
      if (i_ >= n_ || s_[i_] < 0x20) return syntax();
      if (s_[i_] == '"') break;
      if (s_[i_] == '\\') {
        if (i_ + 1 >= n_) return syntax();
        const char e = static_cast<char>(s_[i_ + 1]);
        if (e == 'u') {
          if (unit(i_ + 2) < 0) return syntax();
          i_ += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
          i_ += 2;
        } else {
          return syntax();
        }
      } else {
        ++i_;
      }
    }
    const std::size_t stop = i_++;
    if (out != nullptr) decode(start, stop, *out);
    return true;
  }

  void decode(std::size_t i, std::size_t stop, std::string& out) const {
    while (i < stop) {
      const std::uint8_t c = s_[i];
      if (c == '\\') {
        const char e = static_cast<char>(s_[i + 1]);
        if (e != 'u') {
          static constexpr char kFrom[] = "\"\\/bfnrt";
          static constexpr char kTo[] = "\"\\/\b\f\n\r\t";
          out += kTo[std::strchr(kFrom, e) - kFrom];
          i += 2;
          continue;
        }
        long cp = unit(i + 2);
        i += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long low = i + 1 < stop && s_[i] == '\\' && s_[i + 1] == 'u' ? unit(i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, static_cast<std::uint32_t>(cp));
        continue;
      }
      const int length = sequenceLength(c);
      if (length == 1) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      int have = 1;
      while (length != 0 && have < length && i + static_cast<std::size_t>(have) < stop &&
             completable(s_ + i, have + 1, length)) {
        ++have;
      }
      if (have == length) {
        out.append(reinterpret_cast<const char*>(s_ + i), static_cast<std::size_t>(length));
      } else {
        out += "\xEF\xBF\xBD";  // one for the longest start of a character
      }
      i += static_cast<std::size_t>(have);
    }
  }

  bool digits() {
    if (peek() < '0' || peek() > '9') return syntax();
    while (peek() >= '0' && peek() <= '9') ++i_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool word(const char* w) {
    const std::size_t length = std::strlen(w);
    if (n_ - i_ < length || std::memcmp(s_ + i_, w, length) != 0) return syntax();
    i_ += length;
    return true;
  }

  // Nodes are kept down to level 3: deeper, only the syntax matters.
  bool value(int depth, Node* out) {
    space();
    const int c = peek();
    if (out != nullptr) out->kind = static_cast<char>(c);
    if (c == '"') return string(out != nullptr ? &out->text : nullptr);
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c != '[' && c != '{') return syntax();
    if (depth > static_cast<int>(velmor::kMaxManifestDepth)) {
      if (error_ == ManifestError::None) error_ = ManifestError::TooDeep;
      return false;
    }
    ++i_;
    const char close = c == '[' ? ']' : '}';
    space();
    if (peek() == close) {
      ++i_;
      return true;
    }
    const bool keep = out != nullptr && depth < 3;
    for (;;) {
      Node* child = nullptr;
      if (c == '{') {
        space();
        if (peek() != '"') return syntax();
        std::string name;
        if (!string(keep ? &name : nullptr) || !expect(':')) return false;
        if (keep) out->names.push_back(std::move(name));
      }
      if (keep) child = &out->items.emplace_back();
      if (!value(depth + 1, child)) return false;
      space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return expect(close);
    }
  }

  const std::uint8_t* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  ManifestError error_ = ManifestError::None;
};

// Simple case folding of the code points that fold to ASCII.
bool namesServices(const std::string& name) {
  std::u32string folded;
  const auto* b = reinterpret_cast<const std::uint8_t*>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    const int length = sequenceLength(b[i]);
    if (length == 0) return false;
    std::uint32_t cp = length == 1 ? b[i] : b[i] & (0xFFu >> (length + 1));
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (b[i + static_cast<std::size_t>(k)] & 0x3Fu);
    i += static_cast<std::size_t>(length);
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    if (cp == 0x017F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    folded += static_cast<char32_t>(cp);
  }
  return folded == U"services";
}

Names expectedServices(const Node& root, Names list) {
  if (root.kind != '{') return list;
  for (std::size_t m = 0; m < root.names.size(); ++m) {
    if (!namesServices(root.names[m])) continue;
    const Node& value = root.items[m];
    if (value.kind == 'n') {
      list.clear();
    } else if (value.kind == '[') {
      list.resize(std::max(list.size(), value.items.size()));
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (value.items[i].kind == '"') list[i] = value.items[i].text;
      }
      list.resize(value.items.size());
    }
  }
  return list;
}

// Hands the input to the streaming decoder in pieces whose sizes come from
// the input itself, with an EINTR now and then, and optionally a read error
// once `failAt` bytes are out. Traps on a read after the end or an error.
class Pieces final : public velmor::ManifestSource {
 public:
  Pieces(std::string_view doc, std::uint64_t seed, std::size_t failAt)
      : doc_(doc), state_(seed | 1), failAt_(failAt) {}

  ssize_t read(char* buffer, std::size_t size) noexcept override {
    check(!ended_);
    const std::uint64_t r = next();
    if (r % 7 == 0) {
      errno = EINTR;
      return -1;
    }
    if (at_ == failAt_) {
      ended_ = true;
      errno = EIO;
      return -1;
    }
    // Mostly small pieces, so that tokens straddle them; now and then a big one.
    const std::size_t piece = (r >> 8) % 8 == 0 ? 1 + (r >> 16) % 70000 : 1 + (r >> 16) % 17;
    const std::size_t n = std::min({size, piece, doc_.size() - at_, failAt_ - at_});
    if (n == 0) ended_ = true;
    std::memcpy(buffer, doc_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::string_view doc_;
  std::uint64_t state_;
  std::size_t failAt_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  return h;
}

// The streaming decoder must agree with the one-shot decode of the same
// bytes; with a read error part of the way, it either has found the same
// fault first or fails the read, never yielding names.
void checkStreaming(std::string_view doc, const velmor::DecodeResult& whole,
                    const Names& wholeNames, const Names& sentinel) {
  const std::uint64_t seed = fnv1a(doc);
  {
    velmor::Manifest manifest{sentinel};
    Pieces source(doc, seed, std::numeric_limits<std::size_t>::max());
    const velmor::DecodeResult result = velmor::decodeManifest(source, manifest);
    check(result.error == whole.error);
    check(result.offset == whole.offset);
    check(manifest.Services == wholeNames);
  }
  const std::size_t failAt = doc.empty() ? 0 : (seed >> 20) % (doc.size() + 1);
  velmor::Manifest manifest{sentinel};
  Pieces source(doc, seed ^ 0x5DEECE66Dull, failAt);
  const velmor::DecodeResult result = velmor::decodeManifest(source, manifest);
  check(manifest.Services == sentinel);
  if (result.error == ManifestError::ReadFailed) {
    check(result.offset == failAt);
  } else {
    check(!whole.ok() && result.error == whole.error && result.offset == whole.offset);
    check(whole.offset <= failAt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so reading one byte past the end is caught.
  const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view doc(copy.get(), size);

  const Names sentinel{"sentinel", "\xC3\xA9t\xC3\xA9", ""};
  velmor::Manifest manifest{sentinel};
  const velmor::DecodeResult result = velmor::decodeManifest(doc, manifest);

  Node root;
  const ManifestError verdict = Reference(doc).parse(root);
  check(result.error == verdict);
  checkStreaming(doc, result, manifest.Services, sentinel);
  if (!result.ok()) {
    check(result.offset <= size);
    check(manifest.Services == sentinel);
    return 0;
  }
  check(manifest.Services == expectedServices(root, sentinel));
  for (const std::string& name : manifest.Services) check(validUtf8(name));
  return 0;
}
