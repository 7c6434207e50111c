#include "cache.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "http.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "repos.h"
#include "text.h"
#include "work_pool.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

// The first byte offset of a Content-Range value "bytes FIRST-LAST/TOTAL".
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return first;
}

// The total N of a Content-Range value "bytes */N", as a 416 answer gives it.
std::optional<std::uint64_t> unsatisfied_range_total(std::string_view value) {
  if (!value.starts_with("bytes */")) return std::nullopt;
  value.remove_prefix(8);
  std::uint64_t total = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), total);
  if (ec != std::errc() || end == value.data() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return total;
}

// What the HEAD request tells about an existing partial file.
struct PartialProbe {
  std::uint64_t offset = 0;  // where the download continues; 0 for a fresh one
  bool complete = false;     // the partial file already holds the whole file
};

// Decides where the download continues: the size of the partial file when the server announces
// byte ranges, 0 otherwise; and whether the partial file is already whole. A busy answer fails
// (to be tried again, its Retry-After in `hint`); the file's length goes to `served_length`.
Result<PartialProbe> probe_partial(const std::string& url, const std::string& partial,
                                   const HttpSettings& settings, RetryHint& hint,
                                   std::optional<std::uint64_t>& served_length) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(to_path(partial), ec))) return PartialProbe{};
  const HttpResponse head = ZK_TRY(http_head(url, settings));
  if (!is_success(head.status)) {
    // A busy server says nothing about the partial file: ask again rather than start over.
    Error err = status_error(fmt::format("Failed to download file: {}", status_text(head.status)),
                             head, hint);
    if (err.kind == ErrorKind::transient) {
      err.causes.push_back("HEAD " + redact_url(url));
      return fail(std::move(err));
    }
    return PartialProbe{};
  }
  if (head.content_length) served_length = head.content_length;
  const std::uintmax_t size = fs::file_size(to_path(partial), ec);
  if (ec) return PartialProbe{};
  PartialProbe probe;
  // A HEAD answer's Content-Length is the length of the whole file (no request asks for an
  // encoded body). An empty partial file says nothing.
  if (size > 0 && head.content_length == size) probe.complete = true;
  if (head.header("Accept-Ranges") == "bytes") probe.offset = static_cast<std::uint64_t>(size);
  return probe;
}

// Moves the finished partial file to the cache file name.
Result<void> finish_partial(const std::string& partial, const std::string& cache_file) {
  spdlog::trace("renaming {} to {}", partial, cache_file);
  std::error_code ec;
  fs::rename(to_path(partial), to_path(cache_file), ec);
  if (ec) return fail_call("rename", {partial, cache_file}, ec);
  return {};
}

// How one GET of the download ended, besides a plain success.
enum class GetOutcome { done, already_complete, start_over };

