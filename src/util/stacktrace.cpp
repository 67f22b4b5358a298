#include "util/stacktrace.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

// libbacktrace (shipped with GCC) turns program counters into functions and lines from the
// binary's debug information. Its C interface is small and stable, so it is declared here
// rather than taken from the compiler's private include directory.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_simple_callback = int (*)(void* data, uintptr_t pc);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_simple(backtrace_state* state, int skip, backtrace_simple_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname,
                                            uintptr_t symval, uintptr_t symsize);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

namespace korvu::util {
namespace {

void IgnoreError(void*, const char*, int) {}

// One state for the process: it caches the parsed debug information, which takes a long
// time to read, so it is read once rather than once per thread.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s = out;
  std::free(out);
  return s;
}

// Resolved frames, by program counter. Error entries come from a handful of places, so
// the cache stays small, and a repeated error costs a few lookups instead of a DWARF walk.
std::mutex g_mu;
std::unordered_map<uintptr_t, std::string>& Cache() {
  static auto* cache = new std::unordered_map<uintptr_t, std::string>();
  return *cache;
}

struct Location {
  std::string function;  // as the debug information names it (short for lambdas)
  std::string file;
  int line = 0;
};

int OnFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Location>*>(data);
  frames->push_back({function != nullptr ? Demangle(function) : "", file != nullptr ? file : "?", line});
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}

// "function\n\tfile:line" for the pc, one such pair per inlined level, the innermost
// first. The outermost level takes its name from the symbol table, which spells the full
// name where the debug information may give only "operator()".
const std::string& Resolve(uintptr_t pc) {
  auto& cache = Cache();
  auto it = cache.find(pc);
  if (it != cache.end()) return it->second;
  // The return address points after the call; one byte back lies inside it.
  std::vector<Location> frames;
  backtrace_pcinfo(State(), pc - 1, OnFrame, IgnoreError, &frames);
  std::string symbol;
  backtrace_syminfo(State(), pc - 1, OnSymbol, IgnoreError, &symbol);
  if (!frames.empty() && !symbol.empty()) frames.back().function = symbol;
  std::string text;
  for (const Location& f : frames) {
    if (f.function.empty()) continue;
    if (!text.empty()) text += '\n';
    text += f.function;
    text += "\n\t";
    text += f.file;
    text += ':';
    text += std::to_string(f.line);
  }
  if (frames.empty() && !symbol.empty()) text = symbol + "\n\t?:0";
  return cache.emplace(pc, std::move(text)).first->second;
}

}  // namespace

std::string CurrentStack(int skip) {
  backtrace_state* state = State();
  if (state == nullptr) return {};
  struct Pcs {
    uintptr_t pc[64];
    int n = 0;
  } pcs;
  backtrace_simple(
      state, skip + 1,
      [](void* data, uintptr_t pc) {
        auto* p = static_cast<Pcs*>(data);
        if (p->n == 64) return 1;
        p->pc[p->n++] = pc;
        return 0;
      },
      IgnoreError, &pcs);
  std::string out;
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < pcs.n; ++i) {
    const std::string& frame = Resolve(pcs.pc[i]);
    if (frame.empty()) continue;
    if (!out.empty()) out += '\n';
    out += frame;
  }
  return out;
}

}  // namespace korvu::util
