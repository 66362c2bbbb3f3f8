# cmake -DOUT=<file.cpp> -DDIR=<frontend/dist> -P embed_web.cmake
# Writes a C++ source that carries every built page file inside the
# executable (the assembler's .incbin, so large fonts cost no compile time)
# with a table by URL path. Each file's hash is part of the source, so a
# changed file rebuilds it. A missing DIR gives an empty table.
set(defs "")
set(entries "")
set(i 0)
if(EXISTS "${DIR}/index.html")
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT FILES)
else()
  set(FILES "")
  message(WARNING "${DIR} has no built page: run `make frontend` first; the program will serve no page")
endif()
foreach(rel IN LISTS FILES)
  if(rel MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "page file with a quote or backslash in its name: ${rel}")
  endif()
  file(SHA256 "${DIR}/${rel}" sum)
  string(APPEND defs "// ${rel} sha256 ${sum}
__asm__(\".section .rodata\\n.balign 16\\nmorvane_web_${i}:\\n.incbin \\\"${DIR}/${rel}\\\"\\nmorvane_web_${i}_end:\\n.byte 0\\n.previous\\n\");
extern \"C\" const char morvane_web_${i}[] __asm__(\"morvane_web_${i}\");
extern \"C\" const char morvane_web_${i}_end[] __asm__(\"morvane_web_${i}_end\");
")
  string(APPEND entries "      {\"/${rel}\", {std::string_view(morvane_web_${i}, size_t(morvane_web_${i}_end - morvane_web_${i})), platform::WebFileType(\"/${rel}\")}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from frontend/dist by cmake/embed_web.cmake.
#include \"internal/webfiles.h\"

${defs}
namespace internal {

const platform::WebFiles* EmbeddedWebFiles() {
  static const platform::WebFiles files = {
${entries}  };
  return files.empty() ? nullptr : &files;
}

}  // namespace internal
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
