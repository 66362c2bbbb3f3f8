# cmake -DOUT=<file.cpp> -DCOMMIT=<text> -P stamp.cmake
# The version text of this build: "2." and the UTC build time as YYMMDDhhmmss.
string(TIMESTAMP now "%y%m%d%H%M%S" UTC)
file(WRITE "${OUT}.tmp" "// Generated at build time by main/stamp.cmake.
namespace morvane_main {
extern const char kVersion[] = \"2.${now}\";
extern const char kCommit[] = \"${COMMIT}\";
}  // namespace morvane_main
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
