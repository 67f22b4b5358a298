#pragma once

namespace korvu::app {

// The process: reads the configuration, loads the game, starts the logger and the random
// streams, builds the router and serves until serving fails. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace korvu::app
