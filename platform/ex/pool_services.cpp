// ExAllocatePoolWithTag and friends: the IRQL rules of the pool, the fault plan, then the
// machine's Pool.

#include "wdm/wdm.h"

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "platform/ke/scheduler.h"
#include "platform/ke/trace.h"
#include "platform/machine/machine.h"
#include "platform/verifier/bugcheck.h"

using namespace tk;

namespace {

// The tag ExAllocatePool gives its blocks, "None".
constexpr ULONG kUntagged = 0x656E6F4E;

// The low bit marks the paged types: PagedPoolCacheAligned, 5, is paged and
// NonPagedPoolCacheAligned, 4, is not.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

// The rules come before the fault plan, so a call that breaks one bug checks even where the plan
// would have failed it. Non-paged pool may be allocated up to DISPATCH_LEVEL, paged pool up to
// APC_LEVEL. A null return means that the plan chose this call or that the size is too large.
PVOID AllocateFromPool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, std::uintptr_t caller) {
  Machine& machine = CurrentMachine();
  Irql irql = machine.Scheduler().Current().CurrentIrql();
  if (irql > kDispatchLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kNonPagedAllocationAboveDispatchLevel, irql,
              PoolType, NumberOfBytes, "pool allocated at %s", IrqlName(irql));
  if (IsPaged(PoolType) && irql > kApcLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kPagedAllocationAboveApcLevel, irql, PoolType,
              NumberOfBytes, "paged pool allocated at %s", IrqlName(irql));
  if (NumberOfBytes == 0)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kZeroByteAllocation, irql, PoolType, 0,
              "a pool allocation of zero bytes, tag '%s'", Pool::TagName(Tag).c_str());
  if (machine.Faults().ShouldFail(FaultSite::PoolAllocation, caller, Tag))
    return nullptr;
  // Keeps the size below the bound that Pool::Allocate asserts: 268435455 bytes go on, 268435456
  // return null.
  if (NumberOfBytes >= Pool::kLargestBlock) {
    TraceF("%zu bytes: more than the pool holds", static_cast<std::size_t>(NumberOfBytes));
    return nullptr;
  }
  PVOID block = machine.Pool().Allocate(IsPaged(PoolType) ? PoolKind::Paged : PoolKind::NonPaged, NumberOfBytes,
                                        Tag, caller);
  // The result of FindBlock is used unchecked because Allocate has just entered this block in
  // live_.
  TraceF("%zu bytes of %s pool, tag '%s': block #%llu", static_cast<std::size_t>(NumberOfBytes),
         IsPaged(PoolType) ? "paged" : "non-paged", Pool::TagName(Tag).c_str(),
         static_cast<unsigned long long>(machine.Pool().FindBlock(block)->serial));
  return block;
}

void FreeToPool(PVOID P, ULONG Tag) {
  Machine& machine = CurrentMachine();
  Irql irql = machine.Scheduler().Current().CurrentIrql();
  // Looked up for its kind and serial. Null, for an address that is not the start of a live block,
  // still goes on to Pool::Free, which tells a second free from a stray address.
  const PoolBlock* block = machine.Pool().FindBlock(P);
  if (irql > kDispatchLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kNonPagedFreeAboveDispatchLevel, irql,
              reinterpret_cast<std::uintptr_t>(P), 0, "pool freed at %s", IrqlName(irql));
  if (block != nullptr && block->kind == PoolKind::Paged && irql > kApcLevel)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kPagedFreeAboveApcLevel, irql,
              reinterpret_cast<std::uintptr_t>(P), 0, "paged pool freed at %s", IrqlName(irql));
  // Traced before the free, which erases the record that block points to.
  if (block != nullptr)
    TraceF("block #%llu freed", static_cast<unsigned long long>(block->serial));
  machine.Pool().Free(P, Tag);
}

} // namespace

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  EnterService("ExAllocatePoolWithTag");
  // The return address is read in the exported function itself, so that it lies in the calling
  // code: the leak report describes it, and CheckUnload matches it against the driver's range.
  return AllocateFromPool(PoolType, NumberOfBytes, Tag, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

extern "C" PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  EnterService("ExAllocatePool");
  return AllocateFromPool(PoolType, NumberOfBytes, kUntagged,
                          reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  EnterService("ExFreePoolWithTag");
  FreeToPool(P, Tag);
}

extern "C" VOID NTAPI ExFreePool(PVOID P) {
  EnterService("ExFreePool");
  // Tag 0 turns off the tag comparison in Pool::Free.
  FreeToPool(P, 0);
}
