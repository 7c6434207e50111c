#include "repos.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "files.h"
#include "http.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "urls.h"
#include "work_pool.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageSuffix = ".zelkor.zip";

// The largest listing page read; a larger one is refused (the page is kept whole in memory).
constexpr std::size_t kMaxListingPage = std::size_t{64} << 20;

// Every href value of the page that passes the package suffix test, decoded, in document order.
Result<std::vector<std::string>> package_links(std::string_view page) {
  if (const auto bad = find_invalid_utf8(page)) {
    return fail(fmt::format("the page is not valid UTF-8 (byte {})", *bad));
  }
  std::vector<std::string> links = find_href_values(page);
  // A link with white space inside is taken as no package link, as it always was.
  std::erase_if(links, [](const std::string& link) {
    return !link.ends_with(kPackageSuffix) || link.find_first_of(" \t\n\r\f") != link.npos;
  });
  return links;
}

// The last component of a walked path as as_unix_path renders it. Where paths are byte strings a
// valid UTF-8 name is its own rendering, which spares building a path object for every file of a
// large tree.
// (Templates, so that only the branch for this system's kind of native string is compiled.)
template <class Path>
std::string render_filename(const Path& path) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    const std::string_view native(path.native());
    const std::size_t slash = native.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? native : native.substr(slash + 1);
    if (!name.empty() && !find_invalid_utf8(name)) return std::string(name);
  }
  return as_unix_path(path.filename());
}

// Whether the last component of the path ends with the package suffix, tested before the path is
// rendered so that the walk of a large tree renders only the files it keeps.
template <class Path>
bool has_package_suffix(const Path& path) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return std::string_view(path.native()).ends_with(kPackageSuffix);
  } else {
    return to_utf8(path.filename()).ends_with(kPackageSuffix);
  }
}

Result<std::vector<std::string>> get_repo_listing_http(const std::string& entry,
                                                       HttpSettings settings, const Bar& bar) {
  // The page is kept whole anyway, so it is received in large pieces: fewer system calls.
  settings.buffer_size = 256 * 1024;
  std::string body;
  RetryHint* hint = nullptr;
  const ResponseHandler on_response = [&](const HttpResponse& response) -> Result<void> {
    if (!is_success(response.status)) {
      return fail(
          status_error(fmt::format("Failed to download listing: {}", status_text(response.status)),
                       response, *hint));
    }
    const std::uint64_t length = response.content_length.value_or(0);
    if (bar) {
      // The ticker first: from then on the transfer never draws.
      bar->enable_steady_tick(std::chrono::milliseconds(200));
      if (response.content_length) {
        bar->set_length(length);
      } else {
        bar->set_length_unknown();
      }
    }
    // The announced length is only a hint: it is capped so that a lying header cannot make the
    // program reserve an absurd amount of memory.
    body.clear();  // what a broken attempt brought
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxListingPage)));
    return {};
  };
  const BodyHandler on_body = [&](std::string_view piece) -> Result<void> {
    if (piece.size() > kMaxListingPage - body.size()) {
      return fail(fmt::format("GET {}: the listing page is larger than the limit of {} MiB",
                              redact_url(entry), kMaxListingPage >> 20));
    }
    // Once the page is large, room for the largest one is taken at once: growing by doubling
    // would hold the old and the new copy together near the limit.
    if (body.size() + piece.size() > body.capacity() && body.capacity() >= (1u << 20)) {
      body.reserve(kMaxListingPage);
    }
    body.append(piece);
    if (bar) bar->inc(piece.size());
    return {};
  };
  // A broken attempt starts over: a page is read whole.
  ZK_TRY_VOID(with_retries(entry, settings, bar, [&](RetryHint& attempt_hint) -> Result<void> {
    hint = &attempt_hint;
    if (bar) bar->set_position(0);
    ZK_TRY_VOID(http_get(entry, settings, {}, on_response, on_body));
    return {};
  }));
  if (bar) bar->finish();

  auto links = package_links(body);
  if (!links) {
    return fail(
        fmt::format("Failed to read listing {}: {}", redact_url(entry), links.error().message));
  }
  const std::optional<std::string> base = find_base_href(body);
  std::vector<std::string> urls;
  urls.reserve(links->size());
  for (const auto& link : *links) {
    LinkTarget target = resolve_package_link(entry, base, link);
    if (target.url.empty()) {
      const std::string_view shown = std::string_view(link).substr(0, 200);
      spdlog::debug("skipping link {}{} of {}: {}", redact_urls(escape_control_chars(shown)),
                    shown.size() < link.size() ? "..." : "", redact_url(entry), target.skipped);
      continue;
    }
    // An address is shown in messages and sent as it is: one holding a control character (a
    // bare one, not an escape) is no address to follow.
    if (escape_control_chars(target.url) != target.url) {
      spdlog::debug("skipping link {} of {}: the link holds control characters",
                    redact_urls(escape_control_chars(std::string_view(link).substr(0, 200))),
                    redact_url(entry));
      continue;
    }
    // The package's file name is the decoded last segment; one that decodes to a separator, a
    // control character or no UTF-8 names no file this system would write as given.
    const std::string fn = get_package_fn(target.url);
    const bool bad_name = fn.find_first_of("/\\") != std::string::npos || find_invalid_utf8(fn) ||
                          escape_control_chars(fn) != fn;
    if (bad_name) {
      spdlog::debug("skipping link {} of {}: its file name {} is no file name",
                    redact_urls(escape_control_chars(std::string_view(link).substr(0, 200))),
                    redact_url(entry), escape_control_chars(fn));
      continue;
    }
    urls.push_back(std::move(target.url));
  }
  return urls;
}

