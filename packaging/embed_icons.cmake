# Writes OUTPUT, a C++ source that holds the PNG files given in ICONS (a
# list) as byte arrays, for the window to set as its icon: the program then
# carries the very icon the package installs into the icon theme, and needs
# no file at run time to show it.
#   cmake -DOUTPUT=icons.cpp -DICONS="a.png;b.png" -P embed_icons.cmake
set(arrays "")
set(spans "")
set(index 0)
foreach(icon IN LISTS ICONS)
  file(READ "${icon}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 16 bytes keep the file readable in an editor.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  get_filename_component(name "${icon}" NAME)
  string(APPEND arrays "// ${name}\nconst std::uint8_t icon_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND spans "    std::span<const std::uint8_t>(icon_${index}),\n")
  math(EXPR index "${index} + 1")
endforeach()
string(CONCAT text "// Made at build time from the icon's PNG files; do not edit.\n"
         "#include <cstdint>\n#include <span>\n\nnamespace ornavel {\nnamespace {\n\n${arrays}\n"
         "const std::span<const std::uint8_t> icons[] = {\n${spans}};\n\n}  // namespace\n\n"
         "extern const std::span<const std::span<const std::uint8_t>> WINDOW_ICONS;\n"
         "const std::span<const std::span<const std::uint8_t>> WINDOW_ICONS(icons);\n\n"
         "}  // namespace ornavel\n")
file(WRITE "${OUTPUT}" "${text}")
