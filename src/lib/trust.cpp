/*
 * Decides which keys apply to a package, checks the package file against its detached signature,
 * and returns either a provenance record or an error. find_source pairs the package with a
 * repository and a key list; verify_package runs check_once on that pair, and a refusal can lead
 * to one new download and a second check. Two kinds of failure are kept apart: a Refusal is a
 * verdict on the package, while an error Result, such as a failed transfer, ends the call without
 * removing anything. PackageSource points into the repository list and TrustedKeys, so both must
 * outlive it.
 */
#include "trust.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <system_error>
#include <variant>

#include "cache.h"
#include "files.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "urls.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

// Why a package is refused, as its one line ends.
struct Refusal {
  std::string reason;
};

std::string package_text(const PackageRef& ref) { return ref.name + "-" + ref.version; }

std::string repository_text(const PackageSource& source) {
  return source.repo != nullptr ? redact_url(source.repo->entry) : std::string("the cache");
}

// Without a known repository the line reads, for example, "package foo-1.2 from the cache refused:
// the signature does not verify".
Error refusal_error(const PackageRef& ref, const PackageSource& source, std::string_view reason) {
  Error err;
  err.message = fmt::format("package {} from {} refused: {}", package_text(ref),
                            repository_text(source), reason);
  return err;
}

// The signature file's text, or nullopt when there is none. A file above the bound is refused
// by its size, unread.
Result<std::optional<std::string>> read_local_signature(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(to_path(path), ec);
  // A status that cannot be read counts as no file too, so check_once goes on to the server or
  // refuses the package.
  if (ec || !fs::exists(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(to_path(path), ec);
  if (ec) return fail_call("stat", {path}, ec);
  if (size > kMaxSignatureFileSize) {
    return fail(fmt::format("the signature file is larger than {} bytes", kMaxSignatureFileSize));
  }
  return ZK_TRY(read_text_file(path));
}

// What the server answered for a signature file: its text, none (404, 410), or one too large.
struct Fetched {
  // With both members at their defaults the server has no such file.
  std::optional<std::string> text;
  bool too_large = false;
};

// The signature file at `url`. The body is bounded: an announced or received length above the
// bound ends the transfer.
Result<Fetched> fetch_signature(const std::string& url, const HttpSettings& settings) {
  std::string body;
  // A handler can end the transfer only by returning an error, so these flags carry the reason out
  // to the code after http_get.
  bool absent = false;
  bool too_large = false;
  const ResponseHandler on_response = [&](const HttpResponse& response) -> Result<void> {
    if (response.status == 404 || response.status == 410) {
      absent = true;
      return fail("no signature file");
    }
    if (!is_success(response.status)) {
      return fail(
          fmt::format("Failed to download signature file: {}", status_text(response.status)));
    }
    if (response.content_length && *response.content_length > kMaxSignatureFileSize) {
      too_large = true;
      return fail("too large");
    }
    return {};
  };
  const BodyHandler on_body = [&](std::string_view piece) -> Result<void> {
    // A response may announce no length, so the received bytes are counted as well. The test comes
    // before the append: a body of exactly the bound passes, and a piece that would exceed it is
    // never stored.
    if (body.size() + piece.size() > kMaxSignatureFileSize) {
      too_large = true;
      return fail("too large");
    }
    body.append(piece);
    return {};
  };
  auto response = http_get(url, settings, {}, on_response, on_body);
  // The flags are tested before the response, which is an error in these two cases as well and
  // would otherwise be reported as a failed download.
  if (absent) return Fetched{};
  if (too_large) return Fetched{std::nullopt, true};
  if (!response) {
    return fail(wrap_error(std::move(response.error()),
                           "cannot download the signature file " + redact_url(url)));
  }
  return Fetched{std::move(body), false};
}

// The error is dropped on purpose of the call: a file that is already gone needs no removal, and
// callers go on to report their own refusal.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(to_path(path), ec);
}

// One check of the package file: the provenance, or the refusal.
Result<std::variant<Provenance, Refusal>> check_once(const PackageRef& ref,
                                                     const PackageSource& source,
                                                     const std::string& cache_dir,
                                                     const HttpSettings& settings) {
  Provenance p;
  p.version = ref.version;
  p.repository = source.repo != nullptr ? redact_url(source.repo->entry) : std::string();
  p.file = redact_url(source.file.empty() ? ref.url : source.file);
  // An unkeyed source ends here, before any signature is looked for; the key id and trusted
  // comment stay unset.
  if (!source.keyed()) return p;
  const bool cached = is_in_cache_dir(ref.local_fn, cache_dir);
  const std::string kept = signature_name(ref.local_fn);
  std::optional<std::string> text;
  // Names the last place looked at, so the refusal for a missing signature shows the URL if the
  // server was asked and the local path otherwise.
  std::string shown_sig = kept;
  {
    auto local = read_local_signature(kept);
    if (!local)
      return Refusal{"the signature file " + kept + " cannot be used: " + local.error().message};
    text = std::move(*local);
  }
  // Only a cached copy with a known URL asks the server. A package used from its own path must
  // have the signature beside it, and a cached file of unknown source has a path in source.file,
  // so it causes no request.
  if (!text && cached && is_url(source.file)) {
    const std::string url = signature_name(source.file);
    shown_sig = redact_url(url);
    Fetched fetched = ZK_TRY(fetch_signature(url, settings));
    if (fetched.too_large) {
      return Refusal{"the signature file " + shown_sig + " is larger than " +
                     std::to_string(kMaxSignatureFileSize) + " bytes"};
    }
    text = std::move(fetched.text);
    // The signature is kept before it is verified, so later checks find it locally; a refusal must
    // therefore remove it along with the package, as verify_package does.
    if (text) ZK_TRY_VOID(replace_file_durably(kept, *text));
  }
  if (!text) return Refusal{"there is no signature file " + shown_sig};
  const auto sig = parse_signature(*text);
  if (!sig) return Refusal{"the signature does not verify (" + sig.error().message + ")"};
  FileDigests digests;
  // A failure of the check itself leaves through ZK_TRY as an error, not as a refusal. The digests
  // filled here also supply the recorded SHA-256.
  const SignatureCheck check = ZK_TRY(verify_file(ref.local_fn, *sig, *source.keys, digests));
  if (!check.ok) {
    switch (check.refusal) {
      case SignatureRefusal::kUntrustedKey:
        return Refusal{"it is signed by key " + key_id_text(sig->key_id) +
                       ", which the repository does not trust"};
      case SignatureRefusal::kBadSignature:
        return Refusal{"the signature does not verify"};
      case SignatureRefusal::kAlteredComment:
        return Refusal{"the trusted comment was altered"};
    }
  }
  p.sha256 = std::move(digests.sha256);
  p.key_id = key_id_text(check.key.id);
  // Recorded as it stands in the signature; control characters are stripped only for the log line.
  p.trusted_comment = sig->trusted_comment;
  spdlog::info("{} verified by key {} ({})", package_text(ref), p.key_id,
               strip_control_chars(p.trusted_comment));
  return p;
}

}  // namespace