Result<std::vector<std::string>> get_repo_listing_dir(const std::string& entry, const Bar& bar) {
  const fs::path root = to_path(entry);
  std::vector<std::string> files;
  // The bar counts the package files found; it ends at their number.
  if (bar) bar->set_length_unknown();
  std::error_code ec;
  const fs::file_status root_status = fs::status(root, ec);
  if (ec) return fail_call("walk", {entry}, ec);
  if (!fs::is_directory(root_status)) {
    // An entry that names a file yields just that file.
    const std::string path = as_unix_path(root);
    if (path.ends_with(kPackageSuffix)) {
      files.push_back(path);
      if (bar) bar->inc();
    }
  } else {
    // The entry itself is followed when it is a link; links below it are reported, not followed.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return fail_call("walk", {entry}, ec);
    // as_unix_path joins the rendered components with "/", so the rendering of each directory
    // is kept and extended by one component instead of rendering every path from the root.
    std::vector<std::string> dir_prefix{as_unix_path(root)};
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& item = *it;
      const std::size_t depth = static_cast<std::size_t>(it.depth());
      std::error_code type_ec;
      const bool is_dir = !item.is_symlink(type_ec) && item.is_directory(type_ec);
      if (is_dir) {
        dir_prefix.resize(depth + 2);
        dir_prefix[depth + 1] = dir_prefix[depth] + "/" + render_filename(item.path());
      } else if (has_package_suffix(item.path())) {
        files.push_back(dir_prefix[depth] + "/" + render_filename(item.path()));
        if (bar) bar->inc();
      }
    }
    if (ec) return fail_call("walk", {entry}, ec);
  }
  if (bar) bar->finish();
  return files;
}

}  // namespace

Result<std::vector<std::string>> find_package_links(std::string_view page) {
  return package_links(page);
}

Result<std::vector<std::string>> get_repo_listing(const std::string& entry, bool unverified_ssl,
                                                  const Bar& bar) {
  HttpSettings settings;
  settings.unverified_ssl = unverified_ssl;
  return get_repo_listing(entry, settings, bar);
}

