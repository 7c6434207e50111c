#pragma once

// The installed-package database: InstalledPackage records and the file installed.json.
//
// A database can record millions of paths, and every command loads it, so the tables are flat:
// the paths of one package live in one block of characters, each entry is a fixed-size record
// pointing into it with the sum as 16 raw bytes, and a table of entry numbers finds a path.
// Tables and the map keep their entries in the order they were added, which is the order of
// the file when loaded, so a load followed by a save writes the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace zelkor {

/// The recorded sum of one md5sums entry: none for a directory; for a file the 16 bytes that
/// its 32 lowercase hexadecimal digits spell, or, for any other text a file may hold in that
/// place, that text unchanged (so that it is written back as it was read).
class RecordedSum {
 public:
  using Md5 = std::array<std::uint8_t, 16>;

  /// No sum: a directory.
  RecordedSum() = default;

  /// Whether there is a sum (a file), as for an optional.
  explicit operator bool() const { return kind_ == Kind::kMd5 || kind_ == Kind::kText; }
  bool has_value() const { return static_cast<bool>(*this); }
  /// Whether the sum is an MD5 in its usual form; md5() gives its bytes.
  bool is_md5() const { return kind_ == Kind::kMd5; }
  const Md5& md5() const { return bytes_; }

  /// The sum as recorded text: 32 lowercase hex digits for an MD5; empty for a directory.
  std::string hex() const;
  /// hex(), or nullopt for a directory.
  std::optional<std::string> text() const;

  /// The 16 bytes that `text` spells when it is 32 lowercase hex digits.
  static std::optional<Md5> parse_md5(std::string_view text);

  /// Whether this is a sum whose text is `text`.
  friend bool operator==(const RecordedSum& sum, std::string_view text);
  friend bool operator==(const RecordedSum& a, const RecordedSum& b);

 private:
  friend class Md5Sums;
  friend class Md5SumsBuilder;
  enum class Kind : std::uint8_t { kNone, kMd5, kText, kErased };

  std::string_view text_view() const;
  void set_text(std::string_view stored);

  // An MD5's bytes, or for other text the pointer and size of its copy in the owning table.
  alignas(8) Md5 bytes_{};
  Kind kind_ = Kind::kNone;
};

/// A relative path in a table: a view of the table's characters. It turns into a std::string
/// where one is wanted, as the key of a map of strings would be used, so that code written for
/// a map of strings reads the table unchanged (each such use copies the path).
class RecordedPath : public std::string_view {
 public:
  RecordedPath() = default;
  explicit RecordedPath(std::string_view view) : std::string_view(view) {}
  operator std::string() const { return std::string(data(), size()); }
};

/// One md5sums entry, as a map entry: `first` the relative path, `second` its sum. Both point
/// into the table that holds the entry and stay valid until that table changes.
struct Md5Entry {
  RecordedPath first;
  RecordedSum second;
};

/// Relative path below the prefix dir to the file's MD5 sum, or no sum for a directory: a map
/// whose entries keep the order they were added in. Adding a path that is there already
/// changes its sum in place.
class Md5Sums {
 public:
  using value_type = Md5Entry;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Md5Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Md5Entry*;
    using reference = const Md5Entry&;

    const_iterator() = default;
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    const_iterator& operator++() {
      ++at_;
      skip_erased();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class Md5Sums;
    const_iterator(const Md5Entry* at, const Md5Entry* end) : at_(at), end_(end) { skip_erased(); }
    void skip_erased() {
      while (at_ != end_ && at_->second.kind_ == RecordedSum::Kind::kErased) ++at_;
    }
    const Md5Entry* at_ = nullptr;
    const Md5Entry* end_ = nullptr;
  };
  using iterator = const_iterator;

  Md5Sums() = default;
  Md5Sums(std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>);
  Md5Sums(const Md5Sums& other);
  Md5Sums(Md5Sums&& other) noexcept = default;
  Md5Sums& operator=(const Md5Sums& other);
  Md5Sums& operator=(Md5Sums&& other) noexcept = default;
  ~Md5Sums() = default;

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  const_iterator begin() const { return {entries_.data(), entries_.data() + entries_.size()}; }
  const_iterator end() const {
    const Md5Entry* e = entries_.data() + entries_.size();
    return {e, e};
  }

  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  /// The sum of `path`, which must be in the table.
  const RecordedSum& at(std::string_view path) const;

  /// Sets the sum of `path` (nullopt for a directory); returns whether the path is new.
  bool insert_or_assign(std::string_view path, std::optional<std::string_view> sum);
  bool insert_or_assign(std::string_view path, const RecordedSum& sum);
  /// Adds `path` when it is not there yet; returns whether it was added.
  bool emplace(std::string_view path, std::optional<std::string_view> sum);
  /// Takes `path` out; returns 1 when it was there, else 0.
  std::size_t erase(std::string_view path);
  /// Room for `n` entries without growing.
  void reserve(std::size_t n);