// One GET of the download, continuing at `offset`.
Result<GetOutcome> get_into_partial(const std::string& url, const std::string& partial,
                                    std::uint64_t offset, const HttpSettings& settings,
                                    const Bar& bar, RetryHint& hint,
                                    std::optional<std::uint64_t>& served_length) {
  const std::string shown_url = redact_url(url);
  std::vector<std::string> headers;
  if (offset > 0) {
    spdlog::info("resuming from {}", offset);
    headers.push_back(fmt::format("Range: bytes={}-", offset));
  }

  std::optional<GetOutcome> stopped;  // set when the answer ends the request without a body
  platform::FilePtr file;
  // The most body bytes this answer may bring, and why; past it the partial file is removed.
  std::uint64_t limit = 0;
  std::string limit_text;
  std::uint64_t written = 0;
  bool cut = false;
  const ResponseHandler on_response = [&](const HttpResponse& response) -> Result<void> {
    if (response.status == 416 && offset > 0) {
      // The range starts at or past the end: the partial file is whole when the server's size
      // is its size; any other size means it holds something else.
      const auto range = response.header("Content-Range");
      const auto total = range ? unsatisfied_range_total(*range) : std::nullopt;
      stopped = total == offset ? GetOutcome::already_complete : GetOutcome::start_over;
      return fail("the range is not satisfiable");  // ends the request; `stopped` says how
    }
    if (!is_success(response.status)) {
      return fail(
          status_error(fmt::format("Failed to download file: {}", status_text(response.status)),
                       response, hint));
    }
    std::uint64_t start = offset;
    if (start > 0) {
      // A server may announce ranges and still send the whole file, or another range. The
      // partial file must keep holding the first bytes of the package file, so a body from the
      // start replaces it and a body from anywhere else is refused.
      std::optional<std::uint64_t> range_start;
      if (response.status == 206) {
        const auto range = response.header("Content-Range");
        range_start = range ? content_range_start(*range) : std::nullopt;
        if (range_start != start && range_start != 0) {
          return fail(fmt::format("Failed to download file: unexpected Content-Range {}",
                                  escape_control_chars(range.value_or("(none)"))));
        }
      } else {
        range_start = 0;
      }
      if (range_start == 0) {
        spdlog::info("the server sent {} from the start; downloading it again", shown_url);
        start = 0;
      }
    }
    if (bar) {
      // The ticker first: from then on the transfer never draws.
      bar->enable_steady_tick(std::chrono::milliseconds(200));
      if (response.content_length) {
        bar->set_length(*response.content_length + start);
      } else {
        bar->set_length_unknown();
      }
      bar->set_position(start);
      bar->reset_eta();
    }
    std::error_code ec;
    if (response.content_length) {
      limit = *response.content_length;
      limit_text = fmt::format("its Content-Length of {} bytes", limit);
      served_length = limit + start;
    } else if (settings.max_unsized_body) {
      limit = *settings.max_unsized_body;
      limit_text = fmt::format("the limit of {} bytes for a body without a length", limit);
    } else {
      // Without a length the body could go on for ever: it may fill the cache's volume, no more.
      const fs::space_info space = fs::space(to_path(partial).parent_path(), ec);
      if (ec) return fail_call("space", {to_utf8(to_path(partial).parent_path())}, ec);
      limit = space.available;
      limit_text = fmt::format("the free space of the cache's volume ({} bytes)", limit);
    }
    file.reset(platform::open_file(to_path(partial), start > 0 ? "ab" : "wb", ec));
    if (!file) return fail_call("open", {partial}, ec);
    return {};
  };
  const BodyHandler on_body = [&](std::string_view piece) -> Result<void> {
    if (piece.size() > limit - written) {
      cut = true;
      return fail(fmt::format("GET {}: the body is longer than {}; the partial file was removed",
                              shown_url, limit_text));
    }
    written += piece.size();
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      return fail_call("write", {partial}, last_stdio_error());
    }
    if (bar) bar->inc(piece.size());
    return {};
  };
  auto response = http_get(url, settings, headers, on_response, on_body);
  if (cut) {
    file.reset();
    std::error_code ec;
    fs::remove(to_path(partial), ec);
    if (ec) spdlog::warn("cannot remove {}: {}", partial, ec.message());
  }
  if (stopped) return *stopped;
  ZK_TRY_VOID(std::move(response));  // on an error the partial file keeps its bytes

  // A successful request has always run the response handler, which opened the file.
  if (!file) return fail(fmt::format("GET {}: no response", shown_url));
  errno = 0;
  if (std::fflush(file.get()) != 0) {
    return fail_call("flush", {partial}, last_stdio_error());
  }
  errno = 0;
  if (std::fclose(file.release()) != 0) {
    return fail_call("close", {partial}, last_stdio_error());
  }
  return GetOutcome::done;
}

}  // namespace

Result<std::string> download_package_if_needed(const std::string& url, const std::string& cache_dir,
                                               bool unverified_ssl, const Bar& bar) {
  HttpSettings settings;
  settings.unverified_ssl = unverified_ssl;
  return download_package_if_needed(url, cache_dir, settings, bar);
}

