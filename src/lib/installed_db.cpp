/*
 * Keeps the records of installed packages in memory, together with compact tables from file path
 * to checksum. A checksum that is a plain MD5 text is held as 16 bytes; other text is held as a
 * view into character blocks owned by the table. Entries keep the order in which they were added,
 * and an open-addressing slot array of entry numbers finds them by path. The builder collects
 * paths and sums in sequence, first in one shared buffer and for larger inputs directly in a
 * table, and creates the index only in `build`. The package map pairs its ordered records with an
 * index of iterators, so every change has to update both.
 */
#include "installed_db.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zelkor {
namespace {

// The position of a digit is its value. `hex` writes with this string and `kHexValue` is derived
// from it, so the two cannot disagree.
constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a lowercase hex digit, or -1.
constexpr auto kHexValue = [] {
  // Bytes that are not set below keep -1, uppercase letters included. 'a' is at position 10 of the
  // digits, so its entry becomes 10.
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 16; ++i) {
    table[static_cast<unsigned char>(kHexDigits[i])] = static_cast<signed char>(i);
  }
  return table;
}();

// A hash of the path for the slot table: eight bytes at a time, each mixed in by a multiply.
std::uint64_t hash_path(std::string_view s) {
  // The length is part of the seed because the last bytes are padded with zeros: "ab" and "ab"
  // followed by a zero byte would otherwise hash alike.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    // A multiply carries only towards higher bits, while the slot is taken from the low ones. The
    // shifts here and in the return bring the high bits down.
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

// The slot count for `entries`: a power of two with at most half the slots taken.
std::size_t slots_for(std::size_t entries) {
  // Three entries give 8 slots, five give 16, and none gives no table. The slots left free are
  // what ends the probing in `slot_of`.
  return entries == 0 ? 0 : std::bit_ceil(std::max<std::size_t>(8, entries * 2));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RecordedSum

std::string RecordedSum::hex() const {
  // Text comes back exactly as it was stored. A missing or erased sum gives an empty string, which
  // is why `text` reports absence separately.
  if (kind_ == Kind::kText) return std::string(text_view());
  if (kind_ != Kind::kMd5) return {};
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHexDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::optional<std::string> RecordedSum::text() const {
  if (!*this) return std::nullopt;
  return hex();
}

// Accepts exactly 32 lowercase hex digits. Anything else, uppercase digits included, yields
// nothing and is kept as text by the callers, so that `hex` can return the original spelling.
std::optional<RecordedSum::Md5> RecordedSum::parse_md5(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Md5 md5;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight digits at a time. Each byte's value: its low four bits, plus 9 for a letter (bit
    // 6 set). The byte is a lowercase hex digit exactly when that value is below 16 and spelled
    // again as a digit gives the byte back.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + 8 * i, 8);
      // For 'b' (0x62) the low bits give 2 and bit 6 adds 9, which makes 11; '7' (0x37) gives 7.
      // The largest sum is 15 + 9 = 24, so no byte carries into its neighbour.
      const std::uint64_t n = (x & (kOnes * 0x0F)) + ((x >> 6) & kOnes) * 9;  // 0..24 a byte
      // Adding 0x76 (118) takes 10 to 128, which sets the top bit of the byte, while 9 only
      // reaches 127.
      const std::uint64_t letter = ((n + kOnes * 0x76) >> 7) & kOnes;        // value >= 10
      // The value 11 is spelled back as 11 + 0x30 + 0x27 = 0x62, which matches 'b'. 'B' (0x42)
      // also has the value 11 but does not match, so it is rejected.
      if ((n & (kOnes * 0xF0)) != 0 || n + kOnes * 0x30 + letter * 0x27 != x) return std::nullopt;
      // Two values a byte: the first digit is the high half.
      std::uint64_t v = ((n & 0x000F000F000F000Full) << 4) | ((n >> 8) & 0x000F000F000F000Full);
      // Each 16-bit lane now holds one finished byte, and these two steps close the gaps.
      // "12345678" goes from 0x0078005600340012 through 0x0000785600003412 to 0x78563412, which is
      // stored in memory as 12 34 56 78.
      v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
      v = (v | (v >> 16)) & 0x00000000FFFFFFFFull;
      const auto word = static_cast<std::uint32_t>(v);
      std::memcpy(md5.data() + 4 * i, &word, 4);
    }
    return md5;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const int low = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    // A -1 on either side keeps the sign bit through the OR, so one test covers both digits.
    if ((high | low) < 0) return std::nullopt;
    md5[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return md5;
}

// Only meaningful for the text kind, where the 16 bytes hold a pointer and a length instead of a
// digest. The view lives no longer than the block it points into.
std::string_view RecordedSum::text_view() const {
  const char* data;
  std::size_t size;
  std::memcpy(&data, bytes_.data(), sizeof data);
  std::memcpy(&size, bytes_.data() + sizeof data, sizeof size);
  return {data, size};
}

// The characters are not copied, so `stored` must already lie in storage that outlives this sum,
// such as the result of `Md5Sums::store`.
void RecordedSum::set_text(std::string_view stored) {
  static_assert(sizeof(const char*) + sizeof(std::size_t) <= sizeof(Md5));
  const char* data = stored.data();
  const std::size_t size = stored.size();
  std::memcpy(bytes_.data(), &data, sizeof data);
  std::memcpy(bytes_.data() + sizeof data, &size, sizeof size);
  kind_ = Kind::kText;
}

// An MD5 is compared by its bytes, so text that does not parse as one is unequal. A missing sum
// equals no text, not even an empty one.
bool operator==(const RecordedSum& sum, std::string_view text) {
  switch (sum.kind_) {
    case RecordedSum::Kind::kMd5: {
      const auto md5 = RecordedSum::parse_md5(text);
      return md5 && *md5 == sum.bytes_;
    }
    case RecordedSum::Kind::kText:
      return sum.text_view() == text;
    default:
      return false;
  }
}

bool operator==(const RecordedSum& a, const RecordedSum& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case RecordedSum::Kind::kMd5:
      return a.bytes_ == b.bytes_;
    case RecordedSum::Kind::kText:
      return a.text_view() == b.text_view();
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Md5Sums

Md5Sums::Md5Sums(
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> entries) {
  // With a repeated path the last sum wins, at the position of the first mention.
  reserve(entries.size());
  for (const auto& [path, sum] : entries) insert_or_assign(path, sum);
}

Md5Sums::Md5Sums(const Md5Sums& other) { copy_from(other); }

Md5Sums& Md5Sums::operator=(const Md5Sums& other) {
  if (this != &other) {
    // The copy is complete before anything is replaced, so an allocation failure leaves this table
    // as it was.
    Md5Sums copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The copy packs the characters into one block and leaves the erased entries out.
void Md5Sums::copy_from(const Md5Sums& other) {
  // The characters are counted first so that the `store` calls below all fit into a single block.
  std::size_t chars = 0;
  for (const Md5Entry& e : other) {
    chars += e.first.size();
    if (e.second.kind_ == RecordedSum::Kind::kText) chars += e.second.text_view().size();
  }
  if (chars > 0) {
    blocks_.push_back(std::make_unique<char[]>(chars));
    free_ = blocks_.back().get();
    free_size_ = chars;
  }
  entries_.reserve(other.live_);
  // Skipping erased entries renumbers the ones behind them: with the second of three erased, the
  // third becomes number 1. The other table's slots would then point at the wrong entries.
  const bool same_numbers = other.live_ == other.entries_.size();
  for (const Md5Entry& e : other) {
    Md5Entry copy{RecordedPath(store(e.first)), e.second};
    // The copied sum still points into the blocks of `other`, so its text has to be stored again
    // here. An MD5 is held by value and needs nothing more.
    if (e.second.kind_ == RecordedSum::Kind::kText) {
      copy.second.set_text(store(e.second.text_view()));
    }
    entries_.push_back(copy);
  }
  live_ = entries_.size();
  if (same_numbers && other.slots_) {
    // The entry numbers are the same, so the slot table can be taken as it is.
    slot_mask_ = other.slot_mask_;
    slots_ = std::make_unique<std::uint32_t[]>(slot_mask_ + 1);
    std::memcpy(slots_.get(), other.slots_.get(), (slot_mask_ + 1) * sizeof(std::uint32_t));
  } else {
    grow_index(live_);
  }
}

// Returned views stay valid while the table grows, because a full block is kept and a new one is
// started beside it. Space left over in the old block is not used again.
std::string_view Md5Sums::store(std::string_view text) {
  if (text.empty()) return {"", 0};
  if (text.size() > free_size_) {
    // Blocks grow with the table, so that a table filled one entry at a time takes few.
    std::size_t size = std::max<std::size_t>(256, text.size());
    if (!blocks_.empty()) {
      // With 100 entries the next block has at least 3200 characters. This growth stops at 1 MiB,
      // and a longer text gets a block of its own length.
      size = std::max(size, std::min<std::size_t>(entries_.size() * 32, 1 << 20));
    }
    blocks_.push_back(std::make_unique<char[]>(size));
    free_ = blocks_.back().get();
    free_size_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view stored(free_, text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return stored;
}

RecordedSum Md5Sums::make_sum(std::optional<std::string_view> sum) {
  RecordedSum made;
  if (!sum) return made;
  if (const auto md5 = RecordedSum::parse_md5(*sum)) {
    made.bytes_ = *md5;
    made.kind_ = RecordedSum::Kind::kMd5;
  } else {
    made.set_text(store(*sum));
  }
  return made;
}

// Returns the slot that holds `path`, or the empty one where it would be entered. It needs an
// existing slot array with at least one empty slot; without one the loop would not end for an
// unknown path.
std::size_t Md5Sums::slot_of(std::string_view path) const {
  std::size_t slot = hash_path(path) & slot_mask_;
  for (;;) {
    const std::uint32_t n = slots_[slot];
    if (n == kEmptySlot || entries_[n].first == path) return slot;
    slot = (slot + 1) & slot_mask_;
  }
}

// Builds the slot array anew for the given number of entries. Entry numbers do not change, and
// erased entries are left out so that they cannot be found again.
void Md5Sums::grow_index(std::size_t entries) {
  const std::size_t count = slots_for(entries);
  if (count == 0) {
    slots_.reset();
    slot_mask_ = 0;
    return;
  }
  slots_ = std::make_unique<std::uint32_t[]>(count);
  std::fill_n(slots_.get(), count, kEmptySlot);
  // The count is a power of two, so the mask replaces a modulo: 16 slots give the mask 15.
  slot_mask_ = count - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].second.kind_ == RecordedSum::Kind::kErased) continue;
    slots_[slot_of(entries_[i].first)] = static_cast<std::uint32_t>(i);
  }
}

void Md5Sums::reserve(std::size_t n) {
  entries_.reserve(n);
  if (slots_for(n) > (slots_ ? slot_mask_ + 1 : 0)) grow_index(n);
}

// The iterator points into `entries_`, so an insertion that makes the vector reallocate
// invalidates it.
Md5Sums::const_iterator Md5Sums::find(std::string_view path) const {
  if (!slots_) return end();
  const std::uint32_t n = slots_[slot_of(path)];
  if (n == kEmptySlot) return end();
  return {entries_.data() + n, entries_.data() + entries_.size()};
}

const RecordedSum& Md5Sums::at(std::string_view path) const {
  const auto it = find(path);
  if (it == end()) throw std::out_of_range("Md5Sums::at: no such path");
  return it->second;
}

bool Md5Sums::insert_or_assign(std::string_view path, const RecordedSum& sum) {
  // The text may belong to another table, so it is copied into this one. Any kind other than text
  // and MD5 is entered as a missing sum, which keeps the erased mark from coming in from outside.
  if (sum.kind_ == RecordedSum::Kind::kText) return put(path, make_sum(sum.text_view()));
  if (sum.kind_ == RecordedSum::Kind::kMd5) return put(path, sum);
  return put(path, RecordedSum());
}

bool Md5Sums::insert_or_assign(std::string_view path, std::optional<std::string_view> sum) {
  return put(path, make_sum(sum));
}

// A known path keeps its entry and its position and only its sum changes. Characters of a replaced
// text stay in their block as long as the table lives.
bool Md5Sums::put(std::string_view path, const RecordedSum& sum) {
  if (slots_) {
    const std::uint32_t n = slots_[slot_of(path)];
    if (n != kEmptySlot) {
      entries_[n].second = sum;
      return false;
    }
  }
  // Slots hold 32-bit entry numbers and `kEmptySlot` is reserved as the mark for a free one, so no
  // entry may reach that number.
  if (entries_.size() >= kEmptySlot - 1) throw std::length_error("Md5Sums: too many entries");
  // Erased entries count here as well, so the array grows no later than the live ones require. The
  // first insertion creates 8 slots, and the fifth raises them to 16.
  if (slots_for(entries_.size() + 1) > (slots_ ? slot_mask_ + 1 : 0)) {
    grow_index(entries_.size() + 1);
  }
  const std::string_view stored = store(path);
  // The slot is looked up after any growth, since a new mask moves the home of each path.
  slots_[slot_of(stored)] = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({RecordedPath(stored), sum});
  ++live_;
  return true;
}

// The first sum stays. Testing beforehand also avoids storing the text of a sum that would be
// dropped.
bool Md5Sums::emplace(std::string_view path, std::optional<std::string_view> sum) {
  if (contains(path)) return false;
  return insert_or_assign(path, sum);
}

std::size_t Md5Sums::erase(std::string_view path) {
  if (!slots_) return 0;
  std::size_t slot = slot_of(path);
  const std::uint32_t n = slots_[slot];
  if (n == kEmptySlot) return 0;
  // The entry is only marked, because taking it out of the vector would shift the numbers held in
  // the slots.
  entries_[n].second.kind_ = RecordedSum::Kind::kErased;
  --live_;
  // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
  std::size_t hole = slot;
  // Say A and B have home slot 3 and sit in 3 and 4. Erasing A leaves a hole at 3, where a search
  // for B would stop, so B moves into it and the hole passes to 4. The walk ends at the first
  // empty slot.
  for (std::size_t next = (hole + 1) & slot_mask_; slots_[next] != kEmptySlot;
       next = (next + 1) & slot_mask_) {
    const std::size_t home = hash_path(entries_[slots_[next]].first) & slot_mask_;
    // The entry at `next` may move to the hole when its home is not in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    // The second form of the test covers a range that wraps: with 8 slots, a hole at 7 and `next`
    // at 1, the homes 0 and 1 stay.
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = kEmptySlot;
  return 1;
}

// Order does not matter. Paths are unique within a table, so equal sizes and a match for each
// entry of `a` are enough.
bool operator==(const Md5Sums& a, const Md5Sums& b) {
  if (a.size() != b.size()) return false;
  for (const Md5Entry& e : a) {
    const auto it = b.find(e.first);
    if (it == b.end() || !(it->second == e.second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Md5SumsBuilder

void Md5SumsBuilder::add_path(std::string_view path) {
  if (direct_) {
    table_.entries_.push_back({RecordedPath(table_.store(path)), RecordedSum()});
    return;
  }
  // Once the limit is reached the collected entries move into a table, and the repeated call then
  // takes the direct branch.
  if (pending_.size() >= kDirectEntries) {
    go_direct();
    add_path(path);
    return;
  }
  // Offsets are kept rather than pointers, because `chars_` may move its characters as it grows.
  pending_.push_back({chars_.size(), path.size(), RecordedSum::Kind::kNone, {}, 0, 0});
  chars_.append(path);
}

// The sum belongs to the path added last, so `add_path` must have been called before. A path
// without this call keeps a missing sum.
void Md5SumsBuilder::set_sum(std::string_view text) {
  if (direct_) {
    table_.entries_.back().second = table_.make_sum(text);
    return;
  }
  Pending& p = pending_.back();
  if (const auto md5 = RecordedSum::parse_md5(text)) {
    p.kind = RecordedSum::Kind::kMd5;
    p.md5 = *md5;
    return;
  }
  p.kind = RecordedSum::Kind::kText;
  p.text_at = chars_.size();
  p.text_size = text.size();
  chars_.append(text);
}

// `base` has to be the start of the table's own copy of the characters, since a text sum will
// point into it from then on.
RecordedSum Md5SumsBuilder::pending_sum(const Pending& p, const char* base) const {
  RecordedSum sum;
  sum.kind_ = p.kind;
  if (p.kind == RecordedSum::Kind::kMd5) sum.bytes_ = p.md5;
  if (p.kind == RecordedSum::Kind::kText) sum.set_text({base + p.text_at, p.text_size});
  return sum;
}

// The table has entries but no slots or live count from here until `build`, so it cannot be
// searched in between. Duplicate paths may be present for the same reason.
void Md5SumsBuilder::go_direct() {
  // The characters so far become the table's first block; later ones go to blocks of its own.
  table_ = Md5Sums();
  if (!chars_.empty()) {
    table_.blocks_.push_back(std::make_unique<char[]>(chars_.size()));
    std::memcpy(table_.blocks_.back().get(), chars_.data(), chars_.size());
  }
  const char* base = table_.blocks_.empty() ? "" : table_.blocks_.back().get();
  table_.entries_.reserve(2 * pending_.size());
  for (const Pending& p : pending_) {
    table_.entries_.push_back(
        {RecordedPath(std::string_view(base + p.path_at, p.path_size)), pending_sum(p, base)});
  }
  chars_.clear();
  pending_.clear();
  direct_ = true;
}

Md5Sums Md5SumsBuilder::build() {
  if (direct_) {
    // The index is built once over the finished entries; a path met again gives its sum to
    // the first entry and is itself left out.
    Md5Sums table = std::move(table_);
    table_ = Md5Sums();
    direct_ = false;
    const std::size_t count = slots_for(table.entries_.size());
    table.slots_ = std::make_unique<std::uint32_t[]>(count);
    std::fill_n(table.slots_.get(), count, Md5Sums::kEmptySlot);
    table.slot_mask_ = count - 1;
    std::size_t live = 0;
    for (std::size_t i = 0; i < table.entries_.size(); ++i) {
      const std::size_t slot = table.slot_of(table.entries_[i].first);
      if (table.slots_[slot] != Md5Sums::kEmptySlot) {
        // For the paths a, b, a, entry 0 takes the sum of entry 2, entry 2 is marked erased and
        // two live entries remain.
        table.entries_[table.slots_[slot]].second = table.entries_[i].second;
        table.entries_[i].second.kind_ = RecordedSum::Kind::kErased;
        continue;
      }
      table.slots_[slot] = static_cast<std::uint32_t>(i);
      ++live;
    }
    table.live_ = live;
    return table;
  }
  Md5Sums table;
  if (!chars_.empty()) {
    table.blocks_.push_back(std::make_unique<char[]>(chars_.size()));
    std::memcpy(table.blocks_.back().get(), chars_.data(), chars_.size());
  }
  const char* base = table.blocks_.empty() ? "" : table.blocks_.back().get();
  table.entries_.reserve(pending_.size());
  // There are no entries yet, so this only sizes an empty slot array. With nothing pending there
  // is no array, and the loop does not run.
  table.grow_index(pending_.size());
  for (const Pending& p : pending_) {
    const std::string_view path(base + p.path_at, p.path_size);
    const RecordedSum sum = pending_sum(p, base);
    const std::size_t slot = table.slot_of(path);
    if (table.slots_[slot] != Md5Sums::kEmptySlot) {
      // A duplicate never becomes an entry on this path, so the live count below is simply the
      // number of entries.
      table.entries_[table.slots_[slot]].second = sum;
      continue;
    }
    table.slots_[slot] = static_cast<std::uint32_t>(table.entries_.size());
    table.entries_.push_back({RecordedPath(path), sum});
  }
  table.live_ = table.entries_.size();
  chars_.clear();
  pending_.clear();
  return table;
}

// ---------------------------------------------------------------------------------------------
// InstalledMap

InstalledMap::InstalledMap(std::initializer_list<value_type> entries) {
  for (const auto& [name, record] : entries) insert_or_assign(name, record);
}

// A copied index would hold iterators into the other map's records, so it is built from the new
// ones.
InstalledMap::InstalledMap(const InstalledMap& other) : entries_(other.entries_) {
  rebuild_index();
}

InstalledMap& InstalledMap::operator=(const InstalledMap& other) {
  if (this != &other) {
    InstalledMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void InstalledMap::rebuild_index() {
  index_.clear();
  index_.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
}

InstalledMap::iterator InstalledMap::find(std::string_view name) {
  const auto it = index_.find(name);
  return it == index_.end() ? entries_.end() : it->second;
}

InstalledMap::const_iterator InstalledMap::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? entries_.end() : const_iterator(it->second);
}

InstalledPackage& InstalledMap::at(std::string_view name) {
  const auto it = index_.find(name);
  if (it == index_.end()) throw std::out_of_range("InstalledMap::at: no such package");
  return it->second->second;
}

const InstalledPackage& InstalledMap::at(std::string_view name) const {
  // The other overload only reads, so lifting the const here changes nothing in the map.
  return const_cast<InstalledMap&>(*this).at(name);
}

InstalledPackage& InstalledMap::operator[](std::string_view name) {
  // An unknown name gets an empty record at the end; for a known one the empty record is dropped
  // and the existing one returned.
  return emplace(name, InstalledPackage{}).first->second;
}

// An existing record is left alone, and `record` is then discarded.
std::pair<InstalledMap::iterator, bool> InstalledMap::emplace(std::string_view name,
                                                              InstalledPackage record) {
  const auto it = index_.find(name);
  if (it != index_.end()) return {it->second, false};
  entries_.emplace_back(std::string(name), std::move(record));
  const auto added = std::prev(entries_.end());
  // The key comes from the stored entry, not from the argument, whose characters may not outlive
  // the call.
  index_.emplace(added->first, added);
  return {added, true};
}

bool InstalledMap::insert_or_assign(std::string_view name, InstalledPackage record) {
  const auto it = index_.find(name);
  if (it != index_.end()) {
    it->second->second = std::move(record);
    return false;
  }
  emplace(name, std::move(record));
  return true;
}

// The iterator is copied out before its index entry goes, and the record is deleted last. `name`
// is not read after the lookup, so it may refer to the name in the record being erased.
std::size_t InstalledMap::erase(std::string_view name) {
  const auto it = index_.find(name);
  if (it == index_.end()) return 0;
  const auto entry = it->second;
  index_.erase(it);
  entries_.erase(entry);
  return 1;
}

// The order of the packages is ignored; names are unique, so equal sizes and one matching record
// for each name suffice.
bool operator==(const InstalledMap& a, const InstalledMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, record] : a) {
    const auto it = b.find(name);
    if (it == b.end() || !(it->second == record)) return false;
  }
  return true;
}

}  // namespace zelkor
