#pragma once

// A compiled Perl-compatible regular expression (PCRE2, 8-bit, UTF mode).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

/// One compiled pattern. Compiled with UTF and Unicode classes (`\w`, `\d` match any script),
/// `$` only at the very end of the subject, line feed as the only newline; JIT-compiled where
/// the platform supports it, interpreted otherwise. A Regex is immutable after construction and
/// may be used from several threads at once. Subjects that are not valid UTF-8 never match.
class Regex {
 public:
  /// The captured groups of one match: index 0 is the whole match, an unset group is nullopt.
  /// The views point into the subject.
  using Groups = std::vector<std::optional<std::string_view>>;

  /// Compiles `pattern`. A pattern that does not compile gives a Regex that matches nothing and
  /// whose `error()` tells why.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// Whether the pattern compiled.
  bool valid() const { return code_ != nullptr; }

  /// Why the pattern did not compile; empty when it did.
  const std::string& error() const { return error_; }

  /// Whether the pattern matches somewhere in `subject` (unanchored search).
  bool search(std::string_view subject) const;

  /// The groups of the leftmost match in `subject`, or nullopt when there is none.
  std::optional<Groups> match(std::string_view subject) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8*, kept opaque so that users need not include pcre2.h
  std::string error_;
};

}  // namespace zelkor
