#include "server/http/body/content_decoder.h"

#include "codec/ascii.h"
#include "server/http/body/brotli/decoder.h"

#include <zlib.h>
// zstd takes an allocator only through its experimental interface (ZSTD_customMem,
// ZSTD_createDCtx_advanced), which the shared library exports all the same.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace vantor::server::http::body {

namespace {

// Output is produced in steps of at most this many bytes, each capped by what the limit still allows.
constexpr std::size_t kStep = 16 * 1024;
// The largest zstd window accepted: 2^23 bytes.
constexpr int kZstdWindowLogMax = 23;
// How far past the end of a block decoded in place the zstd library may write: its copies run in
// strides that pass the block's end by up to 31 bytes (as seen over thousands of frames).
constexpr std::size_t kBlockOverrun = 32;
// The most literals of a block (the bytes it carries rather than copies) that the zstd library
// decodes into a buffer of its own (64 KiB in the 1.5 releases). A block with more is given a
// buffer at the end of the room it was given (up to 128 KiB), ahead of the block's own bytes: its
// literals are decoded there, so pages up to the end of that room are written, however few bytes
// the block makes.
constexpr std::size_t kZstdOwnLiterals = 64 * 1024;
// Decoder states that a worker thread keeps for reuse, of each kind (zstd; zlib, for gzip and
// deflate), and the most that a kept state may hold: idle states are counted against no budget, so
// a state that grew a large window for one request gives it back when that request ends instead
// of keeping it.
constexpr std::size_t kKeptStates = 2;
constexpr std::size_t kKeptStateMemory = 512 * 1024;

// The states made so far (decoder_states_made): counted only where one is made, beside the
// allocations of its tables, which cost far more.
std::atomic<std::uint64_t> states_made{0};

// Room for the next output step: one byte beyond the limit is allowed so that "exceeds" is detected.
std::size_t room(const BodyBytes& out, std::size_t limit) {
  return out.size() > limit ? 0 : std::min(kStep, limit + 1 - out.size());
}

// Makes room in `out` for `n` more bytes where its reader counts its growth (`grow`), up to
// limit + 1 bytes, but only once the capacity is granted: as a string would grow itself, or just
// by `n` where the output stays put (nothing moves, so room ahead of the bytes would only be
// counted). False when it is not granted.
bool room_granted(BodyBytes& out, std::size_t n, std::size_t limit, const ContentDecoder::Grow& grow) {
  if (!grow || out.capacity() - out.size() >= n) return true;
  const std::size_t wanted = out.stays_put(limit + 1) ? out.size() + n : std::max(out.size() + n, 2 * out.capacity());
  const std::size_t capacity = std::min(wanted, limit + 1);
  if (!grow(capacity)) return false;
  out.reserve(capacity);
  return true;
}

// Where a decoder's memory is counted: a budget (none: nowhere), and the room made in it when it
// is full (none: a full budget refuses).
struct Account {
  memory::BodyBudget* budget = nullptr;
  memory::BodyRoom* room = nullptr;
};

// What one library state allocates, counted through the allocator it was made with. While the
// state serves a request, each block is taken from that request's budget before it is allocated;
// a block the budget cannot take is not allocated at all, and the library fails with its
// out-of-memory error, which the decoder reports as kNoMemory. Counting the allocations themselves
// covers each library's state, tables and window alike, whatever its header asked for, without
// reading the headers twice.
class Meter {
 public:
  Meter() = default;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Counts what is held, and every later block, against `account` (no budget: none), giving back
  // what was counted against a budget before. False, nothing changed, when `account` cannot take
  // what is held.
  bool bind(Account account) {
    if (account.budget != account_.budget) {
      if (!charge(account, held_)) return false;
      if (account_.budget != nullptr) account_.budget->give_back(held_);
    }
    account_ = account;
    return true;
  }

  // What it holds of a budget.
  std::size_t budget_held() const { return account_.budget != nullptr ? held_ : 0; }
  // Gives up what it holds of its budget to the caller, who owns it from then on: the blocks freed
  // later are not counted back, and no more are taken (nor is the state kept for another body).
  std::size_t surrender() noexcept {
    const std::size_t held = budget_held();
    account_ = {};
    surrendered_ = true;
    refused_ = true;
    return held;
  }
  std::size_t held() const { return held_; }
  // An allocation was refused for want of budget: the library's state may be left half made.
  bool refused() const { return refused_; }

