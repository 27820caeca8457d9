#include "server/http/body/brotli/decoder.h"

#include "server/http/body/brotli/dictionary.h"
#include "server/http/body/brotli/format.h"
#include "server/http/memory/body_region.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace vantor::server::http::body::brotli {
namespace {

// A growable array of T whose blocks come from an allocator.
template <class T>
class Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `n` elements, the first `keep` of those held kept. False, nothing changed, when the
  // allocator refuses the block.
  bool reserve(const Allocator& allocator, std::size_t n, std::size_t keep) {
    if (n <= capacity_) return true;
    auto* block = static_cast<T*>(allocator.allocate(allocator.opaque, n * sizeof(T)));
    if (block == nullptr) return false;
    if (keep > 0) std::memcpy(block, data_, keep * sizeof(T));
    release(allocator);
    data_ = block;
    capacity_ = n;
    return true;
  }
  void release(const Allocator& allocator) {
    if (data_ != nullptr) allocator.release(allocator.opaque, data_);
    data_ = nullptr;
    capacity_ = 0;
  }
  // Takes the block of `other` in place of its own, which it releases.
  void replace_with(const Allocator& allocator, Blocks& other) {
    release(allocator);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// The coded bits, read from the least significant bit of each byte up, from bytes held in a buffer
// that keeps them until the reader is past them: a unit of the stream read only in part for want
// of bytes is read again from its mark once more bytes come.
class BitReader {
 public:
  struct Mark {
    std::size_t next;
    std::uint64_t bits;
    int count;
  };

  void attach(const std::uint8_t* data, std::size_t end) {
    data_ = data;
    end_ = end;
  }
  // At least 57 bits held, or all there are.
  void fill() {
    if (count_ > 56 || next_ == end_) return;
    if (end_ - next_ >= 8) {
      bits_ |= load(data_ + next_) << count_;
      next_ += static_cast<std::size_t>((63 - count_) >> 3);
      count_ |= 56;
      return;
    }
    while (count_ <= 56 && next_ < end_) {
      bits_ |= std::uint64_t{data_[next_++]} << count_;
      count_ += 8;
    }
  }
  // The bits held (those past available() are the stream's next bits, or zeros).
  std::uint64_t peek() const { return bits_; }
  int available() const { return count_; }
  void drop(int n) {
    bits_ >>= n;
    count_ -= n;
  }
  // Reads `n` (at most 32) bits; false when fewer are held after filling.
  bool read(int n, std::uint32_t& value) {
    fill();
    if (count_ < n) return false;
    value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return true;
  }
  Mark mark() const { return {next_, bits_, count_}; }
  void rewind(const Mark& mark) {
    next_ = mark.next;
    bits_ = mark.bits;
    count_ = mark.count;
  }
  // The bits up to the next byte boundary.
  int to_boundary() const { return count_ & 7; }
  // At a byte boundary: the bytes held go back, so that whole bytes are read from next().
  void unload() {
    next_ -= static_cast<std::size_t>(count_ >> 3);
    bits_ = 0;
    count_ = 0;
  }
  std::size_t next() const { return next_; }
  std::size_t bytes_left() const { return end_ - next_; }
  void skip(std::size_t n) { next_ += n; }
  // The first `n` bytes (all before next()) are gone from the buffer.
  void forget(std::size_t n) {
    next_ -= n;
    end_ -= n;
  }

 private:
  static std::uint64_t load(const std::uint8_t* at) {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, at, sizeof value);
    } else {
      for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
    }
    return value;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t end_ = 0;
  std::size_t next_ = 0;
  std::uint64_t bits_ = 0;
  int count_ = 0;
};

// A prefix code table: a root indexed by the next `root` bits (the longest code's length, 8 at
// most), whose entries for longer codes point to a second-level table indexed by the bits after.
struct Entry {
  std::uint16_t value;  // the symbol, or the offset of the second-level table
  std::uint8_t bits;    // the code's length
  std::uint8_t sub;     // 0, or the bits indexing the second-level table
};
constexpr int kRootBits = 8;

// Where a code's table is among those of its meta-block, and the mask of its root's bits.
struct Code {
  std::uint32_t offset = 0;
  std::uint32_t mask = 0;
};

// The entry of `table` (whose root's mask is `mask`) for the code that `bits` begin with.
inline Entry entry_for(const Entry* table, std::uint32_t mask, std::uint64_t bits) {
  const Entry entry = table[bits & mask];
  if (entry.sub == 0) return entry;
  return table[entry.value + ((bits >> kRootBits) & ((1u << entry.sub) - 1))];
}

// False when the code needs more bits than are held.
inline bool read_symbol(BitReader& in, const Entry* table, std::uint32_t mask, std::uint32_t& symbol) {
  in.fill();
  const Entry entry = entry_for(table, mask, in.peek());
  if (entry.bits > in.available()) return false;
  in.drop(entry.bits);
  symbol = entry.value;
  return true;
}

// A symbol of a prefix code and its code's length.
struct Coded {
  std::uint16_t symbol;
  std::uint8_t length;
};

// The table of a prefix code: complete, or of one symbol of length 0. Its codes are assigned in
// order of length and then of symbol (`symbols` is in that order), their bits read from the first.
class TableShape {
 public:
  TableShape(const Coded* symbols, std::size_t n) : symbols_(symbols), n_(n) {
    const int longest = n > 0 ? symbols[n - 1].length : 0;
    root_ = std::min(longest, kRootBits);
    size_ = std::size_t{1} << root_;
    if (longest <= kRootBits) return;
    // Each root entry of codes longer than the root has a second-level table as deep as the
    // longest code under it.
    sub_.fill(0);
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) code = (code + 1) << (symbols[i].length - symbols[i - 1].length);
      const int low = symbols[i].length - kRootBits;
      if (low <= 0) continue;
      const std::uint32_t root = reversed_bits(code >> low, kRootBits);
      sub_[root] = static_cast<std::uint8_t>(std::max<int>(sub_[root], low));
    }
    for (std::size_t root = 0; root < sub_.size(); ++root) {
      if (sub_[root] != 0) {
        offset_[root] = static_cast<std::uint16_t>(size_);
        size_ += std::size_t{1} << sub_[root];
      }
    }
  }

  std::size_t size() const { return size_; }
  std::uint32_t mask() const { return (1u << root_) - 1; }

  void fill(Entry* table) const {
    const std::uint32_t root_size = 1u << root_;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const int length = symbols_[i].length;
      if (i > 0) code = (code + 1) << (length - symbols_[i - 1].length);
      const Entry entry{symbols_[i].symbol, static_cast<std::uint8_t>(length), 0};
      if (length <= root_) {
        for (std::uint32_t at = reversed_bits(code, length); at < root_size; at += 1u << length) table[at] = entry;
        continue;
      }
      const int low = length - kRootBits;
      const std::uint32_t root = reversed_bits(code >> low, kRootBits);
      table[root] = Entry{offset_[root], 0, sub_[root]};
      Entry* second = table + offset_[root];
      for (std::uint32_t at = reversed_bits(code & ((1u << low) - 1), low); at < (1u << sub_[root]); at += 1u << low) {
        second[at] = entry;
      }
    }
  }

 private:
  const Coded* symbols_;
  std::size_t n_;
  int root_ = 0;
  // Set only for a code longer than the root (see the constructor), and read only for one.
  std::array<std::uint8_t, std::size_t{1} << kRootBits> sub_;
  std::array<std::uint16_t, std::size_t{1} << kRootBits> offset_;
  std::size_t size_ = 0;
};

// What each command code stands for, read in one lookup: its insert and copy length codes' bases
// and extra bits, and whether it reuses the last distance.
struct CommandLengths {
  std::uint16_t insert_base;
  std::uint16_t copy_base;
  std::uint8_t insert_extra;
  std::uint8_t copy_extra;
  bool reuses_distance;
};
constexpr std::array<CommandLengths, kCommandAlphabet> command_lengths() {
  std::array<CommandLengths, kCommandAlphabet> table{};
  for (std::size_t code = 0; code < table.size(); ++code) {
    const CommandCell& cell = kCommandCells[code >> 6];
    const LengthCode& insert = kInsertLengths[cell.insert + (code >> 3 & 7)];
    const LengthCode& copy = kCopyLengths[cell.copy + (code & 7)];
    table[code] = CommandLengths{static_cast<std::uint16_t>(insert.base), static_cast<std::uint16_t>(copy.base),
                                 insert.extra, copy.extra, (code >> 6) < kCellsWithLastDistance};
  }
  return table;
}
constexpr std::array<CommandLengths, kCommandAlphabet> kCommandLengths = command_lengths();

