#pragma once

#include <sys/types.h>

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
  OutOfMemory,  ///< the decoded names or the read buffer could not be stored
  ReadFailed,   ///< the input could not be read to its end
};

/// Nesting accepted by the reader, the top-level value counting as level 1.
inline constexpr std::size_t kMaxManifestDepth = 10000;

struct DecodeResult {
  ManifestError error = ManifestError::None;
  /// Byte offset of the fault when error != None; for ReadFailed, how many
  /// bytes had been read.
  std::size_t offset = 0;

  [[nodiscard]] bool ok() const { return error == ManifestError::None; }
};

/// Where a streaming decode takes its bytes from, on read(2)'s terms.
class ManifestSource {
 public:
  /// Reads up to `size` bytes into `buffer`: returns how many (at least one),
  /// 0 at the end of the input, or -1 with errno set. EINTR is retried; any
  /// other error fails the decode.
  virtual ssize_t read(char* buffer, std::size_t size) noexcept = 0;

 protected:
  ManifestSource() = default;
  ManifestSource(const ManifestSource&) = default;
  ManifestSource& operator=(const ManifestSource&) = default;
  ~ManifestSource() = default;
};

/// Decodes one strict JSON document into `manifest`. On any error `manifest`
/// is left exactly as it was: a malformed document never yields a partial
/// list.
///
/// How the document binds to `Services`:
/// - Only members of the top-level object count. A member named "services"
///   binds to Services; so does one whose name equals it under Unicode
///   simple case folding ("Services", "SERVICES", "\u017Fervices").
/// - A bound `null` empties the list; a bound array sets the list to as many
///   entries as it has elements; any other bound value leaves the list alone.
/// - A string element is the name at its position. Any other element keeps
///   whatever the list held at that position, which is an empty name only
///   when the position is new (past the list's length before this array).
/// - A member bound more than once is applied in turn, each occurrence to the
///   list the one before left: the last decides the length, and an earlier
///   one's names show through the last one's non-string elements.
/// - The list `manifest` held on entry is where the first bound member
///   starts from; a fresh Manifest starts from an empty list.
DecodeResult decodeManifest(std::string_view json, Manifest& manifest) noexcept;

/// The same decoder, reading from `source` as it goes and holding only a
/// small buffer besides the names: reading stops at the first byte that can
/// no longer begin or continue a valid document. Gives the same verdict,
/// offset and names as the call above would for the bytes read, except that
/// a read error is ReadFailed however much had been read before it.
DecodeResult decodeManifest(ManifestSource& source, Manifest& manifest) noexcept;

/// decodeManifest from the descriptor `fd`, read from where it stands.
DecodeResult decodeManifestFrom(int fd, Manifest& manifest) noexcept;

/// Reads the manifest at `path` and returns its service list. Every problem
/// (missing file, unreadable, a read error part of the way, malformed) leaves
/// the list empty; nothing is reported.
std::vector<std::string> loadManifestFrom(const char* path) noexcept;

/// The service list of "./manifest.json".
std::vector<std::string> loadManifest() noexcept;

}  // namespace velmor
