/*
 * Turns the steps of a PnP sequence into requests, so that a test can hold a sequence as data.
 * SendStep issues a step through the PnP manager and returns its status, while MinorOf names the
 * minor code the step stands for, the key that LowerDriver's PnP scripts and counts use. A new
 * step needs a case in both switches.
 */
#include "tests/driver/support/pnp_steps.h"

namespace drivertest {

UCHAR MinorOf(PnpStep step) {
  switch (step) {
  case PnpStep::Start:
    return IRP_MN_START_DEVICE;
  case PnpStep::QueryStop:
    return IRP_MN_QUERY_STOP_DEVICE;
  case PnpStep::Stop:
    return IRP_MN_STOP_DEVICE;
  case PnpStep::CancelStop:
    return IRP_MN_CANCEL_STOP_DEVICE;
  case PnpStep::QueryRemove:
    return IRP_MN_QUERY_REMOVE_DEVICE;
  case PnpStep::CancelRemove:
    return IRP_MN_CANCEL_REMOVE_DEVICE;
  case PnpStep::Remove:
    return IRP_MN_REMOVE_DEVICE;
  case PnpStep::SurpriseRemove:
    return IRP_MN_SURPRISE_REMOVAL;
  case PnpStep::Capabilities:
  // Both steps send the same minor code, so arrivals counted by code cannot tell them apart.
  case PnpStep::OldCapabilities:
    return IRP_MN_QUERY_CAPABILITIES;
  case PnpStep::QueryRelations:
    return IRP_MN_QUERY_DEVICE_RELATIONS;
  }
  // Reached only by a value that is no enumerator; each step returns above.
  return 0xFF;
}

NTSTATUS SendStep(DriverMachine& test, tk::DeviceNode& node, PnpStep step) {
  // Made afresh for each call and dropped at the end: the caller sees the status but not the
  // capabilities filled in.
  DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
  switch (step) {
  case PnpStep::Start:
    return test.pnp.Start(node);
  case PnpStep::QueryStop:
    return test.pnp.QueryStop(node);
  case PnpStep::Stop:
    return test.pnp.Stop(node);
  case PnpStep::CancelStop:
    return test.pnp.CancelStop(node);
  case PnpStep::QueryRemove:
    return test.pnp.QueryRemove(node);
  case PnpStep::CancelRemove:
    return test.pnp.CancelRemove(node);
  case PnpStep::Remove:
    return test.pnp.Remove(node);
  case PnpStep::SurpriseRemove:
    return test.pnp.SurpriseRemove(node);
  case PnpStep::Capabilities:
    return test.pnp.QueryCapabilities(node, capabilities);
  case PnpStep::OldCapabilities:
    // The version is the only difference from the Capabilities step, so it must be overwritten
    // before the query is sent.
    capabilities.Version = 0;
    return test.pnp.QueryCapabilities(node, capabilities);
  case PnpStep::QueryRelations:
    // The callback fills in the stack location, since this request also has to say which relations
    // it asks for.
    return test.pnp.Send(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION& location) {
      location.Parameters.QueryDeviceRelations.Type = BusRelations;
    });
  }
  return STATUS_NOT_IMPLEMENTED;
}

} // namespace drivertest
