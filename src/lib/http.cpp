/*
 * Makes HEAD and GET requests with libcurl, one fresh handle a request, and supplies the retry,
 * proxy and status-text helpers around them. perform sets up the handle and blocks in
 * curl_easy_perform, while curl calls back with headers, body chunks and progress. The callbacks
 * share one Transfer, where they note why they stopped a request, since curl's own code would not
 * tell. Failures that may pass are marked transient; with_retries repeats an attempt only for that
 * kind, waiting between tries as retry_wait says. choose_proxy picks the proxy, and bypasses_proxy
 * tells whether a host goes around it.
 */
#include "http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "proxy_settings.h"
#include "text.h"

namespace zelkor {

namespace {

// Line ends are stripped only at the back, because curl hands over header lines with their CR LF.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl_global_init once per process, before the first handle, from whichever thread comes first;
// curl_global_cleanup at exit, after the work pool (made later, so destroyed earlier) has stopped.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// A function-local static is built once even when several threads arrive together; the later ones
// wait until it is done.
void init_curl_once() { static const CurlGlobal global; }

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteError = CURL_WRITEFUNC_ERROR;
#else
// curl stops a transfer when the write callback returns a count other than the one it was given,
// so 0 refuses a chunk that holds bytes.
constexpr size_t kWriteError = 0;
#endif

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A variable set to nothing counts as unset, so choose_proxy goes on to the next name: with
// https_proxy empty and ALL_PROXY set, ALL_PROXY is used.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);  // read only; no thread sets the environment
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The state of one transfer, shared with the curl callbacks.
struct Transfer {
  CURL* handle = nullptr;
  // The settings and the two handlers are borrowed from the caller of perform and must outlive the
  // transfer, which they do because perform blocks.
  const HttpSettings* settings = nullptr;
  const ResponseHandler* on_response = nullptr;
  const BodyHandler* on_body = nullptr;
  HttpResponse response;
  bool response_delivered = false;
  // The error a handler returned, kept here because curl itself can only report that writing
  // failed. perform looks at it before anything else.
  std::optional<Error> handler_error;
  bool idle_timed_out = false;
  bool too_slow = false;
  bool is_head = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // Body bytes received by each moment, for the low-speed check: the oldest sample is at least
  // `low_speed_time` old once the check can decide.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speed_samples;
  std::uint64_t received = 0;

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  // Completes the response and shows it to the handler, once a request: at the first body chunk,
  // or from perform when no body came. Waiting that long means the headers are those of the final
  // answer and not of a redirect on the way.
  Result<void> deliver_response() {
    response_delivered = true;
    // curl reports -1 for an unknown length, for instance with a chunked body; content_length is
    // then left untouched.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      response.content_length = static_cast<std::uint64_t>(length);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    // No request asks for compressed content, so an encoded body is not the resource itself
    // (a gzip'ed archive stored as the archive would fail every later run). Error answers are
    // left to the handler, which reports their status.
    if (is_success(status) && !is_head) {
      if (auto encoding = response.header("Content-Encoding");
          encoding && !ascii_iequals(*encoding, "identity")) {
        const char* url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        return fail(fmt::format(
            "GET {}: the server sent the body with Content-Encoding {}, which was not asked for",
            redact_url(url != nullptr ? url : ""), escape_control_chars(*encoding)));
      }
    }
    if (on_response != nullptr && *on_response) return (*on_response)(response);
    return {};
  }
};

// Collects one header line a call and must return the full count, or curl ends the transfer.
// "Content-Type: text/html" with its CR LF is stored as the pair "Content-Type" and "text/html".
// The blank line that ends the headers has no colon and is dropped.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response of the chain (redirect, interim or proxy answer): keep only the last one.
    t->response.headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                     std::string(trim_blanks(line.substr(colon + 1))));
  }
  return n;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  t->received += n;
  // The response handler has to accept the answer before the body handler sees a byte, so it can
  // still refuse, for example, an error status.
  if (!t->response_delivered) {
    if (auto ok = t->deliver_response(); !ok) {
      t->handler_error = std::move(ok.error());
      return kWriteError;
    }
  }
  if (t->on_body != nullptr && *t->on_body) {
    if (auto ok = (*t->on_body)(std::string_view(data, n)); !ok) {
      t->handler_error = std::move(ok.error());
      return kWriteError;
    }
  }
  return n;
}