  // The allocator hooks of brotli and zstd (and zlib's release). They run inside the libraries' C
  // frames, which nothing may be thrown through: room that cannot be made is refused.
  static void* allocate(void* opaque, std::size_t size) noexcept { return static_cast<Meter*>(opaque)->take(size); }
  static void release(void* opaque, void* address) noexcept { static_cast<Meter*>(opaque)->give(address); }
  // Memory held outside the blocks allocated here (the pages of brotli's window as it is reached).
  static bool count(void* opaque, std::size_t bytes) noexcept { return static_cast<Meter*>(opaque)->count(bytes); }
  static void uncount(void* opaque, std::size_t bytes) noexcept { static_cast<Meter*>(opaque)->uncount(bytes); }
  static voidpf allocate_zlib(voidpf opaque, uInt items, uInt size) noexcept {
    return allocate(opaque, std::size_t{items} * std::size_t{size});
  }

 private:
  // Each block carries its size in front of it, so that release() can count it back.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  // Takes `bytes` of `account`'s budget: what is free, or else room made for them.
  bool charge(Account account, std::size_t bytes) const noexcept {
    if (surrendered_) return false;
    if (account.budget == nullptr || bytes == 0 || account.budget->take(bytes)) return true;
    return account.room != nullptr && account.room->make_room(bytes, memory::Need::kHeld);
  }

  void* take(std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
    const std::size_t block_size = size + kHeader;
    if (!charge(account_, block_size)) {
      refused_ = true;
      return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(block_size));
    if (block == nullptr) {
      if (account_.budget != nullptr) account_.budget->give_back(block_size);
      return nullptr;
    }
    *reinterpret_cast<std::size_t*>(block) = block_size;
    held_ += block_size;
    return block + kHeader;
  }

  bool count(std::size_t bytes) noexcept {
    if (!charge(account_, bytes)) {
      refused_ = true;
      return false;
    }
    held_ += bytes;
    return true;
  }
  void uncount(std::size_t bytes) noexcept {
    held_ -= bytes;
    if (account_.budget != nullptr) account_.budget->give_back(bytes);
  }

  void give(void* address) noexcept {
    if (address == nullptr) return;
    char* block = static_cast<char*>(address) - kHeader;
    const std::size_t block_size = *reinterpret_cast<std::size_t*>(block);
    held_ -= block_size;
    if (account_.budget != nullptr) account_.budget->give_back(block_size);
    std::free(block);
  }

  Account account_;
  std::size_t held_ = 0;
  bool refused_ = false;
  bool surrendered_ = false;
};

// The states that a worker thread keeps of one kind, so that its next request of that coding
// resets one (its tables and window allocated, their pages already faulted in) instead of making
// a new one.
template <class State>
class StatePool {
 public:
  static StatePool& of_this_thread() {
    thread_local StatePool pool;
    return pool;
  }

  // A kept state or a new one, its memory counted against `account`; nullptr when it has no room
  // for it (or it cannot be made).
  std::unique_ptr<State> take(Account account) {
    if (!idle_.empty()) {
      if (!idle_.back()->meter.bind(account)) return nullptr;
      std::unique_ptr<State> state = std::move(idle_.back());
      idle_.pop_back();
      return state;
    }
    auto state = std::make_unique<State>();
    states_made.fetch_add(1, std::memory_order_relaxed);
    state->meter.bind(account);  // it holds nothing yet
    if (!state->make()) return nullptr;
    return state;
  }

  // Takes back a state once its request is done with it; one that may be left half made, holds
  // more than a kept state may, or finds the pool full is freed.
  void keep(std::unique_ptr<State> state) {
    state->meter.bind({});
    if (state->meter.refused() || state->meter.held() > kKeptStateMemory || idle_.size() == kKeptStates) return;
    state->reset();
    idle_.push_back(std::move(state));
  }

 private:
  std::vector<std::unique_ptr<State>> idle_;
};

// A decoder's state, taken from its worker's pool at the first step and given back with the decoder.
template <class State>
class PooledState {
 public:
  PooledState() = default;
  ~PooledState() {
    if (state_) StatePool<State>::of_this_thread().keep(std::move(state_));
  }
  PooledState(const PooledState&) = delete;
  PooledState& operator=(const PooledState&) = delete;

  // Takes a state counted against `account` unless one is held already; false when it has no
  // room for it.
  bool take(Account account) {
    if (!state_) state_ = StatePool<State>::of_this_thread().take(account);
    return state_ != nullptr;
  }
  explicit operator bool() const { return state_ != nullptr; }
  State* operator->() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// A failed library call: for want of budget, or because of the data.
DecodeOutcome failure(const Meter& meter) {
  return meter.refused() ? DecodeOutcome::kNoMemory : DecodeOutcome::kCorrupt;
}

class IdentityDecoder final : public ContentDecoder {
 public:
  DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) override {
    const std::size_t n = std::min(most, input.size());
    out.append(input.substr(0, n));
    input.remove_prefix(n);
    return DecodeOutcome::kOk;
  }
  DecodeOutcome end(BodyBytes&, std::size_t) override { return DecodeOutcome::kOk; }
};

// zlib's inflate state (about 7 KiB, and a window of 32 KiB once it is needed). Each body sets
// its own format when it starts (inflateReset2), so a kept state needs nothing more.
struct ZlibState {
  ZlibState() = default;
  ~ZlibState() {
    if (made) inflateEnd(&stream);
  }
  ZlibState(const ZlibState&) = delete;
  ZlibState& operator=(const ZlibState&) = delete;

