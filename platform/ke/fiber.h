#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tk {

// A stack of its own and a saved stack pointer: what the scheduler switches between. The switch
// saves the callee-saved registers on the old stack and restores them from the new one, so it is
// a few nanoseconds and never enters the operating system. Stacks are mapped with a guard page
// below them, so an overflow faults instead of corrupting a neighbour.
//
// Our own rather than Boost.Context's: the switch is the smallest part of this class. What a
// context library does not give is the rest: every switch tells the address sanitizer which
// stack it goes to (Debian's Boost.Context is built without those annotations, so the sanitized
// builds would report false stack errors), a fiber stopped midway keeps its stack as a leak
// root, and a stack address can be named by its depth for bug check reports. Boost would add a
// library and its i386 package to every build and leave all of that to write here anyway.
class Fiber {
public:
  using Entry = void (*)(void* argument);

  static constexpr std::size_t kDefaultStackSize = 256 * 1024;

  // A mapped stack with its guard page. An ended fiber's stack can serve the next fiber of the
  // same size, so that a machine that starts many contexts does not map, fault in and unmap a
  // stack for each.
  struct Stack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
  };
  // The size of the mapping a fiber of `stackSize` needs.
  static std::size_t MappingSize(std::size_t stackSize);
  static void Unmap(Stack stack);

  // The fiber of the calling OS thread's own stack. It is never started: it is only switched
  // away from and back to.
  Fiber();
  // A new fiber that will run entry(argument) on its own stack the first time it is switched
  // to. The entry must never return; a finished fiber switches away with ExitTo.
  Fiber(std::size_t stackSize, Entry entry, void* argument);
  // The same on `stack`, which TakeStack gave and whose size is MappingSize(stackSize).
  Fiber(std::size_t stackSize, Entry entry, void* argument, Stack stack);
  ~Fiber();
  // Hands over the stack of a fiber that will never run again (one that exited, or was never
  // started), unpoisoned for its next user; the fiber then owns none.
  Stack TakeStack();

  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Switches from this fiber, which must be the one running, to `to`. Returns when another
  // fiber switches back to this one.
  void SwitchTo(Fiber& to);
  // Switches away for good: this fiber will never run again, so its stack may be released
  // by whoever destroys it afterwards.
  [[noreturn]] void ExitTo(Fiber& to);

  bool OwnsStack() const { return mapping_ != nullptr; }
  // How far below the top of this fiber's own stack `address` lies, if it lies in it.
  std::optional<std::uintptr_t> DepthInStack(std::uintptr_t address) const;
  // For a fiber that will never run again but was stopped midway: the objects its frames own
  // can no longer be destroyed. Under the leak sanitizer its stack stays mapped and becomes a
  // root region, so that those objects are not reported as leaks of the test kernel; otherwise
  // the stack is released as usual.
  void Abandon();

private:
  static void Start(void* fiber);
  void FinishSwitch(void* fakeStack);

  void* stackPointer_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  const void* stackBottom_ = nullptr;
  std::size_t stackSize_ = 0;
  Entry entry_ = nullptr;
  void* argument_ = nullptr;
  bool started_ = false;
  // The fiber that switched to this one last; its stack bounds are learnt from the sanitizer
  // when they were not known (the OS thread's own stack).
  Fiber* switchedFrom_ = nullptr;
};

} // namespace tk
