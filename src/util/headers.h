#pragma once

#include <chrono>
#include <string_view>

namespace korvu::util {

// The request's header collection as handlers see it. Names match without regard to
// case, as HTTP requires. The HTTP layer adapts its own header type to this, and tells with
// it when the request must have its answer.
class Headers {
 public:
  virtual ~Headers() = default;
  // When the request must be answered by: the server's request timeout after its last byte
  // arrived. None (the largest time) unless the server sets one.
  virtual std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
  // The first value of header `name`, or an empty view when it is absent.
  virtual std::string_view Get(std::string_view name) const = 0;
  // Whether header `name` appears on more than one line. A request that names its player
  // twice is ambiguous and is not identified at all.
  virtual bool Repeated(std::string_view name) const = 0;
  // Get and Repeated of one name together; a collection that can answer both from one
  // lookup does so.
  virtual std::string_view GetOnce(std::string_view name, bool& repeated) const {
    repeated = Repeated(name);
    return Get(name);
  }
};

// The first value of the "uid", "gt" or "token" header, or empty when absent.
std::string_view GetUid(const Headers& h);
std::string_view GetGameType(const Headers& h);
std::string_view GetToken(const Headers& h);

// True when a and b are equal ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace korvu::util