  bool make() {
    stream.zalloc = &Meter::allocate_zlib;
    stream.zfree = &Meter::release;
    stream.opaque = &meter;
    made = inflateInit2(&stream, 15) == Z_OK;
    return made;
  }
  void reset() {}

  Meter meter;  // before the stream, which releases through it
  z_stream stream{};
  bool made = false;
};

// gzip (one or more members) and deflate (zlib-wrapped, or raw as some clients send it).
class ZlibDecoder final : public ContentDecoder {
 public:
  ZlibDecoder(bool gzip, Account account) : gzip_(gzip), account_(account) {}

  std::size_t budget_held() const override { return state_ ? state_->meter.budget_held() : 0; }
  std::size_t surrender_budget() noexcept override { return state_ ? state_->meter.surrender() : 0; }

  DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) override {
    if (!state_) {
      if (input.empty()) return DecodeOutcome::kOk;
      // Deflate's two forms are told apart by the first two bytes: hold a lone first byte back.
      if (!gzip_ && !holding_ && input.size() < 2) {
        held_ = input[0];
        holding_ = true;
        input = {};
        return DecodeOutcome::kOk;
      }
      // (gzip needs neither: its first piece may be a single byte.)
      std::array<char, 2> head{};
      if (!gzip_) head = {holding_ ? held_ : input[0], holding_ ? input[0] : input[1]};
      if (const DecodeOutcome outcome = start(std::string_view(head.data(), head.size()));
          outcome != DecodeOutcome::kOk) {
        return outcome;
      }
      if (holding_) {
        // inflate takes header bytes in as soon as it is given them, so the held byte goes alone.
        holding_ = false;
        const std::size_t before = out.size();
        std::string_view held(&held_, 1);
        if (const DecodeOutcome outcome = inflate_into(held, out, most); outcome != DecodeOutcome::kOk) {
          return outcome;
        }
        if (!held.empty()) return DecodeOutcome::kCorrupt;
        most -= out.size() - before;
        if (most == 0) return DecodeOutcome::kOk;
      }
    }
    return inflate_into(input, out, most);
  }

  DecodeOutcome end(BodyBytes& out, std::size_t limit) override {
    if (!state_) return holding_ ? DecodeOutcome::kCorrupt : DecodeOutcome::kOk;
    z_stream& stream = state_->stream;
    // Drain what inflate still holds back, then require the end of the stream.
    while (!ended_) {
      const std::size_t n = room(out, limit);
      if (n == 0) return DecodeOutcome::kTooLarge;
      const std::size_t before = out.size();
      const std::span<char> space = out.spare(n);
      stream.next_in = nullptr;
      stream.avail_in = 0;
      stream.next_out = reinterpret_cast<Bytef*>(space.data());
      stream.avail_out = static_cast<uInt>(n);
      const int rc = inflate(&stream, Z_FINISH);
      out.resize(before + n - stream.avail_out);
      if (out.size() > limit) return DecodeOutcome::kTooLarge;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) {
        return failure(state_->meter);
      }
    }
    return DecodeOutcome::kOk;
  }

 private:
  DecodeOutcome start(std::string_view first) {
    int window = 15 + 16;  // gzip
    if (!gzip_) {
      // RFC 9110's deflate is the zlib format; accept raw deflate too, told apart by the header check.
      const auto cmf = static_cast<std::uint8_t>(first[0]);
      const bool zlib_header = first.size() >= 2 && (cmf & 0x0F) == 8 &&
                               ((cmf << 8) | static_cast<std::uint8_t>(first[1])) % 31 == 0;
      window = zlib_header ? 15 : -15;
    }
    if (!state_.take(account_)) return DecodeOutcome::kNoMemory;
    return inflateReset2(&state_->stream, window) == Z_OK ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
  }

  // Inflates until the input is used up or `most` bytes are out; only gzip may go on with a
  // further member after the end of one, anything else after the end is corrupt.
  DecodeOutcome inflate_into(std::string_view& input, BodyBytes& out, std::size_t most) {
    z_stream& stream = state_->stream;
    const std::size_t before = out.size();
    const std::span<char> space = out.spare(most);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(space.data());
    stream.avail_out = static_cast<uInt>(most);
    DecodeOutcome outcome = DecodeOutcome::kOk;
    for (;;) {
      if (ended_) {
        if (stream.avail_in == 0 || stream.avail_out == 0) break;
        if (!gzip_ || inflateReset(&stream) != Z_OK) {
          outcome = DecodeOutcome::kCorrupt;
          break;
        }
        ended_ = false;
      }
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) outcome = failure(state_->meter);
      break;  // the input is used up or the output full
    }
    out.resize(before + most - stream.avail_out);
    input.remove_prefix(input.size() - stream.avail_in);
    return outcome;
  }

  bool gzip_;
  Account account_;
  char held_ = 0;
  bool holding_ = false;
  bool ended_ = false;
  PooledState<ZlibState> state_;
};

