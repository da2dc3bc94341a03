#include "tests/scenarios/support/failure_report.h"

#include <filesystem>

namespace tk::test {

std::string WriteFailureReport(tk::session::SessionOptions options, std::string_view name) {
  const std::filesystem::path folder = std::filesystem::path(TK_BINARY_DIR) / "failed_sessions";
  std::filesystem::create_directories(folder);
  options.report =
      (folder / (std::string(name) + "-seed-" + std::to_string(options.seed) + ".html")).string();
  tk::session::RunSession(options);
  return options.report;
}

} // namespace tk::test