// How reading a unit of the stream went.
enum class Unit : std::uint8_t { kDone, kShort, kBad, kNoMemory };

// The prefix code tables of a meta-block, one after another.
struct Tables {
  Blocks<Entry> entries;
  std::size_t size = 0;

  // Builds the table of `symbols` (see TableShape) after the others: kNoMemory when refused.
  Unit add(const Allocator& allocator, const Coded* symbols, std::size_t n, Code& code) {
    const TableShape shape(symbols, n);
    if (size + shape.size() > entries.capacity() &&
        !entries.reserve(allocator, std::max(size + shape.size(), 2 * entries.capacity()), size)) {
      return Unit::kNoMemory;
    }
    shape.fill(entries.data() + size);
    code.offset = static_cast<std::uint32_t>(size);
    code.mask = shape.mask();
    size += shape.size();
    return Unit::kDone;
  }
};

// Reads one prefix code of an alphabet, a unit at a time (a simple code, each length of the
// code-length code, each code length or run of them), into a table.
class CodeReader {
 public:
  void start(std::uint32_t alphabet) {
    alphabet_ = alphabet;
    stage_ = Stage::kKind;
  }

  // kDone: the code's table is added to `tables`.
  Unit read(BitReader& in, const Allocator& allocator, Tables& tables, Code& code) {
    if (stage_ == Stage::kKind) {
      const BitReader::Mark mark = in.mark();
      std::uint32_t kind = 0;
      if (!in.read(2, kind)) return Unit::kShort;
      if (kind == 1) {
        const Unit unit = read_simple(in, allocator, tables, code);
        if (unit == Unit::kShort) in.rewind(mark);
        return unit;
      }
      stage_ = Stage::kLengthCode;
      at_ = kind;  // the lengths skipped
      space_ = 32;
      codes_ = 0;
      length_code_.fill(0);
    }
    if (stage_ == Stage::kLengthCode) {
      if (const Unit unit = read_length_code(in); unit != Unit::kDone) return unit;
      stage_ = Stage::kLengths;
      symbol_ = 0;
      space_ = 32768;
      previous_ = 8;
      repeat_length_ = 0;
      repeat_ = 0;
      std::fill_n(lengths_.begin(), alphabet_, std::uint8_t{0});
    }
    if (const Unit unit = read_lengths(in); unit != Unit::kDone) return unit;
    return tables.add(allocator, sorted_.data(), sort(lengths_.data(), alphabet_), code);
  }

 private:
  enum class Stage : std::uint8_t { kKind, kLengthCode, kLengths };

  // Puts the symbols of `lengths` with a code in order of length and symbol; their number.
  std::size_t sort(const std::uint8_t* lengths, std::uint32_t symbols) {
    std::array<std::uint32_t, kMaxCodeLength + 2> next{};
    for (std::uint32_t s = 0; s < symbols; ++s) ++next[lengths[s] + 1u];
    next[1] = 0;  // no place for symbols without a code
    for (std::size_t length = 2; length < next.size(); ++length) next[length] += next[length - 1];
    std::size_t n = 0;
    for (std::uint32_t s = 0; s < symbols; ++s) {
      if (lengths[s] == 0) continue;
      sorted_[next[lengths[s]]++] = Coded{static_cast<std::uint16_t>(s), lengths[s]};
      ++n;
    }
    return n;
  }

  // One to four symbols, of 0 to 3 bits.
  Unit read_simple(BitReader& in, const Allocator& allocator, Tables& tables, Code& code) {
    std::uint32_t count = 0;
    if (!in.read(2, count)) return Unit::kShort;
    ++count;
    const int width = std::bit_width(alphabet_ - 1);
    std::array<std::uint32_t, 4> symbols{};
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!in.read(width, symbols[i])) return Unit::kShort;
    }
    std::uint32_t tree_select = 0;
    if (count == 4 && !in.read(1, tree_select)) return Unit::kShort;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (symbols[i] >= alphabet_) return Unit::kBad;
      for (std::uint32_t j = 0; j < i; ++j) {
        if (symbols[i] == symbols[j]) return Unit::kBad;
      }
    }
    // The lengths of the symbols in the order they come.
    static constexpr std::array<std::array<std::uint8_t, 4>, 5> kLengths = {
        {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}, {1, 2, 3, 3}}};
    const std::array<std::uint8_t, 4>& lengths = kLengths[count == 4 && tree_select == 1 ? 4 : count - 1];
    std::array<Coded, 4> coded{};
    for (std::uint32_t i = 0; i < count; ++i) {
      coded[i] = Coded{static_cast<std::uint16_t>(symbols[i]), lengths[i]};
    }
    // In order of length and symbol (four at most: by insertion).
    for (std::uint32_t i = 1; i < count; ++i) {
      for (std::uint32_t j = i; j > 0 && (coded[j].length < coded[j - 1].length ||
                                          (coded[j].length == coded[j - 1].length && coded[j].symbol < coded[j - 1].symbol));
           --j) {
        std::swap(coded[j], coded[j - 1]);
      }
    }
    return tables.add(allocator, coded.data(), count, code);
  }

  // The lengths of the code-length code, each in a fixed code of 2 to 4 bits, until they fill it.
  Unit read_length_code(BitReader& in) {
    // By the next four bits: the length they begin with, and its code's bits.
    static constexpr std::array<std::uint8_t, 16> kValue = {0, 4, 3, 2, 0, 4, 3, 1, 0, 4, 3, 2, 0, 4, 3, 5};
    static constexpr std::array<std::uint8_t, 16> kBits = {2, 2, 2, 3, 2, 2, 2, 4, 2, 2, 2, 3, 2, 2, 2, 4};
    for (; at_ < kCodeLengthOrder.size(); ++at_) {
      in.fill();
      const auto next = static_cast<std::size_t>(in.peek() & 15);
      if (kBits[next] > in.available()) return Unit::kShort;
      in.drop(kBits[next]);
      const std::uint8_t value = kValue[next];
      length_code_[kCodeLengthOrder[at_]] = value;
      if (value != 0) {
        space_ -= 32 >> value;
        ++codes_;
        if (space_ <= 0) break;
      }
    }
    at_ = kCodeLengthOrder.size();
    if (codes_ != 1 && space_ != 0) return Unit::kBad;
    std::array<Coded, 18> coded{};
    std::size_t n = 0;
    if (codes_ == 1) {
      // The one length set takes no bits.
      for (std::size_t s = 0; s < length_code_.size(); ++s) {
        if (length_code_[s] != 0) coded[n++] = Coded{static_cast<std::uint16_t>(s), 0};
      }
    } else {
      for (std::uint8_t length = 1; length <= 5; ++length) {
        for (std::size_t s = 0; s < length_code_.size(); ++s) {
          if (length_code_[s] == length) coded[n++] = Coded{static_cast<std::uint16_t>(s), length};
        }
      }
    }
    const TableShape shape(coded.data(), n);
    shape.fill(length_table_.data());
    length_mask_ = shape.mask();
    return Unit::kDone;
  }

  // The code lengths of the symbols, each a length or a run of the last length set or of zeros,
  // until they fill the code.
  Unit read_lengths(BitReader& in) {
    while (symbol_ < alphabet_ && space_ > 0) {
      if (length_mask_ == 0 && length_table_[0].value < 16) {
        // Every length left is the one the code-length code has, in no bits: as many as fill
        // the code, or the alphabet.
        const std::uint32_t length = length_table_[0].value;
        repeat_ = 0;
        if (length == 0) {
          symbol_ = alphabet_;
          break;
        }
        const std::int64_t each = 32768 >> length;
        const auto n = static_cast<std::uint32_t>(
            std::min<std::int64_t>(alphabet_ - symbol_, (space_ + each - 1) / each));
        std::fill_n(lengths_.begin() + symbol_, n, static_cast<std::uint8_t>(length));
        symbol_ += n;
        space_ -= n * each;
        previous_ = length;
        break;
      }
      const BitReader::Mark mark = in.mark();
      std::uint32_t code = 0;
      if (!read_symbol(in, length_table_.data(), length_mask_, code)) return Unit::kShort;
      if (code < 16) {
        repeat_ = 0;
        lengths_[symbol_++] = static_cast<std::uint8_t>(code);
        if (code != 0) {
          previous_ = code;
          space_ -= 32768 >> code;
        }
        continue;
      }
      const int extra_bits = code == 16 ? 2 : 3;
      std::uint32_t extra = 0;
      if (!in.read(extra_bits, extra)) {
        in.rewind(mark);
        return Unit::kShort;
      }
      const std::uint32_t length = code == 16 ? previous_ : 0;
      if (repeat_length_ != length) {
        repeat_ = 0;
        repeat_length_ = length;
      }
      const std::uint32_t before = repeat_;
      if (repeat_ > 0) repeat_ = (repeat_ - 2) << extra_bits;
      repeat_ += extra + 3;
      const std::uint32_t added = repeat_ - before;
      if (added > alphabet_ - symbol_) return Unit::kBad;
      std::fill_n(lengths_.begin() + symbol_, added, static_cast<std::uint8_t>(length));
      symbol_ += added;
      if (length != 0) space_ -= static_cast<std::int64_t>(added) << (15 - length);
    }
    return space_ == 0 ? Unit::kDone : Unit::kBad;
  }

  std::uint32_t alphabet_ = 0;
  Stage stage_ = Stage::kKind;
  // The code-length code:
  std::size_t at_ = 0;
  std::int64_t space_ = 0;
  int codes_ = 0;
  std::array<std::uint8_t, 18> length_code_{};
  std::array<Entry, 32> length_table_{};
  std::uint32_t length_mask_ = 0;
  // The symbols' lengths:
  std::uint32_t symbol_ = 0;
  std::uint32_t previous_ = 8;
  std::uint32_t repeat_length_ = 0;
  std::uint32_t repeat_ = 0;
  std::array<std::uint8_t, kCommandAlphabet> lengths_{};
  std::array<Coded, kCommandAlphabet> sorted_{};
};

