// The USB bus driver interface: descriptors as the device sends them, the pipe and interface
// records that the bus driver fills, URBs, the internal control codes and the USBD library.
#pragma once

#include "wdm/ntdef.h"
#include "wdm/mm.h"

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// The two tests give different kinds of value: for address 0x81, IN gives 0x80 and OUT gives 0;
// for 0x01, IN gives 0 and OUT gives 1. Use IN only as a condition, not in a comparison with TRUE.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(Address) (!((Address) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(Address) ((Address) & USB_ENDPOINT_DIRECTION_MASK)
// Mask bmAttributes with this before comparing it with the types below, since the higher bits
// carry other settings on isochronous endpoints. The four values match the numbering of
// USBD_PIPE_TYPE.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

// Bits of bmAttributes in the configuration descriptor. A value of 0xE0 reads as 0x80 + 0x40 +
// 0x20: self-powered and able to wake the host.
#define USB_CONFIG_POWERED_MASK 0xc0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Descriptors are byte streams on the wire: no padding, 16-bit fields unaligned.
#pragma pack(push, 1)
typedef struct _USB_COMMON_DESCRIPTOR {
  // A walk over a block of descriptors steps ahead by bLength and recognises each one by
  // bDescriptorType. It must stop on a length below 2, because zero would never advance.
  UCHAR bLength;
  UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Binary-coded decimal: 0x0200 means USB 2.00.
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Counts this descriptor and the interface, endpoint and class descriptors that follow it. The
  // full size is therefore known only after the first 9 bytes have been read, and the whole block
  // takes a second request.
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  // In units of 2 mA up to USB 2.0, so 50 means 100 mA.
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  // Alternate settings of one interface are separate descriptors with the same bInterfaceNumber,
  // so counting descriptors can give more than bNumInterfaces.
  UCHAR bAlternateSetting;
  // Leaves out endpoint zero, so an interface that uses only the default control pipe has 0 here.
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  // The low 11 bits are the packet size; on high-speed periodic endpoints bits 11 and 12 add
  // transactions per microframe. 0x1400 thus means 1024 bytes with two extra transactions, not
  // 5120 bytes.
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// The XP-era library's default MaximumTransferSize of a pipe; later versions ignore the field.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE PAGE_SIZE

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Pipes is declared with one entry; a record with n pipes is Length bytes long, room for all n.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  // The bound for any loop over Pipes; the declared array size of 1 says nothing about how many
  // entries are there.
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// One element of the list given to USBD_CreateConfigurationRequestEx. The caller sets
// InterfaceDescriptor; the call points Interface at the matching record inside the URB it returns,
// so that pointer is good only while the URB exists.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The bus driver's own status of a URB; the two top bits say success (00), pending (01) or
// error (1x, and 11 when the endpoint halted).
typedef LONG USBD_STATUS;
// A pending status (0x40000000) is not negative and passes this test too, so success here does not
// mean that the request has finished; USBD_PENDING tells the two apart.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000)
// The cast turns the unsigned literal into a negative LONG, which the sign tests above rely on and
// which lets the code serve as a case label in a switch over a USBD_STATUS.
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000C)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000D)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000F)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000)

// TransferFlags of a transfer URB.
#define USBD_TRANSFER_DIRECTION 0x00000001
// Without this flag, an IN transfer that returns fewer bytes than the buffer holds ends as an
// error instead of a success with a smaller TransferBufferLength.
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008
// The direction is bit 0, so the result is exactly 0 or 1 and may be compared with the two values
// below, unlike that of USB_ENDPOINT_DIRECTION_IN.
#define USBD_TRANSFER_DIRECTION_FLAG(Flags) ((Flags) & USBD_TRANSFER_DIRECTION)
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1

// Bits of the port status that IOCTL_INTERNAL_USB_GET_PORT_STATUS returns.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
// This and the next name share one value, so a switch over Function can have a case for only one
// of them.
#define URB_FUNCTION_RESET_PIPE 0x001E
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E

struct _URB_HEADER {
  // Bytes of the URB itself, not of the data it moves. Being 16 bits wide, it limits a
  // select-configuration URB with many interfaces and pipes to 65535 bytes.
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// A ConfigurationDescriptor of NULL selects the null configuration (the device unconfigured).
struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // The first of the interface records, which lie one after another. Their sizes vary with their
  // pipes, so the next one is found by adding Length to the address of the current one, not by
  // indexing.
  USBD_INTERFACE_INFORMATION Interface;
};

// Serves both abort and reset of a pipe; only Hdr.Function tells them apart.
struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

// Scratch space of the host controller driver while it owns the URB.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  // In: the size of the buffer. Out: the number of bytes actually moved. Set it again before the
  // same URB is sent once more, or the next transfer is limited to the last count.
  ULONG TransferBufferLength;
  // The data is described either by this address or by TransferBufferMDL, with the other one NULL.
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  union _URB *UrbLink;
  struct _URB_HCD_AREA hca;
};

// Up to and including hca the layout is that of the bulk transfer: Reserved and Reserved0 stand
// where PipeHandle and TransferFlags are, which keeps the buffer fields at the same offsets.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  union _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  // Index and DescriptorType are the low and high byte of the 16-bit value in the standard
  // request: string descriptor 2 gives 0x0302. Swapping the two fields would ask for another
  // descriptor.
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  // Counted from the start of the transfer buffer. For IN transfers Length is filled on return
  // with the bytes received in this packet, so the data may have gaps between packets.
  ULONG Offset;
  ULONG Length;
  USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// The largest member; it gives URB its size, which pool blocks "for any URB" are cut to.
struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  union _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  // Room for one packet only. A transfer of 8 packets on i386 needs 96 + 7 * 12 = 180 bytes, more
  // than sizeof(URB).
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Each member begins with the same header, so UrbHeader can be read whatever the request is; its
// Function then says which member is valid.
typedef union _URB {
  struct _URB_HEADER UrbHeader;
  struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  struct _URB_PIPE_REQUEST UrbPipeRequest;
  struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
} URB, *PURB;

// A select-configuration URB for the given numbers of interfaces and pipes in all. The record
// already holds one interface, and each interface record one pipe, so an interface without
// pipes takes less than its declared size.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(TotalInterfaces, TotalPipes)                         \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                      \
   (((TotalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION)) +                                \
   (((TotalPipes) - (TotalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))
// On i386, 3 endpoints give 36 + 60 - 20 = 76 bytes; none give 16, which is exactly the offset of
// Pipes.
#define GET_USBD_INTERFACE_SIZE(NumberOfEndpoints)                                                 \
  (sizeof(USBD_INTERFACE_INFORMATION) +                                                            \
   (sizeof(USBD_PIPE_INFORMATION) * (NumberOfEndpoints)) - sizeof(USBD_PIPE_INFORMATION))

// Length is the size of the URB, TransferBufferLength that of the data. Status, the USBD fields of
// the header, the reserved fields and hca keep what they held, so clear a fresh block first.
// LanguageId matters only for string descriptors.
inline VOID UsbBuildGetDescriptorRequest(PURB Urb, USHORT Length, UCHAR DescriptorType,
                                         UCHAR DescriptorIndex, USHORT LanguageId,
                                         PVOID TransferBuffer, PMDL TransferBufferMDL,
                                         ULONG TransferBufferLength, PURB Link) {
  Urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  Urb->UrbHeader.Length = Length;
  Urb->UrbControlDescriptorRequest.TransferBufferLength = TransferBufferLength;
  Urb->UrbControlDescriptorRequest.TransferBufferMDL = TransferBufferMDL;
  Urb->UrbControlDescriptorRequest.TransferBuffer = TransferBuffer;
  Urb->UrbControlDescriptorRequest.DescriptorType = DescriptorType;
  Urb->UrbControlDescriptorRequest.Index = DescriptorIndex;
  Urb->UrbControlDescriptorRequest.LanguageId = LanguageId;
  Urb->UrbControlDescriptorRequest.UrbLink = Link;
}

// PipeHandle comes from the Pipes entry filled when the configuration was selected. As in the
// descriptor request, fields not named in the parameters are left untouched.
inline VOID UsbBuildInterruptOrBulkTransferRequest(PURB Urb, USHORT Length,
                                                   USBD_PIPE_HANDLE PipeHandle,
                                                   PVOID TransferBuffer, PMDL TransferBufferMDL,
                                                   ULONG TransferBufferLength,
                                                   ULONG TransferFlags, PURB Link) {
  Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  Urb->UrbHeader.Length = Length;
  Urb->UrbBulkOrInterruptTransfer.PipeHandle = PipeHandle;
  Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = TransferBufferLength;
  Urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = TransferBufferMDL;
  Urb->UrbBulkOrInterruptTransfer.TransferBuffer = TransferBuffer;
  Urb->UrbBulkOrInterruptTransfer.TransferFlags = TransferFlags;
  Urb->UrbBulkOrInterruptTransfer.UrbLink = Link;
}

// Fills only the header and the descriptor pointer. The interface records behind them are the
// caller's to fill, and Length must cover them all.
inline VOID UsbBuildSelectConfigurationRequest(PURB Urb, USHORT Length,
                                               PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor) {
  Urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  Urb->UrbHeader.Length = Length;
  Urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
}

// Internal control codes of the hub; a function driver sends them as
// IRP_MJ_INTERNAL_DEVICE_CONTROL.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_PORT_STATUS 4
#define USB_CYCLE_PORT 7
#define USB_IDLE_NOTIFICATION 9
// With FILE_DEVICE_UNKNOWN as 0x22 this is 0x220000 + (0 << 2) + 3 = 0x220003, and the port reset
// below is 0x220007. METHOD_NEITHER means the I/O manager neither copies nor maps a buffer; the
// URB pointer travels in the stack location.
#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                              \
  CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT                                                              \
  CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                         \
  CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
// Acts as if the device were unplugged and plugged in again, so the sender's own device stack is
// removed and built anew.
#define IOCTL_INTERNAL_USB_CYCLE_PORT                                                              \
  CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION                                                \
  CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)

#include "wdm/usb_idle.h"

extern "C" {

// The criteria are LONG, though the descriptor fields are bytes, so that -1 can mean "match any".
// Returns NULL when nothing from StartPosition on matches.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);
// InterfaceList ends with an entry whose InterfaceDescriptor is NULL. The URB comes from pool and
// the caller frees it; NULL means it could not be built.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

} // extern "C"

#if defined(__i386__)
static_assert(sizeof(struct _URB_HEADER) == 16, "URB header");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "USBD_PIPE_INFORMATION");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36, "USBD_INTERFACE_INFORMATION");
// 16 + 4 + 4 + 36. Two interfaces with 3 pipes in all need 60 + 36 + 20 = 116 bytes; one interface
// without pipes needs 60 - 20 = 40, where the unsigned arithmetic wraps and still ends at the
// right size.
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60, "select-configuration URB");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24, "pipe request URB");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72, "transfer URB");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80, "descriptor request URB");
static_assert(sizeof(URB) == 96, "URB");
#else
// Here the header is 24 bytes, not 20, as it is padded to pointer alignment: 24 + 8 + 8 + 48.
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select-configuration URB");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request URB");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "transfer URB");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request URB");
#endif
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR");
// Holds only under the packing above; with natural alignment this record would be 10 bytes and the
// endpoint descriptor 8, and wire data would be read at the wrong step.
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR");
