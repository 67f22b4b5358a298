// korvu-soak: plays many players against a running server for a while and checks that
// every request is answered and that every player's credit is 100000 minus every cost
// plus every win.
//
//   korvu-soak --port P [--seconds S=300] [--players N=200] [--threads T=8] [--seed X=1]
//
// Prints a summary; exits 1 when a request failed or an account does not balance.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game_model.h"
#include "http_client.h"

namespace {

using korvu::e2e::Game;
using korvu::e2e::HttpClient;

// Splits the players among threads, each with one HTTP connection and its own games, and plays
// random actions until a shared deadline. Each game then checks its account. Threads add to shared
// atomic totals and, under a mutex, to one problem text, which main reads after joining them all.
struct Options {
  int port = 0;
  int seconds = 300;
  int players = 200;
  int threads = 8;
  unsigned seed = 1;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--port") o.port = v;
    else if (a == "--seconds") o.seconds = v;
    else if (a == "--players") o.players = v;
    else if (a == "--threads") o.threads = v;
    else if (a == "--seed") o.seed = static_cast<unsigned>(v);
    else {
      std::cerr << "unknown option " << a << "\n";
      std::exit(2);
    }
  }
  // atoi yields 0 for text that is not a number, so a malformed port ends here too. At least one
  // player per thread is required because Play takes a remainder by the number of its games.
  if (o.port <= 0 || o.threads < 1 || o.players < o.threads) {
    std::cerr << "usage: korvu-soak --port P [--seconds S] [--players N>=T] [--threads T] [--seed X]\n";
    std::exit(2);
  }
  return o;
}

struct Totals {
  std::atomic<long> requests{0}, failures{0}, spins{0}, purchases{0}, awards{0}, refused_tokens{0};
};

void Play(const Options& o, int thread, Totals& totals, std::mutex& out_mu, std::string& problems,
          std::chrono::steady_clock::time_point deadline) {
  HttpClient client(static_cast<uint16_t>(o.port));
  // Gives each thread its own repeatable sequence: with seed 1, thread 0 starts from 7919 and
  // thread 1 from 7920.
  std::mt19937 rng(o.seed * 7919 + thread);
  std::vector<Game> games;
  // Rounds down: 10 players on 4 threads make 2 each, 8 in all, and the summary prints that
  // product.
  const int mine = o.players / o.threads;
  for (int i = 0; i < mine; ++i) games.emplace_back(client, korvu::e2e::SignInPlayer(client));
  const double bets[] = {0.1, 0.5, 1, 2, 5};
  size_t turn = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Game& g = games[turn++ % games.size()];
    // Out of 100 rolls, about 84 are spins, 4 purchases, 6 info requests, 3 heartbeats and 3 stale
    // tokens.
    const unsigned roll = rng() % 100;
    try {
      if (roll < 84) {
        // With something pending, about half the spins use the account's buy_bet, so both that bet
        // and others are played in that state.
        const double bet = g.account().pending > 0 && rng() % 2 ? g.account().buy_bet : bets[rng() % 5];
        Game::Spun s = g.Spin(bet);
        totals.spins++;
        // The error is tested first, so the images are read only from a reply without one.
        if (s.ret.err().empty() && s.images["si"][0]["wonFreeSpins"].get<bool>()) totals.awards++;
      } else if (roll < 88) {
        g.Buy(bets[rng() % 5], 1 + rng() % 2);
        totals.purchases++;
      } else if (roll < 94) {
        g.Info();
      } else if (roll < 97) {
        client.Post("/korvu/slot/heart", "", g.player().Headers());
      } else {
        // A stale token: refused and logged as a warning, which feeds the log sinks.
        auto h = g.player().Headers();
        h[2].second = "stale";
        client.Post("/korvu/slot/heart", "", h);
        totals.refused_tokens++;
      }
      // Reached only when nothing threw, so failed requests are counted apart and not in this
      // total.
      totals.requests++;
    } catch (const std::exception& e) {
      totals.failures++;
      std::lock_guard<std::mutex> lock(out_mu);
      problems += std::string("request failed: ") + e.what() + "\n";
    }
  }
  for (Game& g : games) {
    try {
      g.Check();
    } catch (const std::exception& e) {
      totals.failures++;
    }
    // Taken after the check, so that no thread waits on another's check.
    std::lock_guard<std::mutex> lock(out_mu);
    problems += g.problems();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  Totals totals;
  std::mutex mu;
  std::string problems;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    // The index is captured by value because the loop changes it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] { Play(o, t, totals, mu, problems, deadline); });
  }
  for (auto& th : threads) th.join();
  // Includes the sign-ins and the final checks, so it can exceed the requested seconds.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "soak: %d players, %.0f s, %ld requests (%.0f/s), %ld spins, %ld purchases, %ld free games "
      "awarded, %ld stale-token heartbeats, %ld failed requests\n",
      (o.players / o.threads) * o.threads, took, totals.requests.load(), totals.requests.load() / took,
      totals.spins.load(), totals.purchases.load(), totals.awards.load(), totals.refused_tokens.load(),
      totals.failures.load());
  if (!problems.empty()) {
    std::printf("problems:\n%s", problems.c_str());
    return 1;
  }
  std::printf("every account balances: credit = 100000 - costs + wins\n");
  return totals.failures.load() == 0 ? 0 : 1;
}
