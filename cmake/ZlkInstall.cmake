# Installation of the library (the `zlk` target, libzlk.so; see src/api): the shared library, the
# public headers with the generated zlk/version.h, a CMake package (find_package(zlk) → zlk::zlk,
# and zlk::zlk_objc when the Objective-C interface is installed) and a pkg-config file.
# Components: runtime (the library), development (everything a build against it needs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zlk EXPORT zlkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# The Objective-C headers go with libzlk_objc.so (src/platform/apple).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zlk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h" PATTERN "ZOLTSDK.h" EXCLUDE PATTERN "EAGLContext.h" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/zlk/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zlk
  COMPONENT development)

set(zlk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zlk)
install(EXPORT zlkTargets NAMESPACE zlk:: DESTINATION ${zlk_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zlkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zlkConfig.cmake INSTALL_DESTINATION ${zlk_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zlkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zlkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zlkConfigVersion.cmake
  DESTINATION ${zlk_cmake_dir} COMPONENT development)

# The .pc names the prefix it is installed under (`cmake --install --prefix`, or /usr in the
# packages) as a plain path: pkg-config then leaves out -I/usr/include and -L/usr/lib as system
# directories, and prints paths a user can read. Everything but the prefix is filled in now; the
# prefix when installing.
set(ZLK_PC_PREFIX "@ZLK_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zlk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zlk.pc.in @ONLY)
install(CODE "
  set(ZLK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/zlk.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/zlk.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/zlk.pc\")" COMPONENT development)

# zlkfx (tools/zlkfx installs it, in the `tool` component) finds the library by its rpath.
zlk_install_rpath(zlkfx ${CMAKE_INSTALL_BINDIR})

# zlkfx's manual page, written at build time from its --help text (its option table), gzipped as
# Debian installs manual pages. Not in instrumented builds, which are not installed.
if(NOT ZLK_SANITIZE AND NOT ZLK_SANITIZE_THREAD AND NOT ZLK_FUZZ)
  set(zlkfx_man ${PROJECT_BINARY_DIR}/man/zlkfx.1)
  add_custom_command(OUTPUT ${zlkfx_man}.gz
    COMMAND ${CMAKE_COMMAND} -DZLKFX=$<TARGET_FILE:zlkfx> -DVERSION=${PROJECT_VERSION} -DOUTPUT=${zlkfx_man}
            -P ${CMAKE_CURRENT_LIST_DIR}/zlkfx_man_page.cmake
    COMMAND gzip -9nf ${zlkfx_man}
    DEPENDS zlkfx ${CMAKE_CURRENT_LIST_DIR}/zlkfx_man_page.cmake
    COMMENT "Writing zlkfx's manual page from its --help")
  add_custom_target(zlkfx_man ALL DEPENDS ${zlkfx_man}.gz)
  install(FILES ${zlkfx_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()
