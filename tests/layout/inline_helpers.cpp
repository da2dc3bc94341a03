// The helpers that the platform's headers expand in the caller (stack location moves, completion
// routine setup, MDL mapping, interlocked operations) run in the driver, not in the test kernel,
// so nothing else checks them. Each test pins the platform's documented meaning.
#include "wdm/wdm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One recorded call of MmMapLockedPagesSpecifyCache. The recording export fills it by position, so
// the fields must keep the order of the export's parameters.
struct MapCall {
  PMDL Mdl;
  KPROCESSOR_MODE AccessMode;
  MEMORY_CACHING_TYPE CacheType;
  PVOID BaseAddress;
  ULONG BugCheckOnFailure;
  MM_PAGE_PRIORITY Priority;
};

// The same for MmUnmapLockedPages, again in parameter order.
struct UnmapCall {
  PVOID BaseAddress;
  PMDL Mdl;
};

// The exports have fixed signatures with no room for a context, so they record into globals. These
// outlive a test; MdlFixture::SetUp empties them so that each test counts its own calls alone.
std::vector<MapCall> MapCalls;
std::vector<UnmapCall> UnmapCalls;
// Only its address matters: a helper that returns it has passed on the export's result instead of
// an address it took from the MDL.
char MappedByKernel[16];

} // namespace

// The two memory manager exports the mapping macros call; here they only record the call.
extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType,
                                                    PVOID BaseAddress, ULONG BugCheckOnFailure,
                                                    MM_PAGE_PRIORITY Priority) {
  MapCalls.push_back({Mdl, AccessMode, CacheType, BaseAddress, BugCheckOnFailure, Priority});
  return MappedByKernel;
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl) {
  UnmapCalls.push_back({BaseAddress, Mdl});
}

namespace {

// A request with three stack locations, the driver at the middle one.
class RequestFixture : public testing::Test {
protected:
  // Three locations leave one on either side of the driver's, so a helper can move one step up or
  // down and stay inside the array.
  static constexpr CHAR Locations = 3;

  // Builds the request by hand: the header, then the stack array directly behind it.
  // CurrentLocation counts from 1 and the array from 0, so location 2 is Stack[1]; number and
  // pointer must agree, since the helpers move both. The zero fill matters too: tests expect null
  // routines and a clear Control where they set nothing.
  void SetUp() override {
    Storage.assign(IoSizeOfIrp(Locations), 0);
    Irp = reinterpret_cast<PIRP>(Storage.data());
    Irp->StackCount = Locations;
    Stack = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
    Irp->CurrentLocation = 2;
    Irp->Tail.Overlay.CurrentStackLocation = &Stack[1];
  }

