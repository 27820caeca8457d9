// vantor-list-routes: prints every route of the server, "METHOD /v1/path" a line, in registration
// order. The check of docs/openapi.yaml compares the described operations with this list, so that
// the description follows the route table itself.
#include "method_name.h"
#include "server/http/router.h"
#include "server/v1/routes.h"

#include <iostream>
#include <string>

int main() {
  using namespace vantor::server;
  v1::new_scope().for_each_route([](const std::string& path, const http::Route& route) {
    std::cout << method_name(route.method) << ' ' << path << '\n';
  });
  return 0;
}