// Whether fewer than `low_speed_limit` bytes a second arrived over the last `low_speed_time`.
bool below_low_speed(Transfer& t, std::chrono::steady_clock::time_point now) {
  // With a limit of 100 bytes a second over 30 seconds and a call each second, the sample of
  // second 0 is the oldest at second 30, and fewer than 3000 new bytes since then is too slow. At
  // second 31 the sample of second 1 is old enough to take its place.
  const HttpSettings& s = *t.settings;
  if (s.low_speed_limit == 0 || s.low_speed_time.count() <= 0) return false;
  auto& samples = t.speed_samples;
  samples.emplace_back(now, t.received);
  // Keep one sample at or before the start of the window.
  while (samples.size() > 1 && now - samples[1].first >= s.low_speed_time) samples.pop_front();
  const auto span = now - samples.front().first;
  if (span < s.low_speed_time) return false;
  // Calls may come at uneven times, so the span can exceed the window. The limit is scaled by the
  // real span, not by low_speed_time.
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(t.received - samples.front().second) <
         static_cast<double>(s.low_speed_limit) * seconds;
}

// A non-zero return makes curl abort. The idle and low-speed cases set a flag for perform to turn
// into a transient error; an interrupt sets none, so it ends as a plain curl error that
// with_retries does not repeat.
int xferinfo_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Ctrl-C stops a transfer between two chunks; the partial file stays for resuming.
  if (platform::interrupt_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  long request_size = 0;
  curl_easy_getinfo(t->handle, CURLINFO_REQUEST_SIZE, &request_size);
  if (request_size == 0) {
    // The request has not been sent yet: connecting has its own time-out.
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->settings->idle_timeout) {
    t->idle_timed_out = true;
    return 1;
  }
  if (below_low_speed(*t, now)) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

// Whether a request that failed with `rc` may pass when it is made again: the connection could
// not be opened, broke off, or went silent. A name that does not resolve, a refused certificate
// or a redirect loop fails the same way every time.
bool is_transient_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Whether the failure `rc` happened on the way to the proxy rather than to the server.
bool proxy_failed(CURLcode rc, const ProxyChoice& proxy, const std::string& url) {
  // A failed connect is blamed on the proxy only when this host was to go through it; a host in
  // the no_proxy list was contacted directly.
  if (proxy.proxy.empty() || bypasses_proxy(url_host(url), proxy.no_proxy)) return false;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
#endif
      return true;
    default:
      return false;
  }
}

