#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvu::conf {

// What the command line asks for: the configuration file to read, or an exit.
struct CommandLine {
  std::string path;     // the file to read, when exit_code is negative
  int exit_code = -1;   // 0 after --help, 2 on a malformed command line
  std::string message;  // what to print to standard error before exiting
};

// Resolves the configuration file from the arguments after the program name.
//
// The file name is `default_name`, or the first argument when there is one. The path is
// `working_dir`/../../conf/<name>, normalised. One flag, --<flag_name> <file> or
// --<flag_name>=<file>, overrides it with <file> under the same directory. Only the first
// argument that ends with `flag_name` and the one after it are parsed as flags when there
// is such an argument; otherwise all arguments are. A single dash introduces one-letter
// flags, of which there are none, so "-config" is an error (exit status 2).
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view program,
                             const std::string& working_dir, std::string_view default_name,
                             std::string_view flag_name);

}  // namespace korvu::conf
