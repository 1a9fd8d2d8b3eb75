# Removes what `cmake --install` put in place, as its manifest lists it:
#   cmake --build BUILD --target uninstall     (with the same DESTDIR, if any)
# The state directory (/var/lib/orvex: the configuration and the log) is the
# user's and stays; the README says how to remove it.
set(manifest "${CMAKE_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} is missing: nothing was installed from this build directory")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