  /// Equal when both hold the same paths with the same sums, in whatever order.
  friend bool operator==(const Md5Sums& a, const Md5Sums& b);

 private:
  friend class Md5SumsBuilder;
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

  std::string_view store(std::string_view text);
  RecordedSum make_sum(std::optional<std::string_view> sum);
  bool put(std::string_view path, const RecordedSum& sum);  // a textual sum already stored here
  std::size_t slot_of(std::string_view path) const;  // its slot, or the empty one it would take
  void grow_index(std::size_t entries);
  void copy_from(const Md5Sums& other);

  std::vector<Md5Entry> entries_;  // in the order added; erased ones stay until the next copy
  std::size_t live_ = 0;
  // The characters of paths and textual sums: blocks that never move, so views stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t free_size_ = 0;
  // Open addressing with linear probing: entry numbers, kEmptySlot where there is none.
  std::unique_ptr<std::uint32_t[]> slots_;
  std::size_t slot_mask_ = 0;  // slot count - 1; the count is a power of two or zero
};

/// Collects the entries of one table in the order a reader meets them and then makes the table;
/// it is reused from one table to the next. A small table is gathered in the builder's own
/// reused storage and made with its storage sized exactly. Past kDirectEntries entries the
/// builder writes straight into the table's own storage (character blocks that never move, the
/// entry vector), so that a huge table is never held twice; its index is built once, by build().
class Md5SumsBuilder {
 public:
  static constexpr std::size_t kDirectEntries = 1 << 16;

  /// Starts an entry for `path`, without a sum until set_sum.
  void add_path(std::string_view path);
  /// Sets the sum of the entry added last.
  void set_sum(std::string_view text);
  std::size_t size() const { return direct_ ? table_.entries_.size() : pending_.size(); }
  /// The path of entry `i`, in the order added.
  std::string_view path(std::size_t i) const {
    if (direct_) return table_.entries_[i].first;
    return std::string_view(chars_).substr(pending_[i].path_at, pending_[i].path_size);
  }
  /// The table of everything added since the last build; of two entries for one path the
  /// later sum wins, in the place of the first.
  Md5Sums build();

 private:
  struct Pending {
    std::size_t path_at, path_size;
    RecordedSum::Kind kind;
    RecordedSum::Md5 md5;  // for kMd5
    std::size_t text_at, text_size;  // for kText
  };
  RecordedSum pending_sum(const Pending& p, const char* base) const;
  void go_direct();  // moves the pending entries into table_

  std::string chars_;
  std::vector<Pending> pending_;
  bool direct_ = false;
  Md5Sums table_;  // the table being written, once direct_
};

struct InstalledPackage {
  std::optional<double> t;  // install or update time, seconds since the epoch
  std::string version;      // version text including the release, e.g. 1.2.3-4
  Md5Sums md5sums;          // every directory and file the package put on disk
  std::optional<std::vector<std::string>> backup;  // the package's backup list, if it has one

  /// Field-by-field equality (a NaN time is unequal to itself).
  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

/// Package name to its record: a map whose entries keep the order they were added in (a name
/// given again keeps its place). References to records stay valid until they are erased.
class InstalledMap {
 public:
  using key_type = std::string;
  using mapped_type = InstalledPackage;
  using value_type = std::pair<const std::string, InstalledPackage>;
  using iterator = std::list<value_type>::iterator;
  using const_iterator = std::list<value_type>::const_iterator;

  InstalledMap() = default;
  InstalledMap(std::initializer_list<value_type> entries);
  InstalledMap(const InstalledMap& other);
  InstalledMap(InstalledMap&&) noexcept = default;
  InstalledMap& operator=(const InstalledMap& other);
  InstalledMap& operator=(InstalledMap&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return index_.contains(name); }
  InstalledPackage& at(std::string_view name);
  const InstalledPackage& at(std::string_view name) const;
  InstalledPackage& operator[](std::string_view name);

  /// Sets the record of `name`; returns whether the name is new.
  bool insert_or_assign(std::string_view name, InstalledPackage record);
  std::pair<iterator, bool> emplace(std::string_view name, InstalledPackage record);
  std::size_t erase(std::string_view name);

  /// Equal when both hold the same names with equal records, in whatever order.
  friend bool operator==(const InstalledMap& a, const InstalledMap& b);

 private:
  void rebuild_index();

  std::list<value_type> entries_;
  std::unordered_map<std::string_view, iterator> index_;  // views of the names in entries_
};


}  // namespace zelkor