Result<HttpResponse> perform(const char* method, const std::string& url,
                             const HttpSettings& settings, const std::vector<std::string>& headers,
                             const ResponseHandler* on_response, const BodyHandler* on_body) {
  init_curl_once();
  // The form of the URL for messages and logs; the unmasked `url` goes only to curl and the proxy
  // functions.
  const std::string shown = redact_url(url);
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail(fmt::format("{} {}: cannot create an HTTP client", method, shown));
  CURL* h = handle.get();

  Transfer t;
  t.handle = h;
  t.settings = &settings;
  t.on_response = on_response;
  t.on_body = on_body;
  t.is_head = std::string_view(method) == "HEAD";

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // not empty. The old pointer is released first, because reset would otherwise free the list it
    // is about to hold. When appending fails, the list so far is kept.
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  append_header("Accept: */*");
  for (const auto& line : headers) append_header(line);

  const ProxyChoice proxy = choose_proxy(url, env_value, [&] { return system_proxy(url); });
  if (!proxy.proxy.empty()) spdlog::debug("using proxy {} for {}", redact_url(proxy.proxy), shown);

  const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this curl may use signals for time-outs while resolving names, which does not work in
  // a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are limited as well, so a server cannot lead the request on to another scheme such
  // as file or ftp.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings.unverified_ssl ? 0L : 1L);
  // 2 demands that the certificate names the host; it is switched off together with the check of
  // the certificate chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings.unverified_ssl ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connect_timeout));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // An empty proxy text makes curl connect directly instead of reading the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // Keeps the proxy's answer to CONNECT away from header_callback, so its headers do not mix with
  // those of the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, settings.buffer_size);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default in curl. Without this line xferinfo_callback would not run,
  // and with it would go the idle check, the low-speed check and the stop on Ctrl-C.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.is_head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
#ifdef _WIN32
  // Schannel fails a certificate whose revocation server cannot be reached; browsers go on
  // then, and so does this. A certificate known to be revoked is still refused.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif

  spdlog::trace("{} {}", method, shown);
  const CURLcode rc = curl_easy_perform(h);
  // A handler's message (a status, a write failure) does not say which request it was.
  const auto naming_request = [&](Error err) {
    // A message that already holds the URL is left alone. After a redirect, the Content-Encoding
    // error names the final URL, so the requested one is added as a cause.
    if (err.message.find(shown) == std::string::npos) {
      err.causes.push_back(fmt::format("{} {}", method, shown));
    }
    return err;
  };
  // The checks from here on go from the most specific reason to the most general. A stop by one of
  // the callbacks also leaves an error in `rc`, so testing `rc` first would hide the real cause.
  if (t.handler_error) return fail(naming_request(std::move(*t.handler_error)));
  const auto transient = [](std::string message) {
    Error err = make_error(std::move(message));
    err.kind = ErrorKind::transient;
    return err;
  };
  if (t.idle_timed_out) {
    return fail(
        transient(fmt::format("{} {}: Timeout was reached (no data received for {} seconds)",
                              method, shown, settings.idle_timeout.count() / 1000.0)));
  }
  if (t.too_slow) {
    return fail(transient(fmt::format(
        "{} {}: the transfer was too slow (below {} bytes a second for {} "
        "seconds)",
        method, shown, settings.low_speed_limit, settings.low_speed_time.count() / 1000.0)));
  }
  const std::string_view curl_detail(error_buffer.data());
  // Running out of memory after the body has begun is not taken for a header limit. The error is
  // not transient, as the same answer would be too large again. For a limit of 102400 bytes the
  // message says 100 KiB a line and 300 KiB in all.
  if ((rc == CURLE_OUT_OF_MEMORY && !t.response_delivered) ||
      (rc == CURLE_RECV_ERROR && curl_detail.starts_with("Too large response headers"))) {
    // The HTTP library keeps the headers of a response in memory and refuses a header line over
    // CURL_MAX_HTTP_HEADER, or headers over three times that in all, calling it "Out of memory".
    return fail(fmt::format(
        "{} {}: the response headers are larger than the HTTP library's limit ({} KiB a line, "
        "{} KiB in all)",
        method, shown, CURL_MAX_HTTP_HEADER / 1024, 3 * CURL_MAX_HTTP_HEADER / 1024));
  }
  if (rc != CURLE_OK) {
    // The detail can quote text from the server or a URL, so it is escaped and masked before it is
    // shown. It is left out where it only repeats curl's general text for the code.
    std::string detail = redact_urls(escape_control_chars(error_buffer.data()));
    std::string message = fmt::format("{} {}: {}", method, shown, curl_easy_strerror(rc));
    if (!detail.empty() && detail != curl_easy_strerror(rc)) message += " (" + detail + ")";
    if (proxy_failed(rc, proxy, url)) {
      message = fmt::format("{} {}: cannot reach the proxy {}: {}", method, shown,
                            redact_url(proxy.proxy), curl_easy_strerror(rc));
      if (!detail.empty() && detail != curl_easy_strerror(rc)) message += " (" + detail + ")";
    }
    Error err = make_error(std::move(message));
    if (is_transient_code(rc)) err.kind = ErrorKind::transient;
    return fail(std::move(err));
  }
  // No body chunk arrived, as with HEAD, a 204 or an empty file, so write_callback never delivered
  // the response.
  if (!t.response_delivered) {
    if (auto ok = t.deliver_response(); !ok) return fail(naming_request(std::move(ok.error())));
  }
  return std::move(t.response);
}

}  // namespace

