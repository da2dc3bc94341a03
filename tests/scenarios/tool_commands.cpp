// mqtool's commands against the driver in a test machine: the same command code that mqtool.exe
// runs on Windows, over the test kernel's application side, with the default loopback device
// plugged in and started. Each case runs its commands in a new machine, checks the last one's
// exit code and lines, and the machine's leak checks at its teardown.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/io/application.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/default_device.h"
#include "platform/usb/hub_port.h"
#include "platform/usb/usb_bus.h"
#include "tools/mqtool/commands.h"
#include "tools/mqtool/machine_access.h"
#include "tools/mqtool/status_text.h"

namespace {

using testing::HasSubstr;
using tk::usb::Speed;

enum class Plugged { Yes, No };

// One row of the table below, filled by position: a row that sets plugged must give speed too, as
// the one without a device does with Speed::High.
struct Case {
  const char* what;
  // Each inner list is one command line split into words. The commands share a machine, so an
  // earlier one can leave data in the device for the last.
  std::vector<std::vector<std::string>> commands;
  // In the table, 0 is a command that did its job, 1 one that failed and 2 arguments that mqtool
  // does not accept.
  int exitCode;
  // Texts that the last command's output must contain, in no checked order; one entry may span
  // several lines.
  std::vector<std::string> lines;
  Speed speed = Speed::High;
  Plugged plugged = Plugged::Yes;
};

// Runs the commands one after another in one machine and returns the last one's result.
mqtool::CommandResult RunInMachine(const Case& c) {
  tk::Machine machine({.seed = 1, .trace = false});
  mqtool::CommandResult last;
  tk::RunResult run = machine.Run([&] {
    // Stays null when nothing is plugged in, which also skips the unplug below.
    tk::usb::HubPort* port = nullptr;
    if (c.plugged == Plugged::Yes) {
      tk::usb::DefaultDevice model =
          tk::usb::MakeDefaultDevice(tk::usb::RemoteWakeup::NotDeclared, c.speed);
      // The device is moved out of the model here, so later steps reach it through the port.
      port = &machine.Component<tk::usb::UsbBus>().Plug(std::move(model.device),
                                                          TK_DRIVER_IMAGE);
      tk::PnpManager& pnp = machine.Component<tk::PnpManager>();
      DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
      // A failed ASSERT returns from the lambda alone: the commands and the unplug are skipped,
      // last stays as constructed, and the checks after Run still execute.
      ASSERT_EQ(pnp.QueryCapabilities(*port->Node(), capabilities), STATUS_SUCCESS);
      ASSERT_EQ(pnp.Start(*port->Node()), STATUS_SUCCESS);
    }
    {
      // The inner block ends the access and then the application before the device is unplugged.
      // The access is built on the application, so it is declared second and destroyed first.
      tk::Application application(machine);
      mqtool::MachineAccess access(application);
      // Each result replaces the one before, so an earlier command that fails shows only through
      // what the last one reports.
      for (const std::vector<std::string>& command : c.commands)
        last = mqtool::RunCommand(access, command);
    }
    if (port) {
      port->Unplug();
      // The run ends only once the PnP manager has nothing left to do after the unplug.
      machine.Component<tk::PnpManager>().WaitUntilIdle();
    }
  });
  // EXPECT lets the teardown and its check go ahead after a run that did not complete; ASSERT
  // would not compile in a function that returns a value.
  EXPECT_TRUE(run.Completed()) << c.what << "\n" << run.Describe();
  tk::RunResult teardown = machine.TearDown();
  EXPECT_TRUE(teardown.Completed()) << c.what << "\n" << teardown.Describe();
  return last;
}

TEST(ToolCommands, EachCommandDoesItsJobOrSaysWhatFailedAndWhy) {
  // The numbers follow from USB's rules. At high speed, interval 4 means 2^(4-1) = 8 microframes
  // of 125 microseconds, so 1 ms; at full speed, interval 1 is one frame, also 1 ms. After a write
  // of 1024, a loopback of 512 reads the first half of the older data, so its bytes differ. After
  // a write of 100, the read stops at 100 of 512, because a packet shorter than the pipe's 512
  // ends the transfer.
  const Case cases[] = {
      {"list shows the device's interface path",
       {{"list"}},
       0,
       {"1 Morvalquentis device:\n  0  \\\\?\\USB#VID_7A3C&PID_0101#"}},
      {"config decodes the descriptor, the speed told by the packet sizes",
       {{"config"}},
       0,
       {"configuration descriptor, 39 bytes (high-speed device, from its packet sizes):\n",
        "\n      endpoint 0x81 (1 IN): bulk, max packet 512\n",
        "\n      endpoint 0x83 (3 IN): interrupt, max packet 16, interval 4 (1 ms)\n"}},
      {"config of a full-speed device counts the interval in frames",
       {{"config"}},
       0,
       {"(full-speed device, from its packet sizes)",
        "\n      endpoint 0x81 (1 IN): bulk, max packet 64\n",
        "\n      endpoint 0x83 (3 IN): interrupt, max packet 16, interval 1 (1 ms)\n"},
       Speed::Full},
      {"loopback moves the largest request through and checks it",
       {{"loopback"}},
       0,
       {"wrote 65536 bytes to \\PIPE01, read 65536 from \\PIPE00: the data came back as "
        "written\n"}},
      {"loopback of one byte past a stage, at full speed",
       {{"loopback", "8193"}},
       0,
       {"wrote 8193 bytes to \\PIPE01, read 8193 from \\PIPE00: the data came back as written"},
       Speed::Full},
      {"a loopback above the largest request is refused, and said so",
       {{"loopback", "65537"}},
       1,
       {"writing 65537 bytes to \\PIPE01 failed: STATUS_INVALID_PARAMETER (0xC000000D): "}},
      // Data left in the device by an earlier write comes back first: the check must see it.
      {"a loopback that reads other data says where it differs",
       {{"write", "1", "1024"}, {"loopback", "512"}},
       1,
       {"wrote 512 bytes to \\PIPE01, read 512 from \\PIPE00: byte 0 differs (wrote 0x"}},
      {"a loopback that reads less says so",
       {{"write", "1", "100"}, {"loopback", "512"}},
       1,
       {"wrote 512 bytes to \\PIPE01, read 100 from \\PIPE00: fewer than were written\n"}},
      {"what one write puts in, one read gets back",
       {{"write", "1", "20"}, {"read", "0", "20"}},
       0,
       {"read 20 of 20 bytes from \\PIPE00: ", " ...\n"}},
      {"a write to the interrupt IN pipe fails in the driver or the bus, and says how",
       {{"write", "2", "4"}},
       1,
       {"writing 4 bytes to \\PIPE02 failed: "}},
      {"reset-pipe resets a pipe",
       {{"reset-pipe", "0"}},
       0,
       {"pipe 0 (\\PIPE00) reset\n"}},
      {"a pipe the interface does not have cannot be opened",
       {{"reset-pipe", "3"}},
       1,
       {"opening pipe 3 (\\PIPE03) failed: STATUS_INVALID_PARAMETER (0xC000000D): the driver "
        "refused the request: a pipe name without the number of one of the device's pipes"}},
      {"reset-port resets the device's port", {{"reset-port"}}, 0, {"the device's port was reset\n"}},
      {"a device number past the list",
       {{"--device", "1", "config"}},
       1,
       {"there is no device 1: 1 present (see mqtool list)\n"}},
      {"no device plugged in", {{"list"}}, 1, {"no Morvalquentis device is present\n"},
       Speed::High, Plugged::No},
      {"a byte count that is no number", {{"loopback", "many"}}, 2,
       {"mqtool: loopback takes a byte count\n", "usage: mqtool"}},
      {"an unknown command", {{"format", "c:"}}, 2, {"mqtool: unknown command or wrong arguments"}},
  };
  for (const Case& c : cases) {
    // A new machine for each row keeps data left in one device from reaching the next row's
    // commands.
    mqtool::CommandResult result = RunInMachine(c);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\n" << result.output;
    for (const std::string& line : c.lines)
      EXPECT_THAT(result.output, HasSubstr(line)) << c.what;
  }
}

// A failure reads the same whether the system hands the tool the driver's status (as the test
// kernel does) or the error Windows makes of it.
TEST(ToolCommands, AFailureSaysWhatTheDriversStatusMeans) {
  // The first number of an outcome is a driver status, the second a Windows error; each row sets
  // one and leaves the other 0. 0xC0000184 and error 22 must end in the same explanation. The last
  // two rows have codes without a name, which must still show their number. The cast is needed
  // because 0xC0000184 does not fit a signed 32-bit integer and braces refuse to narrow it.
  const struct {
    mqtool::Outcome outcome;
    const char* text;
  } cases[] = {
      {{static_cast<std::int32_t>(0xC0000184), 0, 0},
       "STATUS_INVALID_DEVICE_STATE (0xC0000184): the device is not working"},
      {{0, 22, 0},
       "Windows error 22 (ERROR_BAD_COMMAND, from STATUS_INVALID_DEVICE_STATE): the device is "
       "not working"},
      {{0, 1167, 0},
       "Windows error 1167 (ERROR_DEVICE_NOT_CONNECTED, from STATUS_DEVICE_NOT_CONNECTED): the "
       "device was unplugged"},
      {{0, 995, 0}, "(ERROR_OPERATION_ABORTED, from STATUS_CANCELLED): the request was cancelled"},
      {{static_cast<std::int32_t>(0xC0000023), 0, 0},
       "STATUS_BUFFER_TOO_SMALL (0xC0000023): the buffer is smaller than the device's "
       "configuration descriptor"},
      {{static_cast<std::int32_t>(0xC0000999), 0, 0}, "status 0xC0000999"},
      {{0, 4242, 0}, "Windows error 4242"},
  };
  // Only a part of the text is compared, so a row may leave out the start, as the one for error
  // 995 does.
  for (const auto& c : cases)
    EXPECT_THAT(mqtool::DescribeFailure(c.outcome), HasSubstr(c.text));
}

} // namespace
