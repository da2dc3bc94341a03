/*
 * Runs one mqtool command against a device and returns an exit code with the text to print.
 * RunCommand makes a Command for the call; its Run parses the words and calls the method for the
 * command, which reaches the device through DeviceAccess only. Lines gather in one output string,
 * and opened handles stay open until the Command is destroyed. The code is 0 when the command
 * succeeded, 1 when it failed and 2 when the arguments were wrong.
 */
#include "tools/mqtool/commands.h"

#include <cstdlib>
#include <optional>
#include <span>

#include "public.h"
#include "tools/descriptors/descriptor_print.h"
#include "tools/mqtool/status_text.h"
#include "tools/text/format.h"

namespace mqtool {
namespace {

constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kEndpointIn = 0x80;
// The largest configuration descriptor set there can be: wTotalLength is 16 bits.
constexpr std::uint32_t kDescriptorBuffer = 0xFFFF;
// A read shows this many of its bytes.
constexpr std::size_t kShownBytes = 16;

// An endpoint of the first interface: pipe n is its n-th endpoint.
struct Pipe {
  std::uint8_t address;
  std::uint8_t type;
  // The low 11 bits of wMaxPacketSize; the transactions per microframe are cut off.
  unsigned maxPacket;
};

using text::Format;

// Decimal digits only. At most nine of them, so the largest value, 999999999, fits in 32 bits and
// strtoul cannot overflow.
std::optional<std::uint32_t> Number(const std::string& text) {
  if (text.empty() || text.size() > 9)
    return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul itself would take leading blanks and a sign and stop at the first other character;
  // these tests refuse "-1", " 5" and "12x".
  if (*end != 0 || text[0] < '0' || text[0] > '9')
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string PipeName(std::uint32_t pipe) { return Format(PIPE_NAME_FORMAT, pipe); }

// The endpoints of the first interface's first setting, in their order.
std::vector<Pipe> PipesOf(std::span<const std::uint8_t> bytes) {
  std::vector<Pipe> pipes;
  bool inFirst = false;
  bool seenInterface = false;
  for (std::size_t offset = 0; offset + 2 <= bytes.size();) {
    const std::size_t length = bytes[offset];
    // A length that is too small or runs past the end stops the walk; the pipes found so far are
    // kept.
    if (length < 2 || offset + length > bytes.size())
      break;
    const std::uint8_t* d = bytes.data() + offset;
    if (d[1] == kInterfaceType && length >= 9) {
      // True only for the first interface descriptor met, if it is alternate setting 0. Any later
      // one, be it another setting or another interface, turns it off, so its endpoints are not
      // counted.
      inFirst = !seenInterface && d[3] == 0;
      seenInterface = true;
    } else if (d[1] == kEndpointType && length >= 7 && inFirst) {
      pipes.push_back({d[2], static_cast<std::uint8_t>(d[3] & 3), (d[4] | d[5] << 8) & 0x7FFu});
    }
    offset += length;
  }
  return pipes;
}

// The application cannot ask the bus for the device's speed; its packet sizes tell it: only a
// high-speed device has bulk endpoints of 512 bytes or periodic ones above 64.
descriptors::Speed SpeedOf(const std::vector<Pipe>& pipes) {
  for (const Pipe& pipe : pipes) {
    if (pipe.maxPacket > 64)
      return descriptors::Speed::High;
  }
  // Also the answer when there are no pipes at all.
  return descriptors::Speed::Full;
}

// Bytes that no short, shifted or repeated transfer reproduces by chance.
std::vector<std::uint8_t> Pattern(std::uint32_t length) {
  std::vector<std::uint8_t> bytes(length);
  // The start depends on the length alone, so the same length always gives the same bytes and a
  // failing run can be repeated.
  std::uint32_t state = 0x2545F491u ^ length;
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// Serves a single run: output and handles only accumulate, and nothing resets them.
class Command {
public:
  explicit Command(DeviceAccess& access) : access_(access) {}
  // Closing here covers every early return, so the command methods need not close anything.
  ~Command() {
    for (Handle handle : open_)
      access_.Close(handle);
  }

  // Takes out --device first, wherever it stands, then matches the command name together with its
  // number of arguments. A known name with the wrong count, such as "write 0", thus ends at the
  // last line.
  CommandResult Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] != "--device") {
        words.push_back(arguments[i]);
        continue;
      }
      // The ++i consumes the number, so it does not become a word of the command. A missing or
      // malformed number gives nothing; if --device is repeated, the last one counts.
      std::optional<std::uint32_t> index =
          i + 1 < arguments.size() ? Number(arguments[++i]) : std::nullopt;
      if (!index)
        return Wrong("--device takes the number of a device in the list");
      device_ = *index;
    }
    if (words.empty())
      return Wrong("no command");
    const std::string& name = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (name == "list" && rest.empty())
      return Finish(List());
    if (name == "config" && rest.empty())
      return Finish(Config());
    if (name == "loopback" && rest.size() <= 1) {
      std::optional<std::uint32_t> bytes = rest.empty() ? MAX_TRANSFER_TOTAL : Number(rest[0]);
      return bytes ? Finish(Loopback(*bytes)) : Wrong("loopback takes a byte count");
    }
    if ((name == "write" || name == "read") && rest.size() == 2) {
      std::optional<std::uint32_t> pipe = Number(rest[0]);
      std::optional<std::uint32_t> bytes = Number(rest[1]);
      if (!pipe || !bytes)
        return Wrong(name + " takes a pipe number and a byte count");
      return Finish(name == "write" ? Write(*pipe, *bytes) : Read(*pipe, *bytes));
    }
    if (name == "reset-pipe" && rest.size() == 1) {
      std::optional<std::uint32_t> pipe = Number(rest[0]);
      return pipe ? Finish(ResetPipe(*pipe)) : Wrong("reset-pipe takes a pipe number");
    }
    if (name == "reset-port" && rest.empty())
      return Finish(ResetPort());
    return Wrong("unknown command or wrong arguments: " + name);
  }

private:
  void Say(const std::string& line) { output_ += line + "\n"; }

