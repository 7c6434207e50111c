#pragma once

// Signed packages: which keys a package file must be signed with (those of the repository that
// offers it), fetching its signature file beside it, verifying it before anything is extracted,
// and what the provenance record keeps of it.

#include <string>
#include <thread>
#include <vector>

#include "change/plan.h"
#include "error.h"
#include "http.h"
#include "provenance.h"
#include "repos.h"
#include "signature.h"

namespace zelkor {

/// The trusted keys of every repository of a run, loaded from their minisign= values.
struct TrustedKeys {
  std::vector<std::vector<PublicKey>> by_repo;  // parallel to the repository list
  std::vector<PublicKey> all;                   // every trusted key, for a cached file offline

  /// Fails for a value that is no key and names no key file, naming the file and line.
  static Result<TrustedKeys> load(const std::vector<Repository>& repos);
};

/// Where a chosen package comes from.
struct PackageSource {
  const Repository* repo = nullptr;              // nullptr: a cached file whose source is unknown
  std::string file;                              // the URL or path the repository offers
  const std::vector<PublicKey>* keys = nullptr;  // not empty: its signature is required
  bool keyed() const { return keys != nullptr && !keys->empty(); }
};

/// The source of `ref` among `repos` by `origins` (see get_available_packages). A cached copy is
/// the web file it was downloaded from (`ref.web_url`); one whose source no listing offered
/// (offline) is checked against every trusted key when a signature file is kept beside it.
PackageSource find_source(const PackageRef& ref, const OriginMap& origins,
                          const std::vector<Repository>& repos, const TrustedKeys& keys,
                          const std::string& cache_dir);

/// The signature file's name beside a package file or URL.
std::string signature_name(const std::string& package);

/// Removes a signature file kept in the cache for the web package `url` whose package file is
/// not there: the next download brings a file it may not belong to.
void forget_stale_signature(const std::string& url, const std::string& cache_dir);

/// Checks the package file `ref.local_fn` as `source` requires and returns what the provenance
/// record keeps of it (the prefix left empty; the SHA-256 too when the signature is not checked:
/// see BackgroundSha256). A keyed source's signature file is read beside a
/// cached copy (`.minisig`), fetched from beside its URL (and kept in the cache) or read beside
/// its path. A refused file of the cache dir is removed with its signature file; a refused cached
/// copy that this run did not download (`reused`) is fetched again once, with its signature, and
/// `ref.local_fn` names the fresh copy.
Result<Provenance> verify_package(PackageRef& ref, const PackageSource& source,
                                  const std::string& cache_dir, const HttpSettings& settings,
                                  bool reused);

/// The SHA-256 of a file, computed on a thread of its own from construction on, so that it
/// overlaps other work (the extraction of a package whose signature is not checked). The
/// destructor waits for the thread.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(std::string path);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  /// Waits for the digest: 64 lowercase hex digits, or the read error.
  Result<std::string> get();

 private:
  std::string path_;
  Result<std::string> result_;
  std::thread thread_;
};

/// What the dry run says of the package: "signature: ..." (whether and by which keys it would be
/// verified).
std::string describe_verification(const PackageSource& source);

}  // namespace zelkor
