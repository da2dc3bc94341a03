// The records that travel in the buffers of WMI requests (IRP_MJ_SYSTEM_CONTROL): the WNODE
// records a data provider fills for queries and reads for changes, and the registration record
// that answers IRP_MN_REGINFO. Every offset in them counts from the start of the record.
#pragma once

#include "wdm/ntdef.h"

// Parameters.WMI.DataPath of a registration request: the first one, or a later update.
#define WMIREGISTER 0
#define WMIUPDATE 1

// What a WNODE is and what it carries (WNODE_HEADER.Flags).
#define WNODE_FLAG_ALL_DATA 0x00000001
#define WNODE_FLAG_SINGLE_INSTANCE 0x00000002
#define WNODE_FLAG_SINGLE_ITEM 0x00000004
#define WNODE_FLAG_EVENT_ITEM 0x00000008
#define WNODE_FLAG_FIXED_INSTANCE_SIZE 0x00000010
#define WNODE_FLAG_TOO_SMALL 0x00000020
#define WNODE_FLAG_INSTANCES_SAME 0x00000040
#define WNODE_FLAG_STATIC_INSTANCE_NAMES 0x00000080
#define WNODE_FLAG_INTERNAL 0x00000100
#define WNODE_FLAG_USE_TIMESTAMP 0x00000200
#define WNODE_FLAG_PERSIST_EVENT 0x00000400
#define WNODE_FLAG_EVENT_REFERENCE 0x00002000
#define WNODE_FLAG_ANSI_INSTANCENAMES 0x00004000
#define WNODE_FLAG_METHOD_ITEM 0x00008000
#define WNODE_FLAG_PDO_INSTANCE_NAMES 0x00010000

typedef struct _WNODE_HEADER {
  ULONG BufferSize;  // the whole WNODE, this header included
  ULONG ProviderId;
  union {
    ULONGLONG HistoricalContext;
    struct {
      ULONG Version;
      ULONG Linkage;  // offset of the next WNODE, 0 for the last
    };
  };
  union {
    ULONG CountLost;
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef struct {
  ULONG OffsetInstanceData;
  ULONG LengthInstanceData;
} OFFSETINSTANCEDATAANDLENGTH, *POFFSETINSTANCEDATAANDLENGTH;

// Every instance of a data block: one offset and length per instance, unless all have the size
// WNODE_FLAG_FIXED_INSTANCE_SIZE says.
typedef struct tagWNODE_ALL_DATA {
  WNODE_HEADER WnodeHeader;
  ULONG DataBlockOffset;
  ULONG InstanceCount;
  ULONG OffsetInstanceNameOffsets;
  union {
    ULONG FixedInstanceSize;
    OFFSETINSTANCEDATAANDLENGTH OffsetInstanceDataAndLength[1];
  };
} WNODE_ALL_DATA, *PWNODE_ALL_DATA;

typedef struct tagWNODE_SINGLE_INSTANCE {
  WNODE_HEADER WnodeHeader;
  ULONG OffsetInstanceName;  // a counted UTF-16 string: a USHORT byte count, then the characters
  ULONG InstanceIndex;       // with WNODE_FLAG_STATIC_INSTANCE_NAMES
  ULONG DataBlockOffset;
  ULONG SizeDataBlock;
  UCHAR VariableData[];
} WNODE_SINGLE_INSTANCE, *PWNODE_SINGLE_INSTANCE;

typedef struct tagWNODE_SINGLE_ITEM {
  WNODE_HEADER WnodeHeader;
  ULONG OffsetInstanceName;
  ULONG InstanceIndex;
  ULONG ItemId;
  ULONG DataBlockOffset;
  ULONG SizeDataItem;
  UCHAR VariableData[];
} WNODE_SINGLE_ITEM, *PWNODE_SINGLE_ITEM;

typedef struct tagWNODE_METHOD_ITEM {
  WNODE_HEADER WnodeHeader;
  ULONG OffsetInstanceName;
  ULONG InstanceIndex;
  ULONG MethodId;
  ULONG DataBlockOffset;
  ULONG SizeDataBlock;
  UCHAR VariableData[];
} WNODE_METHOD_ITEM, *PWNODE_METHOD_ITEM;

// What comes back instead of the data when the buffer was too small: the size that would do.
typedef struct tagWNODE_TOO_SMALL {
  WNODE_HEADER WnodeHeader;
  ULONG SizeNeeded;
} WNODE_TOO_SMALL, *PWNODE_TOO_SMALL;

// One data block of a provider's registration. With WMIREG_FLAG_INSTANCE_PDO, Pdo names the
// physical device object whose device instance names the instances.
typedef struct {
  GUID Guid;
  ULONG Flags;
  ULONG InstanceCount;
  union {
    ULONG InstanceNameList;
    ULONG BaseNameOffset;
    ULONG_PTR Pdo;
    ULONG_PTR InstanceInfo;
  };
} WMIREGGUIDW, *PWMIREGGUIDW;

typedef WMIREGGUIDW WMIREGGUID;
typedef PWMIREGGUIDW PWMIREGGUID;

// The answer to IRP_MN_REGINFO: the registry path and the MOF resource name are offsets of
// counted strings in the same buffer.
typedef struct {
  ULONG BufferSize;
  ULONG NextWmiRegInfo;
  ULONG RegistryPath;
  ULONG MofResourceName;
  ULONG GuidCount;
  WMIREGGUIDW WmiRegGuid[];
} WMIREGINFOW, *PWMIREGINFOW;

typedef WMIREGINFOW WMIREGINFO;
typedef PWMIREGINFOW PWMIREGINFO;

#if defined(__i386__)
static_assert(sizeof(WNODE_HEADER) == 48, "WNODE_HEADER");
static_assert(sizeof(WNODE_TOO_SMALL) == 56, "WNODE_TOO_SMALL");
static_assert(sizeof(WMIREGGUIDW) == 28, "WMIREGGUIDW");
static_assert(sizeof(WMIREGINFOW) == 20, "WMIREGINFOW");
#endif
