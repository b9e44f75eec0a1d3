# Installation: the shared library libzlk.so (only zlk::createSDKFactory exported), the public
# headers, a CMake package (find_package(zlk) → zlk::zlk) and a pkg-config file.
#
# The in-tree `zlk` target stays static so tests and benchmarks can reach internal symbols. What is
# installed is a shared library made from the whole static archive: the public interface is
# abstract classes plus one factory function, so a shared library exports exactly that and keeps
# OpenCV, libyuv, OpenSSL and ONNX/protobuf as its own run-time dependencies; a consumer needs no
# find_dependency calls or Libs.private lists for packages it never uses directly.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zlk_shared_source ${CMAKE_CURRENT_BINARY_DIR}/zlk_shared_library.cpp)
file(CONFIGURE OUTPUT ${zlk_shared_source} CONTENT
     "// The shared library is the static library linked whole; this unit only gives the target a source.\n")
add_library(zlk_shared SHARED ${zlk_shared_source})
target_link_libraries(zlk_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zlk>")
target_link_options(zlk_shared PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/zlk_exports.map")
# Every symbol resolved at link time, except in sanitizer builds whose run-time is found at load.
if(NOT ZLK_SANITIZE AND NOT ZLK_SANITIZE_THREAD AND NOT ZLK_FUZZ)
  target_link_options(zlk_shared PRIVATE "LINKER:--no-undefined")
endif()
set_property(TARGET zlk_shared APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zlk_exports.map)
set_target_properties(zlk_shared PROPERTIES
  OUTPUT_NAME zlk
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  EXPORT_NAME zlk)
target_include_directories(zlk_shared INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(zlk_shared INTERFACE cxx_std_17)

install(TARGETS zlk_shared EXPORT zlkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zlk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

set(zlk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zlk)
install(EXPORT zlkTargets NAMESPACE zlk:: DESTINATION ${zlk_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zlkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zlkConfig.cmake INSTALL_DESTINATION ${zlk_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zlkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zlkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zlkConfigVersion.cmake
  DESTINATION ${zlk_cmake_dir} COMPONENT development)

# The .pc finds its prefix from its own directory, so the installed tree can be moved.
file(RELATIVE_PATH ZLK_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zlk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zlk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zlk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
