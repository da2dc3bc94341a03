# Reads the trace of a Wine session that loaded the driver (relay restricted to calls from the
# driver's image, plus the PnP manager's and the loader's messages) and says what the driver did:
# its entry's status, AddDevice's, each PnP request's, the first USB request's, whether it was
# unloaded, and what it allocated and never freed.
#
#   awk -v image=morvalquentis.sys -v size=<SizeOfImage, hex> -v stage=<s> -f check_trace.awk trace
#
# With stage=entry, loaded, added or unloaded it only prints "reached" once the trace shows that stage
# (for polling); without it, it prints the findings and exits 1 when one is not as it must be.
function hexval(text,    i, c, v) {
  v = 0
  text = tolower(text)
  for (i = 1; i <= length(text); i++) {
    c = index("0123456789abcdef", substr(text, i, 1))
    if (c == 0) break
    v = v * 16 + c - 1
  }
  return v
}
function ours(address) {
  address = hexval(address)
  return base != "" && address >= base && address < base + imagesize
}
function statusname(s) {
  if (s == "00000000") return "STATUS_SUCCESS"
  if (s == "00000103") return "STATUS_PENDING"
  if (s == "c0000001") return "STATUS_UNSUCCESSFUL"
  if (s == "c0000010") return "STATUS_INVALID_DEVICE_REQUEST"
  if (s == "c000009a") return "STATUS_INSUFFICIENT_RESOURCES"
  if (s == "c00000bb") return "STATUS_NOT_SUPPORTED"
  return "0x" s
}
function minorname(m) {
  if (m == "0") return "IRP_MN_START_DEVICE"
  if (m == "0x2") return "IRP_MN_REMOVE_DEVICE"
  if (m == "0x17") return "IRP_MN_SURPRISE_REMOVAL"
  if (m == "0x13") return "IRP_MN_QUERY_ID"
  return "minor " m
}
function problem(text) {
  print "FAILED: " text
  failed = 1
}
BEGIN {
  imagesize = hexval(size)
  base = ""
  pnp = 0
  failed = 0
}
{
  thread = substr($0, 1, index($0, ":") - 1)
}
# The loader puts the image somewhere; the driver's own routines lie in that range.
index(tolower($0), "loaddll:") && index(tolower($0), tolower(image) "\" at ") {
  line = $0
  sub(/.*" at /, "", line)
  sub(/:.*/, "", line)
  base = hexval(line)
  process[thread] = 1
}
# The relay shows calls from the driver's image alone, so a thread that makes one is of the
# process that loaded it, as is the thread that loaded it: other processes may map other drivers
# at the same addresses.
/:(Call|Ret ) (ntoskrnl\.exe|hal|usbd|wmilib)\./ { process[thread] = 1 }
# Events are kept with their thread and sorted out at the end, once the threads are known.
function event(kind, value) {
  events++
  event_kind[events] = kind
  event_thread[events] = thread
  event_value[events] = value
}
/:Call driver init / && ours($4) { event("entered", 1) }
/:Ret  driver init / && ours($4) {
  value = $NF
  sub(/retval=/, "", value)
  event("entry", tolower(value))
}
/:trace:plugplay:load_function_driver AddDevice routine .* returned/ && ours($(NF - 2)) {
  value = $NF
  sub(/\.$/, "", value)
  event("added", value)
}
/:Call driver dispatch / {
  depth[thread]++
  frame_addr[thread, depth[thread]] = $4
  irp = $0
  sub(/.*irp=/, "", irp)
  sub(/\).*/, "", irp)
  frame_irp[thread, depth[thread]] = irp
  frame_minor[thread, depth[thread]] = ""
  frame_live[thread, depth[thread]] = livecount
}
/:trace:plugplay:pnp_manager_device_pnp device .* minor function / {
  irp = $0
  sub(/.*irp /, "", irp)
  sub(/,.*/, "", irp)
  minor = $NF
  sub(/\.$/, "", minor)
  for (d = depth[thread]; d >= 1; d--)
    if (frame_irp[thread, d] == irp && frame_minor[thread, d] == "")
      frame_minor[thread, d] = minor
}
/:Ret  driver dispatch / {
  d = depth[thread]
  if (d >= 1) {
    if (ours(frame_addr[thread, d]) && frame_minor[thread, d] != "") {
      status = $NF
      sub(/retval=/, "", status)
      pnp++
      pnp_thread[pnp] = thread
      pnp_minor[pnp] = frame_minor[thread, d]
      pnp_status[pnp] = tolower(status)
      # What the request left allocated: a failed start must give back all it took.
      pnp_kept[pnp] = livecount - frame_live[thread, d]
    }
    depth[thread]--
  }
}
/:Call driver unload / && ours($4) { event("unload_called", 1) }
/:Ret  driver unload / && ours($4) { event("unloaded", 1) }
# The driver's own calls (the relay shows those alone): what it takes and gives back.
/:Call ntoskrnl\.exe\.IoBuildDeviceIoControlRequest\(00220003,/ && usb == "" { usb = "built" }
/:Ret  ntoskrnl\.exe\.IofCallDriver\(\) retval=/ && usb == "built" {
  usb = $0
  sub(/.*retval=/, "", usb)
  sub(/ .*/, "", usb)
  usb = tolower(usb)
}
/:Call ntoskrnl\.exe\.ExAllocatePoolWithTag\(/ {
  args = $0
  sub(/.*ExAllocatePoolWithTag\(/, "", args)
  sub(/\).*/, "", args)
  split(args, field, ",")
  pending[thread] = field[2] " bytes, tag " field[3]
  tags[field[3]] = 1
}
/:Ret  ntoskrnl\.exe\.ExAllocatePoolWithTag\(\) retval=/ {
  block = $0
  sub(/.*retval=/, "", block)
  sub(/ .*/, "", block)
  if (block != "00000000") {
    live[block] = pending[thread]
    allocations++
    livecount++
  }
}
/:Call ntoskrnl\.exe\.ExFreePool(WithTag)?\(/ {
  block = $0
  sub(/.*ExFreePool(WithTag)?\(/, "", block)
  sub(/[,)].*/, "", block)
  if (!(block in live))
    problem("the driver frees " block ", which it never allocated (or twice)")
  else
    livecount--
  delete live[block]
  frees++
}
END {
  # What happened in other processes at the same addresses is not the driver's.
  for (i = 1; i <= events; i++)
    if (event_thread[i] in process)
      found[event_kind[i]] = event_value[i]
  entered = ("entered" in found)
  entry = found["entry"]
  added = found["added"]
  unload_called = ("unload_called" in found)
  unloaded = ("unloaded" in found)
  if (stage == "entry") { if (entry != "") print "reached"; exit 0 }
  if (stage == "loaded") { if (entry == "00000000") print "reached"; exit 0 }
  if (stage == "added") { if (added != "" || (entry != "" && entry != "00000000")) print "reached"; exit 0 }
  if (stage == "unloaded") { if (unloaded) print "reached"; exit 0 }

  if (base == "") { problem("the loader never mapped " image); exit 1 }
  if (!entered) { problem("DriverEntry was never called"); exit 1 }
  if (entry != "00000000") { problem("DriverEntry returned " entry ", not STATUS_SUCCESS"); exit 1 }
  print "DriverEntry: STATUS_SUCCESS"
  if (added != "0") { problem("AddDevice returned " added ", not STATUS_SUCCESS"); exit 1 }
  print "AddDevice: STATUS_SUCCESS"
  for (i = 1; i <= pnp; i++) {
    if (!(pnp_thread[i] in process)) continue
    print minorname(pnp_minor[i]) ": " statusname(pnp_status[i])
    seen[pnp_minor[i]] = pnp_status[i]
    if (pnp_minor[i] == "0") start_kept = pnp_kept[i]
  }
  if (!("0" in seen)) problem("no IRP_MN_START_DEVICE reached the driver")
  else {
    if (usb == "" || usb == "built") problem("the start sent no USB request down")
    else print "first USB request (IOCTL_INTERNAL_USB_SUBMIT_URB): " statusname(usb)
    if (seen["0"] == "00000000" || seen["0"] == "00000103")
      problem("the start succeeded or pended with no bus below")
    else if (seen["0"] != usb)
      problem("the start failed with " statusname(seen["0"]) ", not with the bus's " statusname(usb))
    if (start_kept != 0) problem("the failed start kept " start_kept " pool blocks")
    else print "the failed start gave back every pool block it took"
  }
  if (seen["0x17"] != "00000000") problem("IRP_MN_SURPRISE_REMOVAL did not succeed")
  if (seen["0x2"] != "00000000") problem("IRP_MN_REMOVE_DEVICE did not succeed")
  if (!unload_called || !unloaded) problem("DriverUnload was not called, or did not return")
  else print "DriverUnload: returned"
  for (tag in tags)
    if (tag != "6b6c6f54") problem("a pool block with tag " tag ", not 'Tolk'")
  left = 0
  for (block in live) {
    left++
    problem("pool block " block " (" live[block] ") still allocated after the unload")
  }
  print "pool: " allocations " allocations, " frees " frees, " left " left"
  if (failed) exit 1
  print "the driver's lifecycle under Wine is as it must be"
}