// A brotli body is read by the server's own streaming decoder (brotli/decoder.h), which decodes
// no further than each step asks, where the brotli library decodes ahead to the end of a window
// of up to 16 MiB before it hands out a byte. decode() appends every byte to one output, which is
// then the decoder's window: it keeps none of its own. Read in steps (an upload form), it keeps a
// window that grows with the bytes decoded, up to the size the stream states. Its state, prefix
// code tables, window and the coded bytes taken but not yet read come from the budget through its
// meter, and a decoder is made for each body.
class BrotliDecoder final : public ContentDecoder {
 public:
  explicit BrotliDecoder(Account account) : account_(account) {}

  std::size_t budget_held() const override { return meter_.budget_held(); }
  std::size_t surrender_budget() noexcept override { return meter_.surrender(); }

  DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) override {
    if (!begun_) {
      if (input.empty()) return DecodeOutcome::kOk;
      meter_.bind(account_);  // it holds nothing yet
      begun_ = true;
      states_made.fetch_add(1, std::memory_order_relaxed);
    }
    if (!decoder_.take(input)) return DecodeOutcome::kNoMemory;
    input.remove_prefix(input.size());
    const std::size_t before = out.size();
    const std::span<char> room = out.spare(most);
    std::size_t produced = 0;
    brotli::Decoder::Status status = brotli::Decoder::Status::kCorrupt;
    if (!in_place_) {
      status = decoder_.decode(room.data(), most, produced);
    } else if (before == decoder_.decoded()) {  // the output is still every byte decoded
      status = decoder_.decode_in_place(out.data(), most, produced);
    }
    out.resize(before + produced);
    ended_ = status == brotli::Decoder::Status::kDone;
    switch (status) {
      case brotli::Decoder::Status::kCorrupt: return DecodeOutcome::kCorrupt;
      case brotli::Decoder::Status::kNoMemory: return DecodeOutcome::kNoMemory;
      case brotli::Decoder::Status::kNeedsInput:
      case brotli::Decoder::Status::kOutputFull:
      case brotli::Decoder::Status::kDone: break;
    }
    return DecodeOutcome::kOk;
  }

  // An empty body carries no data in any coding: it stays empty rather than failing.
  DecodeOutcome end(BodyBytes&, std::size_t) override {
    return ended_ || !begun_ ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
  }

 private:
  // Every byte decode() decodes stays in its output, which its decoder reads as its window.
  DecodeOutcome decode_whole(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow) override {
    if (!begun_ && !input.empty()) in_place_ = out.empty();
    return decode_in_steps(input, out, limit, grow);
  }

  Account account_;
  Meter meter_;  // before the decoder, which releases through it
  brotli::Decoder decoder_{brotli::Allocator{&Meter::allocate, &Meter::release, &Meter::count, &Meter::uncount, &meter_}};
  bool begun_ = false;
  bool in_place_ = false;
  bool ended_ = false;
};

// A zstd decoding context (its tables, about 96 KiB, and the buffers that a frame's window needs
// when it is read in steps), and the room in which a body decoded in place gathers a unit of a
// frame that arrives in pieces (128 KiB, made when first needed). Reset for a new body, it keeps
// its buffers and its window limit.
struct ZstdState {
  ZstdState() = default;
  ~ZstdState() {
    Meter::release(&meter, gathered);
    ZSTD_freeDCtx(context);
  }
  ZstdState(const ZstdState&) = delete;
  ZstdState& operator=(const ZstdState&) = delete;

  bool make() {
    context = ZSTD_createDCtx_advanced(ZSTD_customMem{&Meter::allocate, &Meter::release, &meter});
    return context != nullptr &&
           !ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kZstdWindowLogMax));
  }
  void reset() { ZSTD_DCtx_reset(context, ZSTD_reset_session_only); }
  bool make_gathered() {
    if (gathered == nullptr) gathered = static_cast<char*>(Meter::allocate(&meter, ZSTD_BLOCKSIZE_MAX));
    return gathered != nullptr;
  }

  Meter meter;  // before the context and the gathered bytes, which release through it
  ZSTD_DCtx* context = nullptr;
  char* gathered = nullptr;
};

