#pragma once

#include <cstdint>
#include <string>

namespace tk {

// The name of the function that contains a code address, as the image that holds it exports
// it: a C++ name demangled and without its parameter list ("ConfigureDevice"), a C name as it
// is. Empty when no exported symbol covers the address.
std::string FunctionNameAt(std::uintptr_t address);

// "ConfigureDevice+0x1c (morvalquentis.so)" for reports; the offset and image name do not
// depend on where the image was loaded.
std::string DescribeCodeAddress(std::uintptr_t address);

} // namespace tk
