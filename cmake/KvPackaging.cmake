# The programs as a Linux desktop installs them: the desktop entry, the icon in the hicolor theme,
# AppStream metadata, manual pages, bash completion and the licence, with their install rules; and
# CPack's two packages of the programs:
#   - a Debian package for /usr (components program, desktop, docs, debian), its Depends computed by
#     dpkg-shlibdeps plus libcurl and libproxy, which the REST library loads at run time;
#   - a portable archive (component portable) with Qt's libraries and platform plugins beside the
#     program, found through an RPATH relative to the executable and a qt.conf.
# Included by the top-level project only: a project that adds ours as a subdirectory gets none of it.
include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/KvReleaseNotes.cmake)

set(KV_DEB_PACKAGE kvlinenotify)
set(KV_DEB_RELEASE 1)
set(KV_DEB_VERSION ${PROJECT_VERSION}-${KV_DEB_RELEASE})
set(KV_MAINTAINER "The KvLineNotify authors <authors@kvlinenotify.org>" CACHE STRING
    "Name and address of the packages' maintainer")
# Addresses the project has none of yet; whoever publishes a build with a home page sets them.
# Build trees configured earlier cached a made-up address as the default; it is dropped.
if(KV_HOMEPAGE_URL STREQUAL "https://kvlinenotify.org/")
  unset(KV_HOMEPAGE_URL CACHE)
  unset(KV_SCREENSHOT_URL CACHE)
endif()
set(KV_HOMEPAGE_URL "" CACHE STRING "The project's home page (package Homepage, AppStream, copyright Source)")
set(KV_SCREENSHOT_URL "" CACHE STRING
    "Where the main window's screenshot (docs/screenshot.png) is published, for the AppStream metadata")

# NEWS is the one source of the release's date, the AppStream release notes and the upstream
# changelog; it is read at configure time, and editing it configures again on the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS)
kv_read_release_notes(${PROJECT_SOURCE_DIR}/NEWS KV_RELEASE_VERSION KV_RELEASE_DATE KV_METAINFO_RELEASES)
if(NOT KV_RELEASE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS: the newest release is ${KV_RELEASE_VERSION}, the project is ${PROJECT_VERSION}: "
                      "add the release notes of ${PROJECT_VERSION}")
