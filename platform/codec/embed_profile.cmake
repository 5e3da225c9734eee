# Writes the bytes of INPUT as a C++ array into OUTPUT: the CMYK profile the
# picture reader falls back on.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n"
  "namespace platform::picture {\n"
  "extern const unsigned char kDefaultCmykProfile[] = {\n${bytes}\n};\n"
  "extern const std::size_t kDefaultCmykProfileSize = ${size};\n"
  "} // namespace platform::picture\n")
