#pragma once

// The HTTP client shared by the repository listing and the download cache, and the helpers that
// keep server text and credentials off the terminal and out of the log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "error.h"
#include "urls.h"  // redact_url, redact_urls

namespace zelkor {

/// The number of further attempts a request that fails transiently gets when its settings do
/// not say otherwise (3 unless set; `--retries N` sets it for the run).
int default_retries();
void set_default_retries(int retries);

/// How one request is made. Every request uses a new client built from these.
struct HttpSettings {
  /// Further attempts of a request that failed transiently (see with_retries); 0 makes one.
  int retries = default_retries();
  /// The most a download without a Content-Length may hold; nullopt for the free space of the
  /// volume it is written to.
  std::optional<std::uint64_t> max_unsized_body;
  /// Turns certificate and host-name verification off.
  bool unverified_ssl = false;
  /// Longest wait for the connection.
  std::chrono::milliseconds connect_timeout{30000};
  /// Longest time without a received byte, while waiting for the response headers and while
  /// reading the body. Not a limit on the whole transfer.
  std::chrono::milliseconds idle_timeout{30000};
  /// A transfer whose body arrives slower than `low_speed_limit` bytes a second over a whole
  /// `low_speed_time` fails; 0 turns the check off.
  std::uint64_t low_speed_limit = 1024;
  std::chrono::milliseconds low_speed_time{60000};
  /// Redirects followed at most.
  long max_redirects = 10;
  /// The receive buffer, and so the largest piece handed to a body handler.
  long buffer_size = 8192;
};

/// The status and headers of the final response (after redirects).
struct HttpResponse {
  long status = 0;
  /// The announced body length, when the response has a Content-Length.
  std::optional<std::uint64_t> content_length;
  /// Header fields in the order received: name as sent, value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  /// The value of the first header named `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

/// Called once with the final response before any body byte; an error aborts the transfer and
/// becomes the result of the request.
using ResponseHandler = std::function<Result<void>(const HttpResponse&)>;
/// Called with each piece of the body (at most `buffer_size` bytes); an error aborts the transfer.
using BodyHandler = std::function<Result<void>(std::string_view)>;

/// Prepares the HTTP library for the process; every request does it too. Call it before the
/// threads that make requests are started, so that the library is shut down after they end.
void http_global_init();

/// Sends a HEAD request to `url` and returns the final response. Fails with the client's error
/// when the request cannot be completed; any status is a response.
Result<HttpResponse> http_head(const std::string& url, const HttpSettings& settings);

/// Sends a GET request to `url` with the extra header lines `headers` ("Name: value"), hands the
/// final response to `on_response` and streams the body to `on_body`. Fails with the client's
/// error (connection, certificate, time-out, a transfer too slow, too many redirects, a body
/// shorter than announced, a successful response whose body has a Content-Encoding, which no
/// request asks for) or with the first error of a handler.
Result<HttpResponse> http_get(const std::string& url, const HttpSettings& settings,
                              const std::vector<std::string>& headers,
                              const ResponseHandler& on_response, const BodyHandler& on_body);

/// What a failed attempt says about the next one: the wait the server asked for.
struct RetryHint {
  std::optional<std::chrono::seconds> retry_after;
};

/// The error for an answer whose status ends a request: `message`, marked transient (see
/// ErrorKind) for 408, 429, 500, 502, 503 and 504, with a Retry-After in seconds noted in `hint`.
Error status_error(std::string message, const HttpResponse& response, RetryHint& hint);

/// The wait before retry number `retry` (1 for the first): the server's Retry-After, at most 60
/// seconds, or else 1, 2, 4, ... seconds with up to a quarter more or less at random.
std::chrono::milliseconds retry_wait(int retry, const RetryHint& hint);

/// Runs `attempt` until it succeeds, fails with an error that is not transient, or
/// 1 + settings.retries attempts have failed. Before each retry it waits (see retry_wait; Ctrl-C
/// ends the wait and the run), writes a log record and, when `bar` is given, a line above it.
/// The last error comes back with a cause line saying how many attempts were made.
Result<void> with_retries(const std::string& url, const HttpSettings& settings, const Bar& bar,
                          const std::function<Result<void>(RetryHint&)>& attempt);

/// Whether the status is in the range 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

/// The standard reason phrase of an HTTP status ("Not Found"), "<unknown status code>" for one
/// without.
std::string_view reason_phrase(long status);

/// The status and its reason phrase: "404 Not Found".
std::string status_text(long status);

/// Whether `host` is reached without a proxy under the NO_PROXY list `no_proxy` (names separated
/// by commas; "*" for every host; a name matches itself and its subdomains, a leading "." is
/// ignored; compared without regard to ASCII case).
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

/// The host of a web address ("h" in "http://u:p@h:80/x", "::1" in "http://[::1]/").
std::string url_host(std::string_view url);

/// The proxy settings for one request.
struct ProxyChoice {
  /// The proxy address; empty for a direct connection.
  std::string proxy;
  /// Host names reached without the proxy (curl's NO_PROXY syntax); empty for none.
  std::string no_proxy;
};

/// The proxy for `url` from the environment read through `get_env` (http_proxy or HTTP_PROXY for
/// http addresses, https_proxy or HTTPS_PROXY for https addresses, then all_proxy or ALL_PROXY;
/// no_proxy or NO_PROXY), falling back to `system_proxy` when the environment names none.
ProxyChoice choose_proxy(std::string_view url,
                         const std::function<std::optional<std::string>(const char*)>& get_env,
                         const std::function<std::optional<std::string>()>& system_proxy);

}  // namespace zelkor
