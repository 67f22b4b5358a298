#pragma once

#include <stdexcept>
#include <string>

#include "conf/config.h"

namespace korvu::conf {

// Text that is not YAML at all: the file cannot be read as configuration.
struct YamlSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills `target` from YAML text. Keys match field names without regard to case; unknown
// keys are ignored; absent keys leave the field as it was. Values convert leniently:
// "8080" fills a number, 8080 fills a text, 1/0/"true"/"false" fill a flag, a single
// value fills a list. Throws YamlSyntaxError on text that is not YAML
// ("yaml: ...") and std::runtime_error on a value that cannot be converted
// ("decode Logger.Level: ...").
void DecodeYaml(const std::string& text, TOLKAConfig& target);

}  // namespace korvu::conf
