# Installed programs and modules find libzlk.so in the prefix they are installed into.
#
#   zlk_install_rpath(<target> <install directory, relative to the prefix>)
#
# Under /usr the library's directory is one the loader searches by itself and nothing is added (a
# Debian package carries no rpath). Under any other prefix the target gets an rpath relative to
# where it is installed ($ORIGIN/../lib for a program in bin), so the installed tree works wherever
# `cmake --install --prefix` puts it and can be moved.
include(GNUInstallDirs)

function(zlk_install_rpath target destination)
  if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
     OR CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
    return()
  endif()
  file(RELATIVE_PATH to_libdir /prefix/${destination} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_property(TARGET ${target} PROPERTY INSTALL_RPATH "$ORIGIN/${to_libdir}")
endfunction()