  // Owns the memory that Irp and Stack point into, so it must not be resized after SetUp. Tests
  // also borrow addresses of its bytes as distinct non-null pointers that are compared and not
  // dereferenced.
  std::vector<unsigned char> Storage;
  PIRP Irp = nullptr;
  PIO_STACK_LOCATION Stack = nullptr;
};

// The tests compare the addresses of these routines and never call them.
NTSTATUS NTAPI SomeCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
NTSTATUS NTAPI OtherCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
VOID NTAPI SomeCancel(PDEVICE_OBJECT, PIRP) {}

// A request uses its stack from the highest location down, so "next" is the lower index.
TEST_F(RequestFixture, NextLocationIsTheOneBelowInMemory) {
  EXPECT_EQ(IoGetCurrentIrpStackLocation(Irp), &Stack[1]);
  EXPECT_EQ(IoGetNextIrpStackLocation(Irp), &Stack[0]);
}

TEST_F(RequestFixture, SkipHandsTheCurrentLocationToTheNextDriver) {
  PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  // The skip undoes in advance the step that the next call makes: 2 becomes 3 here, and the call
  // brings it back to 2.
  EXPECT_EQ(Irp->CurrentLocation, 3);
  // The next driver's IofCallDriver moves one location down, onto this driver's own.
  EXPECT_EQ(IoGetNextIrpStackLocation(Irp), Current);
}

TEST_F(RequestFixture, CopyToNextCopiesAllButTheCompletionRoutineAndClearsControl) {
  PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
  Current->MajorFunction = IRP_MJ_POWER;
  Current->MinorFunction = IRP_MN_SET_POWER;
  Current->Flags = 0x5A;
  Current->Control = SL_PENDING_RETURNED | SL_INVOKE_ON_SUCCESS;
  Current->Parameters.Power.Type = DevicePowerState;
  Current->Parameters.Power.State.DeviceState = PowerDeviceD2;
  // Argument4 is the last slot of the Parameters union and does not overlap the power Type and
  // State set above, so it shows that the copy reaches the union's end.
  Current->Parameters.Others.Argument4 = &Storage;
  Current->DeviceObject = reinterpret_cast<PDEVICE_OBJECT>(&Storage[1]);
  Current->FileObject = reinterpret_cast<PFILE_OBJECT>(&Storage[2]);
  Current->CompletionRoutine = SomeCompletion;
  Current->Context = &Storage[3];
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  // Values other than the current location's, so that a copy running on into the routine or its
  // context would show. With the routine copied, this driver's completion would run once for each
  // of the two locations.
  Next->CompletionRoutine = OtherCompletion;
  Next->Context = &Storage[4];

  IoCopyCurrentIrpStackLocationToNext(Irp);

  EXPECT_EQ(Next->MajorFunction, IRP_MJ_POWER);
  EXPECT_EQ(Next->MinorFunction, IRP_MN_SET_POWER);
  EXPECT_EQ(Next->Flags, 0x5A);
  // The source held the pending and invoke-on-success bits; the lower driver must start with
  // neither.
  EXPECT_EQ(Next->Control, 0);
  EXPECT_EQ(Next->Parameters.Power.Type, DevicePowerState);
  EXPECT_EQ(Next->Parameters.Power.State.DeviceState, PowerDeviceD2);
  EXPECT_EQ(Next->Parameters.Others.Argument4, &Storage);
  EXPECT_EQ(Next->DeviceObject, Current->DeviceObject);
  EXPECT_EQ(Next->FileObject, Current->FileObject);
  EXPECT_EQ(Next->CompletionRoutine, OtherCompletion);
  EXPECT_EQ(Next->Context, &Storage[4]);
}

// The three invoke choices as passed to IoSetCompletionRoutine, and the whole Control byte they
// must leave.
struct ControlCase {
  BOOLEAN OnSuccess;
  BOOLEAN OnError;
  BOOLEAN OnCancel;
  UCHAR Control;
};

class CompletionRoutineControl : public RequestFixture,
                                 public testing::WithParamInterface<ControlCase> {};

TEST_P(CompletionRoutineControl, SetsRoutineContextAndExactlyTheAskedBits) {
  const ControlCase &Case = GetParam();
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  // Starting from all ones shows that the helper assigns Control before it adds bits: the case
  // with three FALSE must end at 0x00, not 0xFF.
  Next->Control = 0xFF;
  IoSetCompletionRoutine(Irp, SomeCompletion, &Storage, Case.OnSuccess, Case.OnError,
                         Case.OnCancel);
  EXPECT_EQ(Next->CompletionRoutine, SomeCompletion);
  EXPECT_EQ(Next->Context, &Storage);
  EXPECT_EQ(Next->Control, Case.Control);
  // The routine belongs in the next location; the driver's own slot is for the driver above and
  // stays null from the zero fill.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(Irp)->CompletionRoutine, nullptr);
}

// Each choice alone pins its own bit, and all three together give 0x40 + 0x80 + 0x20 = 0xE0.
INSTANTIATE_TEST_SUITE_P(InvokeBits, CompletionRoutineControl,
                         testing::Values(ControlCase{FALSE, FALSE, FALSE, 0x00},
                                         ControlCase{TRUE, FALSE, FALSE, 0x40},
                                         ControlCase{FALSE, TRUE, FALSE, 0x80},
                                         ControlCase{FALSE, FALSE, TRUE, 0x20},
                                         ControlCase{TRUE, TRUE, TRUE, 0xE0}));

// The bit is added to what Control held, so the invoke bit set beforehand must survive.
TEST_F(RequestFixture, MarkPendingSetsTheBitOnTheCurrentLocationOnly) {
  IoGetCurrentIrpStackLocation(Irp)->Control = SL_INVOKE_ON_ERROR;
  IoMarkIrpPending(Irp);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(Irp)->Control, SL_INVOKE_ON_ERROR | SL_PENDING_RETURNED);
  EXPECT_EQ(IoGetNextIrpStackLocation(Irp)->Control, 0);
}