endif()
execute_process(COMMAND date -u -R -d "${KV_RELEASE_DATE} 12:00:00" OUTPUT_VARIABLE KV_RELEASE_DATE_RFC2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(KV_METAINFO_ADDRESSES "")
if(KV_HOMEPAGE_URL)
  string(APPEND KV_METAINFO_ADDRESSES "  <url type=\"homepage\">${KV_HOMEPAGE_URL}</url>\n")
endif()
if(KV_SCREENSHOT_URL)
  string(APPEND KV_METAINFO_ADDRESSES "  <screenshots>\n    <screenshot type=\"default\">\n"
         "      <caption>The main window after a send</caption>\n      <image>${KV_SCREENSHOT_URL}</image>\n"
         "    </screenshot>\n  </screenshots>\n")
endif()
set(KV_COPYRIGHT_SOURCE "")
if(KV_HOMEPAGE_URL)
  set(KV_COPYRIGHT_SOURCE "\nSource: ${KV_HOMEPAGE_URL}")
endif()

# Hardening: the programs, and every library of ours linked into them, are built with the flags
# Debian's dpkg-buildflags gives a package build with every hardening feature (stack protector,
# fortified functions, format checks, relro and immediate binding), so the packages carry them whatever
# the build. The optimisation and debug levels stay the build type's. Left out of Debug builds (the
# fortified functions need optimisation) and of sanitizer and fuzzer builds.
option(KV_DEB_BUILDFLAGS "Build the programs with the hardening flags of dpkg-buildflags" ON)
find_program(KV_DPKG_BUILDFLAGS dpkg-buildflags)
function(kv_program_targets Out)
  set(Found)
  set(Pending ${ARGN})
  while(Pending)
    list(POP_FRONT Pending Name)
    string(REGEX REPLACE "^[$]<(BUILD_INTERFACE|LINK_ONLY):(.*)>$" "\\2" Name "${Name}")
    if(NOT TARGET "${Name}")
      continue()
    endif()
    get_target_property(Real ${Name} ALIASED_TARGET)
    if(Real)
      set(Name ${Real})
    endif()
    get_target_property(Imported ${Name} IMPORTED)
    get_target_property(Type ${Name} TYPE)
    if(Imported OR Type STREQUAL "INTERFACE_LIBRARY" OR Name IN_LIST Found)
      continue()
    endif()
    list(APPEND Found ${Name})
    get_target_property(Libraries ${Name} LINK_LIBRARIES)
    if(Libraries)
      list(APPEND Pending ${Libraries})
    endif()
  endwhile()
  set(${Out} ${Found} PARENT_SCOPE)
endfunction()
if(KV_DEB_BUILDFLAGS AND KV_DPKG_BUILDFLAGS AND NOT KV_SANITIZE AND NOT KV_BUILD_FUZZERS
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(Kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${KV_DPKG_BUILDFLAGS} --get ${Kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE Flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(Flags UNIX_COMMAND "${Flags}")
    list(FILTER Flags EXCLUDE REGEX "^-(g[0-9]?|O[0-9sgz]?)$")
    set(KV_HARDENING_${Kind} ${Flags})
  endforeach()
  set(KV_PROGRAMS)
  foreach(Program kvnotify KvLineNotify)
    if(TARGET ${Program})
      list(APPEND KV_PROGRAMS ${Program})
    endif()
  endforeach()
  kv_program_targets(KV_HARDENED_TARGETS ${KV_PROGRAMS})
  message(STATUS "Hardened with dpkg-buildflags: ${KV_HARDENED_TARGETS}")
  foreach(Target IN LISTS KV_HARDENED_TARGETS)
    target_compile_options(${Target} PRIVATE ${KV_HARDENING_CPPFLAGS}
      "$<$<COMPILE_LANGUAGE:CXX>:${KV_HARDENING_CXXFLAGS}>" "$<$<COMPILE_LANGUAGE:C>:${KV_HARDENING_CFLAGS}>")
  endforeach()
  foreach(Program IN LISTS KV_PROGRAMS)
    target_link_options(${Program} PRIVATE ${KV_HARDENING_LDFLAGS})
  endforeach()
endif()

set(KV_DATA_DIR ${PROJECT_BINARY_DIR}/data)
set(KV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KV_DEB_PACKAGE})
set(KV_DATA_FILES)

# Manual pages, from scdoc sources that carry the project's version.
find_program(KV_SCDOC scdoc)
set(KV_MAN_PAGES)
if(TARGET kvnotify)
  list(APPEND KV_MAN_PAGES kvnotify)
endif()
if(TARGET KvLineNotify)
  list(APPEND KV_MAN_PAGES KvLineNotify)
endif()
if(KV_MAN_PAGES AND NOT KV_SCDOC)
  message(WARNING "scdoc not found: the manual pages are left out (scripts/setup-deps.sh installs it)")
  set(KV_MAN_PAGES)
endif()
foreach(Page IN LISTS KV_MAN_PAGES)
  configure_file(data/${Page}.1.scd.in ${KV_DATA_DIR}/${Page}.1.scd @ONLY)
  add_custom_command(OUTPUT ${KV_DATA_DIR}/${Page}.1.gz
    COMMAND sh -c "'${KV_SCDOC}' < '${Page}.1.scd' > '${Page}.1' && gzip -9nc '${Page}.1' > '${Page}.1.gz'"
    WORKING_DIRECTORY ${KV_DATA_DIR}
    DEPENDS ${KV_DATA_DIR}/${Page}.1.scd
    COMMENT "Manual page ${Page}(1)" VERBATIM)
  list(APPEND KV_DATA_FILES ${KV_DATA_DIR}/${Page}.1.gz)
  install(FILES ${KV_DATA_DIR}/${Page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
endforeach()

# A stripped program keeps the .comment section (compiler versions) unless told; Debian's packages
# drop it, as dh_strip does.
function(kv_install_program Target)
  install(TARGETS ${Target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${Target}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT program)
endfunction()

if(TARGET kvnotify)
  kv_install_program(kvnotify)
  install(FILES data/kvnotify.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME kvnotify COMPONENT desktop)
  # The user unit and timer of kvnotify flush, where every user's systemd finds them
  # (/usr/lib/systemd/user, or /usr/local/lib/systemd/user). The unit names the program by the
  # prefix it is installed under, known only when installing (cpack installs under /usr).
  set(KV_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/data/systemd/kvnotify-flush.service.in)
  set(KV_UNIT ${KV_DATA_DIR}/systemd/kvnotify-flush.service)
  install(CODE "
    set(KV_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${KV_UNIT_SOURCE}\" \"${KV_UNIT}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
         FILES \"${KV_UNIT}\" \"${PROJECT_SOURCE_DIR}/data/systemd/kvnotify-flush.timer\")" COMPONENT desktop)
endif()

if(TARGET KvLineNotify)
  kv_install_program(KvLineNotify)

  # The icon in every size of the theme, drawn by the same code as the window icon.
  set(KV_ICONS ${KV_DATA_DIR}/icons/hicolor/scalable/apps/${KV_APP_ID}.svg)
  foreach(Size 16 22 24 32 48 64 128 256)
    list(APPEND KV_ICONS ${KV_DATA_DIR}/icons/hicolor/${Size}x${Size}/apps/${KV_APP_ID}.png)
  endforeach()
  add_custom_command(OUTPUT ${KV_ICONS}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:kv_icon_export> ${KV_DATA_DIR}/icons ${KV_APP_ID}
    DEPENDS kv_icon_export
    COMMENT "Application icon in the hicolor sizes" VERBATIM)
  list(APPEND KV_DATA_FILES ${KV_ICONS})
  install(DIRECTORY ${KV_DATA_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT desktop)

  configure_file(data/${KV_APP_ID}.metainfo.xml.in ${KV_DATA_DIR}/${KV_APP_ID}.metainfo.xml @ONLY)
  install(FILES data/${KV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${KV_DATA_DIR}/${KV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          COMPONENT desktop)
endif()

# The user's README and the upstream changelog (NEWS), compressed as Debian's policy asks. The licence
# text goes with an install from source; the Debian package has it in its copyright file instead.
configure_file(data/README.installed.in ${KV_DATA_DIR}/README @ONLY)
configure_file(NEWS ${KV_DATA_DIR}/changelog COPYONLY)
foreach(Doc README changelog)
  add_custom_command(OUTPUT ${KV_DATA_DIR}/${Doc}.gz
    COMMAND sh -c "gzip -9nc ${Doc} > ${Doc}.gz"
    WORKING_DIRECTORY ${KV_DATA_DIR}
    DEPENDS ${KV_DATA_DIR}/${Doc} VERBATIM)
  list(APPEND KV_DATA_FILES ${KV_DATA_DIR}/${Doc}.gz)
  install(FILES ${KV_DATA_DIR}/${Doc}.gz DESTINATION ${KV_DOC_DIR} COMPONENT docs)
endforeach()
install(FILES LICENSE DESTINATION ${KV_DOC_DIR} COMPONENT licence)

# Debian's copyright file (machine-readable, the licence text from LICENSE) and changelog.
file(READ LICENSE KV_LICENSE_TEXT)
string(REGEX REPLACE "^.*(Permission is hereby granted)" "\\1" KV_LICENSE_TEXT "${KV_LICENSE_TEXT}")
string(STRIP "${KV_LICENSE_TEXT}" KV_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" KV_LICENSE_TEXT "${KV_LICENSE_TEXT}")
string(REPLACE "\n" "\n " KV_LICENSE_PARAGRAPHS " ${KV_LICENSE_TEXT}")
configure_file(data/copyright.in ${KV_DATA_DIR}/copyright @ONLY)
configure_file(data/changelog.Debian.in ${KV_DATA_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${KV_DATA_DIR}/changelog.Debian.gz
  COMMAND sh -c "gzip -9nc changelog.Debian > changelog.Debian.gz"
  WORKING_DIRECTORY ${KV_DATA_DIR}
  DEPENDS ${KV_DATA_DIR}/changelog.Debian VERBATIM)
list(APPEND KV_DATA_FILES ${KV_DATA_DIR}/changelog.Debian.gz)
install(FILES ${KV_DATA_DIR}/copyright ${KV_DATA_DIR}/changelog.Debian.gz DESTINATION ${KV_DOC_DIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

add_custom_target(kv_data ALL DEPENDS ${KV_DATA_FILES})

# The portable archive: bin/ (the programs, stripped, and qt.conf), lib/ (Qt's libraries and the
# libraries they need that a desktop without Qt may lack), plugins/platforms (xcb, offscreen),
# README.md and LICENSE. The program finds lib/ through an RPATH relative to itself; DT_RPATH rather
# than RUNPATH, because only DT_RPATH also serves the dependencies of the bundled libraries.
if(TARGET KvLineNotify)
  set_target_properties(KvLineNotify PROPERTIES BUILD_RPATH "\$ORIGIN/../lib")
  target_link_options(KvLineNotify PRIVATE "LINKER:--disable-new-dtags")
  set(KV_PORTABLE_PROGRAMS $<TARGET_FILE:KvLineNotify>)
  if(TARGET kvnotify)
    list(APPEND KV_PORTABLE_PROGRAMS $<TARGET_FILE:kvnotify>)
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Gui) # for the folder of its plugins
  set(KV_QT_PLATFORMS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms)
  set(KV_PORTABLE_PLUGINS ${KV_QT_PLATFORMS}/libqxcb.so ${KV_QT_PLATFORMS}/libqoffscreen.so)
  # Bundled: Qt and the libraries that come with it rather than with every desktop.
  set(KV_BUNDLED_LIBRARIES
      "/libQt6[^/]*[.]so" "/libicu[^/]*[.]so" "/libdouble-conversion[.]so" "/libb2[.]so" "/libpcre2-16[.]so"
      "/libmd4c[.]so" "/libxkbcommon-x11[.]so" "/libxcb-(icccm|image|keysyms|render-util|util|cursor)[.]so")
  list(JOIN KV_BUNDLED_LIBRARIES "\" \"" KV_BUNDLED_LIBRARIES)

  install(PROGRAMS ${KV_PORTABLE_PROGRAMS} DESTINATION bin COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES data/qt.conf DESTINATION bin COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES ${KV_PORTABLE_PLUGINS} DESTINATION plugins/platforms COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES README.md LICENSE DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
  install(CODE "
    set(Root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    # The build tree's RPATH may end in an empty entry, which would mean the working folder.
    file(RPATH_SET FILE \"\${Root}/bin/KvLineNotify\" NEW_RPATH \"\\\$ORIGIN/../lib\")
    foreach(Program ${KV_PORTABLE_PROGRAMS})
      get_filename_component(Name \"\${Program}\" NAME)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\${Root}/bin/\${Name}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    file(GET_RUNTIME_DEPENDENCIES
      EXECUTABLES $<TARGET_FILE:KvLineNotify>
      MODULES ${KV_PORTABLE_PLUGINS}
      RESOLVED_DEPENDENCIES_VAR Libraries
      POST_INCLUDE_REGEXES \"${KV_BUNDLED_LIBRARIES}\"
      POST_EXCLUDE_REGEXES \".*\")
    foreach(Library IN LISTS Libraries)
      file(INSTALL \"\${Library}\" DESTINATION \"\${Root}/lib\" FOLLOW_SYMLINK_CHAIN)
    endforeach()
    " COMPONENT portable EXCLUDE_FROM_ALL)
endif()

# CPack: the Debian package and the portable archive; each generator takes its own components.
set(CPACK_PACKAGE_NAME KvLineNotify)
set(CPACK_PACKAGE_VENDOR "The KvLineNotify authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send notifications to LINE Notify or a compatible relay")
set(CPACK_PACKAGE_DESCRIPTION
    "KvLineNotify sends a notification to the LINE chat that an access token is\n"
    "bound to: a text, two image addresses, a sticker or an image file. It shows\n"
    "the service's answer as it came back and checks whether a token is valid.\n"
    "The service's address is a setting, so compatible relays work too.\n"
    "\n"
    "The package holds the desktop program KvLineNotify and kvnotify, which\n"
    "sends from scripts and scheduled jobs.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_PORTABLE_FILE_NAME KvLineNotify-${PROJECT_VERSION}-Linux)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${KV_DEB_PACKAGE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KV_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(KV_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KV_HOMEPAGE_URL}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen() on the first exchange, so no scan of the executables finds them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libproxy1v5")
# What a desktop user expects to work: the system's trust store for https (otherwise only through
# libcurl's own Recommends), the desktop's proxy settings (libproxy alone reads the environment only)
# and a native Wayland window. A proxy configuration script needs a runner that brings JavaScriptCore,
# so it is only suggested.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "ca-certificates, libproxy1-plugin-gsettings | libproxy1-plugin-kconfig, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KvCPackOptions.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
# Written by cmake/KvPackaging.cmake: each generator packs its own components.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program desktop docs debian)
else()
  set(CPACK_COMPONENTS_ALL portable)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON) # everything in KvLineNotify-<version>-Linux/
endif()
]])
include(CPack)
