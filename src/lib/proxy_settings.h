#pragma once

// The proxy that Windows' Internet Settings name for a URL. The settings are two texts, read
// from the system by the platform layer; choosing from them is plain text work, kept here so that
// it is built and tested on every system.

#include <optional>
#include <string>
#include <string_view>

namespace zelkor {

/// The proxy for `url` from the Internet Settings' texts, or nullopt when the URL is exempt or
/// no entry names one.
///
/// `proxy_list` is either one "host:port" for every scheme or a list of "scheme=host:port"
/// entries; an entry for the URL's scheme wins over a plain one. `bypass_list` holds the
/// exceptions: "<local>" stands for host names without a dot (and without ":"), any other entry
/// is a pattern for the host or "host:port" where "*" stands for any run of characters and "?"
/// for one character, optionally preceded by "scheme://" to apply to that scheme only. Entries
/// of both lists are separated by ";" or white space; schemes, "<local>" and patterns compare
/// letters A-Z without regard to case.
std::optional<std::string> proxy_from_settings(std::string_view proxy_list,
                                               std::string_view bypass_list,
                                               std::string_view url);

/// The proxy the system's settings name for `url` (the Windows Internet Settings); nullopt
/// where there are none (POSIX) and when the settings name no proxy for it.
std::optional<std::string> system_proxy(const std::string& url);

}  // namespace zelkor
