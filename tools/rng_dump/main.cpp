// korvu-rng-dump: writes the keystream of the server's random generator to standard output
// as raw bytes, for test batteries such as dieharder's raw input (-g 200).
//
// The generator is the one inside every random stream of the server: ChaCha20 keyed from
// the operating system and reseeded on the same rule (chacha20_generator.h), so the dump
// crosses a reseed every MiB. The bytes are the 64-bit words the draws consume, in order.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "engine/chacha20_generator.h"
#include "util/fd_write.h"

namespace {

void Usage() {
  std::cerr << "usage: korvu-rng-dump [--bytes N]\n"
               "  writes the server generator's output to standard output: N bytes, or without\n"
               "  --bytes until the reader closes the pipe\n";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t limit = 0;  // 0: no limit
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      limit = std::strtoull(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0' || limit == 0) {
        std::cerr << "--bytes needs a positive whole number\n";
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }
  // A reader that has read enough closes the pipe: that ends the dump normally.
  ::signal(SIGPIPE, SIG_IGN);

  korvu::engine::ChaCha20Generator gen(korvu::engine::OsRandomKey, korvu::engine::SteadyClockNanos);
  constexpr size_t kChunkWords = 8192;  // 64 KiB per write
  std::vector<uint64_t> chunk(kChunkWords);
  uint64_t left = limit;
  while (limit == 0 || left > 0) {
    for (uint64_t& w : chunk) w = gen.Next();
    size_t bytes = chunk.size() * sizeof(uint64_t);
    if (limit != 0 && left < bytes) bytes = static_cast<size_t>(left);
    const int err = korvu::util::WriteAll(
        STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(chunk.data()), bytes));
    if (err == EPIPE) return 0;
    if (err != 0) {
      std::cerr << "korvu-rng-dump: write failed: " << korvu::util::ErrnoText(err) << "\n";
      return 1;
    }
    left -= limit != 0 ? bytes : 0;
  }
  return 0;
}
