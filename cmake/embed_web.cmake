# cmake -DOUT=<file.cpp> -DDIR=<frontend/dist> -DGZDIR=<dir> -P embed_web.cmake
# Writes a C++ source that carries every built page file inside the
# executable (the assembler's .incbin, so large fonts cost no compile time)
# with a table by URL path. Each file's hash is part of the source, so a
# changed file rebuilds it, and is the file's validator when served. Text
# files are also carried gzip-compressed, made once here into GZDIR (named
# by hash, so an unchanged file is not compressed again): the shells serve
# them as they are rather than compress on every request. A missing DIR
# gives an empty table.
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
  set(gz "{}")
  if(rel MATCHES "\\.(html|js|css|json|svg|txt)$")
    set(gzfile "${GZDIR}/${sum}.gz")
    if(NOT EXISTS "${gzfile}")
      file(MAKE_DIRECTORY "${GZDIR}")
      file(ARCHIVE_CREATE OUTPUT "${gzfile}.tmp" PATHS "${DIR}/${rel}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
      file(RENAME "${gzfile}.tmp" "${gzfile}")
    endif()
    file(SIZE "${DIR}/${rel}" plain)
    file(SIZE "${gzfile}" packed)
    if(packed LESS plain)
      string(APPEND defs "__asm__(\".section .rodata\\n.balign 16\\nmorvane_web_${i}_gz:\\n.incbin \\\"${gzfile}\\\"\\nmorvane_web_${i}_gz_end:\\n.byte 0\\n.previous\\n\");
extern \"C\" const char morvane_web_${i}_gz[] __asm__(\"morvane_web_${i}_gz\");
extern \"C\" const char morvane_web_${i}_gz_end[] __asm__(\"morvane_web_${i}_gz_end\");
")
      set(gz "std::string_view(morvane_web_${i}_gz, size_t(morvane_web_${i}_gz_end - morvane_web_${i}_gz))")
    endif()
  endif()
  string(APPEND entries "      {\"/${rel}\", {std::string_view(morvane_web_${i}, size_t(morvane_web_${i}_end - morvane_web_${i})), platform::WebFileType(\"/${rel}\"), ${gz}, \"${sum}\"}},\n")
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
