# Writes ${BUNDLE_DIR}/Info.json (run by the tazu_bundle target at every build; the file is only
# rewritten when its content changes) and links ${BUNDLE_DIR}/web to the source pages.
# TAZUBuildSHA is the checkout's commit, left out when the sources are not a git checkout of their own.
cmake_minimum_required(VERSION 3.25)


function(json_text out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(sha "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE git_out RESULT_VARIABLE git_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_rc EQUAL 0)
    string(REPLACE "\n" ";" git_lines "${git_out}")
    list(GET git_lines 0 toplevel)
    list(GET git_lines 1 head)
    file(REAL_PATH "${toplevel}" toplevel)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(toplevel STREQUAL source_real)
      set(sha "${head}")
    endif()
  endif()
endif()

set(keys CFBundleIdentifier CFBundleShortVersionString CFBundleVersion TAZUBuildSHA TAZUFeedURL
  TAZUIosBuild TAZUMacBuild TAZUProtocolVersion updateFeedURL updatePublicEDKey)
set(TAZUBuildSHA "${sha}")
set(body "")
foreach(key IN LISTS keys)
  if(key STREQUAL "TAZUBuildSHA" AND sha STREQUAL "")
    continue()
  endif()
  json_text(value "${${key}}")
  if(NOT body STREQUAL "")
    string(APPEND body ",\n")
  endif()
  string(APPEND body "  \"${key}\": ${value}")
endforeach()
set(content "{\n${body}\n}\n")

set(info "${BUNDLE_DIR}/Info.json")
set(old "")
if(EXISTS "${info}")
  file(READ "${info}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${info}" "${content}")
endif()

if(NOT IS_SYMLINK "${BUNDLE_DIR}/web" AND NOT EXISTS "${BUNDLE_DIR}/web")
  file(CREATE_LINK "${SOURCE_DIR}/web" "${BUNDLE_DIR}/web" SYMBOLIC)
endif()
