# Compares three lists of names that must agree exactly:
#   - the dynamic symbols the built library defines (nm -D --defined-only),
#   - the global section of the version script,
#   - the declarations the public header marks with API (default MARGINFIT_API),
# and checks the library's SONAME.
#
# cmake -DLIBRARY=... -DVERSION_SCRIPT=... -DHEADER=... -DNM=... -DOBJDUMP=...
#       -DSONAME=... [-DAPI=MARGINFIT_TRAIN_API] -P check_exports.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY VERSION_SCRIPT HEADER NM OBJDUMP SONAME)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

# Removes every /* ... */ and // ... comment from `text`.
function(strip_comments text out)
  set(rest "${text}")
  set(kept "")
  while(TRUE)
    string(FIND "${rest}" "/*" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${open} before)
    string(APPEND kept "${before} ")
    math(EXPR after "${open} + 2")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(FIND "${rest}" "*/" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "check_exports: unterminated comment in ${HEADER}")
    endif()
    math(EXPR after "${close} + 2")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  string(APPEND kept "${rest}")
  string(REGEX REPLACE "//[^\n]*" "" kept "${kept}")
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# --- the version script: names between "global:" and "local:" ---------------
file(READ "${VERSION_SCRIPT}" map_text)
strip_comments("${map_text}" map_text)
# The node is either named (symbols then carry that version) or anonymous (no versions).
if(NOT map_text MATCHES "^[ \t\r\n]*([A-Za-z_][A-Za-z0-9_.]*)?[ \t\r\n]*{")
  message(FATAL_ERROR "check_exports: ${VERSION_SCRIPT} does not open with a version node")
endif()
set(version_node "${CMAKE_MATCH_1}")
string(REGEX MATCH "global:(.*)local:" global_part "${map_text}")
if(global_part STREQUAL "")
  message(FATAL_ERROR "check_exports: no global: ... local: section in ${VERSION_SCRIPT}")
endif()
string(REPLACE ";" "\n" global_part "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Za-z_*?][A-Za-z0-9_*?]*" map_names "${global_part}")
foreach(name IN LISTS map_names)
  if(name MATCHES "[*?]")
    message(FATAL_ERROR "check_exports: the version script exports the pattern '${name}'; "
                        "every export must be named")
  endif()
endforeach()

# --- the header: identifiers declared after the API macro -----------------------
if(NOT DEFINED API OR API STREQUAL "")
  set(API MARGINFIT_API)
endif()
file(READ "${HEADER}" header_text)
strip_comments("${header_text}" header_text)
# Preprocessor lines (continuations included) declare nothing; MARGINFIT_API's own
# definition is one of them.
string(REPLACE "\\\n" " " header_text "${header_text}")
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" header_text "${header_text}")
string(REGEX MATCHALL "${API}[^;{}()]*\\(" declarations "${header_text}")
set(header_names "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($" _ "${declaration}")
  list(APPEND header_names "${CMAKE_MATCH_1}")
endforeach()

set(failed FALSE)

# --- the library's dynamic symbols --------------------------------------------
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${nm_err}")
endif()
string(REPLACE ";" "\\;" nm_out "${nm_out}")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(library_names "")
set(wrong_version "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@@<version>]"
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) +([^ @]+)(@@?(.*))?$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(version "${CMAKE_MATCH_4}")
  if(type STREQUAL "A" AND NOT version_node STREQUAL "" AND name STREQUAL version_node)
    continue() # the version node's own definition
  endif()
  if(NOT version STREQUAL version_node)
    list(APPEND wrong_version "${name}@${version}")
  endif()
  list(APPEND library_names "${name}")
endforeach()
if(wrong_version)
  list(JOIN wrong_version " " text)
  message(SEND_ERROR "check_exports: symbols not of version '${version_node}': ${text}")
  set(failed TRUE)
endif()

# --- compare --------------------------------------------------------------------
foreach(list_name map_names header_names library_names)
  list(LENGTH ${list_name} n)
  set(unique ${${list_name}})
  list(REMOVE_DUPLICATES unique)
  list(LENGTH unique n_unique)
  if(n EQUAL 0)
    message(SEND_ERROR "check_exports: ${list_name} is empty")
    set(failed TRUE)
  elseif(NOT n EQUAL n_unique)
    message(SEND_ERROR "check_exports: ${list_name} names some symbol twice")
    set(failed TRUE)
  endif()
endforeach()

function(compare left_label left right_label right)
  set(only_left ${${left}})
  list(REMOVE_ITEM only_left ${${right}} "")
  set(only_right ${${right}})
  list(REMOVE_ITEM only_right ${${left}} "")
  if(only_left)
    list(JOIN only_left " " text)
    message(SEND_ERROR "check_exports: in ${left_label} but not in ${right_label}: ${text}")
    set(failed TRUE PARENT_SCOPE)
  endif()
  if(only_right)
    list(JOIN only_right " " text)
    message(SEND_ERROR "check_exports: in ${right_label} but not in ${left_label}: ${text}")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

compare("the library" library_names "the version script" map_names)
compare("the header" header_names "the version script" map_names)
compare("the library" library_names "the header" header_names)

execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}"
  OUTPUT_VARIABLE dump_out RESULT_VARIABLE dump_rc)
string(REGEX MATCH "SONAME +([^\n]+)" _ "${dump_out}")
if(NOT dump_rc EQUAL 0 OR NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(SEND_ERROR "check_exports: SONAME is '${CMAKE_MATCH_1}', expected '${SONAME}'")
  set(failed TRUE)
endif()

list(LENGTH library_names n)
if(failed)
  message(FATAL_ERROR "check_exports: the exported interface is inconsistent")
endif()
message(STATUS "${n} exports agree across library, version script and header; SONAME ${SONAME}")
