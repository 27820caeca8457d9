// Checks of a parsed request head that the HTTP parser leaves to its user: message framing that
// two parties could read differently (request smuggling), obsolete line folding and the Host field.
// A refused head is answered with its status and the connection closes. And what a field value may
// hold, for values read from a request (a form part's head) and written into a reply alike.
#pragma once

#include <boost/beast/http/message.hpp>

#include <optional>
#include <string_view>

namespace vantor::server::http {

// nullopt when the head may be served; else the status of the refusal: 400 for a Transfer-Encoding
// whose last coding is not "chunked", for any Transfer-Encoding in an HTTP/1.0 request or beside a
// Content-Length, for a folded header line, for an HTTP/1.1 request without Host and for any
// request with more than one Host; 501 for codings before "chunked" (none is decoded).
// `raw` is the head as received (request line through the empty line).
std::optional<unsigned> check_request_head(const boost::beast::http::request_header<>& head,
                                           std::string_view raw);

// True when every byte may stand in a header field value: TAB, space, visible ASCII and bytes above
// 0x7F; no other control character and no DEL.
bool is_field_value(std::string_view text);

}  // namespace vantor::server::http