// A zstd body is read in one of two ways, chosen at its first bytes and kept to its end.
//
// In steps (decode_step(), and decode() into output that may move), through the library's
// streaming decoder: it decodes each block into a window buffer as large as the frame states (up
// to 8 MiB) and copies out what each step asks for. Each frame's header is gathered here too as it
// passes, for the content size it states.
//
// In place (decode() into output that stays put up to the limit, as a JSON body's region does),
// through the library's buffer-less decoder: each block is decoded straight into the output,
// after the bytes before it, and refers back into them; the output is its window, so none is
// allocated, whatever size the frame states, and nothing is copied out. The units the library
// asks for (a frame header, a block header, a block, a checksum) are taken whole from the input
// where it holds them, or else gathered in the state first. A block gets as much room as the limit,
// the inflation bound (for the coded bytes taken, its own included) and its frame's block size
// leave it, each plus one byte where that tells the bound passed: a block that needs more fails
// without being appended, and is refused as the bound it would pass. Skippable frames are skipped
// here, since the library would want one whole (up to 4 GiB). The frame header's window is checked
// as the streaming decoder checks it, and only zstd frames of the 1.0 format and skippable ones
// are read at all.
//
// Either way a frame is held to the content size its header states, if it states one.
class ZstdDecoder final : public ContentDecoder {
 public:
  explicit ZstdDecoder(Account account) : account_(account) {}

  std::size_t budget_held() const override { return state_ ? state_->meter.budget_held() : 0; }
  std::size_t surrender_budget() noexcept override { return state_ ? state_->meter.surrender() : 0; }

  DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) override {
    if (in_place_) return DecodeOutcome::kCorrupt;  // a body begun in place goes on so
    if (!state_) {
      if (input.empty()) return DecodeOutcome::kOk;
      if (!state_.take(account_)) return DecodeOutcome::kNoMemory;
    }
    if (!frame_open() && of_a_format_before_1(input)) return DecodeOutcome::kCorrupt;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t before = out.size();
    const std::span<char> space = out.spare(most);
    ZSTD_outBuffer o{space.data(), most, 0};
    const std::size_t rc = ZSTD_decompressStream(state_->context, &o, &in);
    out.resize(before + o.pos);
    const std::string_view taken = input.substr(0, in.pos);
    input.remove_prefix(in.pos);
    if (ZSTD_isError(rc)) return failure(state_->meter);
    // A call that moved nothing says only how much it wants next: after the end of a frame, the
    // size of a further frame's header. One that moved something stops at the end of a frame.
    if (in.pos == 0 && o.pos == 0) return DecodeOutcome::kOk;
    return follow_frame(taken, o.pos, rc == 0);
  }

  DecodeOutcome end(BodyBytes&, std::size_t) override {
    return frame_open() ? DecodeOutcome::kCorrupt : DecodeOutcome::kOk;
  }

 private:
  enum class Stage : std::uint8_t { kFrameHeader, kSkip, kBlocks };
  enum class Header : std::uint8_t { kPartial, kWhole, kNone };

  // Follows the frame read in steps through `taken` more of its bytes, which gave `made` bytes, to
  // its end if `ended`: its header is gathered as it passes, for the content size it states.
  DecodeOutcome follow_frame(std::string_view taken, std::size_t made, bool ended) {
    if (stage_ == Stage::kFrameHeader) {
      const Header header = gather_frame_header(taken);
      if (header == Header::kNone) return DecodeOutcome::kCorrupt;
      if (header == Header::kWhole) {
        if (const DecodeOutcome outcome = read_frame_header(); outcome != DecodeOutcome::kOk) return outcome;
      }
    }
    return frame_gave(made, ended);
  }

  // Counts `made` more bytes of the frame being read, to its end if `ended`. A frame that gives more
  // bytes than the content size it states, or ends with fewer, is corrupt. The library checks the
  // size where it decodes a frame in one call (the streaming decoder does when the room it is given
  // holds the whole frame) and at a last block that is not empty; elsewhere a frame whose last
  // block is empty ends as done, short of its size.
  DecodeOutcome frame_gave(std::size_t made, bool ended) {
    frame_made_ += made;
    const bool stated = content_size_ != ZSTD_CONTENTSIZE_UNKNOWN;
    if (stated && (frame_made_ > content_size_ || (ended && frame_made_ != content_size_))) {
      return DecodeOutcome::kCorrupt;
    }
    if (ended) stage_ = Stage::kFrameHeader;
    return DecodeOutcome::kOk;
  }

  DecodeOutcome decode_whole(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow) override {
    if (!in_place_ && (state_ || !out.stays_put(limit + 1))) return decode_in_steps(input, out, limit, grow);
    if (!state_) {
      if (input.empty()) return DecodeOutcome::kOk;
      if (!state_.take(account_)) return DecodeOutcome::kNoMemory;
      in_place_ = true;
      out_start_ = out.data();
    }
    // The blocks decoded so far are the window: the output may neither move nor be another.
    if (out.data() != out_start_ || !out.stays_put(limit + 1)) return DecodeOutcome::kCorrupt;
    if (refused_ == DecodeOutcome::kOk) refused_ = decode_in_place(input, out, limit, grow);
    return refused_;
  }

  DecodeOutcome decode_in_place(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow) {
    if (out.size() > limit) return DecodeOutcome::kTooLarge;
    for (;;) {
      if (stage_ == Stage::kFrameHeader) {
        const DecodeOutcome outcome = take_frame_header(input);
        if (outcome != DecodeOutcome::kOk || stage_ == Stage::kFrameHeader) return outcome;
        continue;
      }
      if (stage_ == Stage::kSkip) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, input.size()));
        input.remove_prefix(n);
        took(n);
        skip_ -= n;
        if (skip_ > 0) return DecodeOutcome::kOk;
        stage_ = Stage::kFrameHeader;
        continue;
      }
      const std::size_t need = ZSTD_nextSrcSizeToDecompress(state_->context);
      if (need == 0) {  // the frame has ended
        if (const DecodeOutcome outcome = frame_gave(0, true); outcome != DecodeOutcome::kOk) return outcome;
        continue;
      }
      if (need > ZSTD_BLOCKSIZE_MAX) return DecodeOutcome::kCorrupt;  // no unit of a valid frame
      std::string_view unit;
      if (gathered_ == 0 && input.size() >= need) {
        unit = input.substr(0, need);
        input.remove_prefix(need);
        took(need);
      } else {
        if (input.empty()) return DecodeOutcome::kOk;
        if (!state_->make_gathered()) return DecodeOutcome::kNoMemory;
        const std::size_t n = std::min(need - gathered_, input.size());
        std::memcpy(state_->gathered + gathered_, input.data(), n);
        gathered_ += n;
        input.remove_prefix(n);
        took(n);
        if (gathered_ < need) return DecodeOutcome::kOk;
        unit = std::string_view(state_->gathered, need);
        gathered_ = 0;
      }
      if (const DecodeOutcome outcome = decode_unit(unit, out, limit, grow); outcome != DecodeOutcome::kOk) {
        return outcome;
      }
    }
  }

  // Gathers the next frame's header and begins the frame: its blocks, or the bytes to skip.
  DecodeOutcome take_frame_header(std::string_view& input) {
    const std::size_t left = input.size();
    const Header header = gather_frame_header(input);
    took(left - input.size());
    if (header == Header::kNone) return DecodeOutcome::kCorrupt;
    return header == Header::kWhole ? begin_frame() : DecodeOutcome::kOk;
  }

  DecodeOutcome begin_frame() {
    const std::size_t size = header_size_;
    if (const DecodeOutcome outcome = read_frame_header(); outcome != DecodeOutcome::kOk || stage_ == Stage::kSkip) {
      return outcome;
    }
    ZSTD_DCtx* context = state_->context;
    if (ZSTD_isError(ZSTD_decompressBegin(context))) return failure(state_->meter);
    // The header goes in as the context asks for it: its first five bytes, then the rest.
    for (std::size_t fed = 0; fed < size;) {
      const std::size_t n = ZSTD_nextSrcSizeToDecompress(context);
      if (n == 0 || n > size - fed) return DecodeOutcome::kCorrupt;
      if (ZSTD_isError(ZSTD_decompressContinue(context, nullptr, 0, header_.data() + fed, n))) {
        return failure(state_->meter);
      }
      fed += n;
    }
    return DecodeOutcome::kOk;
  }

  // Gathers the next frame's header from the front of `bytes`, as far as they go, dropping what it
  // takes: its magic number tells a frame of the 1.0 format, whose first five bytes tell its
  // header's size, or a skippable frame, whose header is eight bytes; any other is no frame read.
  Header gather_frame_header(std::string_view& bytes) {
    for (;;) {
      std::size_t want = 4;
      if (header_size_ >= 4) {
        const std::uint32_t magic = little_endian_32(header_.data());
        if (skippable(magic)) {
          want = ZSTD_SKIPPABLEHEADERSIZE;
        } else if (magic != ZSTD_MAGICNUMBER) {
          return Header::kNone;
        } else {
          want = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);
          if (header_size_ >= want) want = ZSTD_frameHeaderSize(header_.data(), header_size_);
          if (ZSTD_isError(want) || want > header_.size()) return Header::kNone;
        }
      }
      if (header_size_ == want) return Header::kWhole;
      const std::size_t n = std::min(want - header_size_, bytes.size());
      if (n == 0) return Header::kPartial;
      std::memcpy(header_.data() + header_size_, bytes.data(), n);
      header_size_ += n;
      bytes.remove_prefix(n);
    }
  }

  // Reads the whole header gathered, and makes room for the next: a skippable frame's bytes to
  // skip, or a frame's window (checked as the streaming decoder checks it), block size and stated
  // content size.
  DecodeOutcome read_frame_header() {
    const std::size_t size = std::exchange(header_size_, 0);
    content_size_ = ZSTD_CONTENTSIZE_UNKNOWN;
    frame_made_ = 0;
    if (skippable(little_endian_32(header_.data()))) {
      skip_ = little_endian_32(header_.data() + 4);
      stage_ = Stage::kSkip;
      return DecodeOutcome::kOk;
    }
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, header_.data(), size) != 0) return DecodeOutcome::kCorrupt;
    if (frame.windowSize > (std::uint64_t{1} << kZstdWindowLogMax)) return DecodeOutcome::kCorrupt;
    block_most_ = frame.blockSizeMax;
    content_size_ = frame.frameContentSize;
    stage_ = Stage::kBlocks;
    return DecodeOutcome::kOk;
  }

  // One unit of a frame, as the context asked for it: a block is decoded into the room after the
  // output's bytes, the others only read.
  DecodeOutcome decode_unit(std::string_view unit, BodyBytes& out, std::size_t limit, const Grow& grow) {
    ZSTD_DCtx* context = state_->context;
    const ZSTD_nextInputType_e type = ZSTD_nextInputType(context);
    if (type != ZSTDnit_block && type != ZSTDnit_lastBlock) {
      if (type == ZSTDnit_blockHeader) compressed_block_ = compressed(unit);
      const std::size_t rc = ZSTD_decompressContinue(context, nullptr, 0, unit.data(), unit.size());
      return ZSTD_isError(rc) ? failure(state_->meter) : DecodeOutcome::kOk;
    }
    const std::size_t before = out.size();
    const std::uint64_t dense_room = allowed() - given() + 1;
    const std::size_t limit_room = limit + 1 - before;
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>({dense_room, limit_room, block_most_}));
    if (!room_granted(out, room, limit, grow)) return DecodeOutcome::kNoMemory;
    const std::span<char> space = out.spare(room);
    const std::size_t rc = ZSTD_decompressContinue(context, space.data(), room, unit.data(), unit.size());
    const std::size_t made = ZSTD_isError(rc) ? 0 : rc;
    // The library writes a little past the end of a block it decodes (kBlockOverrun); a block that
    // fails for want of room may have written nearly all of the room first, and one with more
    // literals than the library's own buffer holds wrote them at the end of its room: those pages
    // count.
    const bool whole_room = ZSTD_isError(rc) || (compressed_block_ && literals(unit) > kZstdOwnLiterals);
    out.may_have_written(before + (whole_room ? room : std::min(room, made + kBlockOverrun)));
    out.resize(before + made);
    gave(made);
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall) {
        if (room == dense_room) return DecodeOutcome::kTooDense;
        if (room == limit_room) return DecodeOutcome::kTooLarge;
      }
      return failure(state_->meter);
    }
    if (given() > allowed()) return DecodeOutcome::kTooDense;
    if (out.size() > limit) return DecodeOutcome::kTooLarge;
    return frame_gave(made, false);
  }

  // Whether the block header `header` begins a compressed block (the others repeat a byte or hold
  // their bytes as they are, and have no literals section).
  static bool compressed(std::string_view header) {
    return !header.empty() && (static_cast<std::uint8_t>(header[0]) >> 1 & 3) == 2;
  }
  // The bytes that the literals section at the start of a compressed block regenerates, from its
  // header: the first byte's two low bits tell raw, RLE or Huffman-coded literals, the next two
  // the size format, and the size follows in the bits after them (of a block too short to hold
  // the header, as the bits it has: the library refuses such a block).
  static std::size_t literals(std::string_view block) {
    const auto byte = [&block](std::size_t at) -> std::uint32_t {
      return at < block.size() ? static_cast<std::uint8_t>(block[at]) : 0;
    };
    const std::uint32_t header = byte(0) | byte(1) << 8 | byte(2) << 16;
    const std::uint32_t format = header >> 2 & 3;
    if ((header & 3) < 2) {  // raw or RLE: 5, 12 or 20 bits
      return format == 1 ? header >> 4 & 0xFFF : format == 3 ? header >> 4 & 0xFFFFF : header >> 3 & 0x1F;
    }
    // Huffman-coded: 10, 14 or 18 bits
    return format == 2 ? header >> 4 & 0x3FFF : format == 3 ? header >> 4 & 0x3FFFF : header >> 4 & 0x3FF;
  }

  static bool skippable(std::uint32_t magic) {
    return (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
  }
  static std::uint32_t little_endian_32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(at[i]);
    return value;
  }

  // A frame that starts with the magic number of one of zstd's formats from before its 1.0
  // (0xFD2FB522 to 0xFD2FB527). Those are no zstd content coding, and the library decodes them
  // with decoders of their own, which allocate outside the budget, heed no window limit and keep
  // state that a reset does not clear. The library takes that way only with the whole magic number
  // at the start of the input it is given (a frame header that comes in pieces fails as unknown).
  static bool of_a_format_before_1(std::string_view input) {
    if (input.size() < 4) return false;
    const auto byte = [&input](std::size_t at) { return static_cast<std::uint8_t>(input[at]); };
    return byte(0) >= 0x22 && byte(0) <= 0x27 && byte(1) == 0xB5 && byte(2) == 0x2F && byte(3) == 0xFD;
  }

  // A frame is open once a byte of it is taken, until it ends.
  bool frame_open() const { return stage_ != Stage::kFrameHeader || header_size_ > 0; }

  Account account_;
  PooledState<ZstdState> state_;
  // The frame being read, either way:
  Stage stage_ = Stage::kFrameHeader;
  std::array<char, ZSTD_FRAMEHEADERSIZE_MAX> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t content_size_ = ZSTD_CONTENTSIZE_UNKNOWN;  // what the frame states it decodes to
  std::uint64_t frame_made_ = 0;                           // and what it has given so far
  // Read in place:
  bool in_place_ = false;
  const char* out_start_ = nullptr;
  DecodeOutcome refused_ = DecodeOutcome::kOk;  // what ended the decoding, if anything
  std::uint64_t skip_ = 0;           // bytes of a skippable frame still to skip
  std::uint64_t block_most_ = 0;     // the most that a block of the frame decodes to
  std::size_t gathered_ = 0;         // bytes of the next unit gathered in the state
  bool compressed_block_ = false;    // the block whose header came last is a compressed one
};

