#pragma once

#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/market.h"
#include "engine/game_files.h"
#include "http/server.h"

namespace korvu::app {

// What start-up checks before it opens anything, shared by start-up and by `--check`, so that
// both give the same verdict and the same message. Each function returns the message that
// ends start-up (status 1) for the first fault it finds, or an empty string.
//
// A setting that a later release adds (a game variant, a market, a key file) gets its check
// here, in the step that reads it, and both paths pick it up.

// The HTTP server's settings: "server settings cannot be used:" and a line per setting out
// of range. Start-up writes it on standard error (the logger does not exist yet).
std::string ServerSettingsFault(const conf::ServerInfo& s);
// The checked settings as the HTTP server takes them; call only when ServerSettingsFault is empty.
http::ServerOptions ServerOptionsOf(const conf::ServerInfo& s);

// The rules of the market the settings name (conf/markets/<name>.yml beside the configuration
// file, or a rule file's path); throws conf::MarketError for an unknown market or a rule that
// cannot be used.
conf::MarketRules LoadMarketRules(const std::string& market);
// "market settings cannot be used: <market>: <reason>" and a newline, or empty.
std::string MarketFault(const std::string& market);

// The game files of <working_dir>/../../config/korvu with the reel set of RTP variant `rtp`,
// loaded as start-up loads them (the loader prints its own failures on standard output).
// `fault` gets "KORVU.Game.Rtp is N: ..." when the variant has no file, or "game files under
// <dir> cannot be played:" and one line per fault when the engine could not play them.
engine::GameTables LoadGameFiles(const std::string& working_dir, int64_t rtp, std::string& fault);

// Everything start-up opens after the logger, checked without opening it: the session
// store's settings, the audit journal's settings, the web root, the game and admin listen
// addresses. Nothing is connected to and nothing listens; a web root is opened and closed.
std::string OpenedSettingsFault(const conf::ServerConfig& korvu, const std::string& working_dir);

// `korvu-server --check`: reads the configuration that the command line names (a malformed
// command line exits 2, an unreadable file 1, as start-up), then runs every check above in
// start-up's order. Prints one line naming what it checked on standard output and returns
// 0, or prints start-up's message on standard error and returns 1. Neither Redis nor Kafka
// is contacted: whether they answer is found out by start-up itself, at the moment it
// matters, with the same messages.
int CheckConfiguration(const std::vector<std::string>& args, const char* program);

}  // namespace korvu::app
