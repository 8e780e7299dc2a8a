# Reads the release notes in NEWS, whose form is:
#
#   KvLineNotify 1.0.0 (2026-12-15)
#
#     * One change, which may go on
#       over several lines.
#     * Another change.
#
# (text before the first heading is ignored). Sets VersionOut and DateOut to the newest
# release's version and date, and ReleasesOut to AppStream <release> elements for every release,
# newest first, each change an item of its description.

function(kv_xml_text Text Out)
  string(REPLACE "&" "&amp;" Text "${Text}")
  string(REPLACE "<" "&lt;" Text "${Text}")
  string(REPLACE ">" "&gt;" Text "${Text}")
  set(${Out} "${Text}" PARENT_SCOPE)
endfunction()

function(kv_read_release_notes File VersionOut DateOut ReleasesOut)
  file(READ "${File}" Text)
  # A list holds the lines: list separators and brackets in the text must not take part.
  string(REPLACE ";" "@KvSemicolon@" Text "${Text}")
  string(REPLACE "[" "@KvOpenBracket@" Text "${Text}")
  string(REPLACE "]" "@KvCloseBracket@" Text "${Text}")
  string(REPLACE "\n" ";" Lines "${Text}")
  set(Newest "")
  set(NewestDate "")
  set(Xml "")
  set(Version "")
  set(Item "")
  set(Items "")
  set(Number 0)
  # An empty line closes the item; a heading or the end closes the release too.
  list(APPEND Lines "" "@KvEnd@")
  foreach(Line IN LISTS Lines)
    math(EXPR Number "${Number} + 1")
    string(REPLACE "@KvSemicolon@" ";" Line "${Line}")
    string(REPLACE "@KvOpenBracket@" "[" Line "${Line}")
    string(REPLACE "@KvCloseBracket@" "]" Line "${Line}")
    if(Version AND Line MATCHES "^    +([^ ].*)$" AND Item)
      string(APPEND Item " ${CMAKE_MATCH_1}")
      continue()
    endif()
    if(Item)
      kv_xml_text("${Item}" Item)
      string(APPEND Items "          <li>${Item}</li>\n")
      set(Item "")
    endif()
    if(Line MATCHES "^KvLineNotify [0-9]" OR Line STREQUAL "@KvEnd@")
      if(Version)
        if(NOT Items)
          message(FATAL_ERROR "${File}: release ${Version} lists no changes")
        endif()
        string(APPEND Xml "    <release version=\"${Version}\" date=\"${Date}\">\n"
               "      <description>\n        <ul>\n${Items}        </ul>\n      </description>\n"
               "    </release>\n")
        set(Items "")
      endif()
      if(Line STREQUAL "@KvEnd@")
        break()
      endif()
      if(NOT Line MATCHES "^KvLineNotify ([0-9]+[.][0-9]+[.][0-9]+) [(]([0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9])[)]$")
        message(FATAL_ERROR "${File}:${Number}: a heading is \"KvLineNotify VERSION (YYYY-MM-DD)\": ${Line}")
      endif()
      set(Version "${CMAKE_MATCH_1}")
      set(Date "${CMAKE_MATCH_2}")
      if(NOT Newest)
        set(Newest "${Version}")
        set(NewestDate "${Date}")
      endif()
    elseif(Version AND Line MATCHES "^  [*] (.+)$")
      set(Item "${CMAKE_MATCH_1}")
    elseif(Version AND NOT Line MATCHES "^ *$")
      message(FATAL_ERROR "${File}:${Number}: a change starts with \"  * \" and goes on indented by four: ${Line}")
    endif()
  endforeach()
  if(NOT Newest)
    message(FATAL_ERROR "${File}: no release heading \"KvLineNotify VERSION (YYYY-MM-DD)\"")
  endif()
  set(${VersionOut} "${Newest}" PARENT_SCOPE)
  set(${DateOut} "${NewestDate}" PARENT_SCOPE)
  set(${ReleasesOut} "${Xml}" PARENT_SCOPE)
endfunction()
