// Scripted answers of one endpoint, one per request in the order the requests reach the bus:
// a test says "the third read stalls" or "the next descriptor read never answers" without
// writing a device of its own. A request finding the script empty gets the endpoint's ordinary
// behaviour.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace tk::usb {

struct ScriptedAnswer {
  enum class Kind {
    Normal,      // the endpoint's behaviour answers
    Stall,       // the function halts the endpoint and stalls the request
    Error,       // the host controller ends the request with `usbdStatus`
    Short,       // an IN request ends with a short packet after `length` bytes
    NeverAnswer, // the function NAKs the request until it is cancelled or aborted
    Unplug,      // the device is unplugged as the request reaches it
  };

  Kind kind = Kind::Normal;
  std::uint32_t usbdStatus = 0;
  std::uint32_t length = 0;

  static ScriptedAnswer Normal() { return {}; }
  static ScriptedAnswer Stall() { return {Kind::Stall, 0, 0}; }
  static ScriptedAnswer Error(std::uint32_t usbdStatus) { return {Kind::Error, usbdStatus, 0}; }
  static ScriptedAnswer Short(std::uint32_t length) { return {Kind::Short, 0, length}; }
  static ScriptedAnswer NeverAnswer() { return {Kind::NeverAnswer, 0, 0}; }
  static ScriptedAnswer Unplug() { return {Kind::Unplug, 0, 0}; }
};

class RequestScript {
 public:
  // A limit that no test needs to reach; it keeps a runaway script from growing without end.
  static constexpr std::size_t kMaxAnswers = 4096;

  RequestScript& Then(ScriptedAnswer answer);
  // Skips `count` requests: they get the ordinary behaviour.
  RequestScript& ThenNormal(std::size_t count = 1);

  // The answer for the next request, consumed.
  ScriptedAnswer Next();
  bool Empty() const { return answers_.empty(); }
  std::size_t RequestsSeen() const { return requestsSeen_; }

 private:
  std::deque<ScriptedAnswer> answers_;
  std::size_t requestsSeen_ = 0;
};

} // namespace tk::usb