std::string lower_trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return codec::ascii_lowered(value);
}

}  // namespace

DecodeOutcome ContentDecoder::decode_in_steps(std::string_view input, BodyBytes& out, std::size_t limit,
                                              const Grow& grow) {
  for (;;) {
    const std::size_t n = room(out, limit);
    if (n == 0) return DecodeOutcome::kTooLarge;
    if (!room_granted(out, n, limit, grow)) return DecodeOutcome::kNoMemory;
    const std::size_t before = out.size();
    const std::size_t left = input.size();
    if (const DecodeOutcome outcome = decode_step(input, out, n); outcome != DecodeOutcome::kOk) return outcome;
    if (out.size() > limit) return DecodeOutcome::kTooLarge;
    const std::size_t produced = out.size() - before;
    if (produced < n && input.empty()) return DecodeOutcome::kOk;
    // A step that neither takes input nor gives output would never end.
    if (produced == 0 && input.size() == left) return DecodeOutcome::kCorrupt;
  }
}

DecodeOutcome ContentDecoder::decode_step(std::string_view& input, BodyBytes& out, std::size_t most) {
  if (given_ > allowed()) return DecodeOutcome::kTooDense;  // refused before
  for (;;) {
    // Asked for no more than one byte past what is allowed so far: that byte tells a step that
    // inflates too far, unless the input it takes makes room for it.
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(most, allowed() - given_ + 1));
    const std::size_t left = input.size();
    const std::size_t before = out.size();
    const DecodeOutcome outcome = step(input, out, ask);
    const std::size_t produced = out.size() - before;
    taken_ += left - input.size();
    given_ += produced;
    if (outcome != DecodeOutcome::kOk) return outcome;
    if (given_ > allowed()) return DecodeOutcome::kTooDense;
    if (too_sparse()) return DecodeOutcome::kTooSparse;
    // A step cut short by the bound and filled goes on, so that fewer than `most` bytes still
    // mean that the decoder wants more input.
    if (ask == most || produced < ask) return DecodeOutcome::kOk;
    most -= produced;
  }
}