Result<TrustedKeys> TrustedKeys::load(const std::vector<Repository>& repos) {
  TrustedKeys keys;
  // Sized up front so that a repository without keys keeps an empty list and the indexes match.
  // Repositories with 2, 0 and 1 keys give lists of those sizes and 3 keys in `all`.
  keys.by_repo.resize(repos.size());
  for (std::size_t i = 0; i < repos.size(); ++i) {
    for (const std::string& value : repos[i].minisign) {
      auto key = load_public_key(value);
      if (!key) return fail(repos[i].where + ": minisign=" + key.error().message);
      keys.by_repo[i].push_back(*key);
      keys.all.push_back(*key);
    }
  }
  return keys;
}

std::string signature_name(const std::string& package) { return package + ".minisig"; }

void forget_stale_signature(const std::string& url, const std::string& cache_dir) {
  if (!is_url(url)) return;
  const std::string cached = cache_dir + "/" + get_package_fn(url);
  // check_once prefers a kept signature to the server's, so one left from an earlier file would be
  // held against the new download. While the package file is there, the pair stays together.
  if (!path_exists(cached)) remove_quietly(signature_name(cached));
}

PackageSource find_source(const PackageRef& ref, const OriginMap& origins,
                          const std::vector<Repository>& repos, const TrustedKeys& keys,
                          const std::string& cache_dir) {
  PackageSource source;
  const bool from_cache = !is_url(ref.url) && is_in_cache_dir(ref.url, cache_dir);
  const std::string& offered = from_cache ? ref.web_url : ref.url;
  if (!offered.empty()) {
    // The index is checked against `repos` before it is used for both the repository and its keys.
    if (const auto it = origins.find(offered); it != origins.end() && it->second < repos.size()) {
      source.repo = &repos[it->second];
      // For a cached copy this is the web URL, not the cache path; fetching the signature and
      // downloading again both depend on that.
      source.file = offered;
      source.keys = &keys.by_repo[it->second];
      return source;
    }
  }
  source.file = ref.url;
  if (from_cache) {
    // Offline, a cached copy with a signature kept beside it came from a keyed repository.
    if (!keys.all.empty() && path_exists(signature_name(ref.url), Links::kFollowed)) {
      source.keys = &keys.all;
    }
  } else if (const auto it = origins.find(ref.url);
             it != origins.end() && it->second < repos.size()) {
    source.repo = &repos[it->second];
    source.keys = &keys.by_repo[it->second];
  }
  return source;
}

