// Our generated wire codec against libprotobuf's generated SerializeToString / ParseFromString,
// on a Device with address maps and an `oem` Struct, and on a list reply of 100 such devices.
#include <benchmark/benchmark.h>

#include <string>

#include "vantor/user/v1/user.pb.h"
#include "vantor/user/v1/user.wire.h"

namespace {

namespace v1 = vantor::user::v1;

// Builds a device with every kind of field filled: plain strings, the `oem` Struct, three address
// maps, repeated ids and timestamps. `n` changes the id, name, asset tag and hostname, so the 100
// entries of the list differ from one another.
v1::Device sample_device(int n) {
  const std::string id = "3f2b8c1e-7d4a-4e59-9c61-" + std::to_string(100000000000 + n);
  v1::Device device;
  device.set_id(id);
  device.set_agent_id("agent-" + id);
  device.set_name("edge-gateway-" + std::to_string(n));
  device.set_description("Edge gateway in the north hall, rack 4");
  device.set_asset_tag("AT-000" + std::to_string(n));
  device.set_deb_host_arch("arm64");
  device.set_hostname("edge-" + std::to_string(n) + ".plant.example");
  device.set_manufacturer("Raspberry Pi Ltd");
  device.set_model("Raspberry Pi 4 Model B Rev 1.4");
  device.set_serial_number("10000000a1b2c3d4");
  device.set_uuid(id);
  // The `oem` Struct holds all six Value kinds: string, number, bool, null, a nested struct and a
  // list.
  auto& oem = *device.mutable_oem()->mutable_fields();
  oem["bios_vendor"].set_string_value("Raspberry Pi");
  oem["bios_version"].set_string_value("2023.01.05");
  oem["cpu_cores"].set_number_value(4);
  oem["cpu_mhz"].set_number_value(1500.0);
  oem["secure_boot"].set_bool_value(false);
  oem["tpm"].set_null_value(google::protobuf::NULL_VALUE);
  auto& board = *oem["board"].mutable_struct_value()->mutable_fields();
  board["revision"].set_string_value("c03114");
  board["memory_mb"].set_number_value(4096);
  auto* sensors = oem["sensors"].mutable_list_value();
  for (const char* sensor : {"cpu_thermal", "gpu_thermal", "pmic"}) {
    sensors->add_values()->set_string_value(sensor);
  }
  device.add_ancestor_facility_ids("facility-plant-1");
  device.add_ancestor_facility_ids("facility-hall-north");
  // Each of the three maps gets three entries keyed by interface name; the values are the same for
  // every key.
  for (const char* interface : {"eth0", "wlan0", "docker0"}) {
    (*device.mutable_mac_addr_by_interface())[interface] = "dc:a6:32:01:02:03";
    (*device.mutable_ipv4_addr_by_interface())[interface] = "10.20.30.40";
    (*device.mutable_ipv6_addr_by_interface())[interface] = "fe80::dea6:32ff:fe01:203";
  }
  device.add_tag_ids("tag-production");
  device.add_tag_ids("tag-north");
  device.set_config_id("config-2024-05");
  device.set_total_system_memory_gib(4);
  device.set_core_count(4);
  device.set_facility_id("facility-hall-north");
  device.mutable_created_at()->set_seconds(1700000000);
  device.mutable_created_at()->set_nanos(123456789);
  device.set_created_by_account_id("account-admin");
  device.mutable_updated_at()->set_seconds(1710000000);
  device.set_updated_by_account_id("account-ops");
  device.set_owner_team_id("team-operations");
  return device;
}

// A function-local static, built on the first call, so the cost of building it stays out of every
// timed loop and all benchmarks read the same message.
const v1::Device& device() {
  static const v1::Device value = sample_device(1);
  return value;
}

// 100 devices made with `n` from 0 to 99, each copied into a newly added element of the reply.
const v1::FindManyDevicesResponse& device_list() {
  static const v1::FindManyDevicesResponse value = [] {
    v1::FindManyDevicesResponse reply;
    for (int i = 0; i < 100; ++i) *reply.add_devices() = sample_device(i);
    return reply;
  }();
  return value;
}

// Clearing `out` keeps its capacity, so after the first iteration the loop times encoding alone,
// without growing the buffer. The throughput uses the size of the last encoding, which every
// iteration shares because the message never changes.
template <typename M>
void encode_ours(benchmark::State& state, const M& message) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// SerializeToString replaces the contents of `out` on each pass, so no clear is needed here.
template <typename M>
void encode_libprotobuf(benchmark::State& state, const M& message) {
  std::string out;
  for (auto _ : state) {
    message.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The input comes from libprotobuf, so this benchmark and decode_libprotobuf read the same bytes.
// Here a result of `decode` that converts to true counts as a failure, and it marks the benchmark
// as failed. The same `decoded` message is used for every iteration.
template <typename M>
void decode_ours(benchmark::State& state, const M& message) {
  const std::string bytes = message.SerializeAsString();
  M decoded;
  for (auto _ : state) {
    if (decode(bytes, decoded)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// ParseFromString clears `decoded` before it parses and returns false on malformed input.
template <typename M>
void decode_libprotobuf(benchmark::State& state, const M& message) {
  const std::string bytes = message.SerializeAsString();
  M decoded;
  for (auto _ : state) {
    if (!decoded.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Each message is timed four times: encode and decode, with each of the two codecs.
void BM_Device_Encode_Ours(benchmark::State& s) { encode_ours(s, device()); }
void BM_Device_Encode_Libprotobuf(benchmark::State& s) { encode_libprotobuf(s, device()); }
void BM_Device_Decode_Ours(benchmark::State& s) { decode_ours(s, device()); }
void BM_Device_Decode_Libprotobuf(benchmark::State& s) { decode_libprotobuf(s, device()); }
void BM_DeviceList100_Encode_Ours(benchmark::State& s) { encode_ours(s, device_list()); }
void BM_DeviceList100_Encode_Libprotobuf(benchmark::State& s) {
  encode_libprotobuf(s, device_list());
}
void BM_DeviceList100_Decode_Ours(benchmark::State& s) { decode_ours(s, device_list()); }
void BM_DeviceList100_Decode_Libprotobuf(benchmark::State& s) {
  decode_libprotobuf(s, device_list());
}

BENCHMARK(BM_Device_Encode_Ours);
BENCHMARK(BM_Device_Encode_Libprotobuf);
BENCHMARK(BM_Device_Decode_Ours);
BENCHMARK(BM_Device_Decode_Libprotobuf);
BENCHMARK(BM_DeviceList100_Encode_Ours);
BENCHMARK(BM_DeviceList100_Encode_Libprotobuf);
BENCHMARK(BM_DeviceList100_Decode_Ours);
BENCHMARK(BM_DeviceList100_Decode_Libprotobuf);

}  // namespace

// Defines main, which reads the Google Benchmark command-line flags and runs every benchmark
// registered above.
BENCHMARK_MAIN();
