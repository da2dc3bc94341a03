// The session runner started as a user starts it, for the tests of its command line.
#pragma once

#include <string>

namespace tk::test {

struct RunnerAnswer {
  int status = -1;
  // What it wrote on either stream.
  std::string output;
};

RunnerAnswer StartRunner(const std::string& arguments);

} // namespace tk::test
