#pragma once

// The request header fields of the Beast server (server.cpp, the only user of Beast).

#include <boost/beast/http.hpp>
#include <memory_resource>
#include <string_view>

#include "util/headers.h"

namespace korvu::http::beast_fields {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request's header fields live in an arena of the connection that is emptied before the
// next request, so that reading a request allocates nothing in the common case.
using FieldsAlloc = std::pmr::polymorphic_allocator<char>;
using Fields = bhttp::basic_fields<FieldsAlloc>;
using Parser = bhttp::request_parser<bhttp::string_body, FieldsAlloc>;

// Beast's header collection as the handlers see it.
class FieldsView final : public util::Headers {
 public:
  explicit FieldsView(const Fields& f) : f_(f) {}
  std::string_view Get(std::string_view name) const override {
    auto it = f_.find(beast::string_view(name.data(), name.size()));
    if (it == f_.end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }
  bool Repeated(std::string_view name) const override {
    return f_.count(beast::string_view(name.data(), name.size())) > 1;
  }

 private:
  const Fields& f_;
};

}  // namespace korvu::http::beast_fields