namespace {

// download_package_if_needed, telling the length of the whole file as the last answer gave it.
Result<std::string> download_one(const std::string& url, const std::string& cache_dir,
                                 const HttpSettings& settings, const Bar& bar,
                                 std::optional<std::uint64_t>& served_length) {
  if (!is_url(url)) return url;

  const std::string fn = get_package_fn(url);
  // The listing drops such names already; this guards callers that pass URLs of their own.
  if (!is_safe_package_fn(fn)) {
    return fail(fmt::format("{} not a valid package filename", escape_control_chars(fn)));
  }
  const std::string cache_file = cache_dir + "/" + fn;
  const std::string partial = cache_file + "_";
  const std::string shown_url = redact_url(url);

  std::error_code ec;
  if (fs::exists(fs::symlink_status(to_path(cache_file), ec))) {
    spdlog::info("using cached {}", cache_file);
    return cache_file;
  }
  spdlog::info("downloading {} to {}", shown_url, partial);

  // Every attempt asks again where the partial file stands, so a retry goes on from the bytes
  // the broken attempt left (or starts over where the server cannot continue them).
  GetOutcome outcome = GetOutcome::already_complete;
  ZK_TRY_VOID(with_retries(url, settings, bar, [&](RetryHint& hint) -> Result<void> {
    const PartialProbe probe = ZK_TRY(probe_partial(url, partial, settings, hint, served_length));
    outcome = GetOutcome::already_complete;
    if (probe.complete) return {};
    outcome =
        ZK_TRY(get_into_partial(url, partial, probe.offset, settings, bar, hint, served_length));
    if (outcome == GetOutcome::start_over) {
      spdlog::info("{} does not continue {}; downloading it again", partial, shown_url);
      outcome = ZK_TRY(get_into_partial(url, partial, 0, settings, bar, hint, served_length));
      if (outcome != GetOutcome::done) {
        return fail(fmt::format("GET {}: no response", shown_url));  // cannot happen at offset 0
      }
    }
    return {};
  }));
  if (outcome == GetOutcome::already_complete) {
    spdlog::info("{} already holds the whole file", partial);
    if (bar) {
      const std::uint64_t size = fs::file_size(to_path(partial), ec);
      bar->set_length(ec ? 0 : size);
    }
  }
  if (bar) bar->finish();
  ZK_TRY_VOID(finish_partial(partial, cache_file));
  return cache_file;
}

// The package file `urls[0]`, from the next of `urls` (the same file name offered elsewhere)
// when one fails. The partial file one left is kept for the next only when it serves the same
// length.
Result<std::string> download_with_mirrors(const std::vector<std::string>& urls,
                                          const std::string& cache_dir,
                                          const HttpSettings& settings, const Bar& bar) {
  std::optional<std::uint64_t> served_length;
  auto result = download_one(urls[0], cache_dir, settings, bar, served_length);
  for (std::size_t i = 1; i < urls.size() && !result; ++i) {
    if (platform::interrupt_requested()) return result;
    const std::string fn = get_package_fn(urls[i]);
    const std::string note =
        fmt::format("downloading {} from {} failed ({}); trying {}", fn, redact_url(urls[i - 1]),
                    redact_urls(result.error().message), redact_url(urls[i]));
    spdlog::warn("{}", note);
    if (bar) {
      bar->println(note);
    } else {
      std::cerr << note << '\n' << std::flush;
    }
    const std::string partial = cache_dir + "/" + fn + "_";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to_path(partial), ec))) {
      auto head = http_head(urls[i], settings);
      const bool same = served_length && head && is_success(head->status) &&
                        head->content_length == served_length;
      if (!same) {
        spdlog::info("{} serves another length; {} is started over", redact_url(urls[i]), partial);
        fs::remove(to_path(partial), ec);
      }
    }
    served_length.reset();
    result = download_one(urls[i], cache_dir, settings, bar, served_length);
  }
  return result;
}

}  // namespace

Result<std::string> download_package_if_needed(const std::string& url, const std::string& cache_dir,
                                               const HttpSettings& settings, const Bar& bar) {
  std::optional<std::uint64_t> served_length;
  return download_one(url, cache_dir, settings, bar, served_length);
}

std::vector<std::string> mirror_urls(const std::string& url,
                                     const std::vector<std::string>& offered) {
  std::vector<std::string> mirrors;
  if (!is_url(url)) return mirrors;
  const std::string fn = get_package_fn(url);
  for (const auto& candidate : offered) {
    if (candidate != url && is_url(candidate) && get_package_fn(candidate) == fn &&
        std::find(mirrors.begin(), mirrors.end(), candidate) == mirrors.end()) {
      mirrors.push_back(candidate);
    }
  }
  return mirrors;
}

Result<std::vector<std::string>> download_packages(
    const std::vector<std::string>& urls, const std::string& cache_dir, bool unverified_ssl,
    const std::vector<std::vector<std::string>>& mirrors) {
  HttpSettings settings;
  settings.unverified_ssl = unverified_ssl;
  return download_packages(urls, cache_dir, settings, mirrors);
}

