# Checks the reader of NEWS (cmake/KvReleaseNotes.cmake): run with -P. Each case writes a NEWS file and
# reads it in a cmake process of its own, since a refused file ends that process.
#   cmake -DKV_SOURCE_DIR=<source tree> -DKV_WORK_DIR=<scratch folder> -P ReleaseNotesTests.cmake
# With -DKV_NEWS=<file> it reads that one file and prints version, date and releases.

if(DEFINED KV_NEWS)
  include(${KV_SOURCE_DIR}/cmake/KvReleaseNotes.cmake)
  kv_read_release_notes(${KV_NEWS} Version Date Releases)
  message("version=${Version} date=${Date}\n${Releases}")
  return()
endif()

set(Failures 0)
set(Number 0)
# Text: the NEWS file. Status 0 with Expected: what the reader prints, exactly. Another status:
# Expected is a part of its error message.
function(kv_case Name Text Status Expected)
  math(EXPR Number "${Number} + 1")
  set(Number ${Number} PARENT_SCOPE)
  set(File ${KV_WORK_DIR}/NEWS-${Number})
  file(WRITE ${File} "${Text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DKV_SOURCE_DIR=${KV_SOURCE_DIR} -DKV_NEWS=${File}
                          -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE Result ERROR_VARIABLE Said OUTPUT_QUIET)
  if(Status EQUAL 0)
    set(Good FALSE)
    if(Result EQUAL 0 AND Said STREQUAL "${Expected}\n")
      set(Good TRUE)
    endif()
  else()
    # CMake wraps its error messages: compare with the line breaks and indents as single blanks.
    string(REGEX REPLACE "[ \n]+" " " Flat "${Said}")
    string(FIND "${Flat}" "${Expected}" At)
    set(Good FALSE)
    if(NOT Result EQUAL 0 AND At GREATER -1)
      set(Good TRUE)
    endif()
  endif()
  if(Good)
    message(STATUS "ok: ${Name}")
  else()
    message(STATUS "FAILED: ${Name}\n  status ${Result}, said:\n${Said}\n  expected:\n${Expected}")
    math(EXPR Failures "${Failures} + 1")
    set(Failures ${Failures} PARENT_SCOPE)
  endif()
endfunction()

file(MAKE_DIRECTORY ${KV_WORK_DIR})

kv_case("two releases, newest first; an item over several lines; text before the first heading"
"Release notes.\n\nKvLineNotify 1.1.0 (2027-02-01)\n\n  * Second, going\n    on here.\n  * Third.\n\nKvLineNotify 1.0.0 (2026-12-15)\n\n  * First.\n"
0
"version=1.1.0 date=2027-02-01
    <release version=\"1.1.0\" date=\"2027-02-01\">
      <description>
        <ul>
          <li>Second, going on here.</li>
          <li>Third.</li>
        </ul>
      </description>
    </release>
    <release version=\"1.0.0\" date=\"2026-12-15\">
      <description>
        <ul>
          <li>First.</li>
        </ul>
      </description>
    </release>
")

kv_case("markup, list separators and brackets are kept as text"
"KvLineNotify 2.0.0 (2027-01-02)\n  * a <b> & c; [d] e\n    \"f\"\n"
0
"version=2.0.0 date=2027-01-02
    <release version=\"2.0.0\" date=\"2027-01-02\">
      <description>
        <ul>
          <li>a &lt;b&gt; &amp; c; [d] e \"f\"</li>
        </ul>
      </description>
    </release>
")

kv_case("no heading" "Nothing here yet.\n" 1 "no release heading")
kv_case("a heading without its date" "KvLineNotify 1.0.0\n  * x\n" 1 "NEWS-4:1: a heading is")
kv_case("a release without changes" "KvLineNotify 1.0.0 (2026-12-15)\n\n" 1 "release 1.0.0 lists no changes")
kv_case("a change not in the form" "KvLineNotify 1.0.0 (2026-12-15)\n- x\n" 1 "NEWS-6:2: a change starts with")

if(Failures GREATER 0)
  message(FATAL_ERROR "${Failures} of ${Number} cases failed")
endif()