namespace {
std::atomic<int> g_default_retries{3};
}  // namespace

// Relaxed order is enough: the number stands alone, and no other data is published along with it.
int default_retries() { return g_default_retries.load(std::memory_order_relaxed); }
void set_default_retries(int retries) {
  // A negative number is stored as 0, which means one attempt and no retry.
  g_default_retries.store(std::max(retries, 0), std::memory_order_relaxed);
}

void http_global_init() { init_curl_once(); }

// Builds the error for an answer with an unwanted status and marks it transient for the statuses
// listed, so that with_retries tries again. The server's advice on waiting goes into `hint`,
// whatever the status.
Error status_error(std::string message, const HttpResponse& response, RetryHint& hint) {
  Error err = make_error(std::move(message));
  switch (response.status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      err.kind = ErrorKind::transient;
      break;
    default:
      break;
  }
  // Cleared first, so advice from an earlier answer cannot linger when this one gives none.
  hint.retry_after.reset();
  if (const auto value = response.header("Retry-After")) {
    // Seconds only; a date is taken as no advice.
    std::uint64_t seconds = 0;
    const char* end = value->data() + value->size();
    const auto [at, ec] = std::from_chars(value->data(), end, seconds);
    // The whole value must be digits: "30" gives 30 seconds, "120" is cut to 60, and "30s" or a
    // date gives no hint. The cap is applied before the conversion to a duration, and a number too
    // big for 64 bits also becomes 60.
    if (ec == std::errc() && at == end && !value->empty()) {
      hint.retry_after = std::chrono::seconds(std::min<std::uint64_t>(seconds, 60));
    } else if (ec == std::errc::result_out_of_range) {
      hint.retry_after = std::chrono::seconds(60);
    }
  }
  return err;
}

std::chrono::milliseconds retry_wait(int retry, const RetryHint& hint) {
  if (hint.retry_after)
    return std::min<std::chrono::milliseconds>(*hint.retry_after, std::chrono::seconds(60));
  // Doubles from one second: retry 1 has a base of 1000 ms, retry 2 of 2000, and from retry 6 on
  // it stays at 32000. A quarter either way is added at random, so the first wait is 750 to 1250
  // ms.
  const long base = 1000L << std::clamp(retry - 1, 0, 5);
  // Each thread has its own generator, seeded from the clock and the thread id, so downloads that
  // fail together do not all come back at the same moment.
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>()(std::this_thread::get_id())));
  std::uniform_int_distribution<long> jitter(-base / 4, base / 4);
  return std::chrono::milliseconds(std::min(base + jitter(random), 60000L));
}

// Runs `attempt` at least once and again while it fails with a transient error; success or another
// kind of error is returned at once. With 3 retries there are up to 4 attempts, and the first
// failure is announced as "attempt 2 of 4". The last failure is returned with the number of
// attempts as a cause.
Result<void> with_retries(const std::string& url, const HttpSettings& settings, const Bar& bar,
                          const std::function<Result<void>(RetryHint&)>& attempt) {
  const int attempts = 1 + std::max(settings.retries, 0);
  for (int n = 1;; ++n) {
    // A new hint for each attempt, so a wait asked for by one answer is not applied to a later
    // failure.
    RetryHint hint;
    auto result = attempt(hint);
    if (result || result.error().kind != ErrorKind::transient) return result;
    if (n >= attempts) {
      Error err = std::move(result.error());
      err.causes.push_back(n == 1 ? std::string("gave up after 1 attempt (--retries 0)")
                                  : fmt::format("gave up after {} attempts", n));
      return fail(std::move(err));
    }
    const auto wait = retry_wait(n, hint);
    const std::string note = fmt::format("{} failed ({}); attempt {} of {} in {:.1f} s",
                                         redact_url(url), redact_urls(result.error().message),
                                         n + 1, attempts, static_cast<double>(wait.count()) / 1000);
    spdlog::warn("{}", note);
    if (bar) bar->println(note);
    // The wait is slept in slices of at most 50 ms, so an interrupt ends it promptly. Should the
    // deadline pass between the test and the subtraction, the duration is negative and sleep_for
    // returns at once.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (platform::interrupt_requested()) return fail(interrupted_error());
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
  }
}

