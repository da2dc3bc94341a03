#include "tools/session_options.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace tk::session {
namespace {

std::optional<KernelLevel> ParseKernel(std::string_view text) {
  if (text == "98")
    return KernelLevel::Windows98;
  if (text == "me")
    return KernelLevel::WindowsMe;
  if (text == "2000")
    return KernelLevel::Windows2000;
  if (text == "xp")
    return KernelLevel::WindowsXp;
  return std::nullopt;
}

std::optional<usb::Speed> ParseSpeed(std::string_view text) {
  if (text == "full")
    return usb::Speed::Full;
  if (text == "high")
    return usb::Speed::High;
  return std::nullopt;
}

std::optional<std::uint64_t> ParseSeed(std::string_view text) {
  std::uint64_t seed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return seed;
}

// Applies one option with its value; false when the value is not one it takes.
bool Apply(CommandLine& line, std::string_view name, std::string_view value) {
  if (name == "--seed") {
    std::optional<std::uint64_t> seed = ParseSeed(value);
    if (seed)
      line.options.seed = *seed;
    return seed.has_value();
  }
  if (name == "--kernel") {
    std::optional<KernelLevel> kernel = ParseKernel(value);
    if (kernel)
      line.options.kernel = *kernel;
    return kernel.has_value();
  }
  std::optional<usb::Speed> speed = ParseSpeed(value);
  if (speed)
    line.options.speed = *speed;
  return speed.has_value();
}

bool TakesValue(std::string_view name) {
  return name == "--seed" || name == "--kernel" || name == "--speed";
}

} // namespace

CommandLine ParseCommandLine(std::span<const char* const> arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    if (argument == "--trace") {
      line.options.trace = true;
      continue;
    }
    std::string_view name = argument.substr(0, argument.find('='));
    if (!TakesValue(name)) {
      line.error = "unknown option " + std::string(argument);
      return line;
    }
    std::string_view value;
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      line.error = std::string(name) + " needs a value";
      return line;
    }
    if (!Apply(line, name, value)) {
      line.error = "bad value for " + std::string(name) + ": " + std::string(value);
      return line;
    }
  }
  return line;
}

std::string Usage() {
  return "usage: session [--seed N] [--kernel 98|me|2000|xp] [--speed full|high] [--trace]\n"
         "\n"
         "Runs one whole session of the Morvalquentis driver in the test kernel: the default\n"
         "loopback device is plugged in, opened, read and written, reset and unplugged with a\n"
         "read in flight. Each line is one step: virtual time, the request, its status and the\n"
         "bytes moved; a step whose answer is not what the driver must give is marked DIFFERS.\n"
         "\n"
         "  --seed N      every choice of the run (interleavings, where requests complete, the\n"
         "                data) comes from N; the same seed prints the same text (default 1)\n"
         "  --kernel K    the kernel the machine poses as: 98, me, 2000 or xp (default xp)\n"
         "  --speed S     the device's speed: full or high (default high)\n"
         "  --trace       print the kernel's trace of the run after the summary\n"
         "\n"
         "Exit status: 0 when every step went as expected and nothing leaked, 1 otherwise,\n"
         "2 for a command line it does not take.\n";
}

} // namespace tk::session