DecodeOutcome ContentDecoder::finish(BodyBytes& out, std::size_t limit) {
  const std::size_t before = out.size();
  const DecodeOutcome outcome = end(out, limit);
  given_ += out.size() - before;
  if (outcome == DecodeOutcome::kOk && given_ > allowed()) return DecodeOutcome::kTooDense;
  return outcome;
}

std::uint64_t decoder_states_made() { return states_made.load(std::memory_order_relaxed); }

std::unique_ptr<ContentDecoder> make_content_decoder(std::string_view content_encoding, memory::BodyBudget* budget,
                                                     CodedSlack slack, memory::BodyRoom* room) {
  const Account account{budget, room};
  const std::string coding = lower_trimmed(content_encoding);
  std::unique_ptr<ContentDecoder> decoder;
  if (coding.empty() || coding == "identity") {
    decoder = std::make_unique<IdentityDecoder>();
  } else if (coding == "gzip" || coding == "x-gzip") {
    decoder = std::make_unique<ZlibDecoder>(true, account);
  } else if (coding == "deflate") {
    decoder = std::make_unique<ZlibDecoder>(false, account);
  } else if (coding == "br") {
    decoder = std::make_unique<BrotliDecoder>(account);
  } else if (coding == "zstd") {
    decoder = std::make_unique<ZstdDecoder>(account);
  }
  if (decoder) decoder->set_slack(slack);
  return decoder;
}

}  // namespace vantor::server::http::body
