// The resource handlers' shared pieces: list filters read from the query.
#include "server/v1/resource.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

namespace vantor::server::v1 {
namespace {

using user::v1::DeviceFilter;
using user::v1::TeamFilter;

// Both team keys are text keys, so each fills a single string field.
constexpr v1::resource::FilterKey<TeamFilter> kTeamKeys[] = {
    v1::resource::text_key("filter[id]", &TeamFilter::mutable_id),
    v1::resource::text_key("filter[name]", &TeamFilter::mutable_name),
};
// This mixes a text key with a list key, so one query can exercise both readers.
constexpr v1::resource::FilterKey<DeviceFilter> kDeviceKeys[] = {
    v1::resource::text_key("filter[name]", &DeviceFilter::mutable_name),
    v1::resource::list_key("filter[ids]", &DeviceFilter::mutable_ids),
};

// Set-but-empty and unset differ, the first pair wins, lists split at every ",", and only the
// filters that ask for it skip a second "?".
TEST(ReadFilter, TextAndListKeys) {
  using v1::resource::QueryStart;
  struct Case {
    std::string_view target;
    QueryStart start;
    std::optional<std::string> name;
    std::vector<std::string> ids;
  };
  // Key escapes such as "%5B" decode, "+" stays a plus, and key names are case sensitive. An
  // escape that does not decode to valid text ("%E9") is kept raw. A "%2C" splits like a comma,
  // and the second filter[ids] pair is ignored.
  const Case cases[] = {
      {"/x", QueryStart::kAsIs, std::nullopt, {}},
      {"/x?", QueryStart::kAsIs, std::nullopt, {}},
      {"/x?filter[name]", QueryStart::kAsIs, "", {}},
      {"/x?filter[name]=&filter[name]=b", QueryStart::kAsIs, "", {}},
      {"/x?filter%5Bname%5D=a+b%20c", QueryStart::kAsIs, "a+b c", {}},
      {"/x?filter[Name]=a", QueryStart::kAsIs, std::nullopt, {}},
      {"/x?filter[name]=%E9", QueryStart::kAsIs, "%E9", {}},
      {"/x??filter[name]=a", QueryStart::kAsIs, std::nullopt, {}},
      {"/x??filter[name]=a", QueryStart::kSkipQuestionMark, "a", {}},
      {"/x?filter[ids]=a,,b,", QueryStart::kAsIs, std::nullopt, {"a", "", "b", ""}},
      {"/x?filter[ids]=", QueryStart::kAsIs, std::nullopt, {""}},
      {"/x?filter[ids]=a%2Cb&filter[ids]=c", QueryStart::kAsIs, std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) {
    DeviceFilter device;
    // Only fields whose key appears in the query are touched; the rest stay unset.
    v1::resource::read_filter<DeviceFilter>(c.target, c.start, kDeviceKeys, device);
    EXPECT_EQ(device.has_name(), c.name.has_value()) << c.target;
    EXPECT_EQ(device.name(), c.name.value_or("")) << c.target;
    EXPECT_EQ(std::vector<std::string>(device.ids().begin(), device.ids().end()), c.ids) << c.target;
    // No device key writes id, so it must stay unset in every case.
    EXPECT_FALSE(device.has_id()) << c.target;
  }

  TeamFilter team;
  // The unknown "other" key is ignored. "filter[id]" with no "=" sets id to the empty string
  // rather than leaving it unset.
  v1::resource::read_filter<TeamFilter>("/x?filter[name]=n&filter[id]&other=1", QueryStart::kAsIs,
                                        kTeamKeys, team);
  EXPECT_TRUE(team.has_id());
  EXPECT_EQ(team.id(), "");
  EXPECT_EQ(team.name(), "n");
  // owner_account has no key in the team list, so nothing can set it.
  EXPECT_FALSE(team.has_owner_account());
}

}  // namespace
}  // namespace vantor::server::v1