// A number of 0 to 255 in 1 to 11 bits.
Unit read_small_number(BitReader& in, std::uint32_t& value) {
  const BitReader::Mark mark = in.mark();
  std::uint32_t set = 0;
  std::uint32_t width = 0;
  if (!in.read(1, set)) return Unit::kShort;
  if (set == 0) {
    value = 0;
    return Unit::kDone;
  }
  if (!in.read(3, width)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  if (width == 0) {
    value = 1;
    return Unit::kDone;
  }
  std::uint32_t low = 0;
  if (!in.read(static_cast<int>(width), low)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  value = (1u << width) + low;
  return Unit::kDone;
}

// Reads a context map: the number of prefix codes it picks from, and unless that is one, the map
// itself (runs of zeros, a prefix code and a move-to-front transform), an entry or run at a time.
class MapReader {
 public:
  void start(std::uint32_t size) {
    size_ = size;
    stage_ = Stage::kCodes;
  }

  // kDone: `map` holds the map's `size` entries and `codes` the number of codes.
  Unit read(BitReader& in, const Allocator& allocator, Tables& tables, Blocks<std::uint8_t>& map,
            std::uint32_t& codes) {
    if (stage_ == Stage::kCodes) {
      std::uint32_t value = 0;
      if (const Unit unit = read_small_number(in, value); unit != Unit::kDone) return unit;
      codes = value + 1;
      if (!map.reserve(allocator, size_, 0)) return Unit::kNoMemory;
      std::fill_n(map.data(), size_, std::uint8_t{0});
      if (codes == 1) return Unit::kDone;
      stage_ = Stage::kRunLimit;
    }
    if (stage_ == Stage::kRunLimit) {
      const BitReader::Mark mark = in.mark();
      std::uint32_t set = 0;
      std::uint32_t value = 0;
      if (!in.read(1, set) || (set != 0 && !in.read(4, value))) {
        in.rewind(mark);
        return Unit::kShort;
      }
      run_limit_ = set != 0 ? value + 1 : 0;
      code_.start(codes + run_limit_);
      stage_ = Stage::kCode;
    }
    if (stage_ == Stage::kCode) {
      if (const Unit unit = code_.read(in, allocator, tables, code_at_); unit != Unit::kDone) return unit;
      stage_ = Stage::kEntries;
      at_ = 0;
    }
    if (stage_ == Stage::kEntries) {
      const Entry* code = tables.entries.data() + code_at_.offset;
      std::uint8_t* entries = map.data();
      while (at_ < size_) {
        const BitReader::Mark mark = in.mark();
        std::uint32_t symbol = 0;
        if (!read_symbol(in, code, code_at_.mask, symbol)) return Unit::kShort;
        if (symbol == 0) {
          entries[at_++] = 0;
        } else if (symbol <= run_limit_) {
          std::uint32_t extra = 0;
          if (!in.read(static_cast<int>(symbol), extra)) {
            in.rewind(mark);
            return Unit::kShort;
          }
          const std::uint32_t zeros = (1u << symbol) + extra;
          if (zeros > size_ - at_) return Unit::kBad;
          std::fill_n(entries + at_, zeros, std::uint8_t{0});
          at_ += zeros;
        } else {
          entries[at_++] = static_cast<std::uint8_t>(symbol - run_limit_);
        }
      }
      stage_ = Stage::kMoveToFront;
    }
    std::uint32_t inverse = 0;
    if (!in.read(1, inverse)) return Unit::kShort;
    if (inverse != 0) {
      std::array<std::uint8_t, 256> order{};
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
      std::uint8_t* entries = map.data();
      for (std::uint32_t i = 0; i < size_; ++i) {
        const std::uint8_t index = entries[i];
        const std::uint8_t value = order[index];
        entries[i] = value;
        std::memmove(order.data() + 1, order.data(), index);
        order[0] = value;
      }
    }
    return Unit::kDone;
  }

 private:
  enum class Stage : std::uint8_t { kCodes, kRunLimit, kCode, kEntries, kMoveToFront };

  Stage stage_ = Stage::kCodes;
  std::uint32_t size_ = 0;
  std::uint32_t run_limit_ = 0;
  Code code_at_;
  std::uint32_t at_ = 0;
  CodeReader code_;
};

// Blocks of one kind of symbol (literals, commands or distances): how many types there are, the
// codes that switch between them, the current one and how many symbols it has left.
//
// A kind of one block type has no codes to switch with and is never switched: its count only
// bounds how many symbols are taken before it is looked at again, and starts over when it runs
// out. (A meta-block writes at most 2^24 bytes, but a command may write nothing at all, a word of
// the dictionary that its transform removes whole, so a meta-block can hold any number of
// commands and distances. Each such command takes a dozen bits at least: a word removed whole is
// one further back than a distance of no bits reaches.) The fuzz build starts it lower, so that
// its runs reach where it starts over.
#ifdef VANTOR_BROTLI_ONE_TYPE_COUNT
constexpr std::uint32_t kOneTypeCount = VANTOR_BROTLI_ONE_TYPE_COUNT;
#else
constexpr std::uint32_t kOneTypeCount = std::uint32_t{1} << 24;
#endif

struct BlockKind {
  std::uint32_t types = 1;
  Code type_code;
  Code count_code;
  std::uint32_t left = 0;        // symbols left in the current block
  std::uint32_t type = 0;
  std::uint32_t before = 1;      // the type before the current one
};

// A block count: its code's base and extra bits.
bool read_block_count(BitReader& in, const Entry* entries, const Code& code, std::uint32_t& count) {
  std::uint32_t symbol = 0;
  std::uint32_t extra = 0;
  if (!read_symbol(in, entries + code.offset, code.mask, symbol)) return false;
  const LengthCode& length = kBlockCounts[symbol];
  if (!in.read(length.extra, extra)) return false;
  count = length.base + extra;
  return true;
}

// The output window: a ring of 2^k bytes (mask 2^k - 1), or the whole output (mask all ones).
constexpr std::uint64_t kWholeOutput = ~std::uint64_t{0};

// Writes `n` bytes at `at` that repeat those `back` bytes before them.
inline void copy_in_window(std::uint8_t* window, std::uint64_t mask, std::uint64_t at, std::uint64_t back,
                           std::uint64_t n) {
  while (n > 0) {
    const std::uint64_t to = at & mask;
    const std::uint64_t from = (at - back) & mask;
    std::uint64_t chunk = n;
    if (mask != kWholeOutput) chunk = std::min({n, mask + 1 - to, mask + 1 - from});
    std::uint8_t* out = window + to;
    const std::uint8_t* source = window + from;
    if (chunk <= 16) {
      // Byte by byte, each byte read after those before it are written: a short distance repeats.
      for (std::uint64_t i = 0; i < chunk; ++i) out[i] = source[i];
    } else if (from > to || back >= chunk) {
      std::memmove(out, source, chunk);
    } else if (back == 1) {
      std::memset(out, *source, chunk);
    } else {
      // A pattern of `back` bytes, repeated: written once, then doubled.
      std::memcpy(out, source, back);
      for (std::uint64_t done = back; done < chunk;) {
        const std::uint64_t more = std::min(done, chunk - done);
        std::memcpy(out + done, out, more);
        done += more;
      }
    }
    at += chunk;
    n -= chunk;
  }
}

inline void put_in_window(std::uint8_t* window, std::uint64_t mask, std::uint64_t at, const std::uint8_t* bytes,
                          std::uint64_t n) {
  while (n > 0) {
    const std::uint64_t to = at & mask;
    const std::uint64_t chunk = mask == kWholeOutput ? n : std::min(n, mask + 1 - to);
    std::memcpy(window + to, bytes, chunk);
    bytes += chunk;
    at += chunk;
    n -= chunk;
  }
}

// The context of the next literal, from the two bytes before it (zeros before the first).
inline std::uint8_t literal_context_at(const std::uint8_t* lookup, const std::uint8_t* window, std::uint64_t mask,
                                       std::uint64_t at) {
  const std::uint8_t last = at >= 1 ? window[(at - 1) & mask] : 0;
  const std::uint8_t before_last = at >= 2 ? window[(at - 2) & mask] : 0;
  return lookup[last] | lookup[256 + before_last];
}

// The distance of a short distance code (below 16) from the last four (the last first): 0-3 are
// those, 4-9 the last one -1, +1, -2, +2, -3, +3, and 10-15 so of the one before it. 0 or less
// is no distance.
inline std::int64_t short_distance(const std::array<std::uint64_t, 4>& last, std::uint32_t symbol) {
  static constexpr std::array<std::uint8_t, 16> kWhich = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  static constexpr std::array<std::int8_t, 16> kChange = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
  return static_cast<std::int64_t>(last[kWhich[symbol]]) + kChange[symbol];
}

// The word of the static dictionary that a copy of `length` bytes from `distance` back stands for,
// where that is further back than `reach` (the window, or all bytes decoded where fewer),
// transformed and written to `out`: its size, or -1 where there is no such word.
inline int dictionary_word(std::string_view words, std::uint64_t distance, std::uint64_t reach, std::uint32_t length,
                           std::uint8_t* out) {
  if (length < kShortestWord || length > kLongestWord || words.empty()) return -1;
  const std::uint64_t id = distance - reach - 1;
  const int index_bits = kWordIndexBits[length];
  const std::uint64_t transform = id >> index_bits;
  if (transform >= kTransforms) return -1;
  const std::uint64_t index = id & ((std::uint64_t{1} << index_bits) - 1);
  return static_cast<int>(transform_word(words.substr(word_offset(static_cast<int>(length)) + index * length, length),
                                         static_cast<int>(transform), out));
}

// The window of a decoder that is read in steps: a ring of 2^k bytes, which holds what a
// distance can reach and the bytes of the current step. Small, it is a block from the allocator
// that grows with the bytes decoded (freed blocks of such sizes stay with their thread, their pages
// warm, for its next body). Past kBlockRing it is a region reserved whole at the size it will
// have, whose pages are backed and counted only as the bytes decoded reach them: nothing is copied
// as it grows, and larger blocks would go back to the system when freed all the same.
class Ring {
 public:
  static constexpr std::uint64_t kBlockRing = std::uint64_t{2} << 20;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::uint8_t* data() { return region_ ? reinterpret_cast<std::uint8_t*>(region_.data()) : block_.data(); }
  std::uint64_t size() const { return size_; }

  // Makes room for `most` bytes after the `decoded` ones: the ring as large as the window of
  // 2^window_bits bytes once that many are decoded, and as the bytes decoded until then (and as
  // `most` where that is more). The bytes it holds keep their positions. False when refused.
  bool reserve(const Allocator& allocator, int window_bits, std::uint64_t decoded, std::uint64_t most) {
    const std::uint64_t window = std::uint64_t{1} << window_bits;
    const std::uint64_t wanted = std::bit_ceil(std::max(std::min(decoded + most, window), most));
    if (wanted > size_) {
      const bool in_region = wanted > kBlockRing;
      // A region is reserved at once for all it may grow to.
      const std::uint64_t size = in_region ? std::bit_ceil(std::max(window, most)) : wanted;
      memory::BodyRegion region;
      Blocks<std::uint8_t> block;
      if (in_region) {
        if (!count(allocator, size, decoded, most)) return false;
        region = memory::BodyRegion::map(static_cast<std::size_t>(size));
        if (!region) return false;
      } else if (!block.reserve(allocator, static_cast<std::size_t>(size), 0)) {
        return false;
      }
      std::uint8_t* to = in_region ? reinterpret_cast<std::uint8_t*>(region.data()) : block.data();
      // The last bytes held go to the same positions of the new ring.
      for (std::uint64_t p = decoded - std::min(decoded, size_); p < decoded;) {
        const std::uint64_t from = p & (size_ - 1);
        const std::uint64_t at = p & (size - 1);
        const std::uint64_t n = std::min({decoded - p, size_ - from, size - at});
        std::memcpy(to + at, data() + from, n);
        p += n;
      }
      block_.replace_with(allocator, block);
      region_ = std::move(region);
      size_ = size;
    }
    return !region_ || count(allocator, size_, decoded, most);
  }

  void release(const Allocator& allocator) {
    block_.release(allocator);
    allocator.uncount(allocator.opaque, counted_);
    counted_ = 0;
  }

 private:
  // Counts the region's pages that the next `most` bytes reach.
  bool count(const Allocator& allocator, std::uint64_t size, std::uint64_t decoded, std::uint64_t most) {
    const std::size_t reached =
        memory::BodyRegion::whole_pages(static_cast<std::size_t>(std::min(decoded + most, size)));
    if (reached <= counted_) return true;
    if (!allocator.count(allocator.opaque, reached - counted_)) return false;
    counted_ = reached;
    return true;
  }

  Blocks<std::uint8_t> block_;
  memory::BodyRegion region_;
  std::uint64_t size_ = 0;
  std::size_t counted_ = 0;  // bytes of the region's pages
};

enum class Stage : std::uint8_t {
  kWindowBits,
  kHeader,
  kMetadata,
  kUncompressed,
  kBlockTypes,
  kTypeCode,
  kCountCode,
  kFirstCount,
  kDistanceParameters,
  kContextModes,
  kLiteralMap,
  kDistanceMap,
  kCodes,
  kCommand,
  kLiterals,
  kDistance,
  kReference,
  kCopy,
  kWord,
  kMetaBlockEnd,
  kStreamEnd,
  kDone,
};

}  // namespace

struct Decoder::State {
  explicit State(const Allocator& a) : allocator(a) {}
  ~State() {
    input.release(allocator);
    ring.release(allocator);
    tables.entries.release(allocator);
    codes.release(allocator);
    modes.release(allocator);
    literal_map.release(allocator);
    distance_map.release(allocator);
    one_literal_code.release(allocator);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Status run();

  // Units of the stream.
  Unit read_window_bits();
  Unit read_header();
  Unit read_block_types();
  Unit switch_block(int kind);
  Unit read_command();
  Unit read_distance();

  void fast_commands();
  Status command_step();

  void enter_commands();
  void set_literal_block();

  Allocator allocator;
  Blocks<std::uint8_t> input;
  std::size_t input_size = 0;
  BitReader in;
  Stage stage = Stage::kWindowBits;

  int window_bits = 0;
  std::uint64_t max_backward = 0;  // the farthest a distance reaches back
  std::uint64_t pos = 0;           // bytes decoded
  // Where a run writes: a ring of 2^k bytes (mask 2^k - 1) or the whole output (mask all ones),
  // up to `end`.
  std::uint8_t* window = nullptr;
  std::uint64_t mask = 0;
  std::uint64_t end = 0;
  Ring ring;

  // The meta-block:
  bool last_meta_block = false;
  std::uint32_t left = 0;  // bytes it still makes, or metadata bytes still to skip
  int kind = 0;            // the block kind whose header is read
  std::array<BlockKind, 3> kinds{};
  std::uint32_t postfix = 0;
  std::uint32_t direct = 0;
  std::uint32_t mode_at = 0;
  Blocks<std::uint8_t> modes;  // the literal context mode of each literal block type
  std::uint32_t literal_codes = 0;
  std::uint32_t distance_codes = 0;
  Blocks<std::uint8_t> literal_map;
  Blocks<std::uint8_t> distance_map;
  Tables tables;
  Blocks<Code> codes;  // literal codes, command codes, distance codes
  std::uint32_t code_count = 0;
  std::uint32_t code_at = 0;
  CodeReader code_reader;
  MapReader map_reader;

  // The commands:
  const Entry* entries = nullptr;
  const std::uint8_t* literal_context = nullptr;  // of the current literal block type
  const std::uint8_t* literal_slice = nullptr;    // its context map
  const Code* literal_code = nullptr;             // its one code, when every context has that one
  Blocks<std::int16_t> one_literal_code;          // that code of each literal block type (-1: none)
  const std::uint8_t* distance_slice = nullptr;
  Code command_code;
  // A meta-block whose every command is the same and takes no bits: each of its codes has one
  // symbol (and one block type), its lengths no extra bits, its literal one byte and its distance
  // one, the last or a direct one.
  struct Repeat {
    bool on = false;
    std::uint32_t insert = 0;
    std::uint32_t copy = 0;
    std::uint8_t literal = 0;
    bool reads_distance = false;  // a distance code (of no bits) is read for each command
    std::uint64_t distance = 0;   // 0: the last one, which stays the last
  } repeat;
  std::uint32_t insert = 0;
  std::uint32_t copy = 0;
  bool reuses_distance = false;  // the command's distance is the last one, which stays the last
  std::array<std::uint64_t, 4> distances = {4, 11, 15, 16};  // the last first
  std::uint64_t distance = 0;
  std::array<std::uint8_t, kLongestWord + kTransformSlack> word{};
  std::size_t word_size = 0;
  std::size_t word_at = 0;
};

namespace {

using Status = Decoder::Status;

Status status_of(Unit unit) {
  switch (unit) {
    case Unit::kShort: return Status::kNeedsInput;
    case Unit::kNoMemory: return Status::kNoMemory;
    case Unit::kBad:
    case Unit::kDone: break;
  }
  return Status::kCorrupt;
}

// A unit read (kDone), or what stops the decoding.
Status status_or_done(Unit unit) { return unit == Unit::kDone ? Status::kDone : status_of(unit); }

}  // namespace

Unit Decoder::State::read_window_bits() {
  const BitReader::Mark mark = in.mark();
  std::uint32_t bit = 0;
  std::uint32_t size = 0;
  if (!in.read(1, bit)) return Unit::kShort;
  if (bit == 0) {
    window_bits = 16;
  } else {
    if (!in.read(3, size)) {
      in.rewind(mark);
      return Unit::kShort;
    }
    if (size != 0) {
      window_bits = 17 + static_cast<int>(size);
    } else {
      if (!in.read(3, size)) {
        in.rewind(mark);
        return Unit::kShort;
      }
      if (size == 1) return Unit::kBad;  // the large window, which HTTP's brotli coding does not have
      window_bits = size == 0 ? 17 : 8 + static_cast<int>(size);
    }
  }
  max_backward = (std::uint64_t{1} << window_bits) - kWindowGap;
  return Unit::kDone;
}

// ISLAST, ISLASTEMPTY, the length of a meta-block or of its metadata, and whether it is stored.
Unit Decoder::State::read_header() {
  const BitReader::Mark mark = in.mark();
  const auto short_read = [&] {
    in.rewind(mark);
    return Unit::kShort;
  };
  std::uint32_t value = 0;
  if (!in.read(1, value)) return short_read();
  last_meta_block = value != 0;
  if (last_meta_block) {
    if (!in.read(1, value)) return short_read();
    if (value != 0) {
      stage = Stage::kStreamEnd;
      return Unit::kDone;
    }
  }
  std::uint32_t nibbles = 0;
  if (!in.read(2, nibbles)) return short_read();
  if (nibbles == 3) {
    std::uint32_t reserved = 0;
    std::uint32_t bytes = 0;
    if (!in.read(1, reserved) || !in.read(2, bytes)) return short_read();
    if (reserved != 0) return Unit::kBad;
    std::uint32_t size = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) {
      if (!in.read(8, value)) return short_read();
      if (i + 1 == bytes && bytes > 1 && value == 0) return Unit::kBad;
      size |= value << (8 * i);
    }
    left = bytes > 0 ? size + 1 : 0;
    if (!in.read(in.to_boundary(), value)) return short_read();
    if (value != 0) return Unit::kBad;
    in.unload();
    stage = Stage::kMetadata;
    return Unit::kDone;
  }
  nibbles += 4;
  std::uint32_t size = 0;
  for (std::uint32_t i = 0; i < nibbles; ++i) {
    if (!in.read(4, value)) return short_read();
    if (i + 1 == nibbles && nibbles > 4 && value == 0) return Unit::kBad;
    size |= value << (4 * i);
  }
  left = size + 1;
  std::uint32_t stored = 0;
  if (!last_meta_block && !in.read(1, stored)) return short_read();
  if (stored != 0) {
    if (!in.read(in.to_boundary(), value)) return short_read();
    if (value != 0) return Unit::kBad;
    in.unload();
    stage = Stage::kUncompressed;
    return Unit::kDone;
  }
  kind = 0;
  stage = Stage::kBlockTypes;
  return Unit::kDone;
}

// The number of block types of the kind being read, and with more than one, their codes.
Unit Decoder::State::read_block_types() {
  BlockKind& k = kinds[static_cast<std::size_t>(kind)];
  if (stage == Stage::kBlockTypes) {
    std::uint32_t value = 0;
    if (const Unit unit = read_small_number(in, value); unit != Unit::kDone) return unit;
    k = BlockKind{};
    k.types = value + 1;
    if (k.types == 1) {
      k.left = kOneTypeCount;
      return Unit::kDone;
    }
    code_reader.start(k.types + 2);
    stage = Stage::kTypeCode;
  }
  if (stage == Stage::kTypeCode) {
    if (const Unit unit = code_reader.read(in, allocator, tables, k.type_code); unit != Unit::kDone) return unit;
    code_reader.start(kBlockCountAlphabet);
    stage = Stage::kCountCode;
  }
  if (stage == Stage::kCountCode) {
    if (const Unit unit = code_reader.read(in, allocator, tables, k.count_code); unit != Unit::kDone) return unit;
    stage = Stage::kFirstCount;
  }
  const BitReader::Mark mark = in.mark();
  if (!read_block_count(in, tables.entries.data(), k.count_code, k.left)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  return Unit::kDone;
}

// A block switch: the next block's type and count; for a kind of one type, its count again.
Unit Decoder::State::switch_block(int which) {
  BlockKind& k = kinds[static_cast<std::size_t>(which)];
  if (k.types == 1) {
    k.left = kOneTypeCount;
    return Unit::kDone;
  }
  const BitReader::Mark mark = in.mark();
  std::uint32_t symbol = 0;
  std::uint32_t count = 0;
  if (!read_symbol(in, entries + k.type_code.offset, k.type_code.mask, symbol) ||
      !read_block_count(in, entries, k.count_code, count)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  std::uint32_t type = symbol == 0 ? k.before : symbol == 1 ? k.type + 1 : symbol - 2;
  if (type >= k.types) type -= k.types;
  k.before = k.type;
  k.type = type;
  k.left = count;
  if (which == 0) {
    set_literal_block();
  } else if (which == 1) {
    command_code = codes.data()[literal_codes + type];
  } else {
    distance_slice = distance_map.data() + 4 * type;
  }
  return Unit::kDone;
}

void Decoder::State::set_literal_block() {
  const std::uint32_t type = kinds[0].type;
  literal_context = kLiteralContexts[modes.data()[type]].data();
  literal_slice = literal_map.data() + 64 * type;
  const std::int16_t one = one_literal_code.data()[type];
  literal_code = one >= 0 ? codes.data() + one : nullptr;
}

void Decoder::State::enter_commands() {
  entries = tables.entries.data();
  set_literal_block();
  command_code = codes.data()[literal_codes + kinds[1].type];
  distance_slice = distance_map.data() + 4 * kinds[2].type;
  stage = Stage::kCommand;
  repeat = Repeat{};
  // The symbol of a code of no bits, or -1.
  const auto only_symbol = [this](const Code& code) {
    return code.mask == 0 && entries[code.offset].bits == 0 ? static_cast<int>(entries[code.offset].value) : -1;
  };
  const int command = kinds[1].types == 1 ? only_symbol(command_code) : -1;
  if (command < 0) return;
  const CommandLengths& lengths = kCommandLengths[static_cast<std::size_t>(command)];
  if (lengths.insert_extra != 0 || lengths.copy_extra != 0) return;
  repeat.insert = lengths.insert_base;
  repeat.copy = lengths.copy_base;
  if (repeat.insert > 0) {
    const int literal = kinds[0].types == 1 && literal_code != nullptr ? only_symbol(*literal_code) : -1;
    if (literal < 0) return;
    repeat.literal = static_cast<std::uint8_t>(literal);
  }
  if (!lengths.reuses_distance) {
    if (kinds[2].types != 1) return;
    const int symbol =
        only_symbol(codes.data()[literal_codes + kinds[1].types + distance_slice[repeat.copy > 4 ? 3 : repeat.copy - 2]]);
    // The last distance, or a direct one: those from the last ones change from command to command.
    if (symbol < 0 || (symbol > 0 && symbol < kShortDistanceCodes) ||
        symbol >= static_cast<int>(kShortDistanceCodes + direct)) {
      return;
    }
    repeat.reads_distance = true;
    repeat.distance = symbol == 0 ? 0 : static_cast<std::uint64_t>(symbol - kShortDistanceCodes + 1);
  }
  repeat.on = true;
}

// A command's code and the extra bits of its insert and copy lengths.
Unit Decoder::State::read_command() {
  const BitReader::Mark mark = in.mark();
  std::uint32_t symbol = 0;
  if (!read_symbol(in, entries + command_code.offset, command_code.mask, symbol)) return Unit::kShort;
  const CommandLengths& lengths = kCommandLengths[symbol];
  std::uint32_t insert_extra = 0;
  std::uint32_t copy_extra = 0;
  if (!in.read(lengths.insert_extra, insert_extra) || !in.read(lengths.copy_extra, copy_extra)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  insert = lengths.insert_base + insert_extra;
  copy = lengths.copy_base + copy_extra;
  reuses_distance = lengths.reuses_distance;
  return Unit::kDone;
}

// A distance code and its extra bits: the distance, one of the last four or one from them, or
// one given outright.
Unit Decoder::State::read_distance() {
  const BitReader::Mark mark = in.mark();
  const std::uint32_t context = copy > 4 ? 3 : copy - 2;
  const Code& code = codes.data()[literal_codes + kinds[1].types + distance_slice[context]];
  std::uint32_t symbol = 0;
  if (!read_symbol(in, entries + code.offset, code.mask, symbol)) return Unit::kShort;
  if (symbol < kShortDistanceCodes) {
    const std::int64_t value = short_distance(distances, symbol);
    if (value <= 0) return Unit::kBad;
    distance = static_cast<std::uint64_t>(value);
    reuses_distance = symbol == 0;
    return Unit::kDone;
  }
  if (symbol < kShortDistanceCodes + direct) {
    distance = symbol - kShortDistanceCodes + 1;
    return Unit::kDone;
  }
  const std::uint32_t x = symbol - kShortDistanceCodes - direct;
  const int extra_bits = 1 + static_cast<int>(x >> (postfix + 1));
  std::uint32_t extra = 0;
  if (!in.read(extra_bits, extra)) {
    in.rewind(mark);
    return Unit::kShort;
  }
  const std::uint64_t offset = ((std::uint64_t{2} + ((x >> postfix) & 1)) << extra_bits) - 4;
  distance = ((offset + extra) << postfix) + (x & ((1u << postfix) - 1)) + direct + 1;
  return Unit::kDone;
}

// One step of the commands where fast_commands() stopped, a unit at a time: kDone when the
// step is taken (the commands go on), else what stops the decoding.
Status Decoder::State::command_step() {
  switch (stage) {
    case Stage::kCommand: {
      if (kinds[1].left == 0) return status_or_done(switch_block(1));
      if (const Unit unit = read_command(); unit != Unit::kDone) return status_of(unit);
      --kinds[1].left;
      if (insert > left) return Status::kCorrupt;
      left -= insert;
      stage = Stage::kLiterals;
      return Status::kDone;
    }
    case Stage::kLiterals: {
      if (insert == 0) {
        // A meta-block may end after the literals of its last command, whose copy is then unused.
        stage = left == 0 ? Stage::kMetaBlockEnd : Stage::kDistance;
        return Status::kDone;
      }
      if (pos == end) return Status::kOutputFull;
      if (kinds[0].left == 0) return status_or_done(switch_block(0));
      const Code& code = codes.data()[literal_slice[literal_context_at(literal_context, window, mask, pos)]];
      std::uint32_t literal = 0;
      if (!read_symbol(in, entries + code.offset, code.mask, literal)) return Status::kNeedsInput;
      --kinds[0].left;
      window[pos & mask] = static_cast<std::uint8_t>(literal);
      ++pos;
      --insert;
      return Status::kDone;
    }
    case Stage::kDistance: {
      if (reuses_distance) {
        distance = distances[0];
      } else {
        if (kinds[2].left == 0) return status_or_done(switch_block(2));
        if (const Unit unit = read_distance(); unit != Unit::kDone) return status_of(unit);
        --kinds[2].left;
      }
      stage = Stage::kReference;
      return Status::kDone;
    }
    case Stage::kReference: {
      const std::uint64_t reach = std::min(pos, max_backward);
      if (distance <= reach) {
        if (copy > left) return Status::kCorrupt;
        left -= copy;
        if (!reuses_distance) distances = {distance, distances[0], distances[1], distances[2]};
        stage = Stage::kCopy;
        return Status::kDone;
      }
      // Past the window: a word of the static dictionary, transformed.
      const int size = dictionary_word(dictionary(), distance, reach, copy, word.data());
      if (size < 0 || static_cast<std::size_t>(size) > left) return Status::kCorrupt;
      word_size = static_cast<std::size_t>(size);
      left -= static_cast<std::uint32_t>(word_size);
      word_at = 0;
      stage = Stage::kWord;
      return Status::kDone;
    }
    case Stage::kCopy: {
      if (copy > 0) {
        if (pos == end) return Status::kOutputFull;
        const std::uint64_t n = std::min<std::uint64_t>(copy, end - pos);
        copy_in_window(window, mask, pos, distance, n);
        pos += n;
        copy -= static_cast<std::uint32_t>(n);
      }
      if (copy == 0) stage = left == 0 ? Stage::kMetaBlockEnd : Stage::kCommand;
      return Status::kDone;
    }
    case Stage::kWord: {
      if (word_at < word_size) {
        if (pos == end) return Status::kOutputFull;
        const std::uint64_t n = std::min<std::uint64_t>(word_size - word_at, end - pos);
        put_in_window(window, mask, pos, word.data() + word_at, n);
        pos += n;
        word_at += n;
      }
      if (word_at == word_size) stage = left == 0 ? Stage::kMetaBlockEnd : Stage::kCommand;
      return Status::kDone;
    }
    default: return Status::kDone;
  }
}

// The commands as long as nothing but whole units in the bits held and room for their bytes comes:
// the state that they change is held in locals meanwhile, since a byte written to the window could
// otherwise be any member, to be read again after each. Stops, the state written back, where
// command_step() has more to do: a block switch, a unit that needs more bits than are held (or
// that is refused), a dictionary word, the end of the meta-block or of the room.
void Decoder::State::fast_commands() {
  BitReader r = in;
  std::uint64_t p = pos;
  std::uint8_t* const w = window;
  const std::uint64_t m = mask;
  const std::uint64_t stop = end;
  std::uint32_t remaining = left;
  std::uint32_t literals_left = kinds[0].left;
  std::uint32_t commands_left = kinds[1].left;
  std::uint32_t distances_left = kinds[2].left;
  std::array<std::uint64_t, 4> last = distances;
  std::uint32_t ins = insert;
  std::uint32_t cp = copy;
  std::uint64_t dist = distance;
  bool reuse = reuses_distance;
  Stage s = stage;
  const Entry* const t = entries;
  const Code* const c = codes.data();
  const Code command = command_code;
  const std::uint8_t* const lookup = literal_context;
  const std::uint8_t* const literal_map_of_type = literal_slice;
  const Code* const one_code = literal_code;
  const Code* const distance_code_list = c + literal_codes + kinds[1].types;
  const std::uint8_t* const distance_map_of_type = distance_slice;
  const std::uint64_t reach_most = max_backward;
  const bool repeat_on = repeat.on;
  const std::uint32_t repeat_insert = repeat.insert;
  const std::uint32_t repeat_copy = repeat.copy;
  const std::uint8_t repeat_literal = repeat.literal;
  const bool repeat_reads = repeat.reads_distance;
  const std::uint64_t repeat_distance = repeat.distance;
  const std::uint32_t direct_codes = direct;
  const std::uint32_t postfix_bits = postfix;
  const auto entry_at = [](const Entry* table, const Code& code, std::uint64_t bits) {
    return entry_for(table + code.offset, code.mask, bits);
  };
  switch (s) {
    case Stage::kCommand: goto command;
    case Stage::kLiterals: goto literals;
    case Stage::kDistance: goto distance_code;
    case Stage::kReference: goto reference;
    case Stage::kCopy: goto copy_bytes;
    default: return;
  }
command: {
  s = Stage::kCommand;
  if (repeat_on) {
    // Commands that are all alike and take no bits: as many whole ones as the room and the
    // meta-block leave, at once and with nothing read. Their distance is the same for each, and
    // reaches no further than it does for the first, so that without literals they are one copy.
    // No count is taken below zero: the kinds they count have one block type each, whose count
    // starts over where it runs out.
    const std::uint64_t each = std::uint64_t{repeat_insert} + repeat_copy;
    std::uint64_t commands = std::min<std::uint64_t>(remaining, stop - p) / each;
    commands = std::min<std::uint64_t>(commands, commands_left);
    if (repeat_insert > 0) commands = std::min<std::uint64_t>(commands, literals_left / repeat_insert);
    if (repeat_reads) commands = std::min<std::uint64_t>(commands, distances_left);
    const std::uint64_t back = repeat_distance != 0 ? repeat_distance : last[0];
    if (commands > 0 && back <= std::min(p + repeat_insert, reach_most)) {
      if (repeat_insert == 0) {
        copy_in_window(w, m, p, back, commands * repeat_copy);
        p += commands * repeat_copy;
      } else {
        for (std::uint64_t k = 0; k < commands; ++k) {
          for (std::uint32_t i = 0; i < repeat_insert; ++i) w[(p + i) & m] = repeat_literal;
          p += repeat_insert;
          copy_in_window(w, m, p, back, repeat_copy);
          p += repeat_copy;
        }
      }
      remaining -= static_cast<std::uint32_t>(commands * each);
      commands_left -= static_cast<std::uint32_t>(commands);
      literals_left -= static_cast<std::uint32_t>(commands * repeat_insert);
      if (repeat_reads) distances_left -= static_cast<std::uint32_t>(commands);
      if (repeat_distance != 0) {
        for (std::uint64_t k = 0; k < std::min<std::uint64_t>(commands, 4); ++k) last = {back, last[0], last[1], last[2]};
      }
      if (remaining == 0) {
        s = Stage::kMetaBlockEnd;
        goto done;
      }
    }
  }
  if (commands_left == 0) goto done;
  r.fill();
  std::uint64_t bits = r.peek();
  const Entry e = entry_at(t, command, bits);
  const CommandLengths lengths = kCommandLengths[e.value];
  const int used = e.bits + lengths.insert_extra + lengths.copy_extra;
  if (used > r.available()) goto done;
  bits >>= e.bits;
  const auto insert_length = lengths.insert_base + static_cast<std::uint32_t>(bits & ((1u << lengths.insert_extra) - 1));
  if (insert_length > remaining) goto done;
  bits >>= lengths.insert_extra;
  cp = lengths.copy_base + static_cast<std::uint32_t>(bits & ((1u << lengths.copy_extra) - 1));
  r.drop(used);
  ins = insert_length;
  reuse = lengths.reuses_distance;
  --commands_left;
  remaining -= ins;
}
literals:
  s = Stage::kLiterals;
  while (ins > 0) {
    // As many as the block, the room and the command leave.
    std::uint64_t n = std::min<std::uint64_t>({ins, literals_left, stop - p});
    if (n == 0) goto done;
    if (one_code != nullptr) {
      for (; n > 0; --n) {
        r.fill();
        const Entry e = entry_at(t, *one_code, r.peek());
        if (e.bits > r.available()) goto done;
        r.drop(e.bits);
        w[p & m] = static_cast<std::uint8_t>(e.value);
        ++p;
        --ins;
        --literals_left;
      }
      continue;
    }
    std::uint8_t last_byte = p >= 1 ? w[(p - 1) & m] : 0;
    std::uint8_t before_last = p >= 2 ? w[(p - 2) & m] : 0;
    for (; n > 0; --n) {
      r.fill();
      const Code& code = c[literal_map_of_type[lookup[last_byte] | lookup[256 + before_last]]];
      const Entry e = entry_at(t, code, r.peek());
      if (e.bits > r.available()) goto done;
      r.drop(e.bits);
      before_last = last_byte;
      last_byte = static_cast<std::uint8_t>(e.value);
      w[p & m] = last_byte;
      ++p;
      --ins;
      --literals_left;
    }
  }
  if (remaining == 0) {
    s = Stage::kMetaBlockEnd;
    goto done;
  }
distance_code:
  s = Stage::kDistance;
  if (reuse) {
    dist = last[0];
  } else {
    if (distances_left == 0) goto done;
    r.fill();
    std::uint64_t bits = r.peek();
    const Entry e = entry_at(t, distance_code_list[distance_map_of_type[cp > 4 ? 3 : cp - 2]], bits);
    const std::uint32_t symbol = e.value;
    if (symbol < kShortDistanceCodes) {
      const std::int64_t value = short_distance(last, symbol);
      if (e.bits > r.available() || value <= 0) goto done;  // (command_step() refuses the latter)
      r.drop(e.bits);
      dist = static_cast<std::uint64_t>(value);
      reuse = symbol == 0;
    } else if (symbol < kShortDistanceCodes + direct_codes) {
      if (e.bits > r.available()) goto done;
      r.drop(e.bits);
      dist = symbol - kShortDistanceCodes + 1;
    } else {
      const std::uint32_t x = symbol - kShortDistanceCodes - direct_codes;
      const int extra_bits = 1 + static_cast<int>(x >> (postfix_bits + 1));
      if (e.bits + extra_bits > r.available()) goto done;
      bits >>= e.bits;
      const std::uint64_t offset = ((std::uint64_t{2} + ((x >> postfix_bits) & 1)) << extra_bits) - 4;
      const std::uint64_t extra = bits & ((std::uint64_t{1} << extra_bits) - 1);
      dist = ((offset + extra) << postfix_bits) + (x & ((1u << postfix_bits) - 1)) + direct_codes + 1;
      r.drop(e.bits + extra_bits);
    }
    --distances_left;
  }
reference: {
  s = Stage::kReference;
  const std::uint64_t reach = std::min(p, reach_most);
  if (dist > reach) {
    // A word of the static dictionary, written whole where there is room for it (else, or where
    // it is refused, command_step() goes on).
    std::array<std::uint8_t, kLongestWord + kTransformSlack> word_bytes;
    const int size = dictionary_word(dictionary(), dist, reach, cp, word_bytes.data());
    if (size < 0 || static_cast<std::uint32_t>(size) > remaining || static_cast<std::uint64_t>(size) > stop - p) {
      goto done;
    }
    put_in_window(w, m, p, word_bytes.data(), static_cast<std::uint64_t>(size));
    p += static_cast<std::uint64_t>(size);
    remaining -= static_cast<std::uint32_t>(size);
    if (remaining == 0) {
      s = Stage::kMetaBlockEnd;
      goto done;
    }
    goto command;
  }
  if (cp > remaining) goto done;  // refused by command_step()
  remaining -= cp;
  if (!reuse) last = {dist, last[0], last[1], last[2]};
}
copy_bytes: {
  s = Stage::kCopy;
  const std::uint64_t n = std::min<std::uint64_t>(cp, stop - p);
  if (n == 0) goto done;
  if (n <= 16) {
    for (std::uint64_t i = 0; i < n; ++i) w[(p + i) & m] = w[(p + i - dist) & m];
  } else {
    copy_in_window(w, m, p, dist, n);
  }
  p += n;
  cp -= static_cast<std::uint32_t>(n);
  if (cp > 0) goto done;
  if (remaining == 0) {
    s = Stage::kMetaBlockEnd;
    goto done;
  }
  goto command;
}
done:
  in = r;
  pos = p;
  left = remaining;
  kinds[0].left = literals_left;
  kinds[1].left = commands_left;
  kinds[2].left = distances_left;
  distances = last;
  insert = ins;
  copy = cp;
  distance = dist;
  reuses_distance = reuse;
  stage = s;
}

Status Decoder::State::run() {
  for (;;) {
    switch (stage) {
      case Stage::kWindowBits: {
        if (const Unit unit = read_window_bits(); unit != Unit::kDone) return status_of(unit);
        stage = Stage::kHeader;
        break;
      }
      case Stage::kHeader: {
        if (const Unit unit = read_header(); unit != Unit::kDone) return status_of(unit);
        break;
      }
      case Stage::kMetadata: {
        const std::uint64_t n = std::min<std::uint64_t>(left, in.bytes_left());
        in.skip(n);
        left -= static_cast<std::uint32_t>(n);
        if (left > 0) return Status::kNeedsInput;
        stage = Stage::kMetaBlockEnd;
        break;
      }
      case Stage::kUncompressed: {
        if (pos == end) return Status::kOutputFull;
        const std::uint64_t n = std::min({std::uint64_t{left}, std::uint64_t{in.bytes_left()}, end - pos});
        if (n == 0) return Status::kNeedsInput;
        put_in_window(window, mask, pos, input.data() + in.next(), n);
        pos += n;
        in.skip(n);
        left -= static_cast<std::uint32_t>(n);
        if (left == 0) stage = Stage::kMetaBlockEnd;
        break;
      }
      case Stage::kBlockTypes:
      case Stage::kTypeCode:
      case Stage::kCountCode:
      case Stage::kFirstCount: {
        if (const Unit unit = read_block_types(); unit != Unit::kDone) return status_of(unit);
        stage = ++kind < 3 ? Stage::kBlockTypes : Stage::kDistanceParameters;
        break;
      }
      case Stage::kDistanceParameters: {
        const BitReader::Mark mark = in.mark();
        std::uint32_t postfix_bits = 0;
        std::uint32_t direct_codes = 0;
        if (!in.read(2, postfix_bits) || !in.read(4, direct_codes)) {
          in.rewind(mark);
          return Status::kNeedsInput;
        }
        postfix = postfix_bits;
        direct = direct_codes << postfix_bits;
        if (!modes.reserve(allocator, kinds[0].types, 0)) return Status::kNoMemory;
        mode_at = 0;
        stage = Stage::kContextModes;
        break;
      }
      case Stage::kContextModes: {
        for (; mode_at < kinds[0].types; ++mode_at) {
          std::uint32_t mode = 0;
          if (!in.read(2, mode)) return Status::kNeedsInput;
          modes.data()[mode_at] = static_cast<std::uint8_t>(mode);
        }
        map_reader.start(64 * kinds[0].types);
        stage = Stage::kLiteralMap;
        break;
      }
      case Stage::kLiteralMap: {
        if (const Unit unit = map_reader.read(in, allocator, tables, literal_map, literal_codes); unit != Unit::kDone) {
          return status_of(unit);
        }
        // A block type whose contexts all pick one code needs no context worked out per literal.
        if (!one_literal_code.reserve(allocator, kinds[0].types, 0)) return Status::kNoMemory;
        for (std::uint32_t type = 0; type < kinds[0].types; ++type) {
          const std::uint8_t* slice = literal_map.data() + 64 * type;
          const bool one = std::all_of(slice, slice + 64, [slice](std::uint8_t code) { return code == slice[0]; });
          one_literal_code.data()[type] = static_cast<std::int16_t>(one ? slice[0] : -1);
        }
        map_reader.start(4 * kinds[2].types);
        stage = Stage::kDistanceMap;
        break;
      }
      case Stage::kDistanceMap: {
        if (const Unit unit = map_reader.read(in, allocator, tables, distance_map, distance_codes); unit != Unit::kDone) {
          return status_of(unit);
        }
        code_count = literal_codes + kinds[1].types + distance_codes;
        if (!codes.reserve(allocator, code_count, 0)) return Status::kNoMemory;
        code_at = 0;
        code_reader.start(kLiteralAlphabet);
        stage = Stage::kCodes;
        break;
      }
      case Stage::kCodes: {
        while (code_at < code_count) {
          if (const Unit unit = code_reader.read(in, allocator, tables, codes.data()[code_at]); unit != Unit::kDone) {
            return status_of(unit);
          }
          ++code_at;
          const std::uint32_t commands_end = literal_codes + kinds[1].types;
          if (code_at < literal_codes) {
            code_reader.start(kLiteralAlphabet);
          } else if (code_at < commands_end) {
            code_reader.start(kCommandAlphabet);
          } else {
            code_reader.start(static_cast<std::uint32_t>(distance_alphabet(static_cast<int>(postfix), 0)) + direct);
          }
        }
        enter_commands();
        break;
      }
      case Stage::kCommand:
      case Stage::kLiterals:
      case Stage::kDistance:
      case Stage::kReference:
      case Stage::kCopy:
      case Stage::kWord: {
        fast_commands();
        if (const Status status = command_step(); status != Status::kDone) return status;
        break;
      }
      case Stage::kMetaBlockEnd: {
        tables.size = 0;
        stage = last_meta_block ? Stage::kStreamEnd : Stage::kHeader;
        break;
      }
      case Stage::kStreamEnd: {
        std::uint32_t padding = 0;
        if (!in.read(in.to_boundary(), padding)) return Status::kNeedsInput;
        if (padding != 0) return Status::kCorrupt;
        in.unload();
        stage = Stage::kDone;
        break;
      }
      case Stage::kDone:
        return in.bytes_left() == 0 ? Status::kDone : Status::kCorrupt;
    }
  }
}

Decoder::~Decoder() {
  if (state_ != nullptr) {
    state_->~State();
    allocator_.release(allocator_.opaque, state_);
  }
}

bool Decoder::take(std::string_view input) {
  if (input.empty()) return true;
  if (state_ == nullptr) {
    void* block = allocator_.allocate(allocator_.opaque, sizeof(State));
    if (block == nullptr) return false;
    state_ = new (block) State(allocator_);
  }
  State& s = *state_;
  // The bytes read already go, those of a unit read in part stay.
  const std::size_t read = s.in.next();
  if (read > 0) {
    std::memmove(s.input.data(), s.input.data() + read, s.input_size - read);
    s.input_size -= read;
    s.in.forget(read);
  }
  const std::size_t size = s.input_size + input.size();
  if (size > s.input.capacity() &&
      !s.input.reserve(s.allocator, std::max(size, 2 * s.input.capacity()), s.input_size)) {
    return false;
  }
  std::memcpy(s.input.data() + s.input_size, input.data(), input.size());
  s.input_size = size;
  s.in.attach(s.input.data(), size);
  return true;
}

Decoder::Status Decoder::decode(char* out, std::size_t most, std::size_t& produced) {
  produced = 0;
  if (failed_) return Status::kCorrupt;
  if (state_ == nullptr) return Status::kNeedsInput;
  State& s = *state_;
  if (s.stage == Stage::kWindowBits) {
    if (const Unit unit = s.read_window_bits(); unit != Unit::kDone) {
      failed_ = unit == Unit::kBad;
      return status_of(unit);
    }
    s.stage = Stage::kHeader;
  }
  if (!s.ring.reserve(s.allocator, s.window_bits, s.pos, most)) return Status::kNoMemory;
  const std::uint64_t start = s.pos;
  s.window = s.ring.data();
  s.mask = s.ring.size() - 1;
  s.end = start + most;
  const Status status = s.run();
  produced = static_cast<std::size_t>(s.pos - start);
  for (std::uint64_t p = start; p < s.pos;) {
    const std::uint64_t from = p & s.mask;
    const std::uint64_t n = std::min(s.pos - p, s.mask + 1 - from);
    std::memcpy(out + (p - start), s.ring.data() + from, n);
    p += n;
  }
  if (status == Status::kCorrupt) failed_ = true;
  return status;
}

Decoder::Status Decoder::decode_in_place(char* output, std::size_t most, std::size_t& produced) {
  produced = 0;
  if (failed_) return Status::kCorrupt;
  if (state_ == nullptr) return Status::kNeedsInput;
  State& s = *state_;
  const std::uint64_t start = s.pos;
  s.window = reinterpret_cast<std::uint8_t*>(output);
  s.mask = ~std::uint64_t{0};
  s.end = start + most;
  const Status status = s.run();
  produced = static_cast<std::size_t>(s.pos - start);
  if (status == Status::kCorrupt) failed_ = true;
  return status;
}

std::uint64_t Decoder::decoded() const { return state_ != nullptr ? state_->pos : 0; }

}  // namespace vantor::server::http::body::brotli
