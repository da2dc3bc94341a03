// One fresh machine per input, as every target runs its inputs: `body` runs on the machine's
// first thread, then the machine is torn down; a run or a teardown that does not complete (a bug
// check, a deadlock, a leak) prints its report and traps, which libFuzzer reports with the
// input. The machines of a target share the program's driver images, so the image stays mapped
// from the first input on: libFuzzer keeps reading the coverage counters of every module it has
// seen, the driver's among them.
#pragma once

#include <cstdio>
#include <functional>
#include <utility>

#include "platform/machine/machine.h"
#include "tests/fuzz/require.h"
#include "tests/support/program_images.h"

namespace fuzz {

inline void RunOnFreshMachine(tk::MachineConfig config, const std::function<void(tk::Machine&)>& body) {
  config.trace = false;
  config.images = &support::ProgramImages();
  tk::Machine machine(config);
  for (const tk::RunResult& result : {machine.Run([&] { body(machine); }), machine.TearDown()}) {
    if (!result.Completed())
      std::fprintf(stderr, "%s\n", result.Describe().c_str());
    REQUIRE(result.Completed());
  }
}

} // namespace fuzz
