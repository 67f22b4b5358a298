# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("proto")
subdirs("src/util")
subdirs("src/log")
subdirs("src/conf")
subdirs("src/player")
subdirs("src/engine")
subdirs("src/game")
subdirs("src/http")
subdirs("src/app")
subdirs("tools")
subdirs("tests")
subdirs("bench")
