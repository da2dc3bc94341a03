/*
 * Escapes text in a single pass over its characters, so the ampersand that an escape brings in is
 * not itself escaped again.
 */
#include "tools/html_text.h"

namespace tk::session {

std::string Html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char character : text) {
    switch (character) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    default:
      escaped += character;
    }
  }
  return escaped;
}

} // namespace tk::session