// Header names are compared without regard to case, and the first of several equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> http_head(const std::string& url, const HttpSettings& settings) {
  return perform("HEAD", url, settings, {}, nullptr, nullptr);
}

Result<HttpResponse> http_get(const std::string& url, const HttpSettings& settings,
                              const std::vector<std::string>& headers,
                              const ResponseHandler& on_response, const BodyHandler& on_body) {
  // Only the addresses of the handlers are passed on; that is enough because perform returns after
  // the last callback.
  return perform("GET", url, settings, headers, &on_response, &on_body);
}

namespace {

struct ReasonPhrase {
  long status;
  std::string_view text;
};

// The registered reason phrases, in ascending order of status.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Checked while compiling: an entry added out of order stops the build instead of making lookups
// miss.
static_assert(std::is_sorted(std::begin(kReasonPhrases), std::end(kReasonPhrases),
                             [](const ReasonPhrase& a, const ReasonPhrase& b) {
                               return a.status < b.status;
                             }),
              "reason_phrase searches the table by halves");

}  // namespace

std::string_view reason_phrase(long status) {
  // lower_bound gives the first entry not below `status`, which need not be equal: 306 lands on
  // 307 and is unknown, and 600 lands on the end, which must be tested before `it` is read.
  const auto* it = std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
                                    [](const ReasonPhrase& p, long s) { return p.status < s; });
  if (it == std::end(kReasonPhrases) || it->status != status) return "<unknown status code>";
  return it->text;
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // The path goes first, so an '@' or ':' in it is not taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, since a password may hold one itself.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  // An IPv6 address has colons of its own, so it is handled before the cut at the port: "[::1]:80"
  // gives "::1".
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view name = trim_blanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (name == "*") return true;
    if (name.starts_with(".")) name.remove_prefix(1);
    // Skipping names longer than the host keeps the subtraction below from wrapping around.
    if (name.empty() || name.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - name.size());
    if (ascii_iequals(tail, name) &&
        (host.size() == name.size() || host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The variable for the URL's scheme comes before all_proxy, and lower case before upper case. The
// lookups are passed in as functions, so the choice itself does not touch the environment or the
// system.
ProxyChoice choose_proxy(std::string_view url,
                         const std::function<std::optional<std::string>(const char*)>& get_env,
                         const std::function<std::optional<std::string>()>& system_proxy) {
  const bool https = url.starts_with("https://");
  const std::array<const char*, 4> names =
      https ? std::array<const char*, 4>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
            : std::array<const char*, 4>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  ProxyChoice choice;
  for (const char* name : names) {
    if (auto value = get_env(name)) {
      choice.proxy = *value;
      break;
    }
  }
  // The system is asked only when the environment names no proxy. The no_proxy list below is read
  // in either case, so it applies to a system proxy too.
  if (choice.proxy.empty() && system_proxy) {
    if (auto value = system_proxy()) choice.proxy = *value;
  }
  if (auto value = get_env("no_proxy")) {
    choice.no_proxy = *value;
  } else if (auto upper = get_env("NO_PROXY")) {
    choice.no_proxy = *upper;
  }
  return choice;
}

}  // namespace zelkor