  // The output goes back on failure as well, since it holds the reason.
  CommandResult Finish(bool done) { return {done ? 0 : 1, output_}; }

  // Replaces the gathered output by the complaint and the usage text.
  CommandResult Wrong(const std::string& why) { return {2, "mqtool: " + why + "\n\n" + Usage()}; }

  // Says what failed and why; true when the step succeeded.
  bool Check(const std::string& step, const Outcome& outcome) {
    if (outcome.Succeeded())
      return true;
    Say(step + " failed: " + DescribeFailure(outcome));
    return false;
  }

  // The numbers printed are positions in the list, the same that --device takes.
  bool List() {
    std::vector<std::string> paths = access_.Interfaces();
    if (paths.empty()) {
      Say("no Morvalquentis device is present");
      return false;
    }
    Say(Format("%zu Morvalquentis device%s:", paths.size(), paths.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < paths.size(); ++i)
      Say(Format("  %zu  ", i) + paths[i]);
    return true;
  }

  // The chosen device's interface path.
  std::optional<std::string> Device() {
    // The list is fetched anew for each command, so a number picks whatever device holds that
    // position now.
    std::vector<std::string> paths = access_.Interfaces();
    if (paths.empty()) {
      Say("no Morvalquentis device is present");
      return std::nullopt;
    }
    if (device_ >= paths.size()) {
      Say(Format("there is no device %u: %zu present (see mqtool list)", device_, paths.size()));
      return std::nullopt;
    }
    return paths[device_];
  }

  // Only a handle whose open succeeded is recorded, so the destructor closes no invalid one.
  std::optional<Handle> Open(const std::string& path, const std::string& what) {
    Handle handle = 0;
    if (!Check("opening " + what, access_.Open(path, handle)))
      return std::nullopt;
    open_.push_back(handle);
    return handle;
  }

  // A pipe is opened by the device's path with the pipe's name appended. The number is not checked
  // here: a pipe that does not exist shows as a failed open.
  std::optional<Handle> OpenPipe(std::uint32_t pipe) {
    std::optional<std::string> device = Device();
    if (!device)
      return std::nullopt;
    return Open(*device + PipeName(pipe), Format("pipe %u (", pipe) + PipeName(pipe) + ")");
  }

  // The configuration descriptor set as the driver returns it.
  std::optional<std::vector<std::uint8_t>> Descriptor() {
    std::optional<std::string> device = Device();
    std::optional<Handle> handle = device ? Open(*device, "the device") : std::nullopt;
    if (!handle)
      return std::nullopt;
    // Large enough for any set, so one request does and no first call for the size is needed.
    std::vector<std::uint8_t> bytes(kDescriptorBuffer);
    Outcome got = access_.Control(*handle, IOCTL_GET_CONFIG_DESCRIPTOR, bytes.data(),
                                  static_cast<std::uint32_t>(bytes.size()));
    if (!Check("IOCTL_GET_CONFIG_DESCRIPTOR", got))
      return std::nullopt;
    // Cuts the buffer to the bytes returned; the zeros behind them would otherwise be parsed as a
    // bad descriptor.
    bytes.resize(got.bytes);
    return bytes;
  }

  bool Config() {
    std::optional<std::vector<std::uint8_t>> bytes = Descriptor();
    if (!bytes)
      return false;
    // The speed has to be known before decoding, because it decides what the polling intervals
    // mean.
    const descriptors::Speed speed = SpeedOf(PipesOf(*bytes));
    Say(Format("configuration descriptor, %zu bytes (%s-speed device, from its packet sizes):",
               bytes->size(), speed == descriptors::Speed::High ? "high" : "full"));
    for (const std::string& line : descriptors::DescribeConfiguration(*bytes, speed))
      Say("  " + line);
    return true;
  }

  bool Loopback(std::uint32_t length) {
    std::optional<std::vector<std::uint8_t>> bytes = Descriptor();
    if (!bytes)
      return false;
    std::optional<std::uint32_t> out, in;
    std::vector<Pipe> pipes = PipesOf(*bytes);
    // The index counts all endpoints, not just bulk ones: with interrupt IN, bulk OUT, bulk IN the
    // result is out 1 and in 2, the numbers that the pipe names use.
    for (std::uint32_t i = 0; i < pipes.size() && i < PIPE_INDEX_LIMIT; ++i) {
      if (pipes[i].type != kBulk)
        continue;
      std::optional<std::uint32_t>& slot = pipes[i].address & kEndpointIn ? in : out;
      // The first pipe of each direction is kept and later ones are passed over.
      if (!slot)
        slot = i;
    }
    if (!out || !in) {
      Say("the device has no bulk OUT and bulk IN pipe to loop data through");
      return false;
    }
    // Both pipes are opened before anything is written, so a reader that cannot be opened leaves
    // no data behind in the device.
    std::optional<Handle> writer = OpenPipe(*out);
    std::optional<Handle> reader = writer ? OpenPipe(*in) : std::nullopt;
    if (!reader)
      return false;
    const std::vector<std::uint8_t> written = Pattern(length);
    Outcome wrote = access_.Write(*writer, written.data(), length);
    if (!Check(Format("writing %u bytes to ", length) + PipeName(*out), wrote))
      return false;
    // A write can succeed and still move less; reading the full length back would then make no
    // sense.
    if (wrote.bytes != length) {
      Say(Format("writing %u bytes to ", length) + PipeName(*out) +
          Format(" moved only %u", wrote.bytes));
      return false;
    }
    std::vector<std::uint8_t> read(length);
    Outcome got = access_.Read(*reader, read.data(), length);
    if (!Check(Format("reading %u bytes from ", length) + PipeName(*in), got))
      return false;
    const std::string moved = Format("wrote %u bytes to ", length) + PipeName(*out) +
                              Format(", read %u from ", got.bytes) + PipeName(*in);
    // Tested before the comparison, so that the loop looks only at bytes that were received.
    if (got.bytes != length) {
      Say(moved + ": fewer than were written");
      return false;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
      // The first difference ends the run, and its index tells where the data went wrong.
      if (read[i] != written[i]) {
        Say(moved + Format(": byte %u differs (wrote 0x%02X, read 0x%02X)", i, written[i],
                           read[i]));
        return false;
      }
    }
    Say(moved + ": the data came back as written");
    return true;
  }

  // Unlike the loopback, a short write counts as done here; the line shows both numbers.
  bool Write(std::uint32_t pipe, std::uint32_t length) {
    std::optional<Handle> handle = OpenPipe(pipe);
    if (!handle)
      return false;
    const std::vector<std::uint8_t> bytes = Pattern(length);
    Outcome wrote = access_.Write(*handle, bytes.data(), length);
    if (!Check(Format("writing %u bytes to ", length) + PipeName(pipe), wrote))
      return false;
    Say(Format("wrote %u of %u bytes to ", wrote.bytes, length) + PipeName(pipe));
    return true;
  }

  // A short read, even of 0 bytes, is a success as well, and the dump then shows only what
  // arrived.
  bool Read(std::uint32_t pipe, std::uint32_t length) {
    std::optional<Handle> handle = OpenPipe(pipe);
    if (!handle)
      return false;
    std::vector<std::uint8_t> bytes(length);
    Outcome got = access_.Read(*handle, bytes.data(), length);
    if (!Check(Format("reading %u bytes from ", length) + PipeName(pipe), got))
      return false;
    std::string line = Format("read %u of %u bytes from ", got.bytes, length) + PipeName(pipe);
    if (got.bytes != 0)
      line += ":";
    for (std::size_t i = 0; i < got.bytes && i < kShownBytes; ++i)
      line += Format(" %02X", bytes[i]);
    if (got.bytes > kShownBytes)
      line += " ...";
    Say(line);
    return true;
  }

  bool ResetPipe(std::uint32_t pipe) {
    // The request goes to the pipe's own handle, which is how the driver learns which pipe is
    // meant.
    std::optional<Handle> handle = OpenPipe(pipe);
    if (!handle ||
        !Check("IOCTL_RESET_PIPE", access_.Control(*handle, IOCTL_RESET_PIPE, nullptr, 0)))
      return false;
    Say(Format("pipe %u (", pipe) + PipeName(pipe) + ") reset");
    return true;
  }

  // Sent on the device's handle, not a pipe's, as it concerns the whole device.
  bool ResetPort() {
    std::optional<std::string> device = Device();
    std::optional<Handle> handle = device ? Open(*device, "the device") : std::nullopt;
    if (!handle ||
        !Check("IOCTL_RESET_DEVICE", access_.Control(*handle, IOCTL_RESET_DEVICE, nullptr, 0)))
      return false;
    Say("the device's port was reset");
    return true;
  }

  // Not owned; it must outlive this object, whose destructor still calls it.
  DeviceAccess& access_;
  // An index into the interface list, checked against its size only when a command needs the
  // device.
  std::uint32_t device_ = 0;
  std::vector<Handle> open_;
  std::string output_;
};

} // namespace

CommandResult RunCommand(DeviceAccess& access, const std::vector<std::string>& arguments) {
  // The temporary Command dies at the end of this statement, so all handles are closed before the
  // caller sees the result.
  return Command(access).Run(arguments);
}

// The defaults are written out in this text, so a change to the loopback default or to the device
// number in the code has to be repeated here.
std::string Usage() {
  return "usage: mqtool [--device <n>] <command>\n"
         "  list                   the Morvalquentis devices present, numbered from 0\n"
         "  config                 the configuration descriptor, decoded\n"
         "  loopback [<bytes>]     write a pattern to the first bulk OUT pipe, read it back from\n"
         "                         the first bulk IN pipe and compare (65536 bytes by default)\n"
         "  write <pipe> <bytes>   write a pattern to a pipe\n"
         "  read <pipe> <bytes>    read from a pipe and show the first bytes\n"
         "  reset-pipe <pipe>      reset a pipe\n"
         "  reset-port             reset the device's port\n"
         "Pipes are numbered from 0 in the order of the first interface's endpoints, as\n"
         "config lists them; --device picks a device of the list (0 by default).\n";
}

} // namespace mqtool
