/*
 * Holds string tables allocated on the first write, so before that reads return an empty string,
 * as they do for a missing key. Reads look in data and gdata, while writes go to set and gset.
 */
#include "player/dbo.h"

namespace korvu::player {

namespace {
std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}
}  // namespace

std::string Dbo::GetUserData(const std::string& key) const {
  return tables_ ? Lookup(tables_->data, key) : std::string();
}

void Dbo::SetUserData(const std::string& key, const std::string& value) {
  if (!tables_) tables_ = std::make_unique<Tables>();
  tables_->set[key] = value;
}

std::string Dbo::GetGLData(const std::string& key) const {
  return tables_ ? Lookup(tables_->gdata, key) : std::string();
}

void Dbo::SetGLData(const std::string& key, const std::string& value) {
  if (!tables_) tables_ = std::make_unique<Tables>();
  tables_->gset[key] = value;
}

}  // namespace korvu::player
