#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

class Context;

// The record of a run: every kernel service called, every switch, every timer expiry, in
// order, each line stamped with the virtual time and the running context. Lines never hold
// raw addresses, only the kernel's object ids, so the same seed gives the same trace byte for
// byte. When tracing is off nothing is formatted (benchmarks), and a bug check report falls
// back on the contexts' last service names.
class Trace {
public:
  explicit Trace(bool enabled) : enabled_(enabled) {}

  bool Enabled() const { return enabled_; }

  // Appends "<time> <context>: <text>", time in milliseconds of virtual time.
  void Record(std::int64_t time, const std::string& context, std::string_view text);
  const std::vector<std::string>& Lines() const { return lines_; }
  // The last `count` lines, oldest first.
  std::vector<std::string> Tail(std::size_t count) const;
  // Every line, each ended by a newline.
  std::string Text() const;

  // The names an application gives its own control codes, for the lines that show them.
  void NameControlCode(std::uint32_t code, std::string name) { controlCodes_[code] = std::move(name); }
  const std::string* ControlCodeName(std::uint32_t code) const {
    auto found = controlCodes_.find(code);
    return found == controlCodes_.end() ? nullptr : &found->second;
  }

private:
  bool enabled_;
  std::vector<std::string> lines_;
  std::map<std::uint32_t, std::string> controlCodes_;
};

// Called first by every kernel service the driver can call: a preemption point, then a trace
// line "<time> <context>: <name>", and the name goes into the context's recent services.
void EnterService(const char* name);
// A detail line in the trace for the running context, printf-style; nothing when tracing is off
// or no machine is current.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether a TraceF now would write a line. The paths every transfer takes ask first when the
// arguments of their line cost something to build (a status's or a request's text), so that a
// run without a trace builds none of them.
bool Tracing();

} // namespace tk
