// Throughput of the manifest reader against RapidJSON's strict SAX reader on
// the same generated document, and the peak memory of our reader alone. The
// document in memory is decoded twice per round: in one piece, and streamed
// from memory in 64 KiB reads, as the launcher reads a file.
//
//   velmor_manifest_throughput [--size MIB] [--rounds N] [--only-velmor]
//                              [--file PATH [--keep]]
//
// --file writes the document to PATH while generating it (so it is never
// held in memory) and times loadManifestFrom(PATH); the peak RSS printed at
// the end then covers reading the file as well as decoding it.

#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"

namespace {

// Builds a valid JSON document that is the same on every run: a services array first, then members
// of four rotating kinds until the target size is reached. The private writers all append through
// put(), which collects text in buffer_ and hands it to the sink by way of flush(). Call run()
// once per object, and size() only after it, because size() counts flushed bytes alone.
class Generator {
 public:
  // `sink` receives the document in pieces of about 64 KiB.
  Generator(std::size_t target, std::function<void(std::string_view)> sink)
      : target_(target), sink_(std::move(sink)) {}

  // Writes the whole document; returns the number of service names in it.
  std::size_t run() {
    put("{\n  \"name\": \"generated manifest\",\n  \"version\": 3,\n  \"services\": [");
    // One name per 112 bytes of target. At 64 MiB that is 599186 names of roughly 14 bytes each
    // with quotes and separator, so the list takes about an eighth of the document.
    const std::size_t names = target_ / 112;
    for (std::size_t i = 0; i < names; ++i) {
      put(i % 10 == 0 ? (i == 0 ? "\n    " : ",\n    ") : ", ");
      put("\"svc-");
      put(std::to_string(i));
      put("\"");
    }
    put("\n  ]");
    // Bytes still in the buffer count too. The size is checked only between members, so the
    // document ends up somewhat over the target; a tiny target gets no extra members at all.
    for (std::size_t member = 0; written_ + buffer_.size() < target_; ++member) {
      put(",\n  \"m");
      put(std::to_string(member));
      put("\": ");
      switch (member % 4) {
        case 0:
          tree(6);
          break;
        case 1:
          numbers(64);
          break;
        case 2:
          texts(16);
          break;
        default:
          matrix();
          break;
      }
    }
    put("\n}\n");
    // Hands over the last partial piece; without it the sink would miss the end of the document
    // and size() would be short.
    flush();
    return names;
  }

  [[nodiscard]] std::size_t size() const { return written_; }

 private:
  // A xorshift generator: the state must never be zero, since zero would only produce zeros. The
  // fixed seed makes documents of equal target size identical, so runs can be compared.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // The check comes after the append, so a piece may exceed 64 KiB by part of the last string.
  void put(std::string_view s) {
    buffer_ += s;
    if (buffer_.size() >= (64u << 10)) flush();
  }

  // The sink gets a view of buffer_, which is cleared right after, so it must use or copy the
  // bytes before it returns.
  void flush() {
    written_ += buffer_.size();
    sink_(buffer_);
    buffer_.clear();
  }

  // Picks one of five number shapes by r % 5 and takes the digits from other parts of the same r.
  // std::to_string writes no leading zeros, so each integer part is valid JSON.
  void number() {
    const std::uint64_t r = next();
    switch (r % 5) {
      case 0:
        put(std::to_string(r % 100000));
        break;
      case 1:
        put("-");
        put(std::to_string(r % 1000));
        put(".");
        put(std::to_string((r >> 20) % 100000));
        break;
      case 2:
        put(std::to_string(r % 10));
        put(".");
        put(std::to_string((r >> 8) % 1000));
        put((r >> 30) % 2 ? "e+" : "E-");
        // The exponent stays below 300, so even 7.999e+299 fits in a double.
        put(std::to_string((r >> 40) % 300));
        break;
      case 3:
        put(std::to_string(r));
        break;  // up to 20 digits
      default:
        put("0");
        break;
    }
  }

  void numbers(int count) {
    put("[");
    for (int i = 0; i < count; ++i) {
      if (i != 0) put(i % 16 == 0 ? ",\n    " : ", ");
      number();
    }
    put("]");
  }

  void text() {
    // The pieces are already escaped for JSON: a doubled backslash here writes one backslash into
    // the document. One literal is split before "e aus" because the e would otherwise be read as
    // another digit of the hex escape.
    static constexpr const char* kPieces[] = {
        "plain words of a log line",
        "quote \\\"inside\\\" and a back\\\\slash",
        "tab\\tnew line\\n",
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3"
        "\x83\x88",
        "emoji \xF0\x9F\x98\x80 and \\uD83D\\uDE00",
        "escaped \\u00e9\\u20AC\\/",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",
    };
    put("\"");
    const std::uint64_t r = next();
    const std::size_t parts = 1 + r % 4;
    for (std::size_t i = 0; i < parts; ++i) {
      if (i != 0) put(" ");
      // Each part uses its own three bits of r, from bit 8 up, to choose among the eight pieces:
      // part 0 takes bits 8 to 10, part 1 bits 11 to 13.
      put(kPieces[(r >> (8 + 3 * i)) % std::size(kPieces)]);
    }
    put("\"");
  }

