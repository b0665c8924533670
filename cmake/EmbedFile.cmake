# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<function> -P EmbedFile.cmake
# Writes a C++ source whose function orv::NAME() returns the bytes of IN, so a
# program carries the file inside itself.
file(READ "${IN}" content HEX)
string(LENGTH "${content}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n#include <string_view>\n\n"
"namespace orv {\nnamespace {\nconstexpr unsigned char kBytes[${size}] = {\n${bytes}};\n}  // namespace\n\n"
"std::string_view ${NAME}()\n{\n    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n}\n\n}  // namespace orv\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
