#include "tests/scenarios/support/failure_report.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tk::test {

std::string WriteFailureReport(tk::session::SessionOptions options, std::string_view name) {
  const std::filesystem::path folder = std::filesystem::path(TK_BINARY_DIR) / "failed_sessions";
  std::filesystem::create_directories(folder);
  const std::filesystem::path page =
      folder / (std::string(name) + "-seed-" + std::to_string(options.seed) + ".html");
  // A sweep runs the same test in several processes at once, and a test on a fixed seed writes
  // the same page in each: every process writes its own copy and then moves it into place, so a
  // reader meets a whole page, never one that another process is still writing.
  std::filesystem::path copy = page;
  copy += "." + std::to_string(getpid()) + ".part";
  options.report = copy.string();
  tk::session::RunSession(options);
  std::error_code moved;
  std::filesystem::rename(copy, page, moved);
  return moved ? copy.string() : page.string();
}

} // namespace tk::test
