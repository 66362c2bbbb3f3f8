# cmake -DOUT=<file.cpp> -DDIR=<migrations dir> -P embed.cmake
# Writes a C++ source holding each *.sql file's name and bytes, in name
# order: the migrations travel inside the executable.
file(GLOB FILES "${DIR}/*.sql")
list(SORT FILES)
set(defs "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND defs "constexpr unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), sizeof kFile${i} - 1)},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from internal/caches/migrations by embed.cmake.
#include \"internal/caches/migrations.h\"

namespace caches {
namespace {
${defs}}  // namespace

const std::vector<MigrationFile>& EmbeddedMigrations() {
  static const std::vector<MigrationFile> files = {
${entries}  };
  return files;
}

}  // namespace caches
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
