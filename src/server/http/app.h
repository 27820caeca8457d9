// One worker's application: its application data and the scopes of routes it mounts. The server calls the
// application factory once on each worker thread; the instance lives as long as the worker.
#pragma once

#include "server/http/router.h"

#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

namespace vantor::server::http {

class App {
 public:
  // Registers application data; handlers reach it with Request::app_data<T>() or by taking a
  // `const T&` parameter.
  template <class T>
  App& app_data(std::shared_ptr<const T> data) {
    data_.push_back({std::shared_ptr<const void>(data, data.get()), &typeid(T)});
    return *this;
  }

  App& mount(Scope scope) {
    scopes_.push_back(std::move(scope));
    return *this;
  }

  const void* find_app_data(const std::type_info& type) const {
    for (const auto& entry : data_) {
      if (*entry.type == type) return entry.data.get();
    }
    return nullptr;
  }

  const Route* match(std::string_view path, Method method, Captures& captures) const {
    for (const auto& scope : scopes_) {
      if (const Route* route = scope.match(path, method, captures)) return route;
    }
    return nullptr;
  }

  const std::vector<Scope>& scopes() const { return scopes_; }

 private:
  struct Data {
    std::shared_ptr<const void> data;
    const std::type_info* type;
  };
  std::vector<Data> data_;
  std::vector<Scope> scopes_;
};

using AppFactory = std::function<App()>;

}  // namespace vantor::server::http
