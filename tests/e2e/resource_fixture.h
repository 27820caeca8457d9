// Resource handlers through the real binary and the grpc++ fake user service: the server traced,
// and requests that carry the caller's credentials.
#pragma once

#include "server_fixture.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::server::testing {

inline constexpr std::string_view kAuthorization = "Bearer  a.b/c=~!";
inline constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// The message that `text` (text format) describes, encoded.
template <class Message>
std::string encoded(std::string_view text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &message)) << text;
  return message.SerializeAsString();
}

// A message whose only field is field 1 holding `bytes`: the id-only requests, the filter of a
// list request, the item of a Validate, Create or Update request.
inline std::string field1(std::string_view bytes) {
  std::string out = "\x0a";
  for (std::size_t n = bytes.size(); ; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  out += bytes;
  return out;
}

// Answers a write call with the item it was sent (field 1 of the request and of the reply alike).
inline fakes::ScriptedReply echo(const fakes::RecordedCall& call) { return {.messages = {call.requests.at(0)}}; }

// A reply of an empty message: no item, no errors, no list.
inline fakes::ScriptedReply empty_reply(const fakes::RecordedCall&) { return {.messages = {std::string()}}; }

class ResourceFixture : public ServerFixture {
 protected:
  // Starts the server with tracing on; the fake answers the start-up probe, which calls() skips.
  void start_traced(Env env = {});

  // A request with kAuthorization and, by default, a JSON content type.
  Response authorized(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view headers = kJson);

  // A route that traces its handler and then refuses a request without credentials.
  struct TracedRoute {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string_view module;  // "roles" for vantor_rest_server::v1::roles
    std::string_view traced;
  };
  void expect_traced_then_unauthorized(const std::vector<TracedRoute>& routes);

  // GET and DELETE on "/v1/<collection>/a%2Fb%20c" for each collection ("roles", with the item
  // message "Role"): both calls carry the id decoded once, the read answers 200 and the delete
  // 204 with no body and no content type.
  void expect_reads_and_deletes_decode_the_id(
      const std::vector<std::pair<std::string_view, std::string_view>>& collections);

  // A write, the Validate call that comes first ("ValidateRole") and, when given, the write call
  // that a clean validation lets through ("CreateRole").
  struct CheckedWrite {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string_view validate;
    std::string_view write{};
  };
  // Each write, first with a Validate reply holding errors (422 and 409: the first one's status
  // and the whole error document answer), then with a failing Validate call (its status
  // answers): either way nothing but the Validate is called. With its write call named, then a
  // clean validation and a failing write: the write's status answers.
  void expect_validation_stops_the_write(const std::vector<CheckedWrite>& writes);

  // A request body and what it becomes: "400 " and the reader's text when it is refused, else
  // the item that Validate and then Create or Update receive, in text format.
  struct BodyCase {
    std::string body;
    std::string outcome;
  };

  // Sends every body with each method to `collection` ("/v1/roles") and checks the outcome;
  // `item` is the resource's message name ("Role").
  template <class Item>
  void check_bodies(std::string_view collection, std::string_view item,
                    std::vector<std::string_view> methods, const std::vector<BodyCase>& cases) {
    service_.on_any(empty_reply);
    for (std::string_view write : {"Create", "Update"}) service_.on(std::string(write) + std::string(item), echo);
    for (const auto& c : cases) {
      for (std::string_view method : methods) {
        const Response response = authorized(method, collection, c.body);
        const auto sent = calls();
        if (c.outcome.starts_with("400 ")) {
          EXPECT_EQ(response.result_int(), 400) << method << " " << c.body;
          EXPECT_EQ(response.body(), "Json deserialize error: " + c.outcome.substr(4)) << c.body;
          EXPECT_TRUE(sent.empty()) << c.body;
          continue;
        }
        EXPECT_EQ(response.result_int(), 200) << method << " " << c.body << ": " << response.body();
        EXPECT_EQ(field(response, "Content-Type"), "application/json");
        const std::string write = (method == "POST" ? "Create" : "Update") + std::string(item);
        ASSERT_EQ(names(sent), (std::vector<std::string>{"Validate" + std::string(item), write}))
            << c.body;
        const std::string expected = field1(encoded<Item>(c.outcome));
        EXPECT_EQ(sent[0].requests.at(0), expected) << method << " " << c.body;
        EXPECT_EQ(sent[1].requests.at(0), expected) << method << " " << c.body;
      }
    }
  }
};

}  // namespace vantor::server::testing
