// JSON writing and reading against a Boost.JSON round trip (parse + serialize) of the same text.
//
//   build/bench/json_bench
//
// WriteDevices writes {"devices":[...]} for 100 devices, ReadTeam reads a 2 KiB team document
// with the teams resource's reader; the Boost lines parse and serialize exactly the text ours produced or
// read. Compare the times of each pair.
#include "codec/json_record.h"
#include "codec/json_writer.h"
#include "server/v1/teams.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <benchmark/benchmark.h>
#include <boost/json/src.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = vantor::codec::json;
namespace v1 = vantor::user::v1;

// Each device's strings differ only by its index n, so the 100 records vary a little in length but
// keep the same shape.
v1::FindManyDevicesResponse make_devices(int count) {
  v1::FindManyDevicesResponse response;
  for (int i = 0; i < count; ++i) {
    v1::Device& device = *response.add_devices();
    const std::string n = std::to_string(i);
    // Zero-pads n to 12 digits so every id has the same length; for example, i = 7 ends in
    // "-000000000007".
    device.set_id("4f1c2a9e-7b3d-4c5e-9a8b-" + std::string(12 - n.size(), '0') + n);
    device.set_agent_id("agent-" + n);
    // The quotes here and the newline in the description give the writer characters it must
    // escape.
    device.set_name("Edge gateway " + n + " \"north\" wing");
    device.set_description("Rack 4, shelf 2\nMonitors the cold store");
    device.set_hostname("gw-" + n + ".plant.example");
    device.set_manufacturer("Acme Industrial");
    device.set_model("EG-4000");
    device.set_serial_number("SN" + n + "X77");
    // The oem map mixes a string, a number and a bool value, so the writer handles more than one
    // value kind.
    auto& oem = *device.mutable_oem()->mutable_fields();
    oem["firmware"].set_string_value("2.4.1");
    oem["uptimeHours"].set_number_value(1234.5 + i);
    oem["healthy"].set_bool_value(true);
    device.add_ancestor_facility_ids("facility-root");
    device.add_ancestor_facility_ids("facility-" + n);
    (*device.mutable_mac_addr_by_interface())["eth0"] = "00:1b:44:11:3a:b7";
    (*device.mutable_ipv4_addr_by_interface())["eth0"] = "10.0.3." + n;
    (*device.mutable_ipv6_addr_by_interface())["eth0"] = "fe80::21b:44ff:fe11:3ab7";
    device.add_tag_ids("tag-production");
    device.add_tag_ids("tag-cold-store");
    device.set_total_system_memory_gib(16);
    device.set_core_count(8);
    // Seconds are offset by i and nanos are set, so each timestamp is distinct and has a
    // fractional part.
    device.mutable_created_at()->set_seconds(1'714'557'600 + i);
    device.mutable_created_at()->set_nanos(250'000'000);
    device.set_created_by_account_id("account-7");
    device.mutable_updated_at()->set_seconds(1'714'600'000 + i);
    device.set_owner_team_id("team-42");
  }
  return response;
}

void WriteDevices(benchmark::State& state) {
  const auto response = make_devices(100);
  std::string out;
  for (auto _ : state) {
    out.clear();
    // A true result is taken as failure and ends the run with an error.
    if (json::write_document(out, "devices", response.devices())) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Every iteration writes the same text, so the size of the last output times the iteration count
  // gives the total bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(WriteDevices);

// Parses and serializes the whole text in each iteration, and counts the input bytes, so its rate
// compares with the pair it stands beside.
void BoostRoundTrip(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(text);
    out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BoostRoundTripDevices(benchmark::State& state) {
  std::string text;
  // Builds exactly the text WriteDevices produces; the comparison means nothing without it, so a
  // failed write aborts.
  if (json::write_document(text, "devices", make_devices(100).devices())) std::abort();
  BoostRoundTrip(state, text);
}
BENCHMARK(BoostRoundTripDevices);

// The teams resource's request document.
using vantor::server::v1::teams::SubmittedTeamWrapper;

// About 2 KiB: a description with escapes, 64 member ids and a key the record does not know.
std::string team_document() {
  std::string text = R"({"team":{"id":"team-42","name":"Cold store operations",)"
                     R"("description":"Keeps the \"north\" wing below \u00b0C\nOn call: 24/7",)"
                     R"("memberAccountIds":[)";
  for (int i = 0; i < 64; ++i) {
    if (i != 0) text += ',';
    // Each id is "account-", then 1000 + i, then twelve copies of a letter that cycles through a
    // to z; i = 27 gives "account-1027-bbbbbbbbbbbb".
    text += "\"account-" + std::to_string(1000 + i) + "-" + std::string(12, 'a' + i % 26) + "\"";
  }
  // A null owner team and the unknown "extra" key with nested values test the paths the reader
  // takes for null and for skipping.
  text += R"(],"ownerAccountId":"account-7","ownerTeamId":null,)"
          R"("extra":{"note":[1,2.5,true,null,{"k":"v"}]}}})";
  return text;
}

void ReadTeam(benchmark::State& state) {
  const std::string text = team_document();
  for (auto _ : state) {
    // Constructed inside the loop, so every iteration reads into a new record.
    SubmittedTeamWrapper document;
    if (json::read_document(text, document)) state.SkipWithError("failed");
    // member_account_ids is dereferenced as an optional here; touching its data keeps the read
    // from being optimized away.
    benchmark::DoNotOptimize(document.team.member_account_ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Reports the document size next to the rate, because team_document's length is only
  // approximate.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ReadTeam);

void BoostRoundTripTeam(benchmark::State& state) { BoostRoundTrip(state, team_document()); }
BENCHMARK(BoostRoundTripTeam);

// A message through its generated reader and writer.
void ReadAndWriteLinkedAccount(benchmark::State& state) {
  // The nested metadata and the timestamp with fraction and offset exercise the generated reader
  // beyond flat strings.
  const std::string text =
      R"({"id":"la-1","type":"PaymentProvider","provider":"Stripe","providerUid":"cus_9s6XKzkNRiz8i3",)"
      R"("metadata":{"plan":"pro","seats":12,"trial":false,"tags":["a","b"]},)"
      R"("createdAt":"2024-05-01T12:00:00.5+02:00","createdByAccountId":"account-7",)"
      R"("ownerAccountId":"account-7"})";
  std::string out;
  for (auto _ : state) {
    v1::LinkedAccount account;
    if (json::read_document(text, account)) state.SkipWithError("failed");
    out.clear();
    // Writes the record just read, so the rate covers one read and one write of the same document.
    if (write_json(account, out)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadAndWriteLinkedAccount);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