Result<std::vector<std::string>> get_repo_listing(const std::string& entry,
                                                  const HttpSettings& settings, const Bar& bar) {
  spdlog::info("getting repo listing from {}", redact_url(entry));
  if (is_url(entry)) return get_repo_listing_http(entry, settings, bar);
  return get_repo_listing_dir(entry, bar);
}

Repository plain_repository(std::string entry) {
  Repository repo;
  repo.entry = std::move(entry);
  return repo;
}

std::vector<std::string> repository_entries(const std::vector<Repository>& repos) {
  std::vector<std::string> entries;
  entries.reserve(repos.size());
  for (const Repository& repo : repos) entries.push_back(repo.entry);
  return entries;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the repository of a line ends: at the first blank followed by a minisign= option, and
// before the words "optional" that stand right before that point.
std::size_t entry_end(std::string_view line) {
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_blank(line[i])) continue;
    std::size_t at = i;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (line.substr(at).starts_with("minisign=")) {
      end = i;
      break;
    }
  }
  for (;;) {
    std::size_t word = end;
    while (word > 0 && !is_blank(line[word - 1])) --word;
    if (word == 0 || line.substr(word, end - word) != "optional") return end;
    while (word > 0 && is_blank(line[word - 1])) --word;
    end = word;
  }
}

Result<Repository> parse_repo_line(std::string_view line, const std::string& where) {
  Repository repo;
  repo.where = where;
  const std::size_t end = entry_end(line);
  repo.entry = std::string(line.substr(0, end));
  std::size_t at = end;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t stop = at;
    while (stop < line.size() && !is_blank(line[stop])) ++stop;
    const std::string_view word = line.substr(at, stop - at);
    if (word == "optional") {
      repo.optional = true;
    } else if (word.starts_with("minisign=")) {
      if (word.size() == 9) {
        return fail(
            fmt::format("{}: minisign= needs a public key or the path of a key file", where));
      }
      repo.minisign.emplace_back(word.substr(9));
    } else {
      return fail(fmt::format("{}: {} is not an option of a repository (minisign=KEY, optional)",
                              where, escape_control_chars(word)));
    }
    at = stop;
  }
  return repo;
}

}  // namespace

Result<std::vector<Repository>> parse_repo_list(std::string_view text, std::string_view file) {
  std::vector<Repository> repos;
  std::size_t start = 0;
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_unicode(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    repos.push_back(ZK_TRY(parse_repo_line(line, fmt::format("{}:{}", file, number))));
  }
  return repos;
}

namespace {
std::mutex g_unlisted_mutex;
std::vector<std::string> g_unlisted;  // the optional repositories the last pass left out
}  // namespace

Error with_unlisted_cause(Error err) {
  std::lock_guard lock(g_unlisted_mutex);
  if (g_unlisted.empty()) return err;
  std::string names;
  for (const std::string& name : g_unlisted) names += (names.empty() ? "" : ", ") + name;
  err.causes.push_back(fmt::format("these optional repositories could not be listed: {}", names));
  return err;
}

