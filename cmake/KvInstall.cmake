# Install rules: the component's headers (the HEADERS file sets of its four libraries, the delivery
# library's outbox among them, nothing else), its static libraries, a CMake package (namespaced
# targets: KvLineNotify::KvLineNotify for the components, KvLineNotify::delivery for the outbox, that
# bring its dependencies along: zlib at link time, libcurl and libproxy loaded at run time by the first
# exchange) and a pkg-config file. The host library (token store, scrambler, browser) is not part of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KV_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kvlinenotify)
set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KvLineNotify)

set_target_properties(kv_component PROPERTIES EXPORT_NAME KvLineNotify)
set_target_properties(kv_rest PROPERTIES EXPORT_NAME rest)
set_target_properties(kv_support PROPERTIES EXPORT_NAME support)
set_target_properties(kv_delivery PROPERTIES EXPORT_NAME delivery)

install(TARGETS kv_support kv_rest kv_component kv_delivery
  EXPORT KvLineNotifyTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS DESTINATION ${KV_INCLUDE_DIR} COMPONENT development
  INCLUDES DESTINATION ${KV_INCLUDE_DIR})

install(EXPORT KvLineNotifyTargets NAMESPACE KvLineNotify:: DESTINATION ${KV_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/KvLineNotifyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KvLineNotifyConfig.cmake INSTALL_DESTINATION ${KV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KvLineNotifyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KvLineNotifyConfig.cmake ${PROJECT_BINARY_DIR}/KvLineNotifyConfigVersion.cmake
  DESTINATION ${KV_CMAKE_DIR} COMPONENT development)

configure_file(cmake/kvlinenotify.pc.in ${PROJECT_BINARY_DIR}/kvlinenotify.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvlinenotify.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
