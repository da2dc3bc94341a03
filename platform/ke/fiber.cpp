/*
 * Maps guarded stacks, prepares each so that the first switch to it reaches an entry function, and
 * reports stack changes to the address sanitizer in builds that use it. A new stack holds a
 * made-up register frame, which tk_fiber_switch pops before returning into the trampoline on the
 * way to Start. SwitchTo and ExitTo record the departing fiber in the target first, and the target
 * completes the handover in FinishSwitch. A non-null mapping_ means the fiber owns its stack; once
 * it is cleared, the destructor releases nothing.
 */
#include "platform/ke/fiber.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/verifier/address_sanitizer.h"

extern "C" {
// Stores the old stack pointer through the first argument, so that a later switch can pass it as
// the second.
void tk_fiber_switch(void** saveStackPointer, void* newStackPointer);
void tk_fiber_trampoline();
}

namespace tk {
namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The registers tk_fiber_switch pops before its ret, lowest address first.
#if defined(__i386__)
struct InitialFrame {
  void* edi;
  void* esi; // entry
  void* ebx; // argument
  void* ebp;
  void* returnAddress;
};
#else
struct InitialFrame {
  void* r15;
  void* r14;
  void* r13;
  void* r12; // entry
  void* rbx; // argument
  void* rbp;
  void* returnAddress;
};
#endif

} // namespace

Fiber::Fiber() = default;

std::size_t Fiber::MappingSize(std::size_t stackSize) {
  std::size_t page = PageSize();
  // Rounds up to whole pages and adds the guard page: with 4096-byte pages, 20000 becomes 20480,
  // plus 4096 gives 24576. The constructor must compute the same size, or its check on a reused
  // stack fails.
  return (stackSize + page - 1) / page * page + page;
}

void Fiber::Unmap(Stack stack) { munmap(stack.mapping, stack.mappingSize); }

Fiber::Fiber(std::size_t stackSize, Entry entry, void* argument)
    : Fiber(stackSize, entry, argument, Stack{}) {}

Fiber::Fiber(std::size_t stackSize, Entry entry, void* argument, Stack stack)
    : entry_(entry), argument_(argument) {
  assert(entry != nullptr && "a new fiber needs an entry");
  std::size_t page = PageSize();
  stackSize_ = (stackSize + page - 1) / page * page;
  assert(stackSize_ >= 4 * page && "a fiber stack of less than four pages cannot run anything");
  mappingSize_ = stackSize_ + page;
  void* mapping = stack.mapping;
  // A reused mapping keeps the guard page protected when it was first mapped, so only a new one
  // goes through mprotect.
  if (mapping != nullptr) {
    assert(stack.mappingSize == mappingSize_ && "a stack serves a fiber of its own size");
  } else {
    mapping = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
      std::perror("tk: cannot map a fiber stack");
      std::abort();
    }
    // The lowest page is the guard: a stack overflow faults there.
    int protectedGuard = mprotect(mapping, page, PROT_NONE);
    assert(protectedGuard == 0 && "the guard page of a fiber stack must be protectable");
    (void)protectedGuard;
  }
  mapping_ = mapping;
  stackBottom_ = static_cast<char*>(mapping) + page;

  std::uintptr_t top = reinterpret_cast<std::uintptr_t>(stackBottom_) + stackSize_;
  top &= ~static_cast<std::uintptr_t>(15);
  // On the 64-bit layout the seven pointers take 56 bytes, which puts returnAddress at top - 16.
  // The ret then leaves the stack pointer at top - 8, the alignment a function expects on entry.
  auto* frame = reinterpret_cast<InitialFrame*>(top - 64);
  *frame = {};
#if defined(__i386__)
  frame->esi = reinterpret_cast<void*>(&Fiber::Start);
  frame->ebx = this;
#else
  frame->r12 = reinterpret_cast<void*>(&Fiber::Start);
  frame->rbx = this;
#endif
  frame->returnAddress = reinterpret_cast<void*>(&tk_fiber_trampoline);
  stackPointer_ = frame;
}

Fiber::~Fiber() {
  if (mapping_ == nullptr)
    return;
  Unmap(TakeStack());
}

Fiber::Stack Fiber::TakeStack() {
  if (mapping_ == nullptr)
    return {};
#if defined(TK_ASAN)
  // Frames abandoned on this stack leave their redzones poisoned; the next user of these
  // addresses, a fiber or another mapping, must not inherit them.
  ASAN_UNPOISON_MEMORY_REGION(stackBottom_, stackSize_);
#endif
  Stack stack{mapping_, mappingSize_};
  mapping_ = nullptr;
  return stack;
}

void Fiber::Abandon() {
#if defined(TK_ASAN)
  // A fiber that never started has no frames owning objects, so its stack is left to the
  // destructor.
  if (mapping_ == nullptr || !started_)
    return;
  __lsan_register_root_region(stackBottom_, stackSize_);
  mapping_ = nullptr;
#endif
}

void Fiber::Start(void* fiber) {
  auto* self = static_cast<Fiber*>(fiber);
  self->started_ = true;
  // The first arrival has no fake stack to restore, because this fiber has never switched away.
  self->FinishSwitch(nullptr);
  self->entry_(self->argument_);
  assert(false && "a fiber's entry must switch away for good instead of returning");
  std::abort();
}

void Fiber::SwitchTo(Fiber& to) {
  assert(&to != this && "a fiber cannot switch to itself");
  // Must precede the switch: FinishSwitch reads it on the target's side.
  to.switchedFrom_ = this;
#if defined(TK_ASAN)
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, to.stackBottom_, to.stackSize_);
  tk_fiber_switch(&stackPointer_, to.stackPointer_);
  // Reached only when some fiber switches back here; switchedFrom_ then names that fiber, which
  // need not be the one switched to above.
  FinishSwitch(fakeStack);
#else
  tk_fiber_switch(&stackPointer_, to.stackPointer_);
#endif
}

void Fiber::ExitTo(Fiber& to) {
  assert(&to != this && "a fiber cannot switch to itself");
  to.switchedFrom_ = this;
#if defined(TK_ASAN)
  // No place to keep the fake stack: this fiber never comes back, so the sanitizer frees it.
  __sanitizer_start_switch_fiber(nullptr, to.stackBottom_, to.stackSize_);
#endif
  tk_fiber_switch(&stackPointer_, to.stackPointer_);
  assert(false && "an exited fiber was switched back to");
  std::abort();
}

void Fiber::FinishSwitch(void* fakeStack) {
#if defined(TK_ASAN)
  const void* fromBottom = nullptr;
  std::size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(fakeStack, &fromBottom, &fromSize);
  // The OS thread's own stack is learnt here, the first time a fiber starts.
  if (switchedFrom_ != nullptr && switchedFrom_->stackBottom_ == nullptr) {
    // These bounds are needed before anything switches back to that fiber, since SwitchTo and
    // ExitTo pass the target's bounds to the sanitizer.
    switchedFrom_->stackBottom_ = fromBottom;
    switchedFrom_->stackSize_ = fromSize;
  }
#else
  (void)fakeStack;
#endif
}

std::optional<std::uintptr_t> Fiber::DepthInStack(std::uintptr_t address) const {
  const auto bottom = reinterpret_cast<std::uintptr_t>(stackBottom_);
  if (mapping_ == nullptr || address < bottom || address >= bottom + stackSize_)
    return std::nullopt;
  // With the bottom at 0x10000 and a size of 0x4000, address 0x13ff0 has depth 0x10 and the bottom
  // itself 0x4000, while 0x14000 is already outside.
  return bottom + stackSize_ - address;
}

} // namespace tk
