# Generates bridge_methods.inc from the page's method list, the one list of
# bound methods: the page and the back end both read it, so neither can bind
# or call a method the other does not know. Re-run whenever the list changes.
function(morvane_bridge_methods out)
  set(src ${PROJECT_SOURCE_DIR}/frontend/src/bridge/methods.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} doc)
  string(JSON package GET "${doc}" packagePath)
  string(JSON count LENGTH "${doc}" methods)
  set(methods "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${doc}" methods ${i} name)
    string(JSON args GET "${doc}" methods ${i} args)
    if(NOT name MATCHES "^[A-Za-z]+\\.[A-Za-z]+$" OR NOT args MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${src}: bad method entry ${i}: ${name} ${args}")
    endif()
    string(APPEND methods "    {\"${name}\", ${args}},\n")
  endforeach()
  string(JSON ecount LENGTH "${doc}" events)
  set(events "")
  math(EXPR elast "${ecount} - 1")
  foreach(i RANGE ${elast})
    string(JSON name GET "${doc}" events ${i})
    string(APPEND events "    \"${name}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from frontend/src/bridge/methods.json; do not edit.
// Included by bridge_methods.h inside namespace services.
inline constexpr std::string_view kListedPackagePath = \"${package}\";
inline constexpr ListedMethod kListedMethods[] = {
${methods}};
inline constexpr std::string_view kListedEvents[] = {
${events}};
")
endfunction()
