/*
 * An in-memory header set that a test fills through chained setters and a handler then reads
 * through the util::Headers interface.
 */
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "util/headers.h"

namespace korvu::testing {

// Request headers for handler tests; names compare without case like real ones.
class FakeHeaders final : public util::Headers {
 public:
  FakeHeaders() = default;
  FakeHeaders(std::string uid, std::string gt, std::string token) {
    if (!uid.empty()) h_["uid"] = std::move(uid);
    if (!gt.empty()) h_["gt"] = std::move(gt);
    if (!token.empty()) h_["token"] = std::move(token);
  }
  FakeHeaders& Set(const std::string& name, std::string value) {
    // Keys are stored case-sensitively: after setting "uid" and "UID" both stay, and Get returns
    // the "UID" value, which sorts first.
    h_[name] = std::move(value);
    return *this;
  }
  // Makes header `name` appear twice.
  FakeHeaders& Repeat(const std::string& name) {
    // Holds one name, so a second call replaces the first; Get still returns the single stored
    // value.
    repeated_ = name;
    return *this;
  }
  // The view points into the map, so setting that header again can invalidate it.
  std::string_view Get(std::string_view name) const override {
    for (const auto& [k, v] : h_) {
      if (util::EqualsIgnoreCase(k, name)) return v;
    }
    return {};
  }
  bool Repeated(std::string_view name) const override {
    return !repeated_.empty() && util::EqualsIgnoreCase(repeated_, name);
  }
  FakeHeaders& SetDeadline(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    return *this;
  }
  std::chrono::steady_clock::time_point Deadline() const override { return deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::map<std::string, std::string> h_;
  std::string repeated_;
};

}  // namespace korvu::testing
