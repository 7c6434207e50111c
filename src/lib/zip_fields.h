#pragma once

// The fields of a zip entry's headers read as values: names and their safety, times, and the
// extra fields that carry them. Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor {

/// Whether `name` is a relative path that stays below the directory it is extracted to: not
/// empty, no NUL byte, no drive ("c:") or root ("/" or "\") at its start, no ".." component;
/// both "/" and "\" separate components.
bool is_safe_entry_name(std::string_view name);

/// Whether `name` names no path at all: empty, or nothing but "/" and "\\".
bool is_empty_entry_name(std::string_view name);

/// Text in code page 437 as UTF-8.
std::string cp437_to_utf8(std::string_view text);

/// The name of an entry as UTF-8, from its raw header bytes `raw`, its general purpose `flags`
/// and its extra field `extra`: the Unicode Path extra field (0x7075) when its CRC-32 is that of
/// `raw`; `raw` itself when the UTF-8 flag is set, or when it is valid UTF-8 with a byte above
/// 0x7f (what tools on UTF-8 systems write without the flag); code page 437 otherwise.
std::string zip_entry_name(std::string_view raw, std::uint16_t flags,
                           std::span<const unsigned char> extra);

/// The modification time (seconds since 1970-01-01 UTC) that an extra field gives: that of the
/// extended timestamp field (0x5455) when it carries one, else that of the older Unix field
/// (0x5855), else that of the NTFS field (0x000a); nullopt when none does.
std::optional<std::int64_t> zip_extra_mtime(std::span<const unsigned char> extra);

/// A DOS date and time read as wall-clock time at `utc_offset` seconds east of UTC, as seconds
/// since 1970-01-01 00:00 UTC; nullopt when the fields are no calendar date and time.
std::optional<std::int64_t> dos_time_to_unix(std::uint16_t dos_date, std::uint16_t dos_time,
                                             long utc_offset);

}  // namespace zelkor
