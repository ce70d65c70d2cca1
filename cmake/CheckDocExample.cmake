# Runs one example script of docs/scripts/ in the host simulator and compares what it prints with
# what its page shows, so that no page goes stale. Called by CTest:
#   cmake -DHOST=<tandem-host> -DEXAMPLE=<docs/scripts/NAME.tandem> -DSTATE=<empty folder> -P ...
#
# The page beside the example quotes it in the fenced block after `<!-- example NAME.tandem -->`
# (byte for byte) and shows its output in the block after `<!-- output NAME.tandem -->`. Before
# the comparison two things that change from run to run are replaced in the output, and only
# these: the state folder's path by `<state folder>`, and the frame lines of a call trace (their
# modules and offsets differ from build to build) by one line `  #0 ... (call trace)`.
foreach(variable HOST EXAMPLE STATE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

get_filename_component(example_name "${EXAMPLE}" NAME)
get_filename_component(pages_dir "${EXAMPLE}" DIRECTORY)

# The fenced block that follows `marker` in `text`, without its fences.
function(block_after text marker out)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    set(${out}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "```" open)
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" line_end)
  math(EXPR body_start "${line_end} + 1")
  string(SUBSTRING "${rest}" ${body_start} -1 rest)
  string(FIND "${rest}" "```" close)
  string(SUBSTRING "${rest}" 0 ${close} body)
  set(${out} "${body}" PARENT_SCOPE)
  set(${out}_FOUND TRUE PARENT_SCOPE)
endfunction()

file(GLOB pages "${pages_dir}/*.md")
set(page "")
foreach(candidate IN LISTS pages)
  file(READ "${candidate}" text)
  string(FIND "${text}" "<!-- example ${example_name} -->" at)
  if(NOT at EQUAL -1)
    set(page "${candidate}")
    break()
  endif()
endforeach()
if(page STREQUAL "")
  message(FATAL_ERROR "no page in ${pages_dir} quotes ${example_name} "
                      "(<!-- example ${example_name} -->)")
endif()

file(READ "${page}" text)
file(READ "${EXAMPLE}" script)
block_after("${text}" "<!-- example ${example_name} -->" quoted)
if(NOT quoted STREQUAL script)
  message(FATAL_ERROR "${page} does not quote ${EXAMPLE} as it stands:\n"
                      "--- quoted ---\n${quoted}--- file ---\n${script}")
endif()
block_after("${text}" "<!-- output ${example_name} -->" shown)
if(NOT shown_FOUND)
  message(FATAL_ERROR "${page} shows no output of ${example_name} (<!-- output ${example_name} -->)")
endif()

# A fresh state folder and the locale the pages assume.
file(REMOVE_RECURSE "${STATE}")
set(ENV{LC_ALL} "C.UTF-8")
execute_process(COMMAND "${HOST}" run "${EXAMPLE}" --state "${STATE}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${example_name} ended with status ${status}:\n${output}${errors}")
endif()
if(NOT errors STREQUAL "tandem-host: state folder ${STATE}\n")
  message(FATAL_ERROR "${example_name} wrote to standard error:\n${errors}")
endif()

string(REPLACE "${STATE}" "<state folder>" output "${output}")
string(REGEX REPLACE "(\n  #[0-9]+ [^\n]*)+" "\n  #0 ... (call trace)" output "${output}")
if(NOT output STREQUAL shown)
  file(WRITE "${STATE}.printed" "${output}")
  message(FATAL_ERROR "${example_name} printed other output than ${page} shows "
                      "(what it printed is in ${STATE}.printed):\n"
                      "--- shown ---\n${shown}--- printed ---\n${output}")
endif()
