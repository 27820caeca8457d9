// gRPC calls over the channel: the request's headers and framing, the interceptor, and reading
// the reply: to its end (unary and client-streaming calls) or message by message (server
// streaming). Encoding and decoding run here, on the calling thread; the channel thread only
// moves bytes. Message types are erased to function pointers so that this code exists once rather
// than once per call.
#pragma once

#include "grpc/channel.h"
#include "grpc/status.h"
#include "replies/reply_room.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantor::grpc {

// The path of one call of the service: which service, which call, and the HTTP/2 path naming both.
struct RpcMethod {
  std::string_view service;  // "vantor.user.v1.User"
  std::string_view call;     // "FindTeam"
  std::string_view path;     // "/vantor.user.v1.User/FindTeam"; must outlive the call (a literal)
};

// What travels with a request to the interceptor besides its metadata; never sent.
struct CallAttributes {
  std::string_view service;
  std::string_view call;
};

// Called exactly once per call, on the calling thread, after the channel reported ready and before
// anything of the call is queued. `metadata` already holds "te" and "content-type"; whatever it
// holds afterwards goes out as HTTP/2 headers (names lower-cased). Returning a status ends the call
// with it and nothing is sent (an Ok status is no refusal the call could end with: it ends the
// call with Unknown and the same message). Must not block.
using Interceptor =
    std::function<std::optional<Status>(Metadata& metadata, const CallAttributes& attributes)>;

// Appends the protobuf encoding of *message to `out`.
using EncodeFn = void (*)(const void* message, std::string& out);
// Decodes `bytes` into *message, or into a value dropped at once when message is nullptr.
// Returns the decode error text on failure.
using DecodeFn = std::optional<std::string> (*)(std::string_view bytes, void* message);

// Initial capacity of a call's send buffer.
inline constexpr std::size_t kSendBufferCapacity = 8192;

// Appends one length-prefixed message to `out`: the prefix is reserved, the message encoded
// straight behind it and the prefix filled in from the encoded length. A status when the message
// cannot be framed (then `out` is as before).
std::optional<Status> frame_message(std::string& out, EncodeFn encode, const void* message);
// ResourceExhausted for a message of 4,294,967,296 bytes or more, which no prefix can announce.
std::optional<Status> check_request_message_size(std::uint64_t size);

// One unary call: readiness, the interceptor (when not null and not empty), framing, sending, and
// the reply read to its end. Ok when *reply holds the first reply message; otherwise the status
// the call ended with. With `keep`, that message's room of the reply budget (ReplyRoomOptions) is
// added to *keep once it is decoded, for what is rendered from it to hold; without, it goes back
// with the message. `request`, `reply` and `keep` must stay alive until the returned awaitable is
// done.
boost::asio::awaitable<Status> unary_call(const Channel& channel, const Interceptor* interceptor,
                                          RpcMethod method, EncodeFn encode, const void* request,
                                          DecodeFn decode, void* reply, replies::ReplyRoom* keep = nullptr);

// A request message given by its encoding, read piece by piece: for a message too large to hold
// whole (a file's content), whose encoded length is known before its bytes are. The call frames
// it exactly as it frames a message it encodes itself: the same prefix, then these bytes.
class MessageBody {
 public:
  virtual ~MessageBody() = default;
  // The length of the whole encoding; fixed before the first read.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Fills the start of `into` with the next bytes of the encoding (never more than size() in
  // all): how many, at least one while bytes remain; or the status that fails the call.
  virtual Result<std::size_t> read(std::span<char> into) = 0;
};

// How much of a MessageBody is read and handed to the channel at a time; the next piece is read
// once this one has gone out, so a call holds at most this much of it.
inline constexpr std::size_t kMessageBodyPieceSize = 512 * 1024;

// The request messages of a client-streaming call, one at a time.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The next message, or nullptr when the stream has ended. Valid until release() or next().
  virtual boost::asio::awaitable<const void*> next() = 0;
  // The message last returned has been framed and is no longer needed.
  virtual void release() = 0;
  // Asked before each next(): a message given by its encoding is the next item (next() is not
  // asked for it); nullptr when next() gives the item. It must stay alive until the following
  // piecewise() or next().
  virtual MessageBody* piecewise() { return nullptr; }
};

// One client-streaming call: as unary_call, with the request body taken from `requests`. Each
// message (each piece of a MessageBody) is framed once the one before it has gone out, so the
// request is never sent faster than the user service's window allows nor buffered ahead of it. A
// reply that ends while the request is still being sent ends the call at once.
boost::asio::awaitable<Status> client_streaming_call(const Channel& channel, const Interceptor* interceptor,
                                                     RpcMethod method, EncodeFn encode, RequestSource& requests,
                                                     DecodeFn decode, void* reply, replies::ReplyRoom* keep = nullptr);

// The reading end of a server-streaming call. Dropping it before the end resets the call's stream
// at the user service.
class StreamingCall {
 public:
  StreamingCall() = default;
  // `finished`: the reply ended with its headers, so the stream yields nothing.
  StreamingCall(Channel channel, std::shared_ptr<detail::CallState> call, Metadata headers, bool finished = false);
  StreamingCall(StreamingCall&& other) noexcept = default;
  StreamingCall& operator=(StreamingCall&& other) noexcept;
  ~StreamingCall();

  // The reply's header metadata.
  [[nodiscard]] const Metadata& headers() const noexcept { return headers_; }

  // Waits for the next reply message and decodes it into *message: Ok. Nullopt at the normal end
  // of the stream and after any status; any other status (an undecodable message included) is the
  // stream's last item. Asking for the next message says that the ones before it are done with:
  // only then does their window go back to the user service.
  boost::asio::awaitable<std::optional<Status>> next(DecodeFn decode, void* message);

 private:
  void abandon_unless_ended() noexcept;

  std::optional<Channel> channel_;
  std::shared_ptr<detail::CallState> call_;
  Metadata headers_;
  bool finished_ = false;
  std::size_t credit_ = 0;  // reply bytes taken and done with, not yet returned to the channel
};

// Starts a server-streaming call: readiness, interceptor, framing, sending, and the reply's
// headers. The stream, once the headers have arrived; or the status the call ended with.
boost::asio::awaitable<Result<StreamingCall>> server_streaming_call(const Channel& channel,
                                                                    const Interceptor* interceptor,
                                                                    RpcMethod method, EncodeFn encode,
                                                                    const void* request);

}  // namespace vantor::grpc
