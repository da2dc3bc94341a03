/*
 * Queues answers at the back and hands them out from the front, with Normal standing in once the
 * queue is empty.
 */
#include "platform/usb/request_script.h"

#include <cassert>

namespace tk::usb {

RequestScript& RequestScript::Then(ScriptedAnswer answer) {
  assert(answers_.size() < kMaxAnswers && "a request script is longer than any test needs");
  answers_.push_back(answer);
  return *this;
}

RequestScript& RequestScript::ThenNormal(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    Then(ScriptedAnswer::Normal());
  return *this;
}

ScriptedAnswer RequestScript::Next() {
  // Counted before the empty check, so requests that found no scripted answer are included.
  requestsSeen_++;
  if (answers_.empty())
    return ScriptedAnswer::Normal();
  ScriptedAnswer answer = answers_.front();
  answers_.pop_front();
  return answer;
}

} // namespace tk::usb
