/*
 * Turns the runner's arguments into a CommandLine, or into one whose error says why they were
 * refused. ParseCommandLine scans with getopt_long over kOptions, settles the options without a
 * value itself and hands a value to Apply, which picks the parser by the option's code. The
 * parsers answer nullopt for a word they do not take, and the first refusal ends the scan. What
 * was applied before it stays in the result, so a caller has to look at error before the rest.
 * getopt_long keeps its place in globals, so two calls must not overlap.
 */
#include "tools/session_options.h"

#include <getopt.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace tk::session {
namespace {

// The match is exact and minds case: "XP" is refused. KernelArgument in session_report.cpp writes
// the same four words into the replay command, so a kernel added here needs its word there too.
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

// SpeedArgument in session_report.cpp is the way back from the value to the word; the two have to
// agree or a replay command is refused.
std::optional<usb::Speed> ParseSpeed(std::string_view text) {
  if (text == "full")
    return usb::Speed::Full;
  if (text == "high")
    return usb::Speed::High;
  return std::nullopt;
}

// The device model plugged in: the default loopback device, or its variant that declares
// remote wakeup and wakes the system from its sleep.
std::optional<usb::RemoteWakeup> ParseDevice(std::string_view text) {
  if (text == "default")
    return usb::RemoteWakeup::NotDeclared;
  if (text == "wake")
    return usb::RemoteWakeup::Declared;
  return std::nullopt;
}

// Reads the whole text as a decimal number of 64 bits. Blanks, a sign and a 0x prefix are refused,
// since from_chars skips nothing and takes no minus for an unsigned type. --jobs uses it as well
// and adds its own range.
std::optional<std::uint64_t> ParseSeed(std::string_view text) {
  std::uint64_t seed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  // Both tests are needed. For "12x" from_chars succeeds and stops at the x, so only the end
  // pointer tells; for 18446744073709551616 it reads every digit, so only the error tells of the
  // overflow.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return seed;
}

// More threads than this for --jobs is a typing error rather than a machine.
constexpr std::uint64_t kMaxThreads = 256;

// The options that take a value; getopt_long hands back these codes for them.
enum Option : int {
  // The codes start at 1 because 0 stands for no known option when getopt_long refuses a long
  // name, and they stay far below the characters 'h', ':' and '?', which the same switch tells
  // apart.
  kSeed = 1, kKernel, kSpeed, kDevice, kTrace, kPcap, kReport, kTimeline, kSeeds, kJobs, kFault,
  kSuspend
};

// With a null flag pointer getopt_long returns the entry's code itself. The optional argument of
// --trace is taken only in the form --trace=usb: in "--trace usb" the second word is no option,
// which ends the scan and is refused. The entry of nulls ends the table.
const option kOptions[] = {
    {"seed", required_argument, nullptr, kSeed},  {"kernel", required_argument, nullptr, kKernel},
    {"speed", required_argument, nullptr, kSpeed}, {"device", required_argument, nullptr, kDevice},
    {"trace", optional_argument, nullptr, kTrace}, {"pcap", required_argument, nullptr, kPcap},
    {"report", required_argument, nullptr, kReport},
    {"timeline", required_argument, nullptr, kTimeline},
    {"seeds", required_argument, nullptr, kSeeds},  {"jobs", required_argument, nullptr, kJobs},
    {"fault", required_argument, nullptr, kFault},
    {"suspend", no_argument, nullptr, kSuspend},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Applies one option with its value; false when the value is not one it takes.
bool Apply(CommandLine& line, int code, std::string_view value) {
  // A seed that does not parse leaves the setting as it was; the kernel, speed, device, topics and
  // threads below are handled the same way.
  if (code == kSeed) {
    std::optional<std::uint64_t> seed = ParseSeed(value);
    if (seed)
      line.options.seed = *seed;
    return seed.has_value();
  }
  if (code == kPcap || code == kReport || code == kTimeline) {
    std::string& file = code == kPcap     ? line.options.pcap
                        : code == kReport ? line.options.report
                                          : line.options.timeline;
    file = value;
    // An empty name, as in --pcap=, is refused because an empty string in the options stands for
    // no file asked for; ParseCommandLine tests it that way when --seeds is given.
    return !value.empty();
  }
  if (code == kSeeds) {
    // Stored as it comes: a refused range leaves seeds without a value, and the false returned
    // makes the caller stop with an error.
    line.seeds = ParseSeedRange(value);
    return line.seeds.has_value();
  }
  if (code == kJobs) {
    std::optional<std::uint64_t> threads = ParseSeed(value);
    // The range is checked on the 64-bit value, before the cast. Where unsigned has 32 bits,
    // 4294967297 would otherwise narrow to 1 and pass for a single thread.
    if (threads && *threads >= 1 && *threads <= kMaxThreads)
      line.threads = static_cast<unsigned>(*threads);
    return threads && *threads >= 1 && *threads <= kMaxThreads;
  }
  if (code == kFault) {
    std::optional<PlantedFault> fault = ParseFault(value);
    // Faults add up in the order given, while for the other options that take a value a later one
    // replaces an earlier one.
    if (fault)
      line.options.faults.push_back(*fault);
    return fault.has_value();
  }
  // Reached only when --trace came with a value. The caller has already switched the trace on, and
  // a bare --trace leaves the topics at their default.
  if (code == kTrace) {
    std::optional<TraceTopics> topics = ParseTraceTopics(value);
    if (topics)
      line.options.traceTopics = *topics;
    return topics.has_value();
  }
  if (code == kKernel) {
    std::optional<KernelLevel> kernel = ParseKernel(value);
    if (kernel)
      line.options.kernel = *kernel;
    return kernel.has_value();
  }
  if (code == kDevice) {
    std::optional<usb::RemoteWakeup> device = ParseDevice(value);
    if (device)
      line.options.remoteWakeup = *device;
    return device.has_value();
  }
  // What is left is kSpeed, since the caller settles --suspend and --help itself. A new option
  // with a value needs its own branch above, or its value would be read here as a speed.
  std::optional<usb::Speed> speed = ParseSpeed(value);
  if (speed)
    line.options.speed = *speed;
  return speed.has_value();
}

// Gives the full name even when the user typed an abbreviation, and an empty string for a code the
// table lacks, which Refusal uses as its test. The check for a null name matters for code 0, which
// the closing entry carries.
std::string OptionName(int code) {
  for (const option& entry : kOptions)
    if (entry.val == code && entry.name != nullptr)
      return std::string("--") + entry.name;
  return {};
}

// What getopt_long refused: an option given a value it takes none of, or one it does not know
// (`shortOption` is the letter of an unknown short one).
std::string Refusal(std::string_view argument, int shortOption) {
  const bool isLong = argument.starts_with("--");
  // For --suspend=1 getopt_long reports the code of --suspend, which has a name, so the value was
  // at fault. For --bogus it reports 0, which has none, and the argument itself is quoted as
  // unknown.
  if (isLong && !OptionName(shortOption).empty())
    return OptionName(shortOption) + " takes no value";
  if (isLong || shortOption == 0)
    return "unknown option " + std::string(argument);
  return std::string("unknown option -") + static_cast<char>(shortOption);
}

} // namespace

// The arguments come without the program name. Only the array of pointers is copied: the strings
// stay the caller's, and the casts serve getopt_long's signature, which asks for char* though it
// does not write to the text.
CommandLine ParseCommandLine(std::span<const char* const> arguments) {
  CommandLine line;
  // getopt_long reads from the second entry on: a program name first, and a copy of the
  // arguments of its own.
  std::vector<char*> argv{const_cast<char*>("session")};
  for (const char* argument : arguments)
    argv.push_back(const_cast<char*>(argument));
  // The array ends in a null pointer as main's does, and argc leaves it out: two arguments make
  // four entries and an argc of 3.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  // A fresh scan whose errors are ours to word: '+' stops at the first argument that is no
  // option, ':' tells a missing value from an unknown option.
  optind = 0;
  opterr = 0;
  for (int code; (code = getopt_long(argc, argv.data(), "+:h", kOptions, nullptr)) != -1;) {
    switch (code) {
    case 'h':
      // The scan goes on after --help, so "--help --bogus" returns with both help and error set.
      line.help = true;
      break;
    case kTrace:
      line.options.trace = true;
      // --trace alone prints every line; --trace=pnp,usb those of the topics named.
      if (optarg != nullptr && !Apply(line, code, optarg)) {
        line.error = "bad value for --trace: " + std::string(optarg);
        return line;
      }
      break;
    case kSuspend:
      line.options.selectiveSuspend = true;
      break;
    case ':':
      // For a missing value getopt_long leaves the option's code in optopt, so a closing --seed
      // reads "--seed needs a value".
      line.error = OptionName(optopt) + " needs a value";
      return line;
    case '?':
      line.error = Refusal(argv[optind - 1], optopt);
      return line;
    default:
      // optarg is not null here: the codes that reach this branch belong to options whose argument
      // is required.
      if (!Apply(line, code, optarg)) {
        line.error = "bad value for " + OptionName(code) + ": " + optarg;
        return line;
      }
    }
  }
  // These checks wait for the end of the scan, so --jobs may come before --seeds. Only the first
  // that applies is reported. The thread count is compared with its default, so --jobs 1 without
  // --seeds passes. The file names and the trace are refused with --seeds because one file or one
  // trace cannot stand for many runs.
  if (optind < argc)
    line.error = "unknown option " + std::string(argv[optind]);
  else if (!line.seeds && line.threads != 1)
    line.error = "--jobs goes with --seeds";
  else if (line.seeds && (line.options.trace || !line.options.pcap.empty() ||
                          !line.options.report.empty() || !line.options.timeline.empty()))
    line.error = "--seeds runs many sessions: --trace, --pcap, --report and --timeline are each one run's";
  return line;
}

// The topic names are joined in from TraceTopicNames at run time. The words for --kernel, --speed
// and --device are written out by hand, so a change in the parsers above has to be carried over
// here.
std::string Usage() {
  return "usage: session [--seed N] [--kernel 98|me|2000|xp] [--speed full|high]\n"
         "               [--device default|wake] [--trace[=TOPIC,...]] [--pcap FILE]\n"
         "               [--report FILE] [--timeline FILE] [--fault FAULT]...\n"
         "               [--seeds A-B [--jobs N]] [--suspend]\n"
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
         "  --device D    default: the loopback device; wake: the same device declaring remote\n"
         "                wakeup, whose wake signal ends the sleep (default default)\n"
         "  --trace       print the kernel's trace of the run after the summary; --trace=usb,pnp\n"
         "                only the lines of the topics named: " + TraceTopicNames() + "\n"
         "  --pcap FILE   write every USB transfer of the run to FILE as a pcap capture\n"
         "                (USBPcap link type 249) that Wireshark and tshark decode as USB\n"
         "  --report FILE write the run's report to FILE as one HTML page that opens from the\n"
         "                file in a browser: the timeline, the steps, the descriptors and, for a\n"
         "                run that failed, the trace before the failure\n"
         "  --timeline FILE\n"
         "                write the run's timeline to FILE as trace-event JSON, which Perfetto\n"
         "                (ui.perfetto.dev) and chrome://tracing open: a track per context,\n"
         "                each request from its dispatch to its completion, the bus frames,\n"
         "                the power states and the driver's I/O count\n"
         "  --fault F     plant a fault (repeatable): stall:in[@N], stall:out[@N] (the N-th\n"
         "                bulk transfer stalls), short:BYTES[@N] (the N-th bulk IN transfer\n"
         "                ends short), unplug@TIMEms (the device leaves at that virtual time),\n"
         "                fail:SITE@N (the N-th request at SITE fails), fail:SITE:FUNCTION\n"
         "                (every one the driver's FUNCTION makes); SITE is pool, irp, mdl,\n"
         "                ioctl, power or workitem\n"
         "  --seeds A-B   a session for each seed from A to B: a line for each that failed,\n"
         "                with the command that replays it, then the count\n"
         "  --jobs N      run --seeds on N threads (default 1); the text is the same\n"
         "  --suspend     set the driver's MorvalquentisEnable before the device is plugged in;\n"
         "                after the sleep every handle is closed, the device goes idle and the\n"
         "                hub suspends it, then a create (for the wake device: its own wake\n"
         "                signal) brings it back to D0 (Windows XP only)\n"
         "\n"
         "Exit status: 0 when every step went as expected and nothing leaked, 1 otherwise,\n"
         "2 for a command line it does not take.\n";
}

} // namespace tk::session
