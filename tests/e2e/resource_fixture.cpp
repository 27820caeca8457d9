#include "resource_fixture.h"

#include "vantor/user/v1/user.pb.h"

namespace vantor::server::testing {

void ResourceFixture::start_traced(Env env) {
  service_.reply("Noop", user::v1::NoopResponse());
  start({"-s", "-t"}, std::move(env));
  seen_ = service_.calls().size();
}

Response ResourceFixture::authorized(std::string_view method, std::string_view target,
                                     std::string_view body, std::string_view headers) {
  return send(method, target,
              std::string(headers) + "Authorization: " + std::string(kAuthorization) + "\r\n", body);
}

}  // namespace vantor::server::testing
