#include "manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "byte_window.h"
#include "json_grammar.h"
#include "utf8.h"

namespace velmor {
namespace {

using reader::Byte;
using reader::ByteWindow;
using reader::Input;
using reader::JsonGrammar;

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

// The binding of a manifest document to Services, on top of the grammar:
// which members of the top-level object count, and what their values do to
// the list (see decodeManifest in manifest.h). Reads the document only
// through JsonGrammar and its JsonTokens, and the bytes only through their
// ByteWindow.
class ServicesReader {
 public:
  ServicesReader(ByteWindow&& window, const std::vector<std::string>& current)
      : json_(std::move(window)), current_(current) {}

  DecodeResult run(Manifest& manifest) noexcept {
    bool good = false;
    try {
      good = document();
    } catch (const std::bad_alloc&) {
      json_.fail(ManifestError::OutOfMemory);
    } catch (const std::length_error&) {
      json_.fail(ManifestError::OutOfMemory);
    }
    // A document cut short by a read error is not the file, whatever its
    // first part looked like.
    const ByteWindow& window = json_.window();
    if (window.readFailed()) return {ManifestError::ReadFailed, window.bytesRead()};
    if (!good) return json_.error();
    if (bound_) manifest.Services = std::move(names_);
    return {};
  }

 private:
  bool document() {
    json_.skipSpace();
    if (json_.peek('{')) {
      if (!topObject()) return false;
    } else if (!json_.skipValue(0)) {
      return false;
    }
    return json_.endOfDocument();
  }

  // The top-level object (level 1); the cursor at its brace.
  bool topObject() {
    json_.advance();
    json_.skipSpace();
    if (json_.take('}')) return true;
    for (bool more = true; more;) {
      json_.skipSpace();
      if (!json_.take('"')) return json_.fail(ManifestError::Syntax);
      if (!member()) return false;
      if (!json_.nextElement('}', more)) return false;
    }
    return true;
  }

  // One member of the top-level object; the cursor just past its name's
  // opening quote. The window keeps the name while it is short enough to
  // spell "services", for nameBindsServices to look at once it has ended.
  bool member() {
    ByteWindow& window = json_.window();
    window.setMark(json_.pos(), kServicesMaxRaw);
    if (!json_.skipString()) return false;
    const Byte* name = window.mark();
    const bool binds = name != nullptr && nameBindsServices(name, json_.pos() - 1);
    window.clearMark();
    if (!json_.skipColon()) return false;
    json_.skipSpace();
    if (binds && json_.peek('n')) {
      if (!json_.skipLiteral("null", 4)) return false;
      bound_ = true;
      names_.clear();
      return true;
    }
    if (binds && json_.peek('[')) return servicesArray();
    return json_.skipValue(1);
  }

  // From the first bound member on, names_ stands for Services.
  void bindNames() {
    if (!bound_) {
      names_ = current_;
      bound_ = true;
    }
  }

  // The array bound to Services (level 2); the cursor at its bracket.
  bool servicesArray() {
    if (json_.window().whole()) {
      // With the whole document at hand, a first pass checks the array and
      // counts its elements, so the list grows once and a malformed array
      // costs no allocation. A source cannot be read twice: there the list
      // grows as names come.
      const Byte* open = json_.pos();
      std::size_t count = 0;
      if (!countElements(count)) return false;
      json_.rewind(open);
      bindNames();
      if (names_.capacity() < count) names_.reserve(count);
    } else {
      bindNames();
    }
    json_.advance();
    std::size_t index = 0;
    json_.skipSpace();
    if (!json_.take(']')) {
      for (bool more = true; more; ++index) {
        json_.skipSpace();
        if (index == names_.size()) names_.emplace_back();
        if (json_.take('"')) {
          if (!json_.readString(names_[index])) return false;
        } else if (!json_.skipValue(2)) {
          return false;
        }
        if (!json_.nextElement(']', more)) return false;
      }
    }
    names_.resize(index);
    return true;
  }

  bool countElements(std::size_t& count) {
    json_.advance();
    json_.skipSpace();
    if (json_.take(']')) return true;
    for (bool more = true; more; ++count) {
      if (!json_.skipValue(2)) return false;
      if (!json_.nextElement(']', more)) return false;
    }
    return true;
  }

  JsonGrammar json_;
  const std::vector<std::string>& current_;
  std::vector<std::string> names_;
  bool bound_ = false;  // names_ replaces Services once the document is known good
};

DecodeResult decodeStreaming(Input input, Manifest& manifest) noexcept {
  ByteWindow window(input);
  if (!window.ready()) return {ManifestError::OutOfMemory, 0};
  ServicesReader reader(std::move(window), manifest.Services);
  return reader.run(manifest);
}

}  // namespace

DecodeResult decodeManifest(std::string_view json, Manifest& manifest) noexcept {
  ServicesReader reader(ByteWindow(json), manifest.Services);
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
