#include "deflate64.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelkor {
namespace {

// The decoder writes into a linear buffer that keeps the last 64 KiB of output (the window)
// plus the output not yet given to the caller. When the write position nears the end the
// buffer is slid down; a match or a stored chunk never needs more than kMaxMatch bytes of room.
constexpr std::size_t kHistory = 65536;
constexpr std::size_t kMaxMatch = 65538;
constexpr std::size_t kBufSize = std::size_t{1} << 18;
// Match copies write whole 8-byte words and may run up to 7 bytes past their end.
constexpr std::size_t kSlack = 16;
// Decoding stops once this much output waits for the caller; it bounds the buffer use.
constexpr std::size_t kMaxPending = 32768;

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitRoot = 10;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kCodeLenRoot = 7;
constexpr unsigned kNumLitSymbols = 288;
constexpr unsigned kNumDistSymbols = 32;
constexpr unsigned kNumCodeLenSymbols = 19;

// Each second-level table belongs to at least one code longer than the root and has at most
// 2^(15 - root) entries, which bounds the total size of a two-level table.
constexpr std::size_t kLitTableSize =
    (std::size_t{1} << kLitRoot) + kNumLitSymbols * (std::size_t{1} << (kMaxCodeBits - kLitRoot));
constexpr std::size_t kDistTableSize =
    (std::size_t{1} << kDistRoot) +
    kNumDistSymbols * (std::size_t{1} << (kMaxCodeBits - kDistRoot));

// A decoding table entry. `len` is the number of code bits (for a link: the root bits). `op`:
// below kOpInvalid the number of extra bits after a length or distance base in `value`;
// kOpLiteral with the byte in `value`; kOpEnd for end of block; kOpLink | bits for a link to the
// second-level table at `value` indexed by the next `bits` bits.
struct Entry {
  std::uint16_t value;
  std::uint8_t len;
  std::uint8_t op;
};
constexpr std::uint8_t kOpInvalid = 0x20;
constexpr std::uint8_t kOpLiteral = 0x40;
constexpr std::uint8_t kOpEnd = 0x60;
constexpr std::uint8_t kOpLink = 0x80;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLenOrder[kNumCodeLenSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

Entry lit_entry(unsigned sym) {
  if (sym < 256) return {static_cast<std::uint16_t>(sym), 0, kOpLiteral};
  if (sym == 256) return {0, 0, kOpEnd};
  if (sym <= 285) return {kLengthBase[sym - 257], 0, kLengthExtra[sym - 257]};
  return {0, 0, kOpInvalid};  // 286 and 287 have codes in the fixed table but no meaning
}
Entry dist_entry(unsigned sym) { return {kDistBase[sym], 0, kDistExtra[sym]}; }
Entry code_len_entry(unsigned sym) { return {static_cast<std::uint16_t>(sym), 0, 0}; }

std::uint64_t low_bits(unsigned n) { return (std::uint64_t{1} << n) - 1; }

unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds a two-level decoding table for the canonical code with the given lengths. Fails for an
// over-subscribed code, and for an incomplete one unless `allow_incomplete` and the longest code
// has one bit (a lone one-bit code, or no codes at all); bit patterns outside an incomplete code
// decode to kOpInvalid entries.
bool build_table(const std::uint8_t* lens, unsigned n, unsigned root, bool allow_incomplete,
                 Entry (*make)(unsigned), Entry* table, std::size_t cap) {
  unsigned count[kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  count[0] = 0;
  unsigned max_len = 0;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - static_cast<int>(count[len]);
    if (left < 0) return false;
    if (count[len] != 0) max_len = len;
  }
  if (left > 0 && !(allow_incomplete && max_len <= 1)) return false;

  unsigned first_code[kMaxCodeBits + 2] = {};
  for (unsigned len = 1, code = 0; len <= kMaxCodeBits; ++len) {
    code = (code + count[len - 1]) << 1;
    first_code[len] = code;
  }
  const std::size_t root_size = std::size_t{1} << root;
  std::fill(table, table + root_size, Entry{0, 1, kOpInvalid});

  // Width of the second-level table under each root prefix.
  std::uint8_t sub_bits[1u << kLitRoot] = {};
  unsigned next_code[kMaxCodeBits + 2];
  std::copy(std::begin(first_code), std::end(first_code), next_code);
  for (unsigned s = 0; s < n; ++s) {
    unsigned len = lens[s];
    if (len == 0) continue;
    unsigned rev = reverse_bits(next_code[len]++, len);
    if (len > root) {
      unsigned prefix = rev & (root_size - 1);
      sub_bits[prefix] = std::max<std::uint8_t>(sub_bits[prefix], len - root);
    }
  }
  std::size_t used = root_size;
  for (std::size_t prefix = 0; prefix < root_size; ++prefix) {
    if (sub_bits[prefix] == 0) continue;
    std::size_t size = std::size_t{1} << sub_bits[prefix];
    if (used + size > cap) return false;
    table[prefix] = {static_cast<std::uint16_t>(used), static_cast<std::uint8_t>(root),
                     static_cast<std::uint8_t>(kOpLink | sub_bits[prefix])};
    std::fill(table + used, table + used + size,
              Entry{0, static_cast<std::uint8_t>(root + sub_bits[prefix]), kOpInvalid});
    used += size;
  }

  std::copy(std::begin(first_code), std::end(first_code), next_code);
  for (unsigned s = 0; s < n; ++s) {
    unsigned len = lens[s];
    if (len == 0) continue;
    unsigned rev = reverse_bits(next_code[len]++, len);
    Entry e = make(s);
    e.len = static_cast<std::uint8_t>(len);
    if (len <= root) {
      for (std::size_t i = rev; i < root_size; i += std::size_t{1} << len) table[i] = e;
    } else {
      const Entry& link = table[rev & (root_size - 1)];
      std::size_t sub_size = std::size_t{1} << (link.op & 0x1f);
      Entry* sub = table + link.value;
      for (std::size_t i = rev >> root; i < sub_size; i += std::size_t{1} << (len - root)) {
        sub[i] = e;
      }
    }
  }
  return true;
}

Entry lookup(const Entry* table, unsigned root, std::uint64_t hold) {
  Entry e = table[hold & low_bits(root)];
  if (e.op & kOpLink) e = table[e.value + ((hold >> root) & low_bits(e.op & 0x1f))];
  return e;
}

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

struct Deflate64Decoder::Impl {
  enum class State {
    kHeader,
    kStoredLen,
    kStored,
    kTableSizes,
    kCodeLens,
    kLens,
    kLitLen,
    kDist,
    kDone,
    kError
  };
  enum class Stop { kNeedInput, kFull, kDone, kError };

  State state = State::kHeader;
  bool final_block = false;

  // Bits taken from the input and not yet used, lowest first. Bits of `hold` above `bits` are
  // either zero or the next input bits.
  std::uint64_t hold = 0;
  unsigned bits = 0;
  const unsigned char* in = nullptr;
  const unsigned char* in_end = nullptr;

  std::vector<unsigned char> buf = std::vector<unsigned char>(kBufSize + kSlack);
  std::size_t wpos = 0;    // where the next output byte goes
  std::size_t rpos = 0;    // the first byte not yet given to the caller
  std::uint64_t slid = 0;  // bytes dropped from the front of buf; output so far = slid + wpos

  std::uint32_t stored_left = 0;
  unsigned num_lit = 0, num_dist = 0, num_code_lens = 0, lens_have = 0;
  std::uint8_t lens[kNumLitSymbols + kNumDistSymbols] = {};
  unsigned match_len = 0;

  Entry code_len_table[1u << kCodeLenRoot];
  std::vector<Entry> lit_dynamic = std::vector<Entry>(kLitTableSize);
  std::vector<Entry> dist_dynamic = std::vector<Entry>(kDistTableSize);
  Entry lit_fixed[1u << kLitRoot];
  Entry dist_fixed[1u << kDistRoot];
  const Entry* lit = nullptr;
  const Entry* dist = nullptr;

  Error error;

  Impl() {
    std::uint8_t fixed[kNumLitSymbols];
    std::fill(fixed, fixed + 144, 8);
    std::fill(fixed + 144, fixed + 256, 9);
    std::fill(fixed + 256, fixed + 280, 7);
    std::fill(fixed + 280, fixed + 288, 8);
    build_table(fixed, kNumLitSymbols, kLitRoot, false, lit_entry, lit_fixed, std::size(lit_fixed));
    std::fill(fixed, fixed + kNumDistSymbols, 5);
    build_table(fixed, kNumDistSymbols, kDistRoot, false, dist_entry, dist_fixed,
                std::size(dist_fixed));
  }

  std::size_t pending() const { return wpos - rpos; }
  std::uint64_t total_out() const { return slid + wpos; }

  Stop set_error(std::string message) {
    error = make_error(std::move(message));
    state = State::kError;
    return Stop::kError;
  }

  // Takes input bytes one at a time until at least n bits are held; false when input ran out.
  bool need(unsigned n) {
    while (bits < n) {
      if (in == in_end) return false;
      hold |= std::uint64_t{*in++} << bits;
      bits += 8;
    }
    return true;
  }

  void drop(unsigned n) {
    hold >>= n;
    bits -= n;
  }

  // Finds the next symbol, taking only the input bytes its code needs; false when input ran out.
  bool decode_symbol(const Entry* table, unsigned root, Entry& e) {
    for (;;) {
      e = lookup(table, root, hold);
      if (e.len <= bits) return true;
      if (in == in_end) return false;
      hold |= std::uint64_t{*in++} << bits;
      bits += 8;
    }
  }

  // Makes room for kMaxMatch more bytes at wpos, keeping the window and the pending output.
  void make_room() {
    if (wpos + kMaxMatch + kSlack <= kBufSize) return;
    std::size_t keep_from = std::min(rpos, wpos - std::min(wpos, kHistory));
    std::memmove(buf.data(), buf.data() + keep_from, wpos - keep_from);
    wpos -= keep_from;
    rpos -= keep_from;
    slid += keep_from;
  }

  void copy_match(std::size_t len, std::size_t distance) {
    unsigned char* dst = buf.data() + wpos;
    const unsigned char* src = dst - distance;
    wpos += len;
    if (distance >= 8) {
      // Each 8-byte word is read from bytes already written, so overlap is handled.
      unsigned char* end = dst + len;
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < end);
    } else if (distance == 1) {
      std::memset(dst, *src, len);
    } else {
      for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
  }

  // Moves past the end of a block; true when it was the final one.
  bool end_block() {
    state = final_block ? State::kDone : State::kHeader;
    return final_block;
  }

  // The inner loop for the common case: enough input for two refills of 8 bytes and room for a
  // whole match. Leaves the loop at the end of the block, on an error or when a limit is near;
  // returns false on an error.
  bool decode_fast() {
    const Entry* lt = lit;
    const Entry* dt = dist;
    unsigned char* out = buf.data();
    while (in_end - in >= 16 && wpos - rpos < kMaxPending) {
      if (wpos + kMaxMatch + kSlack > kBufSize) {
        make_room();
        out = buf.data();
      }
      hold |= load_le64(in) << bits;
      in += (63 - bits) >> 3;
      bits |= 56;
      Entry e = lookup(lt, kLitRoot, hold);
      if (e.op == kOpLiteral) {
        out[wpos++] = static_cast<unsigned char>(e.value);
        drop(e.len);
        continue;
      }
      if (e.op >= kOpInvalid) {
        if (e.op == kOpEnd) {
          drop(e.len);
          end_block();
          return true;
        }
        set_error("deflate64: invalid literal/length code");
        return false;
      }
      std::size_t length = e.value + ((hold >> e.len) & low_bits(e.op));
      drop(e.len + e.op);

      hold |= load_le64(in) << bits;
      in += (63 - bits) >> 3;
      bits |= 56;
      Entry d = lookup(dt, kDistRoot, hold);
      if (d.op >= kOpInvalid) {
        set_error("deflate64: invalid distance code");
        return false;
      }
      std::size_t distance = d.value + ((hold >> d.len) & low_bits(d.op));
      drop(d.len + d.op);
      if (distance > total_out()) {
        set_error("deflate64: invalid distance");
        return false;
      }
      copy_match(length, distance);
    }
    return true;
  }

  // Decodes until the pending output reaches its limit, the input runs out, the stream ends or
  // an error is found.
  Stop run(const unsigned char* call_start) {
    for (;;) {
      switch (state) {
        case State::kHeader: {
          if (!need(3)) return Stop::kNeedInput;
          final_block = (hold & 1) != 0;
          unsigned type = (hold >> 1) & 3;
          drop(3);
          if (type == 0) {
            state = State::kStoredLen;
          } else if (type == 1) {
            lit = lit_fixed;
            dist = dist_fixed;
            state = State::kLitLen;
          } else if (type == 2) {
            state = State::kTableSizes;
          } else {
            return set_error("deflate64: invalid block type");
          }
          break;
        }
        case State::kStoredLen: {
          drop(bits & 7);
          if (!need(32)) return Stop::kNeedInput;
          std::uint32_t len = hold & 0xffff;
          std::uint32_t nlen = (hold >> 16) & 0xffff;
          if (len != (~nlen & 0xffff)) return set_error("deflate64: invalid stored block lengths");
          drop(32);
          stored_left = len;
          state = State::kStored;
          break;
        }
        case State::kStored: {
          while (stored_left > 0) {
            if (pending() >= kMaxPending) return Stop::kFull;
            make_room();
            while (bits >= 8 && stored_left > 0) {
              buf[wpos++] = static_cast<unsigned char>(hold);
              drop(8);
              --stored_left;
            }
            std::size_t n = std::min<std::size_t>(
                {stored_left, static_cast<std::size_t>(in_end - in), kMaxMatch});
            if (stored_left > 0 && n == 0) return Stop::kNeedInput;
            if (n > 0) {
              std::memcpy(buf.data() + wpos, in, n);
              in += n;
              wpos += n;
              stored_left -= static_cast<std::uint32_t>(n);
            }
          }
          if (end_block()) return Stop::kDone;
          break;
        }
        case State::kTableSizes: {
          if (!need(14)) return Stop::kNeedInput;
          num_lit = static_cast<unsigned>(hold & 31) + 257;
          num_dist = static_cast<unsigned>((hold >> 5) & 31) + 1;
          num_code_lens = static_cast<unsigned>((hold >> 10) & 15) + 4;
          drop(14);
          std::fill(std::begin(lens), std::end(lens), 0);
          lens_have = 0;
          state = State::kCodeLens;
          break;
        }
        case State::kCodeLens: {
          while (lens_have < num_code_lens) {
            if (!need(3)) return Stop::kNeedInput;
            lens[kCodeLenOrder[lens_have++]] = static_cast<std::uint8_t>(hold & 7);
            drop(3);
          }
          if (!build_table(lens, kNumCodeLenSymbols, kCodeLenRoot, false, code_len_entry,
                           code_len_table, std::size(code_len_table))) {
            return set_error("deflate64: invalid code lengths set");
          }
          std::fill(std::begin(lens), std::end(lens), 0);
          lens_have = 0;
          state = State::kLens;
          break;
        }
        case State::kLens: {
          const unsigned total = num_lit + num_dist;
          while (lens_have < total) {
            Entry e;
            if (!decode_symbol(code_len_table, kCodeLenRoot, e)) return Stop::kNeedInput;
            unsigned sym = e.value;
            if (sym < 16) {
              lens[lens_have++] = static_cast<std::uint8_t>(sym);
              drop(e.len);
              continue;
            }
            unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
            if (!need(e.len + extra)) return Stop::kNeedInput;
            unsigned value = static_cast<unsigned>((hold >> e.len) & low_bits(extra));
            unsigned repeat;
            std::uint8_t len = 0;
            if (sym == 16) {
              if (lens_have == 0) return set_error("deflate64: invalid bit length repeat");
              len = lens[lens_have - 1];
              repeat = 3 + value;
            } else if (sym == 17) {
              repeat = 3 + value;
            } else {
              repeat = 11 + value;
            }
            if (lens_have + repeat > total) {
              return set_error("deflate64: invalid bit length repeat");
            }
            drop(e.len + extra);
            std::fill(lens + lens_have, lens + lens_have + repeat, len);
            lens_have += repeat;
          }
          // The literal/length lengths and the distance lengths are one sequence, split here.
          std::uint8_t dist_lens[kNumDistSymbols] = {};
          std::copy(lens + num_lit, lens + total, dist_lens);
          if (lens[256] == 0) return set_error("deflate64: missing end-of-block code");
          if (!build_table(lens, num_lit, kLitRoot, true, lit_entry, lit_dynamic.data(),
                           lit_dynamic.size())) {
            return set_error("deflate64: invalid literal/lengths set");
          }
          if (!build_table(dist_lens, num_dist, kDistRoot, true, dist_entry, dist_dynamic.data(),
                           dist_dynamic.size())) {
            return set_error("deflate64: invalid distances set");
          }
          lit = lit_dynamic.data();
          dist = dist_dynamic.data();
          state = State::kLitLen;
          break;
        }
        case State::kLitLen: {
          for (;;) {
            if (pending() >= kMaxPending) return Stop::kFull;
            make_room();
            if (in_end - in >= 16) {
              if (!decode_fast()) return Stop::kError;
              // Give back the whole bytes the fast loop took ahead, as far as they came from
              // this call, so the slow path and stored blocks see them in the input.
              std::size_t back = std::min<std::size_t>(bits >> 3, in - call_start);
              in -= back;
              bits -= static_cast<unsigned>(back * 8);
              hold &= low_bits(bits);
              if (state != State::kLitLen) {
                if (state == State::kDone) return Stop::kDone;
                break;
              }
              continue;
            }
            Entry e;
            if (!decode_symbol(lit, kLitRoot, e)) return Stop::kNeedInput;
            if (e.op == kOpLiteral) {
              buf[wpos++] = static_cast<unsigned char>(e.value);
              drop(e.len);
              continue;
            }
            if (e.op == kOpEnd) {
              drop(e.len);
              if (end_block()) return Stop::kDone;
              break;
            }
            if (e.op == kOpInvalid) return set_error("deflate64: invalid literal/length code");
            if (!need(e.len + e.op)) return Stop::kNeedInput;
            match_len = static_cast<unsigned>(e.value + ((hold >> e.len) & low_bits(e.op)));
            drop(e.len + e.op);
            state = State::kDist;
            break;
          }
          break;
        }
        case State::kDist: {
          Entry e;
          if (!decode_symbol(dist, kDistRoot, e)) return Stop::kNeedInput;
          if (e.op == kOpInvalid) return set_error("deflate64: invalid distance code");
          if (!need(e.len + e.op)) return Stop::kNeedInput;
          std::size_t distance = e.value + ((hold >> e.len) & low_bits(e.op));
          drop(e.len + e.op);
          if (distance > total_out()) return set_error("deflate64: invalid distance");
          make_room();
          copy_match(match_len, distance);
          state = State::kLitLen;
          break;
        }
        case State::kDone:
          return Stop::kDone;
        case State::kError:
          return Stop::kError;
      }
    }
  }

  Result<ZipDecodeStep> decode(const unsigned char* input, std::size_t in_size, unsigned char* out,
                               std::size_t out_cap) {
    if (state == State::kError) return fail(error);
    in = input;
    in_end = input + in_size;
    std::size_t produced = 0;
    auto flush = [&] {
      std::size_t n = std::min(pending(), out_cap - produced);
      if (n == 0) return;
      std::memcpy(out + produced, buf.data() + rpos, n);
      rpos += n;
      produced += n;
    };
    flush();
    while (state != State::kDone && pending() < kMaxPending) {
      Stop stop = run(input);
      if (stop == Stop::kError) return fail(error);
      flush();
      if (stop == Stop::kNeedInput) break;
    }
    flush();
    if (state == State::kDone) {
      // Whole bytes after the end of the stream belong to the caller.
      std::size_t back = std::min<std::size_t>(bits >> 3, in - input);
      in -= back;
      bits = 0;
      hold = 0;
    }
    return ZipDecodeStep{static_cast<std::size_t>(in - input), produced,
                         state == State::kDone && pending() == 0};
  }
};

Deflate64Decoder::Deflate64Decoder() : impl_(std::make_unique<Impl>()) {}
Deflate64Decoder::~Deflate64Decoder() = default;

Result<ZipDecodeStep> Deflate64Decoder::decode(const unsigned char* in, std::size_t in_size,
                                               unsigned char* out, std::size_t out_cap) {
  return impl_->decode(in, in_size, out, out_cap);
}

}  // namespace zelkor
