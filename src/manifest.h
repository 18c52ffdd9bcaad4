#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

/// The decoded manifest. Only the service list survives decoding.
struct Manifest {
  std::vector<std::string> Services;
};

enum class ManifestError {
  None,
  Syntax,       ///< not exactly one well-formed JSON value
  TooDeep,      ///< arrays and objects nested beyond kMaxManifestDepth
  OutOfMemory,  ///< the decoded names could not be stored
};

/// Nesting accepted by the reader, the top-level value counting as level 1.
inline constexpr std::size_t kMaxManifestDepth = 10000;

struct DecodeResult {
  ManifestError error = ManifestError::None;
  std::size_t offset = 0;  ///< byte offset of the fault when error != None

  [[nodiscard]] bool ok() const { return error == ManifestError::None; }
};

/// Decodes one strict JSON document into `manifest`. On any error `manifest`
/// is left exactly as it was: a malformed document never yields a partial list.
DecodeResult decodeManifest(std::string_view json, Manifest& manifest) noexcept;

/// Reads the manifest at `path` and returns its service list. Every problem
/// (missing file, unreadable, malformed) only shortens the list; nothing is
/// reported.
std::vector<std::string> loadManifestFrom(const char* path) noexcept;

/// The service list of "./manifest.json".
std::vector<std::string> loadManifest() noexcept;

}  // namespace velmor
