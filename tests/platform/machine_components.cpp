// The machine's component registry: components attach without the machine knowing them, come
// and go in order, report their leaks at teardown and may own service contexts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ke/scheduler.h"
#include "platform/ke/services.h"
#include "platform/ke/wait_queue.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"
#include "tests/support/expect.h"

namespace {

// Where the components of a test write what happened to them; created first, so it goes last.
struct Journal : tk::MachineComponent {
  static constexpr const char* kComponentName = "journal";
  explicit Journal(tk::Machine&) {}
  void Note(std::string entry) {
    // Entries made while no sink is set are dropped, so a test sets the sink right after creating
    // the journal, before any component that writes to it.
    if (sink != nullptr)
      sink->push_back(std::move(entry));
  }
  // Not owned. Components write to it from their destructors, so the vector has to outlive the
  // machine; the tests declare it outside the machine's block.
  std::vector<std::string>* sink = nullptr;
};

class Recorder : public tk::MachineComponent {
public:
  // Asking for the journal here creates it if need be, before this component is complete. Since
  // components go in reverse order, the reference still holds when the destructor writes its last
  // note.
  Recorder(tk::Machine& machine, std::string name) : journal_(machine.Component<Journal>()), name_(std::move(name)) {
    journal_.Note(name_ + " created");
  }
  ~Recorder() override { journal_.Note(name_ + " destroyed"); }
  void CheckAtTeardown(tk::Verifier&) override { journal_.Note(name_ + " checked"); }

  int uses = 0;

private:
  Journal& journal_;
  std::string name_;
};

struct FirstComponent : Recorder {
  static constexpr const char* kComponentName = "first";
  explicit FirstComponent(tk::Machine& machine) : Recorder(machine, kComponentName) {}
};

struct SecondComponent : Recorder {
  static constexpr const char* kComponentName = "second";
  explicit SecondComponent(tk::Machine& machine) : Recorder(machine, kComponentName) {}
};

TEST(MachineComponents, AreCreatedOnFirstUseCheckedAndDestroyedInReverseOrder) {
  std::vector<std::string> journal;
  {
    tk::Machine machine;
    machine.Component<Journal>().sink = &journal;
    // Looking a component up does not create it; only Component does.
    EXPECT_EQ(machine.FindComponent<FirstComponent>(), nullptr);
    machine.Component<FirstComponent>().uses++;
    machine.Component<SecondComponent>().uses++;
    machine.Component<FirstComponent>().uses++;
    EXPECT_EQ(machine.FindComponent<FirstComponent>()->uses, 2);
    EXPECT_TRUE(tk::RanToCompletion(machine.TearDown()));
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"first created", "second created", "second checked", "first checked",
                                               "second destroyed", "first destroyed"}));
}

struct LeakyComponent : tk::MachineComponent {
  static constexpr const char* kComponentName = "leaky";
  explicit LeakyComponent(tk::Machine&) {}
  // BugCheck ends the check; the teardown turns it into its result, with the context named
  // "teardown".
  void CheckAtTeardown(tk::Verifier&) override {
    tk::BugCheck(0xC9, 0x21E, 0, 0, 0, "a device object was not deleted");
  }
};

TEST(MachineComponent, ALeakItReportsAtTeardownFailsTheTeardown) {
  tk::Machine machine;
  machine.Component<LeakyComponent>();
  tk::RunResult result = machine.TearDown();
  EXPECT_TRUE(tk::BugCheckWas(result, 0xC9, 0x21E));
  EXPECT_EQ(result.bugCheck.context, "teardown");
  // Torn down once: asking again gives the same answer.
  EXPECT_TRUE(tk::BugCheckWas(machine.TearDown(), 0xC9, 0x21E));
}

// A component with a long-lived context of its own, as the hub or the host controller has:
// it serves requests and idles between them.
struct Server : tk::MachineComponent {
  static constexpr const char* kComponentName = "server";

  explicit Server(tk::Machine& machine) : journal(machine.Component<Journal>()) {
    tk::ContextOptions options;
    options.kind = tk::ContextKind::Hub;
    options.name = "server";
    options.lifetime = tk::ContextLifetime::Service;
    // The routine captures `this`, so it must return before the server is destroyed. The Service
    // lifetime lets a run complete while this context is idle, where a thread left waiting would
    // be a deadlock.
    machine.Scheduler().Spawn(std::move(options), [this] {
      // All pending requests are served before the wait, and WaitIdle returns false when the
      // context is to end, which lets the routine leave its loop and write its note while the
      // members still exist.
      do {
        while (requests > 0) {
          --requests;
          ++served;
          KeGetCurrentIrql();
        }
      } while (idle.WaitIdle("waiting for a request"));
      journal.Note("server returned");
    });
  }
  ~Server() override { journal.Note("server destroyed"); }

  void Request() {
    // Counted before the wake, so the woken server finds something to do. Two requests made before
    // it gets to run still count as two, even if the wakes fall together.
    ++requests;
    idle.WakeOne();
  }

  Journal& journal;
  tk::WaitQueue idle;
  int requests = 0;
  int served = 0;
};

TEST(ServiceContexts, ServeAcrossRunsAndEndCleanlyBeforeTheirComponentGoes) {
  std::vector<std::string> journal;
  {
    tk::Machine machine;
    machine.Component<Journal>().sink = &journal;
    Server& server = machine.Component<Server>();
    EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] { server.Request(); })));
    EXPECT_EQ(server.served, 1);
    EXPECT_TRUE(tk::RanToCompletion(machine.Run([&] {
      server.Request();
      server.Request();
    })));
    EXPECT_EQ(server.served, 3);
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"server returned", "server destroyed"}));
}

TEST(MachineDeathTest, ALeakNobodyAskedAboutAbortsWithTheReport) {
  // No TearDown is called, so the leaked 8 bytes come to light when the machine is destroyed at
  // the end of the block. EXPECT_DEATH runs it in a child process and matches the text against its
  // error output.
  EXPECT_DEATH(
      {
        tk::Machine machine;
        machine.Run([] { ExAllocatePoolWithTag(NonPagedPool, 8, 0x6B61654C); });
      },
      "failed its teardown checks");
}

TEST(Machine, TheKernelLevelNamesTheWdmVersionOnOffer) {
  EXPECT_EQ(tk::WdmMinorVersion(tk::KernelLevel::Windows98), 0x00);
  EXPECT_EQ(tk::WdmMinorVersion(tk::KernelLevel::WindowsMe), 0x05);
  EXPECT_EQ(tk::WdmMinorVersion(tk::KernelLevel::Windows2000), 0x10);
  EXPECT_EQ(tk::WdmMinorVersion(tk::KernelLevel::WindowsXp), 0x20);
}

} // namespace
