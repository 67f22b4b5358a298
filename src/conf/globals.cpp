/*
 * Keeps one process-wide string behind an accessor, built on first use and unguarded by locks.
 */
#include "conf/globals.h"

namespace korvu::conf {
namespace {
std::string& Name() {
  static std::string name;
  return name;
}
}  // namespace

const std::string& ServerName() { return Name(); }
void SetServerName(std::string name) { Name() = std::move(name); }

}  // namespace korvu::conf
