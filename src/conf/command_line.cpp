/*
 * Turns the arguments into either a configuration path or an exit status with its message, without
 * printing or exiting itself. A default path is built first, then the arguments are narrowed to
 * the flag and its value if one of them ends with the flag's name, and the loop parses what
 * remains. Help and errors return early with exit_code set; otherwise it stays negative and the
 * path is filled in.
 */
#include "conf/command_line.h"

#include "util/path.h"

namespace korvu::conf {
namespace {

std::string Usage(std::string_view program, std::string_view flag, const std::string& def) {
  std::string u = "Usage of ";
  u.append(program);
  u += ":\n      --";
  u.append(flag);
  u += " string   config file (default \"";
  u += def;
  u += "\")\n";
  // Taken out of the arguments before they are parsed here (the app's Main).
  u += "      --check           check the configuration and the game files as start-up would, then exit\n";
  return u;
}

CommandLine Malformed(const std::string& why, std::string_view program, std::string_view flag,
                      const std::string& def) {
  CommandLine c;
  c.exit_code = 2;
  c.message = why + "\n" + Usage(program, flag, def);
  return c;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view program,
                             const std::string& working_dir, std::string_view default_name,
                             std::string_view flag_name) {
  const std::string_view name = args.empty() ? default_name : std::string_view(args.front());
  // With working directory /a/b/c and name server.yml this gives /a/conf/server.yml. If the first
  // argument is the flag itself, this path is only provisional, as the flag's value replaces it.
  const std::string default_path = util::JoinPath({working_dir, "../../conf", name});

  // Only the flag and its value are parsed when an argument names the flag; this lets the
  // first argument be a bare file name and the flag come anywhere after it.
  std::vector<std::string> parse = args;
  // From `server.yml --config a.yml x` only `--config a.yml` is kept. `--config=a.yml` does not
  // end with the name, so it leaves the whole list to be parsed. The std::min covers a flag in
  // last place, which is then reported below as lacking its argument.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() >= flag_name.size() &&
        a.compare(a.size() - flag_name.size(), flag_name.size(), flag_name) == 0) {
      parse.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, args.size())));
      break;
    }
  }

  std::string value = default_path;
  for (size_t i = 0; i < parse.size(); ++i) {
    const std::string& a = parse[i];
    if (a == "--") break;  // everything after is positional
    if (a.size() < 2 || a[0] != '-') continue;  // positional, including "-"
    if (a[1] != '-') {
      // Anything that starts with -h counts as a request for help, whatever letters follow.
      if (a[1] == 'h') {
        CommandLine c;
        c.exit_code = 0;
        c.message = Usage(program, flag_name, default_path);
        return c;
      }
      return Malformed(std::string("unknown shorthand flag: '") + a[1] + "' in " + a, program,
                       flag_name, default_path);
    }
    std::string body = a.substr(2);
    std::string flag = body, flag_value;
    bool has_value = false;
    // Splits at the first equals sign only, so a file name may contain others: `--config=a=b.yml`
    // gives a=b.yml.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      flag = body.substr(0, eq);
      flag_value = body.substr(eq + 1);
      has_value = true;
    }
    if (flag == "help") {
      CommandLine c;
      c.exit_code = 0;
      c.message = Usage(program, flag_name, default_path);
      return c;
    }
    if (flag != flag_name) {
      return Malformed("unknown flag: --" + flag, program, flag_name, default_path);
    }
    if (!has_value) {
      if (i + 1 >= parse.size()) {
        return Malformed("flag needs an argument: --" + flag, program, flag_name, default_path);
      }
      // The next argument is taken as the value even if it starts with a dash, and the increment
      // keeps the loop from parsing it again.
      flag_value = parse[++i];
    }
    // When the flag is given more than once in the parsed list, the last value wins.
    value = flag_value;
  }

  CommandLine c;
  // The default is already a full path, so joining it again would put the directory in front
  // twice.
  c.path = value == default_path ? default_path
                                 : util::JoinPath({working_dir, "../../conf", value});
  return c;
}

}  // namespace korvu::conf
