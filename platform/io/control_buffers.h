#pragma once

#include <memory>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class IoManager;

// How a control request carries its caller's buffers, chosen by the method in the control
// code's two low bits, as the I/O manager sets them up:
// - METHOD_BUFFERED: one SystemBuffer of the larger of the two lengths, the input copied in;
//   on completion IoStatus.Information bytes of it go back to the output buffer;
// - METHOD_IN_DIRECT, METHOD_OUT_DIRECT: the input in a SystemBuffer, the output buffer
//   described by a locked MDL in MdlAddress;
// - METHOD_NEITHER: the caller's addresses as they are, in Type3InputBuffer and UserBuffer.
// The stack location `next` receives the lengths and the code. Returns the system buffer,
// which the request's owner keeps until the request is gone.
std::unique_ptr<unsigned char[]> SetUpControlBuffers(IoManager& io, PIRP irp, PIO_STACK_LOCATION next, ULONG code,
                         PVOID input, ULONG inputLength, PVOID output, ULONG outputLength);

// At completion: the output copied back for METHOD_BUFFERED unless the request failed with an
// error status (Information beyond the output buffer's length stops the run), then the MDL
// released.
void FinishControlBuffers(IoManager& io, PIRP irp, ULONG outputLength);

} // namespace tk
