// The fields of a zip entry's headers read as values: names (code page 437, UTF-8, the Unicode
// Path extra field), times (DOS date and time, the time extra fields), and the safety of a name.

#include "zip_fields.h"

#include <algorithm>
#include <chrono>

#include "text.h"
#include "zip.h"

namespace zelkor {

namespace {

constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kNtfsExtraId = 0x000a;
constexpr std::uint16_t kTimestampExtraId = 0x5455;
constexpr std::uint16_t kOldUnixExtraId = 0x5855;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// The code points of bytes 0x80 to 0xff in code page 437.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The data of the first field `id` of an extra field, or nullopt; a field whose length runs past
// the end ends the search.
std::optional<std::span<const unsigned char>> find_extra(std::span<const unsigned char> extra,
                                                         std::uint16_t id) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t field = le16(extra.data() + pos);
    const std::size_t len = le16(extra.data() + pos + 2);
    if (pos + 4 + len > extra.size()) break;
    if (field == id) return extra.subspan(pos + 4, len);
    pos += 4 + len;
  }
  return std::nullopt;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  // The operating system would cut the name at a NUL, which could turn "..\0x" into "..".
  if (name.find('\0') != std::string_view::npos) return false;
  if (is_separator(name.front())) return false;
  // A drive letter, or any other name Windows reads as a drive or device prefix.
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_empty_entry_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), is_separator);
}

std::string cp437_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

std::string zip_entry_name(std::string_view raw, std::uint16_t flags,
                           std::span<const unsigned char> extra) {
  if (const auto field = find_extra(extra, kUnicodePathExtraId);
      field && field->size() >= 5 && (*field)[0] == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const std::string_view unicode(reinterpret_cast<const char*>(field->data() + 5),
                                   field->size() - 5);
    // A field whose CRC is not that of the header's name was written for another name (a tool
    // renamed the entry without updating it): the header's name counts.
    if (le32(field->data() + 1) == zip_crc32(0, bytes, raw.size()) && !unicode.empty() &&
        is_valid_utf8(unicode)) {
      return std::string(unicode);
    }
  }
  if ((flags & kFlagUtf8) != 0) return std::string(raw);
  // A name that is valid UTF-8 and not plain ASCII is almost never meant as code page 437: the
  // tools of UTF-8 systems write their names so without setting the flag.
  if (is_valid_utf8(raw)) return std::string(raw);
  return cp437_to_utf8(raw);
}

std::optional<std::int64_t> zip_extra_mtime(std::span<const unsigned char> extra) {
  if (const auto field = find_extra(extra, kTimestampExtraId);
      field && field->size() >= 5 && ((*field)[0] & 0x01) != 0) {
    return static_cast<std::int32_t>(le32(field->data() + 1));
  }
  // The older Unix field: access time, then modification time, as UTC seconds.
  if (const auto field = find_extra(extra, kOldUnixExtraId); field && field->size() >= 8) {
    return static_cast<std::int32_t>(le32(field->data() + 4));
  }
  if (const auto field = find_extra(extra, kNtfsExtraId); field && field->size() >= 4) {
    // Four reserved bytes, then attributes as tag, size and value; tag 1 holds the
    // modification, access and creation times in 100 ns units since 1601-01-01 UTC.
    std::span<const unsigned char> rest = field->subspan(4);
    while (rest.size() >= 4) {
      const std::uint16_t tag = le16(rest.data());
      const std::size_t size = le16(rest.data() + 2);
      if (size > rest.size() - 4) break;
      if (tag == 1 && size >= 8) {
        constexpr std::int64_t kSeconds1601To1970 = 11644473600;
        const std::uint64_t ticks = le64(rest.data() + 4);
        return static_cast<std::int64_t>(ticks / 10000000) - kSeconds1601To1970;
      }
      rest = rest.subspan(4 + size);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time,
                                             long utc_offset) {
  using namespace std::chrono;
  const int day = dos_date & 0x1F;
  const int month = (dos_date >> 5) & 0x0F;
  const int year = 1980 + (dos_date >> 9);
  const int second = (dos_time & 0x1F) * 2;
  const int minute = (dos_time >> 5) & 0x3F;
  const int hour = dos_time >> 11;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - utc_offset;
}

}  // namespace zelkor
