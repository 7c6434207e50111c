/*
 * Owns one compiled PCRE2 pattern and runs it against byte ranges given as string views. The
 * constructor leaves either compiled code or an error text, and a null code makes both search and
 * match report no match. Each call allocates its own match data, so matching keeps no state in the
 * object between calls.
 */
#include "pcre_regex.h"

#include <pcre2.h>

#include <cstdint>
#include <memory>

namespace zelkor {
namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData make_match_data(pcre2_code* code) {
  return MatchData(pcre2_match_data_create_from_pattern(code, nullptr));
}

PCRE2_SPTR subject_ptr(std::string_view subject) {
  return reinterpret_cast<PCRE2_SPTR>(subject.data());
}

}  // namespace

// PCRE2_UCP lets \d and \w accept non-ASCII digits and letters, so a caller that needs ASCII must
// check for itself, as parse_piece does. With PCRE2_DOLLAR_ENDONLY, "$" does not match before a
// trailing newline.
Regex::Regex(std::string_view pattern) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context != nullptr) pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(subject_ptr(pattern), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code,
                                   &error_offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof buffer);
    error_ = reinterpret_cast<const char*>(buffer);
    error_ += " at offset " + std::to_string(error_offset);
    return;
  }
  // A failed JIT compile (no JIT support, not enough executable memory) leaves the pattern to
  // the interpreter, which pcre2_match uses on its own.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

// The source must give up its pointer, or both destructors would free the same code; freeing null
// does nothing.
Regex::Regex(Regex&& other) noexcept : code_(other.code_), error_(std::move(other.error_)) {
  other.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_of(code_));
    code_ = other.code_;
    error_ = std::move(other.error_);
    other.code_ = nullptr;
  }
  return *this;
}

bool Regex::search(std::string_view subject) const {
  if (code_ == nullptr) return false;
  MatchData md = make_match_data(code_of(code_));
  if (!md) return false;
  return pcre2_match(code_of(code_), subject_ptr(subject), subject.size(), 0, 0, md.get(),
                     nullptr) > 0;
}

std::optional<Regex::Groups> Regex::match(std::string_view subject) const {
  if (code_ == nullptr) return std::nullopt;
  MatchData md = make_match_data(code_of(code_));
  if (!md) return std::nullopt;
  // Any negative result (no match, invalid UTF-8, match limit) counts as no match.
  if (pcre2_match(code_of(code_), subject_ptr(subject), subject.size(), 0, 0, md.get(), nullptr) <=
      0) {
    return std::nullopt;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // The count comes from the pattern, not from this match: "foo" against the specification pattern
  // still yields three groups, the last one empty.
  const std::uint32_t count = pcre2_get_ovector_count(md.get());
  Groups groups(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Offsets are in bytes, end exclusive: "foo-1.2-3" gives 0 and 3 for group 1, 4 and 9 for
    // group 2. The second test keeps the unsigned length from wrapping, since \K in a lookahead
    // can put a start after its end.
    if (ov[2 * i] != PCRE2_UNSET && ov[2 * i] <= ov[2 * i + 1]) {
      groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
  }
  return groups;
}

}  // namespace zelkor
