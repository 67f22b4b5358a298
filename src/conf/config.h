#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/config.h"

namespace korvu::conf {

// The address and name of one game's server.
struct ServerInfo {
  // host:port, [IPv6]:port or :port (all interfaces); empty means all interfaces on port 80.
  std::string Listen;
  std::string Name;    // shown in the start banner
  // Threads that accept and parse requests, each with its own listening socket;
  // 0 means one per core.
  int64_t IoThreads = 0;
  // Threads that run handlers beside the I/O threads, so that a handler blocked on a
  // slow log sink holds up only its own connection. 0 runs handlers on the I/O thread
  // itself, which is fastest (no handler waits for a log destination).
  int64_t HandlerThreads = 0;
  // Seconds a connection may take to deliver a complete request header, counted from its
  // start or from the first byte after its previous reply.
  int64_t HeaderTimeout = 10;
  // Seconds a whole request body may take, from the header's end to its last byte however
  // it trickles in; and seconds a reply being written may stall without progress.
  int64_t BodyTimeout = 10;
  // Seconds a keep-alive connection may sit idle between a reply and the next request.
  int64_t IdleTimeout = 60;
  // Milliseconds from a request's last byte by which it is answered: a game request whose
  // turn on its player, or whose save, would start later is refused with nothing done. Keep
  // it, plus the store's Timeout and FenceTimeout, below the proxy's read timeout.
  int64_t RequestTimeout = 5000;
  // Open connections at most; one more is closed as soon as it is accepted.
  int64_t MaxConnections = 10000;
  // Sign-ins per second that one client address may make (an IPv6 address counts by its
  // /64 prefix), after a burst of SignInBurst; 0 turns the limit off.
  int64_t SignInRate = 20;
  int64_t SignInBurst = 100;
  // Seconds a graceful stop (SIGTERM, SIGINT) waits for requests already received.
  int64_t DrainTimeout = 10;
  // A directory whose files are served to GET and HEAD (the browser client), relative to
  // the working directory; empty serves none. A folder that holds the configuration file
  // or the game files is refused at start-up.
  std::string WebRoot;
  // Open connections at most from one client address; one more from it is closed as soon
  // as it is accepted. Behind a proxy every client shares the proxy's address.
  int64_t MaxConnectionsPerAddress = 256;
};

// The operator's listener: health, readiness and metrics.
struct AdminInfo {
  std::string Listen;  // host:port like the game's; empty: no admin listener
};

// Where player sessions live.
struct StoreInfo {
  std::string Kind = "memory";  // "memory" (this process only) or "redis"
  // Redis: host:port of the one server (neither Sentinel nor Cluster).
  std::vector<std::string> Addrs;
  std::string Password;  // a secret: never logged
  int64_t DB = 0;
  std::string Prefix = "korvu:";  // of every key this server writes
  int64_t Timeout = 500;          // milliseconds per command
  // Milliseconds a request may spend settling a save whose reply was late (fence attempts
  // included) before it answers that the outcome is unknown.
  int64_t FenceTimeout = 2000;
  int64_t Pool = 8;               // connections
  // Live sessions at most, store-wide; a sign-in beyond them is refused.
  int64_t MaxSessions = 1000000;
  // Seconds a session lives after sign-in until its first game request, which gives it the
  // full 300 s from each request.
  int64_t SignInTTL = 60;
  // Memory store: the file that keeps which user ids were handed out, so that a restart never
  // hands one out again. Empty: beside the audit journal's file (its name and ".uid") when
  // there is one, else none (ids start at 100001 on every start).
  std::string UidFile;
};

// The audit journal: one record line per settled step, to a file, a Kafka topic or both.
struct AuditKafkaInfo {
  std::string Topic;               // empty (with no Addrs): no Kafka destination
  std::vector<std::string> Addrs;  // bootstrap brokers, host:port
};
struct AuditInfo {
  std::string File;        // the live journal file; empty: no file destination
  int64_t MaxSize = 100;   // megabytes at which the file is rotated (gzip backups, all kept)
  AuditKafkaInfo Kafka;
  // Lines each destination may hold; new rounds are refused above 3/4 of it. At least
  // 4 x Server.MaxConnections, so that the last quarter holds every step under way.
  int64_t Queue = 100000;
  int64_t StopTimeout = 10;  // seconds a stop waits for the destinations to take every line
};

// The game played.
struct GameInfo {
  // The RTP variant, in percent: the reel-set file rtp_<Rtp>.json of the game files. A
  // variant without its file stops start-up.
  int64_t Rtp = 98;
};

struct ServerConfig {
  ServerInfo Server;
  // The regulated market whose rules the server enforces: "none" (the game as it is), the
  // name of a rule file under markets/ beside this file (uk, ontario, germany), or the path
  // of a rule file (see conf/market.h).
  std::string Market = "none";
  GameInfo Game;
  AdminInfo Admin;
  StoreInfo Store;
  AuditInfo Audit;
};

// The server configuration file. Sections of sibling games are ignored.
struct TOLKAConfig {
  std::string Sname;
  log::LogConfig Logger;
  ServerConfig KORVU;
};

// Reads the configuration file that the command line names (see ParseCommandLine) into
// `target`. Exits the process on a malformed command line (status 2, after printing the
// error and the usage) and on a file that is missing, unreadable or not YAML ("read
// config error" and the reason on standard error, status 1). Throws std::runtime_error
// when the YAML does not fit the record.
void LoadConfig(std::string_view cfg_name, std::string_view cmd_name, TOLKAConfig& target,
                const std::vector<std::string>& args, std::string_view program);
// The same, also giving the path of the file it read in `path`.
void LoadConfig(std::string_view cfg_name, std::string_view cmd_name, TOLKAConfig& target,
                const std::vector<std::string>& args, std::string_view program, std::string& path);

// The process-wide configuration: cleared, then filled from "server.yml" and the
// "config" flag. Written once at start-up.
TOLKAConfig& Config();
void InitConfig(const std::vector<std::string>& args, std::string_view program);
// The path of the file that InitConfig read (empty before it).
const std::string& ConfigPath();

}  // namespace korvu::conf