// The old routine in the result is how a driver learns whether cancellation got there first: a
// null result on clearing means the routine was already taken.
TEST_F(RequestFixture, SetCancelRoutineReturnsTheRoutineItReplaced) {
  EXPECT_EQ(IoSetCancelRoutine(Irp, SomeCancel), nullptr);
  EXPECT_EQ(IoSetCancelRoutine(Irp, nullptr), SomeCancel);
  EXPECT_EQ(Irp->CancelRoutine, nullptr);
}

// An MDL over 100 bytes that start 24 bytes into Buffer. The flags stay zero until a test sets
// them. StartVa need not be page-aligned here, since the helpers only add ByteOffset to it.
class MdlFixture : public testing::Test {
protected:
  void SetUp() override {
    MapCalls.clear();
    UnmapCalls.clear();
    Mdl.StartVa = Buffer;
    Mdl.ByteOffset = 24;
    Mdl.ByteCount = 100;
    // The existing system address, which differs from MappedByKernel, so the result tells which
    // path the helper took.
    Mdl.MappedSystemVa = &Buffer[24];
  }

  char Buffer[256] = {};
  MDL Mdl = {};
};

TEST_F(MdlFixture, VirtualAddressIsStartPlusOffset) {
  EXPECT_EQ(MmGetMdlVirtualAddress(&Mdl), &Buffer[24]);
  EXPECT_EQ(MmGetMdlByteCount(&Mdl), 100u);
  EXPECT_EQ(MmGetMdlByteOffset(&Mdl), 24u);
}

struct MappingCase {
  CSHORT Flags;
  bool Maps;
};

class SystemAddress : public MdlFixture, public testing::WithParamInterface<MappingCase> {};

// Either the mapped flag or the nonpaged-pool flag means MappedSystemVa is already valid and is
// returned as it stands. Without both, the helper must call the export once and return its result.
TEST_P(SystemAddress, MapsOnlyARangeWithoutASystemAddress) {
  Mdl.MdlFlags = GetParam().Flags;
  PVOID Address = MmGetSystemAddressForMdlSafe(&Mdl, HighPagePriority);
  if (!GetParam().Maps) {
    EXPECT_EQ(Address, Mdl.MappedSystemVa);
    EXPECT_TRUE(MapCalls.empty());
    return;
  }
  EXPECT_EQ(Address, MappedByKernel);
  // An assertion that ends the test, because the lines below index the first record.
  ASSERT_EQ(MapCalls.size(), 1u);
  EXPECT_EQ(MapCalls[0].Mdl, &Mdl);
  EXPECT_EQ(MapCalls[0].AccessMode, KernelMode);
  EXPECT_EQ(MapCalls[0].CacheType, MmCached);
  EXPECT_EQ(MapCalls[0].BaseAddress, nullptr);
  // Zero asks for a null result when mapping fails, where a nonzero value would ask for a bug
  // check.
  EXPECT_EQ(MapCalls[0].BugCheckOnFailure, 0u);
  EXPECT_EQ(MapCalls[0].Priority, HighPagePriority);
}

// MDL_PARTIAL_HAS_BEEN_MAPPED does not count as a present system address, so that case still maps.
// Zero flags map too: the helper does not ask whether the pages are locked.
INSTANTIATE_TEST_SUITE_P(
    Flags, SystemAddress,
    testing::Values(MappingCase{MDL_MAPPED_TO_SYSTEM_VA, false},
                    MappingCase{MDL_SOURCE_IS_NONPAGED_POOL, false},
                    MappingCase{MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA, false},
                    MappingCase{MDL_PAGES_LOCKED, true},
                    MappingCase{MDL_PARTIAL | MDL_PARTIAL_HAS_BEEN_MAPPED, true},
                    MappingCase{0, true}));

