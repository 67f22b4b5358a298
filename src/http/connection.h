#pragma once

// One HTTP/1.1 connection of the server, socket to reply. Not for use outside src/http/.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "http/loop.h"

namespace korvu::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request's header fields live in an arena of the connection that is emptied before the
// next request, so that reading a request allocates nothing in the common case.
using FieldsAlloc = std::pmr::polymorphic_allocator<char>;
using Fields = bhttp::basic_fields<FieldsAlloc>;
using Parser = bhttp::request_parser<bhttp::string_body, FieldsAlloc>;

// Every connection of a loop is on the loop's list, so that the loop's watchdog can close
// those whose deadline has passed: setting a deadline is a plain store, with no timer to
// arm or cancel per request.
using WatchHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection;
using ConnectionList = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// One connection lives on one loop's thread; only its handler may run on a pool thread,
// while no deadline is set and no I/O is pending.
class Connection : public std::enable_shared_from_this<Connection>, public WatchHook, private Deferred {
 public:
  // `address` was counted in shared.per_address for this connection, which gives it back
  // when it ends; `remote` is the address as text for the handlers.
  Connection(Socket socket, Shared& shared, Loop& loop, const AddressCounts::Key& address, std::string remote);
  ~Connection();

  // On the connection's own loop.
  void Start(ConnectionList& watched);
  // Called by the loop's watchdog.
  void CheckDeadline(Clock::time_point now) {
    if (now >= deadline_) Close();
  }
  // The server is stopping: a connection that has not begun a request closes now; one in
  // the middle of a request, or with further requests already received, closes after them.
  void StartDraining();

 private:
  // Whether any byte of the current request has arrived: not yet on a new connection (whose
  // header limit runs from its start), not yet after a reply (idle: the header limit starts
  // with the first byte), or yes.
  enum class Waiting : uint8_t { kNo, kFirst, kIdle };
  static constexpr uint64_t kNoDrain = std::numeric_limits<uint64_t>::max();

  bool Draining();
  void StartRequest(Clock::time_point deadline, Waiting waiting);
  void ReadMore();
  void OnBytes(beast::error_code ec, std::size_t n);
  void Parse();
  bool CheckHeader();
  bool ExpectsContinue() const;
  void SendContinue();
  void Dispatch();
  void DropTrailerFields();
  // Runs the router; false when the reply is to be finished later (see Deferred).
  bool Process();
  std::string& Body() override { return out_.body; }
  void Expect() override;
  void Finish() override;
  void Abandon() override;
  void Write();
  void OnWrite(beast::error_code ec);
  void Record(int status, Clock::duration took);
  void LingeringClose(Clock::duration linger);
  void CloseAfterReply();
  void Discard();
  void BadRequest();
  void Close();

  Socket socket_;
  Shared& shared_;
  Loop& loop_;
  const AddressCounts::Key address_;
  const std::string remote_;  // the client's address as text
  beast::flat_buffer buffer_;
  // Room for the header fields of a usual request; larger ones spill to the heap.
  alignas(std::max_align_t) char fields_space_[2048];
  std::pmr::monotonic_buffer_resource fields_arena_{fields_space_, sizeof fields_space_,
                                                    std::pmr::new_delete_resource()};
  std::optional<Parser> parser_;
  std::string head_;
  Response out_;
  std::string read_error_;
  bool close_after_ = false;
  bool header_checked_ = false;
  Waiting waiting_ = Waiting::kFirst;
  size_t header_fields_ = 0;
  // Bytes read from the socket, and fed to the parser, since the connection opened; where
  // the current request began; and, once the server stops, how many bytes had arrived then
  // (read or waiting in the socket): no request that begins beyond them is answered.
  uint64_t bytes_read_ = 0;
  uint64_t bytes_parsed_ = 0;
  uint64_t request_start_ = 0;
  uint64_t drain_limit_ = kNoDrain;
  bool reading_ = false;    // a read of the request's bytes is under way
  bool drain_cut_ = false;  // the stop cut that read short; the count waits for it
  size_t drain_waiting_ = 0;  // bytes still in the socket when the stop cut the read
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point started_;
  std::string discard_;
  // Where the current request's handler is: not waiting on anything, expected to finish
  // later, finished, or returned before finishing. Finish and Process race on it; whichever
  // comes second writes the reply.
  enum Pending : int { kIdle, kExpecting, kDone, kReturned };
  std::atomic<int> pending_{kIdle};
  // The connection keeps itself while its reply is finished elsewhere.
  std::shared_ptr<Connection> keep_;
};

}  // namespace korvu::http::internal
