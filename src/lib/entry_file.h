#pragma once

// One zip entry into one file: decoded, hashed and written, or compared with the file already
// there and written only where it differs. For ZipArchive and ZipReader.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "platform/platform.h"
#include "zip.h"

namespace zelkor {

/// Writes the decoded bytes of the entry behind `handle` to the file `out`, created or
/// truncated: one open, the writes its pieces need and one close, with its times (when valid)
/// set through the open file. Feeds `md5` (when given) and returns its digest. `cancelled` (when
/// given) is asked before every piece; when it says so the entry ends with an error. Errors name
/// the file as `shown` (when given: where the entry would be in a copy of the tree) or `out`.
template <class Reader>
Result<std::array<unsigned char, 16>> write_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                                       const std::string& out,
                                                       std::optional<std::int64_t> time,
                                                       platform::Md5* md5,
                                                       const std::function<bool()>* cancelled,
                                                       const std::string* shown = nullptr);

/// What compare_entry_file found.
struct Compared {
  bool same = false;                    ///< the file on disk holds exactly the entry's bytes
  std::array<unsigned char, 16> md5{};  ///< the digest of the entry's bytes
};

/// Decodes the entry behind `handle` into `md5`, comparing its bytes as they come with those of
/// the file `existing`. When they are the same to the end of both, nothing is written. At the
/// first difference the entry goes to `out` as write_entry_file writes it: the bytes that were
/// the same are copied from `existing`, the rest written as decoded (and should that copy fail,
/// the entry is decoded again into `out`). Errors are those of write_entry_file.
template <class Reader>
Result<Compared> compare_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                    std::unique_ptr<platform::InputFile> disk,
                                    const std::string& existing, const std::string& out,
                                    std::optional<std::int64_t> time, platform::Md5& md5,
                                    const std::function<bool()>* cancelled,
                                    const std::string* shown = nullptr);

}  // namespace zelkor
