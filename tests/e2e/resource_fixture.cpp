/*
 * Shared checks for resource routes, built on ServerFixture and its scripted user service.
 * start_traced() must run first: it scripts Noop, starts the binary with "-s" and "-t", and
 * records in seen_ how many calls the service has seen by then. Each expect_* helper scripts the
 * service's replies, sends requests through the binary, and checks the status, body, Content-Type
 * and the gRPC calls made.
 */
#include "resource_fixture.h"

#include "vantor/user/v1/user.pb.h"

namespace vantor::server::testing {

void ResourceFixture::start_traced(Env env) {
  // Scripted before start() so the reply is already in place once the binary runs.
  service_.reply("Noop", user::v1::NoopResponse());
  start({"-s", "-t"}, std::move(env));
  // The count of calls recorded during startup.
  seen_ = service_.calls().size();
}

Response ResourceFixture::authorized(std::string_view method, std::string_view target,
                                     std::string_view body, std::string_view headers) {
  // kAuthorization holds only the header's value, and the "Authorization: " prefix is added here.
  // Each line in `headers` must already end in CRLF, because they are placed in front of it.
  return send(method, target,
              std::string(headers) + "Authorization: " + std::string(kAuthorization) + "\r\n", body);
}

// For each route, a request without credentials must get a plain 401 with no Content-Type.
// expect_trace() then checks what the route's module traced.
void ResourceFixture::expect_traced_then_unauthorized(const std::vector<TracedRoute>& routes) {
  for (const auto& c : routes) {
    const Response response = send(c.method, c.target, kJson, c.body);
    EXPECT_EQ(response.result_int(), 401) << c.method << " " << c.target;
    EXPECT_EQ(response.body(), "Authorization is required");
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
    expect_trace(c.module, c.traced);
  }
}

// For each collection, a GET and a DELETE of "a%2Fb%20c" must both reach the service with the
// decoded id "a/b c" in field 1. The DELETE must answer 204 with no body and no Content-Type.
void ResourceFixture::expect_reads_and_deletes_decode_the_id(
    const std::vector<std::pair<std::string_view, std::string_view>>& collections) {
  // Calls without their own script get an empty reply; each collection's Find is scripted
  // separately below.
  service_.on_any(empty_reply);
  for (const auto& [collection, item] : collections) {
    service_.on("Find" + std::string(item), answer(field1("")));
  }
  for (const auto& [collection, item] : collections) {
    const std::string target = "/v1/" + std::string(collection) + "/a%2Fb%20c";
    EXPECT_EQ(authorized("GET", target).result_int(), 200) << target;
    const Response removed = authorized("DELETE", target);
    EXPECT_EQ(removed.result_int(), 204) << target;
    EXPECT_EQ(removed.body(), "");
    EXPECT_EQ(field(removed, "Content-Type"), "<none>");
    const auto sent = calls();
    // The assertion expects exactly this target's Find followed by its Delete.
    ASSERT_EQ(names(sent), (std::vector<std::string>{"Find" + std::string(item), "Delete" + std::string(item)}))
        << target;
    for (const auto& call : sent) EXPECT_EQ(call.requests.at(0), field1("a/b c")) << call.call();
  }
}

void ResourceFixture::expect_validation_stops_the_write(const std::vector<CheckedWrite>& writes) {
  service_.on_any(echo);
  // A single reply with two errors (422 and 409) is reused for every Validate call. The HTTP
  // status is 422 even though one error says 409.
  user::v1::ValidateRoleResponse invalid;  // every Validate reply holds its errors in field 1
  for (std::string_view status : {"422", "409"}) {
    auto* error = invalid.add_errors();
    error->set_status(std::string(status));
    error->set_title("bad");
  }
  // The exact JSON expected: the errors' unset string fields appear as "" and their meta as {}.
  const std::string document =
      R"({"errors":[{"id":"","title":"bad","detail":"","status":"422","code":"","meta":{}},)"
      R"({"id":"","title":"bad","detail":"","status":"409","code":"","meta":{}}]})";
  for (const auto& c : writes) {
    service_.reply(std::string(c.validate), invalid);
    const Response response = authorized(c.method, c.target, c.body);
    EXPECT_EQ(response.result_int(), 422) << c.method << " " << c.target;
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
    EXPECT_EQ(response.body(), document);
    // A write that fails validation never reaches the write call.
    EXPECT_EQ(names(calls()), std::vector<std::string>{std::string(c.validate)});

    // An unavailable validator becomes 503 with the status message as the body; the write is still
    // not called.
    service_.fail(std::string(c.validate), ::grpc::StatusCode::UNAVAILABLE, "validator down");
    const Response failed = authorized(c.method, c.target, c.body);
    EXPECT_EQ(failed.result_int(), 503);
    EXPECT_EQ(failed.body(), "validator down");
    EXPECT_EQ(names(calls()), std::vector<std::string>{std::string(c.validate)});

    // Routes with no write call are only checked for validation.
    if (c.write.empty()) continue;
    // With validation now passing, a NOT_FOUND from the write itself must become a plain 404 with
    // the status message as the body.
    service_.on(std::string(c.validate), empty_reply);
    service_.fail(std::string(c.write), ::grpc::StatusCode::NOT_FOUND, "gone");
    const Response lost = authorized(c.method, c.target, c.body);
    EXPECT_EQ(lost.result_int(), 404) << c.method << " " << c.target;
    EXPECT_EQ(lost.body(), "gone");
    EXPECT_EQ(field(lost, "Content-Type"), "<none>");
    EXPECT_EQ(names(calls()), (std::vector<std::string>{std::string(c.validate), std::string(c.write)}));
  }
}

void ResourceFixture::expect_list_filter(std::string_view target, std::string_view call,
                                         const std::string& filter) {
  const Response response = authorized("GET", target);
  EXPECT_EQ(response.result_int(), 200) << target;
  const auto sent = calls();
  ASSERT_EQ(names(sent), std::vector<std::string>{std::string(call)}) << target;
  // The list request carries the filter in field 1, and the bearer value is forwarded unchanged as
  // authorization metadata.
  EXPECT_EQ(sent[0].requests.at(0), field1(filter)) << target;
  EXPECT_EQ(*sent[0].metadata_value("authorization"), kAuthorization);
}

void ResourceFixture::expect_empty_lists(
    const std::vector<std::pair<std::string_view, std::string_view>>& lists) {
  service_.on_any(empty_reply);
  // Each target, answered with empty replies, must give its exact JSON document with status 200.
  for (const auto& [target, document] : lists) {
    const Response response = authorized("GET", target);
    EXPECT_EQ(response.result_int(), 200) << target;
    EXPECT_EQ(response.body(), document);
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
  }
  // The result is dropped; the calls made here are not checked.
  calls();
}

}  // namespace vantor::server::testing