Result<std::vector<std::string>> download_packages(
    const std::vector<std::string>& urls, const std::string& cache_dir,
    const HttpSettings& settings, const std::vector<std::vector<std::string>>& mirrors) {
  http_global_init();  // before the work pool starts its threads
  auto group = BarGroup::create();
  auto results = run_tasks<std::string>(
      WorkPool::shared(), urls.size(), [&](std::size_t i) -> Result<std::string> {
        const std::string& url = urls[i];
        Bar bar = group->add(
            make_progress_bar(0, get_package_name(get_package_fn(url)), kDownloadTemplate));
        std::vector<std::string> sources{url};
        if (i < mirrors.size()) sources.insert(sources.end(), mirrors[i].begin(), mirrors[i].end());
        return download_with_mirrors(sources, cache_dir, settings, bar);
      });
  auto paths = join_results(std::move(results));
  std::cerr << '\n' << std::flush;
  return paths;
}

std::string web_source(const std::string& url, const std::vector<std::string>& offered) {
  if (is_url(url)) return url;
  const std::string fn = get_package_fn(url);
  for (const auto& candidate : offered) {
    if (is_url(candidate) && get_package_fn(candidate) == fn) return candidate;
  }
  return {};
}

bool is_in_cache_dir(const std::string& local, const std::string& cache_dir) {
  std::error_code ec;
  const fs::path parent = to_path(local).parent_path();
  return !parent.empty() && fs::equivalent(parent, to_path(cache_dir), ec) && !ec;
}

Result<std::string> replace_damaged_package(const std::string& local, const std::string& source,
                                            const std::string& cache_dir, bool unverified_ssl,
                                            const Error& err) {
  std::error_code ec;
  fs::remove(to_path(local), ec);
  if (ec) return fail_call("remove", {local}, ec);
  const std::string note = fmt::format(
      "the cached file {} is damaged and was removed ({}); downloading it again from {}", local,
      err.message, redact_url(source));
  spdlog::warn("{}", note);
  std::cerr << note << '\n' << std::flush;
  return ZK_TRY(download_packages({source}, cache_dir, unverified_ssl)).front();
}

Error damaged_again(Error err, const std::string& local, const std::string& source) {
  std::error_code ec;
  fs::remove(to_path(local), ec);  // a bad copy must not be used by the next run
  std::string reason = err.message;
  return wrap_error(std::move(err),
                    fmt::format("{} downloaded from {} is damaged, also after downloading it "
                                "again; it was removed: {}",
                                get_package_fn(local), redact_url(source), reason));
}

Result<void> clean_cache(const std::string& cache_dir) {
  ZK_TRY_VOID(clean_cache_keeping(cache_dir, {}));
  return {};
}

Result<CacheKept> clean_cache_keeping(const std::string& cache_dir,
                                      const std::vector<std::string>& keep) {
  CacheKept kept;
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(to_path(cache_dir), ec);
  if (ec) return fail_call("read_dir", {cache_dir}, ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return fail_call("read_dir", {cache_dir}, ec);

  // A kept package file keeps the signature beside it, which its next use checks again.
  const auto kept_name = [&](const std::string& name) {
    const std::string_view base =
        name.ends_with(".minisig") ? std::string_view(name).substr(0, name.size() - 8) : name;
    return std::find(keep.begin(), keep.end(), base) != keep.end();
  };
  for (const auto& entry : entries) {
    const std::string shown = to_utf8(entry);
    const std::string name = to_utf8(entry.filename());
    if (kept_name(name) && fs::is_regular_file(fs::symlink_status(entry, ec))) {
      if (!name.ends_with(".minisig")) ++kept.files;
      const std::uintmax_t size = fs::file_size(entry, ec);
      if (!ec) kept.bytes += size;
      ec.clear();
      continue;
    }
    // Deleted as a file: a directory in the cache dir is an error, not something to empty.
    if (fs::is_directory(fs::symlink_status(entry, ec))) {
      return fail_call("remove", {shown}, std::make_error_code(std::errc::is_a_directory));
    }
    if (!fs::remove(entry, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return fail_call("remove", {shown}, ec);
    }
    std::cerr << "D " << to_utf8(entry.filename()) << '\n' << std::flush;
  }
  return kept;
}

}  // namespace zelkor
