# Compiling a folder's files into the program.
#
#   teska_embed_folder(<target> FOLDER <dir> NAMESPACE <ns> FUNCTION <name> [HINT <text>])
#
# adds to <target> a generated source defining
#
#   std::span<const kiv_desktop::shell::EmbeddedFile> <ns>::<name>();
#
# with one entry per file under <dir>, keyed by its path from the folder's root ("/index.html"),
# sorted by path, holding the file gzip-compressed; the server inflates it when it answers. The
# files are read when the program is built, not when CMake configures: a new build of the folder
# (new hashed file names included) is picked up by the next build, and the generated source is
# rewritten only when a name or a content changed. A missing or empty folder stops the build with a
# message naming the folder, followed by HINT.
#
# Each file is compressed once per content, by CMake itself, into <output>.gz/<sha256>.gz; a build
# in which nothing changed compresses nothing, and compressed files no longer named are deleted.
# The compressed bytes go in through the assembler's .incbin, so large files (source maps) cost no
# compile time; the generated source carries each file's SHA-256 (the compressed file's name) so a
# changed file recompiles it.

if(CMAKE_SCRIPT_MODE_FILE)
  # Run at build time: cmake -DFOLDER=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... -DHINT=... -P Embed.cmake
  if(NOT IS_DIRECTORY "${FOLDER}")
    message(FATAL_ERROR "The folder to embed is missing: ${FOLDER}\n${HINT}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  list(SORT files)
  list(LENGTH files count)
  if(count EQUAL 0)
    message(FATAL_ERROR "The folder to embed has no files: ${FOLDER}\n${HINT}")
  endif()

  string(MAKE_C_IDENTIFIER "teska_embed_${NAMESPACE}_${FUNCTION}" prefix)
  set(store "${OUTPUT}.gz")
  file(MAKE_DIRECTORY "${store}")
  set(asm "")
  set(decls "")
  set(entries "")
  set(kept "")
  set(index 0)
  foreach(rel IN LISTS files)
    file(SHA256 "${FOLDER}/${rel}" sum)
    set(abs "${store}/${sum}.gz")
    if(NOT EXISTS "${abs}")
      file(ARCHIVE_CREATE OUTPUT "${abs}.tmp" PATHS "${FOLDER}/${rel}" FORMAT raw COMPRESSION GZip)
      file(RENAME "${abs}.tmp" "${abs}")
    endif()
    list(APPEND kept "${sum}.gz")
    set(sym "${prefix}_${index}")
    # Quotes and backslashes escaped twice: once for the assembler's string, once for C++'s.
    string(REPLACE "\\" "\\\\\\\\" asm_path "${abs}")
    string(REPLACE "\"" "\\\\\\\"" asm_path "${asm_path}")
    string(REPLACE "\\" "\\\\" key "/${rel}")
    string(REPLACE "\"" "\\\"" key "${key}")
    string(APPEND asm
      "    \".globl ${sym}\\n.hidden ${sym}\\n.type ${sym}, @object\\n.balign 16\\n${sym}:\\n\"\n"
      "    \".incbin \\\"${asm_path}\\\"\\n${sym}_end:\\n.size ${sym}, ${sym}_end - ${sym}\\n\"\n")
    string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND entries
      "      {\"${key}\", std::string_view(${sym}, static_cast<std::size_t>(${sym}_end - ${sym}))},  // sha256 ${sum}\n")
    math(EXPR index "${index} + 1")
  endforeach()

  string(CONCAT content
    "// Generated at build time from ${FOLDER} by cmake/Embed.cmake. Do not edit.\n"
    "#include <cstddef>\n#include <span>\n#include <string_view>\n\n"
    "#include \"desktop/shell/files.hpp\"\n\n"
    "__asm__(\n    \".pushsection .rodata.${prefix},\\\"a\\\",@progbits\\n\"\n"
    "${asm}"
    "    \".popsection\\n\");\n\n"
    "${decls}\n"
    "namespace ${NAMESPACE} {\n\n"
    "std::span<const kiv_desktop::shell::EmbeddedFile> ${FUNCTION}() {\n"
    "  static const kiv_desktop::shell::EmbeddedFile files[] = {\n"
    "${entries}"
    "  };\n"
    "  return files;\n"
    "}\n\n"
    "}  // namespace ${NAMESPACE}\n")

  file(GLOB stored RELATIVE "${store}" "${store}/*")
  list(REMOVE_ITEM stored ${kept})
  foreach(stale IN LISTS stored)
    file(REMOVE "${store}/${stale}")
  endforeach()

  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${OUTPUT}.tmp" "${content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(TESKA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}" CACHE INTERNAL "")

function(teska_embed_folder target)
  cmake_parse_arguments(ARG "" "FOLDER;NAMESPACE;FUNCTION;HINT" "" ${ARGN})
  foreach(required FOLDER NAMESPACE FUNCTION)
    if(NOT ARG_${required})
      message(FATAL_ERROR "teska_embed_folder(${target}): ${required} is required")
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER "${ARG_NAMESPACE}_${ARG_FUNCTION}" stem)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}_${stem}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  add_custom_target(${target}_embed_${stem}
    COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${ARG_FOLDER}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DFUNCTION=${ARG_FUNCTION}" "-DHINT=${ARG_HINT}" -P "${TESKA_EMBED_SCRIPT}"
    BYPRODUCTS "${output}"
    COMMENT "Embedding ${ARG_FOLDER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  add_dependencies(${target} ${target}_embed_${stem})
endfunction()