Result<AvailableMap> get_available_packages(const std::vector<Repository>& repos, bool offline,
                                            bool unverified_ssl, OriginMap* origins) {
  spdlog::debug("getting available packages from {}", quoted_url_list(repository_entries(repos)));

  std::vector<const Repository*> listed;
  std::vector<std::size_t> listed_index;
  for (std::size_t r = 0; r < repos.size(); ++r) {
    if (!(offline && is_url(repos[r].entry))) {
      listed.push_back(&repos[r]);
      listed_index.push_back(r);
    }
  }

  http_global_init();  // before the work pool starts its threads
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An optional repository's failure is kept beside its (empty) list, so that it does not stop
  // the pass; any other repository's failure does.
  std::vector<std::optional<Error>> left_out(listed.size());
  auto group = BarGroup::create();
  auto results =
      run_tasks<Pairs>(WorkPool::shared(), listed.size(), [&](std::size_t i) -> Result<Pairs> {
        const Repository& repo = *listed[i];
        const std::string& entry = repo.entry;
        Bar bar = group->add(make_progress_bar(
            0, redact_url(entry), is_url(entry) ? kListingTemplate : kDirectoryListingTemplate));
        auto listing = get_repo_listing(entry, unverified_ssl, bar);
        if (!listing) {
          if (repo.optional && !platform::interrupt_requested()) {
            left_out[i] = std::move(listing.error());
            return Pairs{};
          }
          Error err = std::move(listing.error());
          if (!repo.where.empty()) {
            err.causes.push_back(fmt::format(
                "{}: the repository {} could not be listed; the word optional after it lets "
                "zelkor go on without it",
                repo.where, redact_url(entry)));
          }
          return fail(std::move(err));
        }
        std::vector<std::string> urls = std::move(*listing);
        Pairs pairs;
        pairs.reserve(urls.size());
        for (auto& url : urls) {
          std::string fn = get_package_fn(url);
          if (is_valid_package_fn(fn) && is_safe_package_fn(fn)) {
            pairs.emplace_back(get_package_name(fn), std::move(url));
          } else {
            spdlog::warn("{} not a valid package filename", escape_control_chars(fn));
          }
        }
        return pairs;
      });
  // Below the listing bars, finished or not.
  std::cerr << '\n' << std::flush;
  std::vector<Pairs> lists = ZK_TRY(join_results(std::move(results)));
  {
    std::lock_guard lock(g_unlisted_mutex);
    g_unlisted.clear();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (!left_out[i]) continue;
      const std::string shown = redact_url(listed[i]->entry);
      const std::string warning = fmt::format(
          "warning: the optional repository {} ({}) could not be listed and is left "
          "out: {}",
          shown, listed[i]->where, redact_urls(left_out[i]->message));
      spdlog::warn("{}", left_out[i]->detailed());
      std::cerr << warning << '\n' << std::flush;
      g_unlisted.push_back(shown);
    }
  }

  AvailableMap available;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (auto& [name, url] : lists[i]) {
      if (origins != nullptr) {
        const std::size_t r = listed_index[i];
        const auto [at, added] = origins->try_emplace(url, r);
        if (!added && repos[at->second].minisign.empty()) at->second = r;
      }
      available[std::move(name)].push_back(std::move(url));
    }
  }
  return available;
}

std::optional<std::string> get_max_version_url(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::nullopt;
  std::size_t best = 0;
  if (urls.size() == 1) return urls[0];
  std::string best_version = get_package_version(get_package_fn(urls[0]));
  for (std::size_t i = 1; i < urls.size(); ++i) {
    std::string version = get_package_version(get_package_fn(urls[i]));
    if (compare_versions(version, best_version) == std::strong_ordering::greater) {
      best = i;
      best_version = std::move(version);
    }
  }
  return urls[best];
}

std::optional<std::string> get_specific_version_url(const std::vector<std::string>& urls,
                                                    std::string_view version) {
  for (const auto& url : urls) {
    if (get_package_version(get_package_fn(url)) == version) return url;
  }
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> list_available(
    const std::vector<std::string>& names, const std::vector<Repository>& repos, bool offline,
    bool unverified_ssl) {
  const AvailableMap available = ZK_TRY(get_available_packages(repos, offline, unverified_ssl));
  std::vector<std::pair<std::string, std::string>> pairs;
  if (names.empty()) {
    for (const auto& entry : available) pairs.emplace_back(entry.first, std::string());
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }
  for (const auto& name : names) {
    const auto found = available.find(name);
    if (found == available.end()) {
      return fail(with_unlisted_cause(make_error(fmt::format("package {} not available", name))));
    }
    for (const auto& url : found->second) {
      pairs.emplace_back(name, get_package_version(get_package_fn(url)));
    }
  }
  return pairs;
}

}  // namespace zelkor