  void texts(int count) {
    put("[");
    for (int i = 0; i < count; ++i) {
      put(i == 0 ? "\n    " : ",\n    ");
      text();
    }
    put("\n  ]");
  }

  // Indented like a hand-edited manifest, so white space comes in runs.
  void tree(int depth, std::size_t level = 2) {
    // A newline and two spaces per level: level 2 gives five characters, the newline and four
    // spaces. The closing brace drops the last two, which puts it one level further out.
    std::string indent(2 * level + 1, ' ');
    indent[0] = '\n';
    put("{");
    put(indent);
    put("\"id\": ");
    put(std::to_string(next() % 1000000));
    put(",");
    put(indent);
    put("\"label\": ");
    text();
    put(",");
    put(indent);
    put("\"flags\": [true, false, null],");
    put(indent);
    put("\"weights\": ");
    numbers(6);
    if (depth > 0) {
      put(",");
      put(indent);
      put("\"children\": [");
      tree(depth - 1, level + 1);
      // Even depths get a second, shallower child. Depth 0 never gets here, so depth - 2 cannot go
      // negative; tree(6) writes 22 objects in all.
      if (depth % 2 == 0) {
        put(", ");
        tree(depth - 2, level + 1);
      }
      put("]");
    }
    put(indent.substr(0, indent.size() - 2));
    put("}");
  }

  // Eight rows of four arrays of four numbers, 128 numbers in all, which makes brackets and
  // nesting frequent compared with the digits.
  void matrix() {
    put("[");
    for (int i = 0; i < 8; ++i) {
      put(i == 0 ? "[" : ", [");
      for (int j = 0; j < 4; ++j) {
        if (j != 0) put(", ");
        numbers(4);
      }
      put("]");
    }
    put("]");
  }

  std::size_t target_;
  std::function<void(std::string_view)> sink_;
  std::string buffer_;
  std::size_t written_ = 0;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Collects the strings of the top-level "services" array, nothing more.
struct ServicesHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ServicesHandler> {
  std::vector<std::string> names;
  // Open objects and arrays: 1 directly inside the root object, 2 inside an array or object that
  // is a member of the root.
  int depth = 0;
  // True only between the "services" key and the value that follows it; every value callback
  // clears it.
  bool keyIsServices = false;
  bool inServices = false;

  bool Default() {
    keyIsServices = false;
    return true;
  }
  // Numbers arrive here because the parse keeps them as text. The base class would pass them on to
  // String(), which could take a number for a name.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (inServices && depth == 2) names.emplace_back(s, length);
    keyIsServices = false;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    keyIsServices = depth == 1 && length == 8 && std::memcmp(s, "services", 8) == 0;
    return true;
  }
  bool StartObject() {
    ++depth;
    keyIsServices = false;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    ++depth;
    // depth already includes this array, so a direct member of the root object has depth 2 here.
    inServices = depth == 2 && keyIsServices;
    keyIsServices = false;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    // Tested before the decrement, while depth still counts the array being closed.
    if (depth == 2) inServices = false;
    --depth;
    return true;
  }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count gives the upper middle value, the third smallest of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so it never falls
// and also covers generating the document.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::size_t namesBytes(const std::vector<std::string>& names) {
  std::size_t bytes = names.capacity() * sizeof(std::string);
  for (const std::string& name : names) {
    // libstdc++ keeps up to 15 characters inside the string object, already counted by sizeof; a
    // longer name has a heap block of its capacity plus the terminator.
    if (name.capacity() > 15) bytes += name.capacity() + 1;
  }
  return bytes;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: velmor_manifest_throughput [--size MIB] [--rounds N] [--only-velmor] "
               "[--file PATH [--keep]]\n");
  std::exit(2);
}

int runFile(const char* path, std::size_t target, int rounds, bool keep) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  Generator generator(
      target, [out](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out); });
  const std::size_t expected = generator.run();
  // Closing writes out what stdio still buffers, so it must come before the first load.
  if (std::fclose(out) != 0) {
    std::perror(path);
    return 1;
  }
  const double mb = static_cast<double>(generator.size()) / 1e6;
  std::printf("document: %s, %.1f MB, %zu names\n", path, mb, expected);

  std::vector<double> rates;
  std::size_t found = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> names = velmor::loadManifestFrom(path);
    rates.push_back(mb / seconds(start));
    found = names.size();
    bytes = namesBytes(names);
  }
  if (!keep) ::unlink(path);
  std::printf("velmor loadManifestFrom: %.0f MB/s (median of %d)\n", median(rates), rounds);
  std::printf("peak RSS: %.1f MiB (names %.1f MiB; the file is %.1f MiB)\n",
              static_cast<double>(peakRssKiB()) / 1024.0, static_cast<double>(bytes) / 1048576.0,
              static_cast<double>(generator.size()) / 1048576.0);
  if (found != expected) {
    std::fprintf(stderr, "velmor found %zu names, expected %zu\n", found, expected);
    return 1;
  }
  return 0;
}

