/*
 * Passes the command line to korvu::app::Main, whose result becomes the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return korvu::app::Main(argc, argv); }
