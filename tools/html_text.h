// Text put into an HTML or SVG page: the characters markup gives a meaning to, escaped.
#pragma once

#include <string>
#include <string_view>

namespace tk::session {

std::string Html(std::string_view text);

} // namespace tk::session