// The document handed over in reads of at most 64 KiB, as from a file.
class MemorySource final : public velmor::ManifestSource {
 public:
  explicit MemorySource(std::string_view doc) : doc_(doc) {}
  ssize_t read(char* buffer, std::size_t size) noexcept override {
    // Once the document is used up n is 0, which signals the end as read(2) does. A source
    // therefore serves one pass, and each round makes a new one.
    const std::size_t n = std::min({size, doc_.size(), std::size_t{64} << 10});
    std::memcpy(buffer, doc_.data(), n);
    doc_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view doc_;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t target = std::size_t{64} << 20;
  int rounds = 7;
  bool onlyVelmor = false;
  bool keep = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      target = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (arg == "--rounds" && i + 1 < argc) {
      // At least one round, so median() never sees an empty list; text that is not a number also
      // becomes 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only-velmor") {
      onlyVelmor = true;
    } else if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      usage();
    }
  }
  if (file != nullptr) return runFile(file, target, rounds, keep);

  std::string doc;
  // The spare MiB takes the overrun past the target. Regrowing would hold two copies of the
  // document for a moment and raise the peak RSS.
  doc.reserve(target + (1u << 20));
  Generator generator(target, [&doc](std::string_view piece) { doc += piece; });
  const std::size_t expected = generator.run();
  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("document: %.1f MB in memory, %zu names\n", mb, expected);

  std::vector<double> ours;
  std::vector<double> streamed;
  std::vector<double> theirs;
  std::size_t ourCount = 0;
  std::size_t theirCount = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      // Each reader runs in its own block, so its names are freed before the next one starts and
      // do not add up in the peak RSS.
      velmor::Manifest manifest;
      const auto start = std::chrono::steady_clock::now();
      const velmor::DecodeResult result = velmor::decodeManifest(doc, manifest);
      ours.push_back(mb / seconds(start));
      if (!result.ok()) {
        std::fprintf(stderr, "velmor rejected the document at %zu\n", result.offset);
        return 1;
      }
      ourCount = manifest.Services.size();
      bytes = namesBytes(manifest.Services);
    }
    {
      velmor::Manifest manifest;
      MemorySource source(doc);
      const auto start = std::chrono::steady_clock::now();
      const velmor::DecodeResult result = velmor::decodeManifest(source, manifest);
      streamed.push_back(mb / seconds(start));
      if (!result.ok() || manifest.Services.size() != ourCount) {
        std::fprintf(stderr, "velmor streamed decode disagrees (offset %zu)\n", result.offset);
        return 1;
      }
    }
    if (onlyVelmor) continue;
    {
      ServicesHandler handler;
      handler.names.reserve(expected);  // spare RapidJSON the growth of the list
      rapidjson::Reader reader;
      rapidjson::StringStream stream(doc.c_str());
      const auto start = std::chrono::steady_clock::now();
      // RapidJSON checks UTF-8 only when asked, and keeping numbers as text spares it the
      // conversion to double.
      const rapidjson::ParseResult result =
          reader
              .Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag>(
                  stream, handler);
      theirs.push_back(mb / seconds(start));
      if (result.IsError()) {
        std::fprintf(stderr, "RapidJSON rejected the document at %zu\n", result.Offset());
        return 1;
      }
      theirCount = handler.names.size();
    }
  }

  const double ourRate = median(ours);
  std::printf("velmor decodeManifest: %.0f MB/s (median of %d), %zu names\n", ourRate, rounds,
              ourCount);
  std::printf("velmor streamed:      %.0f MB/s (median of %d, 64 KiB reads from memory)\n",
              median(streamed), rounds);
  // The generator's own count is the reference, so a wrong count fails the run even when RapidJSON
  // is skipped.
  int status = ourCount == expected ? 0 : 1;
  if (!onlyVelmor) {
    const double theirRate = median(theirs);
    std::printf("RapidJSON strict SAX:  %.0f MB/s (median of %d), %zu names\n", theirRate, rounds,
                theirCount);
    std::printf("ratio velmor/rapidjson: %.2f\n", ourRate / theirRate);
    std::printf("ratio velmor streamed/rapidjson: %.2f\n", median(streamed) / theirRate);
    if (theirCount != ourCount) status = 1;
  }
  std::printf("peak RSS: %.1f MiB (document %.1f MiB + names %.1f MiB)%s\n",
              static_cast<double>(peakRssKiB()) / 1024.0,
              static_cast<double>(doc.size()) / 1048576.0, static_cast<double>(bytes) / 1048576.0,
              onlyVelmor ? "" : ", RapidJSON included");
  if (status != 0) std::fprintf(stderr, "the readers disagree on the names\n");
  return status;
}