struct ReuseCase {
  CSHORT Flags;
  bool Unmaps;
};

class PrepareForReuse : public MdlFixture, public testing::WithParamInterface<ReuseCase> {};

// The decision rests on MDL_PARTIAL_HAS_BEEN_MAPPED; MDL_MAPPED_TO_SYSTEM_VA on a partial MDL does
// not cause an unmap. The unmap must receive the address held in the MDL.
TEST_P(PrepareForReuse, UnmapsOnlyAPartialMdlThatWasMapped) {
  Mdl.MdlFlags = GetParam().Flags;
  MmPrepareMdlForReuse(&Mdl);
  if (!GetParam().Unmaps) {
    EXPECT_TRUE(UnmapCalls.empty());
    return;
  }
  ASSERT_EQ(UnmapCalls.size(), 1u);
  EXPECT_EQ(UnmapCalls[0].BaseAddress, Mdl.MappedSystemVa);
  EXPECT_EQ(UnmapCalls[0].Mdl, &Mdl);
}

INSTANTIATE_TEST_SUITE_P(Flags, PrepareForReuse,
                         testing::Values(ReuseCase{MDL_PARTIAL | MDL_PARTIAL_HAS_BEEN_MAPPED, true},
                                         ReuseCase{MDL_PARTIAL, false},
                                         ReuseCase{MDL_PARTIAL | MDL_MAPPED_TO_SYSTEM_VA, false},
                                         ReuseCase{0, false}));

// The wait-wake and idle handshakes decide by what these return: the new value for increment
// and decrement, the old one for the exchanges.
TEST(Interlocked, IncrementAndDecrementReturnTheNewValue) {
  // Runs 1, 2, 1, 0, -1, so the results are checked on both sides of zero, where callers usually
  // decide.
  LONG volatile Count = 1;
  EXPECT_EQ(InterlockedIncrement(&Count), 2);
  EXPECT_EQ(InterlockedDecrement(&Count), 1);
  EXPECT_EQ(InterlockedDecrement(&Count), 0);
  EXPECT_EQ(InterlockedDecrement(&Count), -1);
  EXPECT_EQ(Count, -1);
}

TEST(Interlocked, ExchangesReturnTheOldValue) {
  LONG volatile Flag = 0;
  EXPECT_EQ(InterlockedExchange(&Flag, 1), 0);
  EXPECT_EQ(InterlockedExchange(&Flag, 1), 1);
  // The result is the 1 from before the addition; the sum, 6, is seen only in Flag.
  EXPECT_EQ(InterlockedExchangeAdd(&Flag, 5), 1);
  EXPECT_EQ(Flag, 6);

  int Object = 0;
  PVOID volatile Slot = &Object;
  EXPECT_EQ(InterlockedExchangePointer(&Slot, nullptr), &Object);
  // The second exchange finds null, which is how only one of several takers gets the object.
  EXPECT_EQ(InterlockedExchangePointer(&Slot, nullptr), nullptr);
}

TEST(Interlocked, CompareExchangeStoresOnlyOnAMatch) {
  LONG volatile Value = 7;
  // The new value comes before the comparand: 7 is compared with 8, so 9 is not stored. A caller
  // knows that the store happened when the result equals the comparand.
  EXPECT_EQ(InterlockedCompareExchange(&Value, 9, 8), 7);
  EXPECT_EQ(Value, 7);
  EXPECT_EQ(InterlockedCompareExchange(&Value, 9, 7), 7);
  EXPECT_EQ(Value, 9);

  int First = 0, Second = 0;
  PVOID volatile Slot = &First;
  // The same argument order for pointers: Slot holds First, not the comparand Second, and stays
  // unchanged.
  EXPECT_EQ(InterlockedCompareExchangePointer(&Slot, &Second, &Second), &First);
  EXPECT_EQ(Slot, &First);
  EXPECT_EQ(InterlockedCompareExchangePointer(&Slot, &Second, &First), &First);
  EXPECT_EQ(Slot, &Second);
}

} // namespace