Result<Provenance> verify_package(PackageRef& ref, const PackageSource& source,
                                  const std::string& cache_dir, const HttpSettings& settings,
                                  bool reused) {
  auto outcome = ZK_TRY(check_once(ref, source, cache_dir, settings));
  if (auto* p = std::get_if<Provenance>(&outcome)) return std::move(*p);
  const std::string reason = std::get<Refusal>(outcome).reason;
  const bool cached = is_in_cache_dir(ref.local_fn, cache_dir);
  // Files outside the cache dir are never deleted here. The signature goes too, or the second
  // check would read the same one again.
  if (cached) {
    remove_quietly(ref.local_fn);
    remove_quietly(signature_name(ref.local_fn));
  }
  // A retry needs a copy from an earlier run and a URL to fetch it from; a file downloaded in this
  // run is refused for good.
  if (!cached || !reused || !is_url(source.file)) return fail(refusal_error(ref, source, reason));
  // A cached copy that no longer matches its signature is fetched again once, as a damaged one.
  const std::string note =
      fmt::format("the cached file {} was refused ({}) and removed; downloading it again from {}",
                  ref.local_fn, reason, redact_url(source.file));
  spdlog::warn("{}", note);
  std::cerr << note << '\n' << std::flush;
  ref.local_fn = ZK_TRY(download_packages({source.file}, cache_dir, settings)).front();
  outcome = ZK_TRY(check_once(ref, source, cache_dir, settings));
  if (auto* p = std::get_if<Provenance>(&outcome)) return std::move(*p);
  // The second refusal is final, so there is no loop. The file is the one just downloaded, hence
  // no new test for the cache dir.
  remove_quietly(ref.local_fn);
  remove_quietly(signature_name(ref.local_fn));
  return fail(refusal_error(ref, source, std::get<Refusal>(outcome).reason));
}

BackgroundSha256::BackgroundSha256(std::string path)
    : path_(std::move(path)), result_(std::string()) {
  // Started in the body, once path_ and result_ are built, because the thread uses both through
  // `this`. The object must stay at its address until the join.
  thread_ = std::thread([this] { result_ = get_sha256_sum(path_); });
}

BackgroundSha256::~BackgroundSha256() {
  // Destroying a joinable std::thread ends the program; after get() there is nothing left to join.
  if (thread_.joinable()) thread_.join();
}

Result<std::string> BackgroundSha256::get() {
  // result_ may be read only after the join, since the thread writes it without a lock. A second
  // call skips the join and returns the same result.
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::string describe_verification(const PackageSource& source) {
  if (!source.keyed()) return "signature: not checked (the repository has no minisign key)";
  std::string ids;
  // Two keys A and B give "one of the keys A, B"; a single key gives "key A". The keyed() test
  // above ensures that the list exists and is not empty.
  for (const PublicKey& key : *source.keys) ids += (ids.empty() ? "" : ", ") + key_id_text(key.id);
  return "signature: verified before extraction by " +
         std::string(source.keys->size() == 1 ? "key " : "one of the keys ") + ids;
}

}  // namespace zelkor
