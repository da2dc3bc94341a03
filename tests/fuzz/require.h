// What a fuzz target checks of every input: a condition that does not hold names itself and the
// target's line on stderr and traps, which libFuzzer reports with the input that did it.
#pragma once

#include <cstdio>

#define REQUIRE(condition)                                                                    \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition);      \
      __builtin_trap();                                                                       \
    }                                                                                         \
  } while (0)
